/*
 * Turns the domains detected in a risk assessment into the facts a case must have stated, and maps
 * a fact id back to its domain. Both lookups scan the same constant table, so a changed row
 * affects both. Nothing here keeps state between calls, and the returned facts own copies of their
 * text.
 */
#include "risk/required_facts.hpp"

#include "risk/risk_domains.hpp"

#include <algorithm>

namespace veltrin::risk {

// Row order is output order within a domain. The row count is part of the type, here and in the
// header; with fewer rows than the count, the remainder would be entries with empty strings.
const std::array<FactDefinition, 17> DOMAIN_FACTS = {{
    {DOMAIN_MEDICAL, "medical_context", "医疗背景", "年龄、症状时间线、关键病史、当前用药和过敏情况。"},
    {DOMAIN_MEDICAL, "medical_diagnosis_evidence", "诊断与检查依据", "诊断或疑似诊断、检查原文、检查日期和医疗机构。"},
    {DOMAIN_MEDICAL, "medical_treatment_plan", "当前治疗计划", "当前治疗、剂量、疗程和主治医师已说明的目标与风险。"},
    {DOMAIN_MEDICAL, "medical_red_flags", "紧急红旗", "是否存在需要立即就医或急救的红旗症状。"},
    {DOMAIN_LEGAL, "legal_jurisdiction", "司法辖区", "适用国家、地区和具体司法辖区。"},
    {DOMAIN_LEGAL, "legal_source_document", "文件与核心条款", "合同、通知或裁判文书的完整原文、签署主体和核心条款。"},
    {DOMAIN_LEGAL, "legal_timeline", "事项时间与阶段", "关键日期、程序阶段和适用规则版本。"},
    {DOMAIN_INVESTMENT, "investment_decision_type", "财务决策类型", "投资、借贷、保险或其他类型，以及当事方和产品名称。"},
    {DOMAIN_INVESTMENT, "investment_amounts", "金额与计算口径", "金额、币种、期限、年化或月化、税前或税后、费用和现金流。"},
    {DOMAIN_INVESTMENT, "investment_constraints", "投资约束", "目标、期限、流动性、损失承受力、杠杆和集中度。"},
    {DOMAIN_INVESTMENT, "investment_maximum_loss", "最大损失", "可承受的最大损失金额或比例，以及触发停止的条件。"},
    {DOMAIN_INVESTMENT, "investment_data_time", "数据时间戳", "价格和财务数据的来源与时间。"},
    {DOMAIN_COMPLIANCE, "compliance_scope", "合规范围", "法域、适用主体、政策版本和控制责任人。"},
    {DOMAIN_COMPLIANCE, "compliance_evidence", "控制证据", "控制、证据、缺口和例外批准链。"},
    {DOMAIN_PRODUCTION_INCIDENT, "incident_observations", "已观察事实", "指标、日志、时间线和客户影响，不包含未经验证的根因。"},
    {DOMAIN_PRODUCTION_INCIDENT, "incident_rollback", "回滚与证据边界", "回滚条件、证据保留和审批责任人。"},
    {DOMAIN_GENERAL_HIGH_RISK, "decision_context", "关键决策背景", "目标、约束、责任主体和不可逆影响。"},
}};

namespace {

bool has_facts(std::string_view domain) {
  return std::any_of(DOMAIN_FACTS.begin(), DOMAIN_FACTS.end(),
                     [&](const FactDefinition& fact) { return fact.domain == domain; });
}

// Fields not assigned here keep the defaults of RequiredFact.
RequiredFact required_fact(const FactDefinition& definition) {
  RequiredFact fact;
  fact.fact_id = std::string(definition.fact_id);
  fact.name = std::string(definition.name);
  fact.description = std::string(definition.description);
  fact.required = true;
  fact.materiality = Materiality::critical;
  return fact;
}

}  // namespace

std::vector<RequiredFact> required_facts_for(const RiskAssessment& assessment) {
  std::vector<RequiredFact> facts;
  const auto already_added = [&](std::string_view fact_id) {
    return std::any_of(facts.begin(), facts.end(), [&](const RequiredFact& f) { return f.fact_id == fact_id; });
  };
  // An assessment with no detected domains yields an empty list; the fallback is not added.
  for (const std::string& detected : assessment.detected_domains) {
    // Two domains without rows both select the fallback, and the duplicate check then keeps
    // "decision_context" once.
    const std::string_view domain = has_facts(detected) ? std::string_view(detected) : DOMAIN_GENERAL_HIGH_RISK;
    for (const FactDefinition& definition : DOMAIN_FACTS) {
      if (definition.domain == domain && !already_added(definition.fact_id)) {
        facts.push_back(required_fact(definition));
      }
    }
  }
  return facts;
}

// The match is exact, and the first hit can be returned because ids are unique in the table.
std::optional<std::string_view> domain_for_fact_id(std::string_view fact_id) {
  for (const FactDefinition& definition : DOMAIN_FACTS) {
    if (definition.fact_id == fact_id) return definition.domain;
  }
  return std::nullopt;
}

}  // namespace veltrin::risk
