/*
 * Checks reading risk records from JSON and writing them back. read_record either returns a filled
 * record or throws a ValidationError that lists the faulty fields, and to_json writes the
 * normalised form. The two records differ in strictness: RiskAssessment drops keys it does not
 * declare, while RequiredFact reports them as errors. The refusal tests start from a valid object
 * and spoil one field at a time, so any other name in the result is a fault.
 */
#include "risk/risk_records.hpp"

#include "common/json_record_reader.hpp"

#include <gtest/gtest.h>

using namespace veltrin;
using namespace veltrin::risk;
using nlohmann::json;

namespace {

// An empty result means the read succeeded. Only ValidationError is caught, so another exception
// type escapes and fails the test.
std::vector<std::string> failing_fields(const json& input, auto read) {
  try {
    read(input);
  } catch (const ValidationError& error) {
    std::vector<std::string> fields;
    for (const FieldError& e : error.errors()) fields.push_back(field_path_text(e.location));
    return fields;
  }
  return {};
}

// A valid baseline that leaves out requires_user_confirmation, so the round trip can show which
// value the read supplies.
json assessment_json() {
  return json{{"run_id", "run-1"},
              {"risk_tier", "critical"},
              {"original_risk_tier", "high"},
              {"detected_domains", {"medical"}},
              {"reasons", {"检测到高风险领域：medical（规则命中 1 项）"}},
              {"classifier_version", "high-risk-rules-v3"},
              {"confidence", 0.65},
              {"assessed_at", "2026-03-01T08:30:00Z"},
              {"manually_overridden", true},
              {"override_actor_id", "reviewer-7"},
              {"override_reason", "经复核升级为紧急"}};
}

// Counts copies, not bytes: 1001 copies of one Chinese character are 1001 characters but 3003
// bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(RiskAssessmentJson, RoundTripsAndIgnoresUndeclaredKeys) {
  json input = assessment_json();
  input["legacy_field"] = 1;
  const auto a = read_record<RiskAssessment>(input);
  EXPECT_EQ(a.risk_tier, RiskTier::critical);
  EXPECT_EQ(a.original_risk_tier, RiskTier::high);
  EXPECT_EQ(a.assessed_at, parse_iso("2026-03-01T08:30:00+00:00"));
  EXPECT_TRUE(a.requires_user_confirmation);

  const json written = to_json(a);
  EXPECT_EQ(written["assessed_at"], "2026-03-01T08:30:00+00:00");
  EXPECT_FALSE(written.contains("legacy_field"));
  // The output differs from the input in two places: the Z suffix becomes +00:00, and the
  // confirmation flag missing from the input is written as true.
  json expected = assessment_json();
  expected["assessed_at"] = "2026-03-01T08:30:00+00:00";
  expected["requires_user_confirmation"] = true;
  EXPECT_EQ(written, expected);
}

TEST(RiskAssessmentJson, RejectsValuesOutsideTheirBounds) {
  const auto read = [](const json& j) { return read_record<RiskAssessment>(j); };
  struct Case {
    const char* field;
    json value;
  };
  // A null tier is refused rather than treated as absent, and a list that is too long is reported
  // under the list's own name, without an index.
  const Case cases[] = {
      {"run_id", ""},
      {"run_id", std::string(129, 'r')},
      {"risk_tier", "severe"},
      {"original_risk_tier", nullptr},
      {"confidence", 1.01},
      {"confidence", -0.1},
      {"detected_domains", json(std::vector<std::string>(11, "medical"))},
      {"reasons", json(std::vector<std::string>(21, "r"))},
      {"classifier_version", ""},
      {"assessed_at", "2026-03-01 08:30"},
      {"override_reason", repeat("因", 1001)},
  };
  for (const Case& c : cases) {
    json input = assessment_json();
    input[c.field] = c.value;
    EXPECT_EQ(failing_fields(input, read), std::vector<std::string>{c.field}) << c.field << " = " << c.value;
  }
  json missing = assessment_json();
  missing.erase("classifier_version");
  EXPECT_EQ(failing_fields(missing, read), std::vector<std::string>{"classifier_version"});
}

TEST(RequiredFactJson, TrimsTheValueAndReadsABlankOneAsNone) {
  const auto fact = read_record<RequiredFact>(
      json{{"fact_id", "medical_red_flags"}, {"name", "紧急红旗"}, {"value", "  无胸痛\n"}});
  EXPECT_EQ(fact.value, "无胸痛");
  // Neither key is in the input, so these are the values given to a fact that says nothing about
  // its origin.
  EXPECT_EQ(fact.source, FactSource::unknown);
  EXPECT_EQ(fact.verification_status, VerificationStatus::legacy_default);

  // The ideographic space U+3000 counts as blank too, and a blank value becomes no value instead
  // of an empty string.
  const auto blank = read_record<RequiredFact>(json{{"fact_id", "x1"}, {"name", "n"}, {"value", " \u3000\t"}});
  EXPECT_FALSE(blank.value.has_value());

  // Bounds apply to the trimmed value, in characters.
  const auto long_value =
      read_record<RequiredFact>(json{{"fact_id", "x1"}, {"name", "n"}, {"value", "  " + repeat("值", 4000) + "  "}});
  // Each 值 takes 3 bytes in UTF-8, so 4000 characters are 12000 bytes. The four padding spaces are
  // gone; had they counted, the length would be 4004 and over the limit.
  EXPECT_EQ(long_value.value->size(), 4000u * 3);
}

TEST(RequiredFactJson, IsStrictAndChecksEveryField) {
  const auto read = [](const json& j) { return read_record<RequiredFact>(j); };
  const json base{{"fact_id", "legal_timeline"}, {"name", "事项时间与阶段"}};
  struct Case {
    const char* field;
    json value;
  };
  // The refused lengths are one past those accepted elsewhere: 65 against 64 for fact_id, 161
  // against 160 for name, 4001 against 4000 for value. The undeclared key is reported under its
  // own name.
  const Case cases[] = {
      {"fact_id", "Legal"},     {"fact_id", "x"},          {"fact_id", "_private"},
      {"fact_id", "事实"},      {"fact_id", std::string(65, 'a')},
      {"name", ""},             {"name", repeat("名", 161)},  {"value", repeat("值", 4001)},
      {"source", "model"},      {"materiality", "extreme"}, {"verification_status", "approved"},
      {"source_timestamp", 5},  {"verified_at", "yesterday"}, {"unexpected", true},
  };
  for (const Case& c : cases) {
    json input = base;
    input[c.field] = c.value;
    EXPECT_EQ(failing_fields(input, read), std::vector<std::string>{c.field}) << c.field << " = " << c.value;
  }
  json at_bounds = base;
  // One digit and 63 hyphens make 64 characters, which shows that an id may start with a digit and
  // contain hyphens.
  at_bounds["fact_id"] = "9" + std::string(63, '-');
  at_bounds["name"] = repeat("名", 160);
  EXPECT_TRUE(failing_fields(at_bounds, read).empty());
}

TEST(RequiredFactJson, RoundTripsEveryField) {
  // Optional fields must be written even when null, as expires_at is, or the comparison fails. One
  // timestamp has a fraction and one has none, and both must keep their form.
  const json input{{"fact_id", "investment_amounts"},
                   {"name", "金额与计算口径"},
                   {"description", "金额、币种"},
                   {"required", false},
                   {"value", "10 万元"},
                   {"source", "document"},
                   {"verified", true},
                   {"materiality", "high"},
                   {"source_ref", "https://example.org/a"},
                   {"source_title", "合同"},
                   {"source_version", "v2"},
                   {"source_timestamp", "2026-03-01T08:30:00.250000+00:00"},
                   {"expires_at", nullptr},
                   {"verification_method", "原件核对"},
                   {"verified_by", "reviewer-1"},
                   {"verified_at", "2026-03-02T09:00:00+00:00"},
                   {"verification_status", "verified"}};
  const json written = to_json(read_record<RequiredFact>(input));
  EXPECT_EQ(written, input);
}
