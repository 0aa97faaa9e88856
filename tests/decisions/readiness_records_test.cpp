/*
 * Checks that readiness records survive a trip through JSON and that bad input is refused.
 * analyze_readiness supplies real records, to_json writes them, and read_record parses them back
 * or throws ValidationError with the paths of the offending fields. Most cases start from one
 * valid override object and spoil a single field, so a failure points at that field. The last test
 * builds an override directly from a run id, a reason and a readiness record, without JSON.
 */
#include "decisions/readiness.hpp"
#include "decisions/readiness_records.hpp"

#include "common/json_record_reader.hpp"

#include <gtest/gtest.h>

using namespace veltrin;
using namespace veltrin::decisions;
using nlohmann::json;

namespace {

// Returns the field paths in the order the error lists them. An empty result means the record was
// accepted; an exception of another type passes through and fails the calling test.
std::vector<std::string> failing_fields(const json& input) {
  try {
    read_record<ReadinessOverride>(input);
  } catch (const ValidationError& error) {
    std::vector<std::string> fields;
    for (const FieldError& e : error.errors()) fields.push_back(field_path_text(e.location));
    return fields;
  }
  return {};
}

// Builds a fresh object on each call, so a test can spoil its copy freely. The nested readiness
// comes from the live analyzer and therefore carries the rules version the reader accepts.
json override_json() {
  return json{{"id", "readiness-override-1"},
              {"run_id", "run-1"},
              {"reason", "先讨论再补充"},
              {"readiness", to_json(analyze_readiness("我们是否应该扩大团队规模"))},
              {"actor", "user"},
              {"created_at", "2026-03-01T08:30:00+00:00"}};
}

}  // namespace

TEST(DecisionReadinessJson, RoundTripsWithWireNames) {
  const DecisionReadiness readiness = analyze_readiness("我每天吃二甲双胍，能不能减量");
  const json written = to_json(readiness);
  EXPECT_EQ(written["task_labels"], json({"simple_answer", "high_risk", "needs_external_evidence"}));
  EXPECT_EQ(written["checks"][4], json({{"id", "critical_facts_available"},
                                        {"status", "fail"},
                                        {"message", "高风险问题必须进入控制面逐项确认关键事实。"}}));
  EXPECT_EQ(written["recommended_mode"], "high_risk_veltrin");
  EXPECT_EQ(written["rules_version"], "decision-readiness-v1");
  EXPECT_FALSE(written["ready"].get<bool>());
  EXPECT_EQ(read_record<DecisionReadiness>(written), readiness);

  // Each variant starts again from the valid JSON, so the changed value is the sole reason for the
  // throw.
  json other_version = written;
  other_version["rules_version"] = "decision-readiness-v2";
  EXPECT_THROW(read_record<DecisionReadiness>(other_version), ValidationError);
  json bad_label = written;
  bad_label["task_labels"][0] = "urgent";
  EXPECT_THROW(read_record<DecisionReadiness>(bad_label), ValidationError);
}

TEST(ReadinessOverrideJson, RoundTripsAndIsStrict) {
  const ReadinessOverride value = read_record<ReadinessOverride>(override_json());
  EXPECT_EQ(value.readiness.recommended_mode, RecommendedMode::full_veltrin);
  EXPECT_EQ(to_json(value), override_json());

  struct Case {
    const char* field;
    json value;
  };
  // The reason fails at both ends, with 2 characters and with 1001. The date lacks a time, and
  // "note" is an unknown key, which strict reading refuses.
  const Case cases[] = {
      {"reason", "ab"},
      {"reason", std::string(1001, 'r')},
      {"actor", "reviewer"},
      {"created_at", "2026-03-01"},
      {"readiness", json::object()},
      {"note", "extra"},
  };
  for (const Case& c : cases) {
    json input = override_json();
    input[c.field] = c.value;
    const auto fields = failing_fields(input);
    ASSERT_FALSE(fields.empty()) << c.field;
    // Compares a prefix, because an empty readiness object may be reported at a path inside it,
    // starting with "readiness".
    EXPECT_EQ(fields[0].substr(0, std::string(c.field).size()), c.field) << c.field;
  }
  json missing = override_json();
  missing.erase("run_id");
  EXPECT_EQ(failing_fields(missing), std::vector<std::string>{"run_id"});

  // These three keys are optional on input, unlike run_id above: the id is generated and the actor
  // becomes "user".
  json defaults = override_json();
  defaults.erase("id");
  defaults.erase("actor");
  defaults.erase("created_at");
  const ReadinessOverride filled = read_record<ReadinessOverride>(defaults);
  EXPECT_TRUE(filled.id.starts_with("readiness-override-"));
  EXPECT_EQ(filled.actor, "user");
}

TEST(MakeReadinessOverride, TrimsTheReasonAndRefusesAShortOne) {
  const DecisionReadiness readiness = analyze_readiness("要不要");
  // The reason is padded with ASCII blanks, a newline and U+3000, the ideographic space, so
  // trimming has to know more than ASCII.
  const ReadinessOverride made = make_readiness_override("run-9", " \u3000 时间紧，先开始 \n", readiness);
  EXPECT_EQ(made.run_id, "run-9");
  EXPECT_EQ(made.reason, "时间紧，先开始");
  EXPECT_EQ(made.readiness, readiness);
  EXPECT_EQ(made.actor, "user");
  // A random version-4 UUID follows the prefix, so two overrides never share an id.
  EXPECT_EQ(made.id.size(), std::string("readiness-override-").size() + 36);
  // A UUID is grouped 8-4-4-4-12, so 8 digits, a hyphen, 4 digits and a hyphen put the version
  // digit at offset 14.
  EXPECT_EQ(made.id[std::string("readiness-override-").size() + 14], '4');
  EXPECT_NE(made.id, make_readiness_override("run-9", "再说一次", readiness).id);

  // Length is counted in characters after trimming: three characters pass, while two are refused
  // although they take 6 bytes in UTF-8 and have blanks around them.
  EXPECT_NO_THROW(make_readiness_override("run-9", "  好的好  ", readiness));
  EXPECT_THROW(make_readiness_override("run-9", "  好的  ", readiness), ValidationError);
  EXPECT_THROW(make_readiness_override("run-9", std::string(1001, 'x'), readiness), ValidationError);
}
