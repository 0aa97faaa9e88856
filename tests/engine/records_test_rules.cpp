/*
 * Covers the rules that one field's limits cannot express: what a record gets when keys are
 * absent, which fields constrain each other, and how stored data from older layouts is read.
 * Documents go through read_record when the resulting values matter and through read_errors when
 * the refusals do, and some rules are repeated on records built in code with validate_errors.
 * Timestamps are checked for being brought to UTC, and unknown keys for being ignored. The text
 * helpers and the JSON wrapper are tested directly at the end.
 */
#include "records_test_support.hpp"

#include <gtest/gtest.h>

using namespace veltrin;
using namespace veltrin::engine;
using namespace veltrin::engine::testing;
using nlohmann::json;

TEST(RunCreateRules, OnlyAQuestionGivesTheDocumentedDefaults) {
  // Values are compared with literals rather than with RunCreate{}, so a changed default fails
  // here even if reader and struct change together.
  const RunCreate create = read_record<RunCreate>(json{{"question", "下一步做什么？"}});
  EXPECT_EQ(create.mode, Mode::standard);
  EXPECT_EQ(create.workflow_strategy, WorkflowStrategy::sequential);
  EXPECT_EQ(create.provider_id, "mock");
  EXPECT_EQ(create.model, std::nullopt);
  EXPECT_EQ(create.assignment_config, std::nullopt);
  EXPECT_EQ(create.source_ids, std::nullopt);
  EXPECT_TRUE(create.include_project_history);
  EXPECT_FALSE(create.use_saved_assignments || create.auto_summarize || create.high_risk ||
               create.readiness_override);
  EXPECT_EQ(create.template_id, "open_discussion");
  EXPECT_EQ(create.output_contract, OutputContractId::general_decision);
  EXPECT_EQ(create.limits, (RunLimits{.max_model_calls = 8, .max_tokens = 40000, .timeout_seconds = 120}));
}

TEST(RunCreateRules, ReadinessOverrideNeedsAReasonOfThreeCharacters) {
  struct Case {
    bool override_readiness;
    std::string reason;
    bool accepted;
  };
  // The reason is trimmed before it is counted: "  ab  " has six characters but only two remain,
  // so it is refused, while "来不及" passes with three characters in nine bytes. Without the
  // override, an empty reason is fine.
  const std::vector<Case> cases = {
      {true, "  ab  ", false},
      {true, "\u3000ab\u3000", false},  // ideographic spaces around two letters
      {true, "\t\nab\r\n", false},
      {true, "", false},
      {true, "   ", false},
      {true, "abc", true},
      {true, "  abc  ", true},
      {true, "来不及", true},
      {false, "", true},
  };
  for (const Case& c : cases) {
    const json body = {{"question", "要不要上线？"},
                       {"readiness_override", c.override_readiness},
                       {"readiness_override_reason", c.reason}};
    // The error is placed on the reason even though the flag is what makes it necessary, because
    // the reason is the field to fill in.
    const ErrorList expected =
        c.accepted ? ErrorList{} : ErrorList{{"readiness_override_reason", "继续准备度不足的 Run 时必须说明原因"}};
    // Dumping the reason as JSON escapes tabs and line breaks, so the whitespace cases can be told
    // apart in a failure message.
    EXPECT_EQ(read_errors<RunCreate>(body), expected) << json(c.reason).dump();
  }

  // Leaving the reason out must count the same as an empty one.
  EXPECT_EQ(read_errors<RunCreate>(json{{"question", "要不要上线？"}, {"readiness_override", true}}),
            (ErrorList{{"readiness_override_reason", "继续准备度不足的 Run 时必须说明原因"}}));
  EXPECT_EQ(validate_errors(RunCreate{.question = "要不要上线？", .readiness_override = true,
                                      .readiness_override_reason = " ab "}),
            (ErrorList{{"readiness_override_reason", "继续准备度不足的 Run 时必须说明原因"}}));
}

TEST(CandidateAnswerRules, StructureSourceNoneRequiresEmptyLists) {
  const json base = {{"candidate_id", "candidate-builder"},
                     {"answer", "方案"},
                     {"structure_source", "none"},
                     {"model", "m"},
                     {"provider", "p"}};
  // The base has none of the lists and is accepted, so each error in the loop comes from the
  // single list added there.
  EXPECT_EQ(read_errors<CandidateAnswer>(base), ErrorList{});

  // Any one of the six lists is enough to contradict "none", so each is tried alone.
  for (const char* list : {"key_reasons", "assumptions", "claims_to_verify", "uncertainties", "risks",
                           "proposed_sources"}) {
    json candidate = base;
    // The braces make a one-element JSON array, not a string.
    candidate[list] = {"一条"};
    EXPECT_EQ(read_errors<CandidateAnswer>(candidate),
              (ErrorList{{"structure_source",
                          "structure_source=none requires all structured Candidate fields to be empty"}}))
        << list;

    // The same list is accepted under another source, which shows that the combination is refused
    // and not the list itself.
    candidate["structure_source"] = "postprocessed";
    EXPECT_EQ(read_errors<CandidateAnswer>(candidate), ErrorList{}) << list;
  }

  const CandidateAnswer built{.candidate_id = "candidate-builder",
                              .answer = "方案",
                              .structure_source = StructureSource::none,
                              .risks = {"风险"},
                              .model = "m",
                              .provider = "p"};
  EXPECT_EQ(validate_errors(built),
            (ErrorList{{"structure_source",
                        "structure_source=none requires all structured Candidate fields to be empty"}}));
}

TEST(CandidateAnswerRules, StoredCandidateWithoutStructureSourceIsLegacyDefault) {
  // Has a key reason but no structure_source. If the missing source were read as "none", the rule
  // tested above would refuse the stored candidate; legacy_default lets it load with its lists.
  const json stored = {{"candidate_id", "candidate-analyst"},
                       {"answer", "旧答案"},
                       {"key_reasons", {"理由"}},
                       {"model", "m"},
                       {"provider", "p"}};
  const CandidateAnswer candidate = read_record<CandidateAnswer>(stored);
  EXPECT_EQ(candidate.structure_source, StructureSource::legacy_default);
  EXPECT_EQ(candidate.key_reasons, std::vector<std::string>{"理由"});
  EXPECT_EQ(to_json(candidate).at("structure_source"), "legacy_default");
  EXPECT_EQ(candidate.status, "completed");
  EXPECT_EQ(candidate.usage, UsageSummary{});
}

TEST(RunRecordReading, UnknownKeysAreIgnoredAtEveryLevel) {
  const RunRecord original = full_run_record();
  // Extra keys are planted at the top, in a nested object, in list elements and two levels down,
  // because each nested record is read separately and each must tolerate them.
  json stored = to_json(original);
  stored["retired_field"] = {{"anything", 1}};
  stored["limits"]["max_parallel"] = 3;
  stored["candidates"][0]["score"] = 0.9;
  stored["discussion_turns"][0]["emoji"] = "🙂";
  stored["seat_assignments"][1]["legacy"] = true;
  stored["final_decision"]["usage"]["cache_tokens"] = 10;

  // Equality with the original shows that the extra keys are not merely tolerated but leave no
  // trace in the record.
  EXPECT_EQ(read_record<RunRecord>(stored), original);
  EXPECT_EQ(read_errors<RunCreate>(json{{"question", "abc"}, {"surprise", true}}), ErrorList{});
  json config = assignment_config_json();
  config["note"] = "x";
  config["seats"][0]["color"] = "red";
  EXPECT_EQ(read_errors<providers::AgentAssignmentsConfig>(config), ErrorList{});
}

TEST(RunRecordReading, MinimalStoredRunTakesDefaults) {
  // These defaults decide how a stored run with missing keys is understood. They are not always
  // those of related records: reasoning_effort is high here, while the seat in the schema version
  // test has medium.
  const RunRecord run = read_record<RunRecord>(minimal_run_json());
  EXPECT_EQ(run.workflow_strategy, WorkflowStrategy::sequential);
  EXPECT_EQ(run.reasoning_effort, ReasoningEffort::high);
  EXPECT_EQ(run.workflow_engine, "legacy");
  EXPECT_EQ(run.protocol, "mock");
  EXPECT_EQ(run.assignment_schema_version, 1);
  EXPECT_EQ(run.discussion_round, 1);
  EXPECT_EQ(run.template_id, "open_discussion");
  EXPECT_EQ(run.template_name, "开放讨论");
  EXPECT_EQ(run.output_contract, OutputContractId::general_decision);
  EXPECT_EQ(run.context_snapshot.strategy, "deterministic_context_clipping");
  EXPECT_EQ(run.context_snapshot.token_estimator, "conservative_utf8");
  EXPECT_EQ(run.limits, RunLimits{});
  // An unset readiness is a wrapper holding null, whereas high_risk_control is an empty optional,
  // so the two need different checks.
  EXPECT_TRUE(run.readiness.is_null());
  EXPECT_TRUE(run.decision_review.is_null());
  EXPECT_EQ(run.high_risk_control, std::nullopt);
}

TEST(RunRecordReading, TimestampsReadInZuluAndOffsetFormAndWriteWithOffset) {
  struct Case {
    const char* stored;
    const char* written;
  };
  // The instant is kept and the form is normalised: 16:15:30 at +08:00 becomes 08:15:30 at +00:00,
  // and .250 is padded to .250000.
  const std::vector<Case> cases = {
      {"2025-03-01T08:15:30Z", "2025-03-01T08:15:30+00:00"},
      {"2025-03-01T08:15:30+00:00", "2025-03-01T08:15:30+00:00"},
      {"2025-03-01T08:15:30.250Z", "2025-03-01T08:15:30.250000+00:00"},
      {"2025-03-01T16:15:30.000001+08:00", "2025-03-01T08:15:30.000001+00:00"},
  };
  for (const Case& c : cases) {
    json stored = minimal_run_json();
    stored["created_at"] = c.stored;
    stored["updated_at"] = c.stored;
    const RunRecord run = read_record<RunRecord>(stored);
    EXPECT_EQ(to_json(run).at("created_at"), c.written) << c.stored;
    EXPECT_EQ(to_json(run).at("updated_at"), c.written) << c.stored;
  }

  json turn = {{"id", "t"},         {"speaker_type", "system"}, {"speaker_id", "route"},
               {"speaker_name", "路由"}, {"content", "改用备用模型"}, {"created_at", "2025-03-01T08:15:30Z"}};
  EXPECT_EQ(read_record<DiscussionTurn>(turn).created_at, at("2025-03-01T08:15:30+00:00"));
}

TEST(RunRecordReading, NowDefaultsAreTakenAtConstruction) {
  // The event's default time must fall between the two clock readings. The comparisons below
  // include equality because the clock may not advance between calls.
  const Timestamp before = utc_now();
  const RunEvent event = read_record<RunEvent>(
      json{{"event_id", "e"}, {"run_id", "r"}, {"type", "t"}, {"stage", "s"}, {"message", "m"}});
  const Timestamp after = utc_now();
  EXPECT_GE(event.created_at, before);
  EXPECT_LE(event.created_at, after);
  // A missing data field becomes an empty object, not the null that a default JsonValue holds.
  EXPECT_TRUE(event.data.is_object());
  EXPECT_TRUE(event.data->empty());
}

TEST(AssignmentSchemaVersion, ConfigurationWithoutVersionIsLegacyVersionOne) {
  json legacy = assignment_config_json();
  // Without the key the version is read as 1, while a configuration created in code starts at the
  // current version. Stored data from before the key existed is thus never taken for the current
  // layout.
  legacy.erase("schema_version");

  EXPECT_EQ(read_record<providers::AgentAssignmentsConfig>(legacy).schema_version, 1);
  EXPECT_EQ(read_record<providers::AgentAssignmentsConfig>(assignment_config_json()).schema_version, 2);
  EXPECT_EQ(providers::AgentAssignmentsConfig{}.schema_version, providers::CURRENT_ASSIGNMENT_SCHEMA_VERSION);

  const RunCreate create = read_record<RunCreate>(json{{"question", "abc"}, {"assignment_config", legacy}});
  ASSERT_TRUE(create.assignment_config.has_value());
  EXPECT_EQ(create.assignment_config->schema_version, 1);
  // Written back, the version is explicit and stays 1.
  EXPECT_EQ(to_json(create).at("assignment_config").at("schema_version"), 1);
  EXPECT_EQ(save_and_load(create), create);

  // Copies the seat, because the configuration it comes from is a temporary that is gone after
  // this statement; a reference would dangle.
  const providers::AgentModelAssignment seat = read_record<providers::AgentAssignmentsConfig>(legacy).seats[0];
  EXPECT_EQ(seat.protocol, providers::ProtocolMode::auto_detect);
  EXPECT_EQ(seat.reasoning_effort, providers::ReasoningEffort::medium);
  EXPECT_EQ(seat.max_output_tokens, 1200);
  EXPECT_DOUBLE_EQ(seat.temperature, 0.2);
  EXPECT_DOUBLE_EQ(seat.timeout_seconds, 30);
}

// The emoji takes four bytes but counts as one, so "🤔a" has length 2. In the last case the bytes
// E3 80 are the first two of the three that encode the ideographic space U+3000, and the explicit
// lengths hand over exactly those cut-off bytes.
TEST(TextHelpers, LengthsCountCodePointsAndTrimUnicodeSpace) {
  EXPECT_EQ(code_point_count(""), 0u);
  EXPECT_EQ(code_point_count("abc"), 3u);
  EXPECT_EQ(code_point_count("析理"), 2u);
  EXPECT_EQ(code_point_count("🤔a"), 2u);

  // Mixes an ideographic space, a plain space, a no-break space and an em space, which a trim
  // limited to ASCII would mostly leave in place.
  EXPECT_EQ(trim_unicode("\u3000 理由\u00a0\u2003"), "理由");
  EXPECT_EQ(trim_unicode("\u3000\u3000"), "");
  // Space inside the text is kept; only the ends are trimmed.
  EXPECT_EQ(trim_unicode("a\u3000b"), "a\u3000b");
  // A malformed tail byte is text, not space, and is kept.
  EXPECT_EQ(trim_unicode(std::string_view(" ab\xe3\x80", 5)), std::string_view("ab\xe3\x80", 4));
}

TEST(JsonValueBox, DefaultIsNullAndMovedFromIsNull) {
  JsonValue value = json{{"k", "v"}};
  JsonValue moved = std::move(value);
  EXPECT_TRUE(value.is_null());  // NOLINT(bugprone-use-after-move): the state after a move is the point
  EXPECT_EQ(*moved, (json{{"k", "v"}}));
  EXPECT_TRUE(JsonValue{}.is_null());
  // A default wrapper equals one built from an explicit JSON null, while the last check keeps null
  // distinct from an empty object.
  EXPECT_EQ(JsonValue{}, JsonValue(json(nullptr)));
  EXPECT_TRUE(JsonValue::object().is_object());
  EXPECT_NE(JsonValue::object(), JsonValue{});
}
