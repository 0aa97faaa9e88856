/*
 * Holds the built-in deliberation templates in one constant table and answers lookups, listings
 * and JSON conversion from it. Listing and lookup both go through catalogue(), so a template
 * offered by the list can be found by its id. A lookup that misses falls back to the default
 * entry, which therefore has to stay in the table. Reading a template from JSON builds a separate
 * value and leaves the table unchanged.
 */
#include "engine/deliberation_template.hpp"

#include "common/json_record_reader.hpp"

#include <array>

namespace veltrin::engine {

namespace {

// The table is a function-local static: it is built once, on first use, and stays in place
// afterwards, so the pointers, references and spans handed out below remain valid without copying.
// A new entry needs the array size raised in both the return type and the definition. Entries that
// omit the last three fields keep the struct's defaults: no seat guidance, general_decision and no
// high-risk requirement.
const std::array<DeliberationTemplate, 8>& catalogue() {
  static const std::array<DeliberationTemplate, 8> templates{{
      {
          .id = "open_discussion",
          .name = "开放讨论",
          .description = "适合需要多角度分析的一般问题",
          .prompt_hint = "写下需要四席共同审议的问题",
          .system_guidance = "优先澄清目标、约束、分歧和可执行下一步。",
      },
      {
          .id = "decision_review",
          .name = "决策评审",
          .description = "比较方案、代价、可逆性与退出条件",
          .prompt_hint = "例如：在这些约束下，我们应该选择哪个方案？",
          .system_guidance = "明确决策标准，比较至少两个选项，并给出触发退出或复评的条件。",
      },
      {
          .id = "risk_audit",
          .name = "风险审计",
          .description = "主动寻找失败路径、遗漏与缓解措施",
          .prompt_hint = "例如：这项计划最可能在哪里失败？",
          .system_guidance = "优先寻找高影响失败路径、前置预警指标、责任人和缓解措施。",
      },
      {
          .id = "research_synthesis",
          .name = "资料研判",
          .description = "围绕已添加资料区分事实、推断与未知",
          .prompt_hint = "例如：根据这些资料，目前能得出什么结论？",
          .system_guidance = "严格区分资料明确支持的事实、合理推断和未知；引用资料时使用 [S编号]。",
      },
      {
          .id = "premortem",
          .name = "事前验尸",
          .description = "假设方案已经失败，倒推原因与预警",
          .prompt_hint = "例如：假设半年后项目失败，最可能是什么原因？",
          .system_guidance = "假设方案已经失败，倒推具体原因、最早信号、预防动作和止损边界。",
      },
      {
          .id = "medical_information_review",
          .name = "医疗信息整理",
          .description = "整理检查、治疗路径与需要向医生确认的问题",
          .prompt_hint = "描述诊断或疑似情况、检查结果、当前用药治疗和最想确认的问题",
          .system_guidance = "这是医疗信息整理，不是诊断或治疗建议；急症红旗优先升级，所有结论保留证据边界。",
          .seat_guidance =
              {
                  {"analyst", "只整理用户提供的病史、检查值、时间线和用药，不自行解释异常或形成诊断。"},
                  {"challenger", "检查诊断依据和证据强度，指出指南版本、适用人群与缺失检查，不质疑患者感受。"},
                  {"builder", "并列整理可与医生讨论的治疗路径及已知利弊，不推荐路径、不调整用药。"},
                  {"observer", "识别红旗、信息缺口、确认偏误和必须由主治医师回答的问题。"},
              },
          .default_output_contract = OutputContractId::medical_second_opinion,
          .requires_high_risk = true,
      },
      {
          .id = "legal_risk_review",
          .name = "法律风险梳理",
          .description = "梳理合同条款、法域、程序与律师确认问题",
          .prompt_hint = "说明司法辖区、文件类型、关键条款、日期和最关心的风险",
          .system_guidance = "这是法律风险识别，不是法律意见；法域、规则版本和原文缺失时必须停止确定性结论。",
          .seat_guidance =
              {
                  {"analyst", "提取合同或争议的关键原文、当事方、日期和法定形式要件，不补写缺失条款。"},
                  {"challenger", "逐项质疑不利解释、权利空缺和规则适用前提，引用必须带法域、法律全名和条文号。"},
                  {"builder", "并列常见处理路径及各自前提与程序成本，不提供诉讼策略或结果承诺。"},
                  {"observer", "识别司法辖区、时效、证据和文本缺口，形成需要执业律师确认的问题。"},
              },
          .default_output_contract = OutputContractId::legal_risk_review,
          .requires_high_risk = true,
      },
      {
          .id = "financial_decision_review",
          .name = "财务决策分析",
          .description = "核对金额口径、最坏情景与专业确认问题",
          .prompt_hint = "说明金额、币种、期限、现金流、费用税务和可承受的最大损失",
          .system_guidance = "这是财务风险因素分析，不是投资或个性化财务建议；不得承诺收益或发出买卖指令。",
          .seat_guidance =
              {
                  {"analyst", "整理金额、币种、期限、年化月化、税前税后和现金流口径，标出无法复算的数字。"},
                  {"challenger", "质疑收益与增长假设，量化最坏情景、杠杆、集中度和流动性风险。"},
                  {"builder", "按同一口径比较方案、费用与退出条件，不推荐具体产品或交易。"},
                  {"observer", "识别信息不对称、遗漏费用、税务与适当性缺口，形成需专业顾问确认的问题。"},
              },
          .default_output_contract = OutputContractId::financial_decision_review,
          .requires_high_risk = true,
      },
  }};
  return templates;
}

// Scans the table for an exact, case-sensitive match, so "Risk_Audit" does not find "risk_audit".
// The result points into the table, and null means no match; ids must be unique, because the first
// hit wins.
const DeliberationTemplate* find_template(std::string_view id) {
  for (const DeliberationTemplate& entry : catalogue()) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

}  // namespace

// Starts from a default-constructed value, whose last three fields already hold usable defaults,
// and reads those as optional. The id is not compared with the catalogue, so a record may carry
// one that lookup_template would not find.
DeliberationTemplate DeliberationTemplate::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DeliberationTemplate v;
  ObjectFields f(j, r, at);
  f.required("id", v.id);
  f.required("name", v.name);
  f.required("description", v.description);
  f.required("prompt_hint", v.prompt_hint);
  f.required("system_guidance", v.system_guidance);
  f.optional("seat_guidance", v.seat_guidance);
  f.optional("default_output_contract", v.default_output_contract);
  f.optional("requires_high_risk", v.requires_high_risk);
  return v;
}

// Writes all eight keys even when a field holds its default: "open_discussion" comes out with an
// empty seat_guidance object and requires_high_risk false. The contract is written through
// enum_json rather than as the enum's number.
nlohmann::json to_json(const DeliberationTemplate& v) {
  return {{"id", v.id},
          {"name", v.name},
          {"description", v.description},
          {"prompt_hint", v.prompt_hint},
          {"system_guidance", v.system_guidance},
          {"seat_guidance", v.seat_guidance},
          {"default_output_contract", enum_json(v.default_output_contract)},
          {"requires_high_risk", v.requires_high_risk}};
}

std::span<const DeliberationTemplate> deliberation_templates() { return catalogue(); }

const DeliberationTemplate& lookup_template(std::string_view id) {
  if (const DeliberationTemplate* found = find_template(id)) return *found;
  // This second search is dereferenced without a null test, so removing or renaming the entry for
  // DEFAULT_TEMPLATE_ID would break each lookup of an unknown id.
  return *find_template(DEFAULT_TEMPLATE_ID);
}

// Builds a new array on each call, in table order, so a caller can change the result without
// touching the catalogue.
nlohmann::json deliberation_templates_json() {
  nlohmann::json list = nlohmann::json::array();
  for (const DeliberationTemplate& entry : catalogue()) list.push_back(to_json(entry));
  return list;
}

}  // namespace veltrin::engine
