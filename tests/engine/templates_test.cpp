/*
 * Checks the catalogues of deliberation templates and output contracts, the rules for reading such
 * records from JSON, and the instruction lines built from them. Expected rows are compared with
 * the catalogues by position, so order is pinned along with content, and later assertions index
 * the same positions. Built-in records go out through to_json and back through read_record, which
 * reports bad input as a ValidationError. The rule tests pair a template with a contract to see
 * when high-risk control applies and which pairs conflict.
 */
#include "engine/deliberation_template.hpp"
#include "engine/output_contract.hpp"
#include "engine/template_rules.hpp"

#include "common/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace veltrin;
using namespace veltrin::engine;
using nlohmann::json;

namespace {

// times counts pieces, not bytes: repeat("名", 80) gives 80 characters but 240 bytes of UTF-8, so
// the length cases below show that limits count characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Reduces the outcome of a read to a list of field paths, where an empty list means the record was
// accepted. Paths keep the order of the error's own list, so comparisons are order-sensitive.
// Other exception types pass through and fail the calling test.
std::vector<std::string> failing_fields(const json& input) {
  try {
    read_record<OutputContractDefinition>(input);
  } catch (const ValidationError& error) {
    std::vector<std::string> fields;
    for (const FieldError& e : error.errors()) fields.push_back(field_path_text(e.location));
    return fields;
  }
  return {};
}

}  // namespace

TEST(DeliberationTemplates, ComeInPickerOrderWithTheirContractsAndSeatDuties) {
  struct Expected {
    const char* id;
    const char* name;
    OutputContractId contract;
    bool high_risk;
  };
  const Expected expected[] = {
      {"open_discussion", "开放讨论", OutputContractId::general_decision, false},
      {"decision_review", "决策评审", OutputContractId::general_decision, false},
      {"risk_audit", "风险审计", OutputContractId::general_decision, false},
      {"research_synthesis", "资料研判", OutputContractId::general_decision, false},
      {"premortem", "事前验尸", OutputContractId::general_decision, false},
      {"medical_information_review", "医疗信息整理", OutputContractId::medical_second_opinion, true},
      {"legal_risk_review", "法律风险梳理", OutputContractId::legal_risk_review, true},
      {"financial_decision_review", "财务决策分析", OutputContractId::financial_decision_review, true},
  };
  const auto templates = deliberation_templates();
  // Must stop the test on a mismatch: the loop runs to templates.size() and would read past
  // expected if the catalogue were longer.
  ASSERT_EQ(templates.size(), std::size(expected));
  // Compared below as a whole vector, so this order has to match the order in which iterating
  // seat_guidance yields its keys.
  const std::vector<std::string> seats = {"analyst", "builder", "challenger", "observer"};
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const DeliberationTemplate& t = templates[i];
    EXPECT_EQ(t.id, expected[i].id);
    EXPECT_EQ(t.name, expected[i].name) << t.id;
    EXPECT_EQ(t.default_output_contract, expected[i].contract) << t.id;
    EXPECT_EQ(t.requires_high_risk, expected[i].high_risk) << t.id;
    EXPECT_FALSE(t.description.empty() || t.prompt_hint.empty() || t.system_guidance.empty()) << t.id;
    // Only the professional templates assign duties, and then to every seat.
    std::vector<std::string> duty_seats;
    for (const auto& [seat, duty] : t.seat_guidance) {
      EXPECT_FALSE(duty.empty()) << t.id << " " << seat;
      duty_seats.push_back(seat);
    }
    EXPECT_EQ(duty_seats, t.requires_high_risk ? seats : std::vector<std::string>{}) << t.id;
  }
  EXPECT_EQ(templates[3].system_guidance, "严格区分资料明确支持的事实、合理推断和未知；引用资料时使用 [S编号]。");
  EXPECT_EQ(templates[6].seat_guidance.at("challenger"),
            "逐项质疑不利解释、权利空缺和规则适用前提，引用必须带法域、法律全名和条文号。");
}

TEST(DeliberationTemplates, UnknownIdFallsBackToOpenDiscussion) {
  EXPECT_EQ(lookup_template("premortem").id, "premortem");
  EXPECT_EQ(lookup_template("financial_decision_review").name, "财务决策分析");
  // Matching is exact: a change of case or a leading space makes an id unknown, and
  // general_decision names a contract, not a template.
  for (const char* unknown : {"", "no_such_template", "Open_Discussion", " premortem", "general_decision"}) {
    const DeliberationTemplate& fallback = lookup_template(unknown);
    EXPECT_EQ(fallback.id, "open_discussion") << unknown;
    EXPECT_EQ(fallback.name, "开放讨论") << unknown;
  }
}

TEST(OutputContracts, ComeInPickerOrderWithTheirChecksAndDisclaimers) {
  struct Expected {
    OutputContractId id;
    const char* text_id;
    const char* name;
    std::size_t input_checks;
    bool high_risk;
  };
  const Expected expected[] = {
      {OutputContractId::general_decision, "general_decision", "一般决策", 4, false},
      {OutputContractId::product_review, "product_review", "产品评审", 5, false},
      {OutputContractId::technical_architecture, "technical_architecture", "技术架构评审", 5, false},
      {OutputContractId::medical_second_opinion, "medical_second_opinion", "医疗信息整理", 5, true},
      {OutputContractId::legal_risk_review, "legal_risk_review", "法律风险梳理", 5, true},
      {OutputContractId::financial_decision_review, "financial_decision_review", "财务决策分析", 5, true},
  };
  const auto contracts = output_contracts();
  ASSERT_EQ(contracts.size(), std::size(expected));
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    const OutputContractDefinition& c = contracts[i];
    EXPECT_EQ(c.id, expected[i].id);
    // Compares addresses, not values: lookups by enum and by text id must both return the
    // catalogue's own entry. output_contracts() must therefore hand out a view, since a copied
    // container would hold equal records at other addresses.
    EXPECT_EQ(&lookup_output_contract(expected[i].id), &c);
    EXPECT_EQ(&lookup_output_contract(expected[i].text_id), &c);
    EXPECT_EQ(c.name, expected[i].name);
    EXPECT_EQ(c.input_checks.size(), expected[i].input_checks) << c.name;
    EXPECT_EQ(c.requires_high_risk, expected[i].high_risk) << c.name;
    // Exactly the professional contracts carry a disclaimer into the brief.
    EXPECT_EQ(c.required_disclaimer.has_value(), expected[i].high_risk) << c.name;
  }
  EXPECT_EQ(contracts[2].input_checks.front(), "功能与非功能需求");
  EXPECT_EQ(contracts[4].required_disclaimer,
            "本次审议仅用于法律风险识别，不构成法律意见；重要权利义务和程序选择请由适用司法辖区的执业律师确认。");
}

// Unlike a template id, an unknown contract id has no fallback and throws. The ids tried include a
// case variant and open_discussion, which is a template id.
TEST(OutputContracts, UnknownTextIdIsAValidationFailure) {
  for (const char* unknown : {"", "bogus", "General_Decision", "open_discussion"}) {
    try {
      lookup_output_contract(std::string_view(unknown));
      ADD_FAILURE() << "accepted " << unknown;
    } catch (const ValidationError& error) {
      ASSERT_EQ(error.errors().size(), 1u);
      EXPECT_EQ(error.errors()[0].message, std::string("输出契约不存在：") + unknown);
      EXPECT_EQ(field_path_text(error.errors()[0].location), "output_contract");
    }
  }
}

// A built-in text that breaks a length or count limit makes read_record throw here, which fails
// the test. Equality afterwards shows that no compared field was lost or altered on the way.
TEST(Catalogues, BuiltInEntriesPassTheirOwnRecordRulesAndRoundTrip) {
  for (const OutputContractDefinition& contract : output_contracts()) {
    EXPECT_EQ(read_record<OutputContractDefinition>(to_json(contract)), contract) << contract.name;
  }
  for (const DeliberationTemplate& entry : deliberation_templates()) {
    EXPECT_EQ(read_record<DeliberationTemplate>(to_json(entry)), entry) << entry.id;
  }
}

TEST(OutputContractRecord, IsStrictAndBounded) {
  const json valid = to_json(lookup_output_contract(OutputContractId::product_review));
  EXPECT_TRUE(failing_fields(valid).empty());

  struct Case {
    const char* label;
    const char* key;
    json value;
    std::vector<std::string> failing;
  };
  // The pairs around a limit show that the bound itself is accepted and one more is refused: 80
  // characters pass and 81 fail, 20 checks pass and 21 fail. The 1000-character disclaimer passes
  // on product_review, which is not high risk, so reading a record does not tie a disclaimer to
  // requires_high_risk.
  const Case cases[] = {
      {"unknown key", "extra", true, {"extra"}},
      {"unknown id", "id", "open_discussion", {"id"}},
      {"empty name", "name", "", {"name"}},
      {"name of 80 characters", "name", repeat("名", 80), {}},
      {"name of 81 characters", "name", repeat("名", 81), {"name"}},
      {"description of 501 characters", "description", repeat("a", 501), {"description"}},
      {"no input checks", "input_checks", json::array(), {"input_checks"}},
      {"20 input checks", "input_checks", json(std::vector<std::string>(20, "检查")), {}},
      {"21 input checks", "input_checks", json(std::vector<std::string>(21, "检查")), {"input_checks"}},
      {"empty prompt hint", "prompt_hint", "", {"prompt_hint"}},
      {"guidance of 4000 characters", "system_guidance", repeat("约", 4000), {}},
      {"guidance of 4001 characters", "system_guidance", repeat("约", 4001), {"system_guidance"}},
      {"disclaimer of 1000 characters", "required_disclaimer", repeat("免", 1000), {}},
      {"disclaimer of 1001 characters", "required_disclaimer", repeat("免", 1001), {"required_disclaimer"}},
      {"null disclaimer", "required_disclaimer", nullptr, {}},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps changes from adding up, so a reported field comes from this one
    // key.
    json input = valid;
    input[c.key] = c.value;
    EXPECT_EQ(failing_fields(input), c.failing) << c.label;
  }
  // Three keys are removed but one is reported: input_checks is required, while requires_high_risk
  // and required_disclaimer may be absent.
  json missing = valid;
  missing.erase("input_checks");
  missing.erase("requires_high_risk");
  missing.erase("required_disclaimer");
  EXPECT_EQ(failing_fields(missing), std::vector<std::string>{"input_checks"});
}

// Template records are read more leniently than contracts: the unexpected key is ignored here,
// whereas extra is an error there. Absent default_output_contract, requires_high_risk and
// seat_guidance become general_decision, false and empty.
TEST(DeliberationTemplateRecord, IgnoresUnknownKeysAndDefaultsItsContract) {
  const json input = {{"id", "custom"},
                      {"name", "自定义"},
                      {"description", "d"},
                      {"prompt_hint", "p"},
                      {"system_guidance", "g"},
                      {"unexpected", 1}};
  const DeliberationTemplate read = read_record<DeliberationTemplate>(input);
  EXPECT_EQ(read.id, "custom");
  EXPECT_EQ(read.default_output_contract, OutputContractId::general_decision);
  EXPECT_FALSE(read.requires_high_risk);
  EXPECT_TRUE(read.seat_guidance.empty());

  // The default covers an absent key only; a contract id that is present but unknown is still
  // rejected.
  json bad_contract = input;
  bad_contract["default_output_contract"] = "no_such_contract";
  EXPECT_THROW(read_record<DeliberationTemplate>(bad_contract), ValidationError);
  json no_guidance = input;
  no_guidance.erase("system_guidance");
  EXPECT_THROW(read_record<DeliberationTemplate>(no_guidance), ValidationError);
}

TEST(CatalogueBodies, ListEveryEntryWithEveryField) {
  const json templates = deliberation_templates_json();
  ASSERT_EQ(templates.size(), 8u);
  EXPECT_EQ(templates[0]["id"], "open_discussion");
  for (const json& entry : templates) {
    for (const char* key : {"id", "name", "description", "prompt_hint", "system_guidance", "seat_guidance",
                            "default_output_contract", "requires_high_risk"}) {
      EXPECT_TRUE(entry.contains(key)) << entry["id"] << " lacks " << key;
    }
    // With the eight keys above present, a size of 8 rules out additional ones.
    EXPECT_EQ(entry.size(), 8u);
  }
  EXPECT_EQ(templates[0]["seat_guidance"], json::object());
  EXPECT_EQ(templates[5]["default_output_contract"], "medical_second_opinion");
  EXPECT_EQ(templates[5]["seat_guidance"]["observer"], "识别红旗、信息缺口、确认偏误和必须由主治医师回答的问题。");

  const json contracts = output_contracts_json();
  ASSERT_EQ(contracts.size(), 6u);
  EXPECT_EQ(contracts[0]["id"], "general_decision");
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    EXPECT_EQ(contracts[i].size(), 8u);
    // The const operator[] may not be used with a missing key, so presence is settled before the
    // value is read.
    ASSERT_TRUE(contracts[i].contains("required_disclaimer"));
    // Entries 0 to 2 are the contracts without a disclaimer; they carry the key with a null value
    // instead of omitting it.
    EXPECT_EQ(contracts[i]["required_disclaimer"].is_null(), i < 3) << contracts[i]["id"];
  }
}

TEST(TemplateRules, ProfessionalTemplatesOrContractsForceHighRiskControl) {
  struct Case {
    const char* template_id;
    OutputContractId contract;
    bool high_risk;
    const char* conflict;  // nullptr when the pair is allowed
  };
  // High risk can come from either side: risk_audit gets it from the financial contract, and
  // medical_information_review keeps it even with general_decision. Conflicts run one way:
  // open_discussion may use the legal contract, but the professional templates refuse the foreign
  // contracts listed here.
  const Case cases[] = {
      {"open_discussion", OutputContractId::general_decision, false, nullptr},
      {"premortem", OutputContractId::technical_architecture, false, nullptr},
      {"open_discussion", OutputContractId::legal_risk_review, true, nullptr},
      {"risk_audit", OutputContractId::financial_decision_review, true, nullptr},
      {"medical_information_review", OutputContractId::medical_second_opinion, true, nullptr},
      {"medical_information_review", OutputContractId::general_decision, true, "医疗信息整理必须使用对应的输出契约"},
      {"legal_risk_review", OutputContractId::financial_decision_review, true, "法律风险梳理必须使用对应的输出契约"},
      {"financial_decision_review", OutputContractId::product_review, true, "财务决策分析必须使用对应的输出契约"},
  };
  for (const Case& c : cases) {
    const DeliberationTemplate& t = lookup_template(c.template_id);
    EXPECT_EQ(requires_high_risk_control(t, lookup_output_contract(c.contract)), c.high_risk) << c.template_id;
    const std::optional<std::string> conflict = template_contract_conflict(t, c.contract);
    // The null case needs its own branch, because comparing a held string with a null const char*
    // is undefined.
    if (c.conflict == nullptr) {
      EXPECT_FALSE(conflict.has_value()) << c.template_id << ": " << conflict.value_or("");
    } else {
      EXPECT_EQ(conflict, c.conflict);
    }
  }
}

TEST(TemplateRules, InstructionLinesCarryTheGuidance) {
  const DeliberationTemplate& medical = lookup_template("medical_information_review");
  const DeliberationTemplate& open = lookup_template("open_discussion");
  EXPECT_EQ(template_requirement_line(open), "本次模板要求：优先澄清目标、约束、分歧和可执行下一步。");
  EXPECT_EQ(seat_duty_line(medical, "builder"),
            "本席专项职责：并列整理可与医生讨论的治疗路径及已知利弊，不推荐路径、不调整用药。");
  // The generic duty line appears in two cases: a template with no duties at all, and a seat, here
  // finalizer, that a template with duties does not list.
  EXPECT_EQ(seat_duty_line(open, "analyst"), "本席专项职责：按通用席位职责工作。");
  EXPECT_EQ(seat_duty_line(medical, "finalizer"), "本席专项职责：按通用席位职责工作。");
  EXPECT_EQ(output_contract_line(lookup_output_contract(OutputContractId::general_decision)),
            "本次输出契约：按一般决策契约工作：明确决策标准、关键取舍、可逆性、主要风险、执行动作和重新审议条件。");
}
