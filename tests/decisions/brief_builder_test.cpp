/*
 * Turns small in-memory runs into decision briefs and checks what comes out, then follows a brief
 * into its JSON form, the claims derived from it and the comparison of two briefs. Two helpers at
 * the top build a run from a list of turn texts, so the wording of the turns, the final answer and
 * a few fields set afterwards steer the result. No state is shared between the tests and no
 * database is opened. The last two tests stand apart: they check the fork and review records,
 * mostly by reading JSON that must be refused.
 */
#include "decisions/brief_builder.hpp"
#include "decisions/brief_comparison.hpp"
#include "decisions/decision_claims.hpp"
#include "decisions/run_fork.hpp"

#include "common/compact_json.hpp"
#include "common/json_reader.hpp"
#include "engine/output_contract.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace veltrin;
using namespace veltrin::decisions;
using engine::DiscussionTurn;
using engine::RunRecord;

namespace {

// Builds one agent turn whose id joins the seat and the byte length of the text: seat analyst with
// twelve bytes of text gives turn-analyst-12. Two turns of one seat with texts of equal length
// would therefore share an id.
DiscussionTurn agent_turn(std::string seat, std::string content) {
  DiscussionTurn turn;
  // Must come before the two moves below, which leave seat and content with unspecified values.
  turn.id = "turn-" + seat + "-" + std::to_string(content.size());
  turn.speaker_type = engine::SpeakerType::agent;
  turn.speaker_id = std::move(seat);
  turn.speaker_name = "席";
  turn.content = std::move(content);
  return turn;
}

// Hands the texts to the four seats in turn, so index 1 is challenger, index 2 is builder and a
// fifth text would go back to analyst. Tests rely on this mapping when they name seat ids. A final
// decision is set whatever the arguments, which is why callers may write through
// run.final_decision-> without checking it.
RunRecord run_with(std::vector<std::string> contents, std::string answer = "建议：先做小范围试点。") {
  static const char* SEATS[] = {"analyst", "challenger", "builder", "observer"};
  RunRecord run;
  run.id = "run-1";
  run.question = "该用微服务还是单体？";
  for (std::size_t i = 0; i < contents.size(); ++i) run.discussion_turns.push_back(agent_turn(SEATS[i % 4], contents[i]));
  engine::FinalDecision decision;
  decision.final_answer = std::move(answer);
  run.final_decision = decision;
  return run;
}

}  // namespace

// A stance counts when it opens the turn, after any leading spaces, and it may use the Chinese or
// the ASCII colon. The same words later in a sentence leave the support at majority.
TEST(BriefBuilder, SupportIsReadOnlyFromOpeningStances) {
  struct Case {
    std::vector<std::string> turns;
    SeatSupport support;
    bool minority;
  };
  // Three agreeing seats after a neutral opener are unanimous, while one objection makes the run
  // contested. Two turns without a stance give majority, but a single such turn, or no turn, gives
  // unanimous. A lone partial agreement is still majority.
  const std::vector<Case> cases = {
      {{"先看目标。", "表态：认同。同意", "表态:认同 没问题", "表态：认同。"}, SeatSupport::unanimous, false},
      {{"先看目标。", "  表态:反驳 成本被低估", "表态：认同。"}, SeatSupport::contested, true},
      {{"先看目标。", "前文说得好，表态：认同。"}, SeatSupport::majority, false},
      {{"独立观点一", "独立观点二"}, SeatSupport::majority, false},
      {{"表态：部分认同。第一位也可以保留"}, SeatSupport::majority, false},
      {{"唯一发言"}, SeatSupport::unanimous, false},
      {{}, SeatSupport::unanimous, false},
  };
  for (const Case& c : cases) {
    const DecisionBrief brief = build_decision_brief(run_with(c.turns));
    // The failing row is named by its last turn; the empty check is needed since back() on an
    // empty vector is undefined.
    EXPECT_EQ(brief.support, c.support) << (c.turns.empty() ? "" : c.turns.back());
    EXPECT_EQ(brief.minority_report.has_value(), c.minority);
  }
  // The objection is the second text, so the seat reported is challenger. The summary keeps the
  // turn's text as it stands, including the two leading spaces that the stance check skips.
  const DecisionBrief contested = build_decision_brief(run_with({"先看目标。", "  表态:反驳 成本被低估"}));
  ASSERT_TRUE(contested.minority_report);
  EXPECT_EQ(contested.minority_report->seat_ids, std::vector<std::string>{"challenger"});
  EXPECT_EQ(contested.minority_report->summary, "  表态:反驳 成本被低估");
}

// A contradicted claim gives no_decision, an unverified claim gives conditional, and a run with
// neither gives proceed. The first action differs for each, and the first reopen trigger is
// blocking for no_decision and important for conditional.
TEST(BriefBuilder, StatusFollowsContradictionsThenUnverifiedClaimsAndDisagreements) {
  RunRecord contradicted = run_with({"先看目标。"});
  // The spaces around the claim show that the issue text below comes out trimmed.
  contradicted.final_decision->contradicted_claims = {" 成本估算被证据否定 "};
  const DecisionBrief no_decision = build_decision_brief(contradicted);
  EXPECT_EQ(no_decision.status, BriefStatus::no_decision);
  ASSERT_EQ(no_decision.unresolved.size(), 1u);
  EXPECT_EQ(no_decision.unresolved[0].id, "contradiction-1");
  EXPECT_EQ(no_decision.unresolved[0].issue, "成本估算被证据否定");
  EXPECT_TRUE(no_decision.unresolved[0].blocking);
  EXPECT_EQ(no_decision.actions[0].id, "resolve-blocking-issues");
  EXPECT_EQ(no_decision.reopen_triggers[0].severity, TriggerSeverity::blocking);

  RunRecord unverified = run_with({"先看目标。"});
  unverified.final_decision->unverified_claims = {"模型共识尚未经过外部事实核验"};
  const DecisionBrief conditional = build_decision_brief(unverified);
  EXPECT_EQ(conditional.status, BriefStatus::conditional);
  EXPECT_EQ(conditional.actions[0].id, "verify-material-claims");
  ASSERT_EQ(conditional.assumptions.size(), 1u);
  // With no source snapshot on the run, the unverified claim counts as model inference; the copy
  // with a snapshot further down changes this basis.
  EXPECT_EQ(conditional.assumptions[0].basis, AssumptionBasis::model_inference);
  EXPECT_EQ(conditional.reopen_triggers[0].severity, TriggerSeverity::important);

  // Two fields clean the same answer differently. The recommendation loses just its outer white
  // space and keeps the blank line and the trailing commas, while the action's excerpt collapses
  // the line breaks into one space and drops both commas.
  const DecisionBrief proceed = build_decision_brief(run_with({"先看目标。"}, "  建议：\n\n先做小范围试点，， "));
  EXPECT_EQ(proceed.status, BriefStatus::proceed);
  EXPECT_EQ(proceed.actions[0].id, "execute-reversible-first-step");
  EXPECT_EQ(proceed.actions[0].action, "以可逆、可观察的首步执行当前建议：建议： 先做小范围试点");
  EXPECT_EQ(proceed.recommendation, "建议：\n\n先做小范围试点，，");

  // Copied from the unverified run, so the added snapshot is the sole difference and must be what
  // turns the basis into cited_unverified.
  RunRecord sourced = unverified;
  sourced.source_snapshots.emplace_back(nlohmann::json{{"title", "报告"}});
  EXPECT_EQ(build_decision_brief(sourced).assumptions[0].basis, AssumptionBasis::cited_unverified);
}

// Four inputs shrink to two issues: two seats state the same objection, and the final decision
// lists one disagreement that repeats it and one that is new.
TEST(BriefBuilder, DisagreementsAreListedOnceWithTheirPositions) {
  RunRecord run = run_with({"先看目标。", "表态：反驳。预算不够", "表态：反驳。预算不够"});
  // The first entry is contained in the objection both seats made, so it is not listed again. The
  // second matches no turn and becomes an issue without positions.
  run.final_decision->disagreements = {"预算不够", "上线时间仍有争议"};
  const DecisionBrief brief = build_decision_brief(run);
  ASSERT_EQ(brief.unresolved.size(), 2u);
  EXPECT_EQ(brief.unresolved[0].id, "disagreement-1");
  EXPECT_EQ(brief.unresolved[0].issue, "表态：反驳。预算不够");
  // Seats with identical text are gathered under one issue, in turn order: challenger first, then
  // builder.
  ASSERT_EQ(brief.unresolved[0].positions.size(), 2u);
  EXPECT_EQ(brief.unresolved[0].positions[1].seat_id, "builder");
  EXPECT_EQ(brief.unresolved[1].issue, "上线时间仍有争议");
  EXPECT_TRUE(brief.unresolved[1].positions.empty());
  EXPECT_EQ(brief.status, BriefStatus::conditional);
  // get_if returns null when the extension holds another type, hence the ASSERT before it is used.
  // run_with leaves the output contract at its default, which leads to the general extension.
  const auto* general = std::get_if<GeneralDecisionExtension>(&*brief.contract_extension);
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->key_tradeoffs.size(), 2u);
}

// The run's output contract decides which extension type the brief carries. The run with the legal
// contract and the high-risk flag has four limitations, with the notice on human review last,
// against three for a plain run.
TEST(BriefBuilder, ContractExtensionAndLimitations) {
  RunRecord run = run_with({"先看目标。"});
  run.output_contract = engine::OutputContractId::legal_risk_review;
  run.high_risk_control = true;
  const DecisionBrief brief = build_decision_brief(run);
  const auto* professional = std::get_if<ProfessionalDomainExtension>(&*brief.contract_extension);
  ASSERT_NE(professional, nullptr);
  EXPECT_EQ(professional->contract, engine::OutputContractId::legal_risk_review);
  EXPECT_EQ(professional->required_disclaimer,
            *engine::lookup_output_contract(engine::OutputContractId::legal_risk_review).required_disclaimer);
  EXPECT_EQ(professional->professional_questions.size(), 2u);
  EXPECT_EQ(brief.limitations.size(), 4u);
  EXPECT_EQ(brief.limitations.back(), "这是高风险领域的非约束性决策支持，必须由具备相应责任和资质的人员复核。");
  EXPECT_EQ(build_decision_brief(run_with({"先看目标。"})).limitations.size(), 3u);

  RunRecord product = run_with({"先看目标。"});
  product.output_contract = engine::OutputContractId::product_review;
  // Kept in a named variable because get_if points into the brief; taken from a temporary, the
  // pointer would dangle on the next line.
  const DecisionBrief product_brief = build_decision_brief(product);
  const auto* review = std::get_if<ProductReviewExtension>(&*product_brief.contract_extension);
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->user_problem, product.question);
}

// Three inputs stop the build: an answer of white space, a missing final decision and an answer
// above the length limit. The first two raise BriefBuildError, the third a ValidationError.
TEST(BriefBuilder, RefusesWhatItCannotFreeze) {
  RunRecord blank = run_with({"先看目标。"}, "  \n ");
  try {
    build_decision_brief(blank);
    FAIL() << "a blank answer must not become a brief";
  } catch (const BriefBuildError& error) {
    EXPECT_STREQ(error.what(), "DecisionBrief requires a persisted final decision");
  }
  RunRecord none = blank;
  none.final_decision.reset();
  EXPECT_THROW(build_decision_brief(none), BriefBuildError);
  // Nothing but the excerpt is shortened: an oversized answer fails the build.
  EXPECT_THROW(build_decision_brief(run_with({"先看目标。"}, std::string(50001, 'x'))), ValidationError);
}

// One objecting seat and one unverified claim give a contested brief with a minority report, which
// the rows below then break one rule at a time.
TEST(BriefRecord, WholeBriefRulesAndRoundTrip) {
  RunRecord run = run_with({"先看目标。", "表态：反驳。预算不够"});
  run.final_decision->unverified_claims = {"未核验"};
  const DecisionBrief brief = build_decision_brief(run);
  // Goes through text and back, so a field lost or altered in writing or reading would break the
  // equality.
  EXPECT_EQ(read_record<DecisionBrief>(nlohmann::json::parse(to_json(brief).dump())), brief);

  struct Case {
    std::function<void(nlohmann::json&)> change;
    std::string message;
  };
  // The first three rows set schema version, extension and output contract against each other, the
  // next two support against minority report. In the last row the second id equals the first once
  // its spaces are trimmed, so the pair counts as a duplicate.
  const std::vector<Case> cases = {
      {[](nlohmann::json& j) { j["schema_version"] = 1; }, "DecisionBrief schema v1 cannot contain a contract extension"},
      {[](nlohmann::json& j) { j["contract_extension"] = nullptr; }, "DecisionBrief schema v2 requires a contract extension"},
      {[](nlohmann::json& j) { j["output_contract"] = "product_review"; },
       "DecisionBrief output contract does not match its extension"},
      {[](nlohmann::json& j) { j["minority_report"] = nullptr; }, "support=contested requires a minority report"},
      {[](nlohmann::json& j) { j["support"] = "majority"; }, "minority report requires support=contested"},
      {[](nlohmann::json& j) { j["actions"].push_back(j["actions"][0]); },
       "DecisionBrief item ids must be unique within each collection"},
      {[](nlohmann::json& j) {
         j["status"] = "proceed";
         j["unresolved"][0]["blocking"] = true;
       },
       "status=proceed cannot contain a blocking unresolved issue"},
      {[](nlohmann::json& j) { j["minority_report"]["seat_ids"] = {"a", " a "}; },
       "minority seat_ids must be unique, non-empty identifiers"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one edit from reaching the next.
    nlohmann::json j = to_json(brief);
    c.change(j);
    try {
      (void)read_record<DecisionBrief>(j);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ValidationError& error) {
      // Compares the first error alone, so the broken rule has to be reported ahead of any other.
      EXPECT_EQ(error.errors().front().message, c.message);
    }
  }
  nlohmann::json extra = to_json(brief);
  // An entry with the surplus key weight must fail the whole read instead of having that key
  // dropped.
  extra["decisive_reasons"] = {{{"id", "ok-id"}, {"summary", "s"}, {"weight", 1}}};
  EXPECT_THROW((void)read_record<DecisionBrief>(extra), ValidationError);
}

// The JSON form lists every record's fields in their declared order, for
// each kind of contract extension and for the parts only some briefs have.
TEST(BriefRecord, JsonFormKeepsTheDeclaredFieldOrder) {
  using Keys = std::vector<std::string>;
  // Collects keys in insertion order, which ordered_json keeps. A plain nlohmann::json sorts its
  // keys by name and would hide a wrong order.
  const auto keys = [](const nlohmann::ordered_json& value) {
    Keys names;
    for (const auto& [key, member] : value.items()) names.push_back(key);
    return names;
  };
  RunRecord run = run_with({"先看目标。", "表态：反驳。预算不够", "表态：反驳。预算不够"});
  run.final_decision->unverified_claims = {"未核验"};
  DecisionBrief brief = build_decision_brief(run);
  // Filled by hand so that the list has an entry whose keys can be compared.
  brief.rejected_alternatives = {{"外包", "成本更高"}};
  const nlohmann::ordered_json j = to_json(brief);
  EXPECT_EQ(keys(j), (Keys{"id", "run_id", "version", "schema_version", "generated_at", "generation_reason", "status",
                           "recommendation", "support", "decisive_reasons", "rejected_alternatives", "unresolved",
                           "assumptions", "actions", "stop_conditions", "reopen_triggers", "minority_report",
                           "limitations", "output_contract", "contract_extension"}));
  EXPECT_EQ(keys(j["rejected_alternatives"][0]), (Keys{"option", "reason"}));
  // Guards the [0] on the next line: j is const, and indexing past the end of a const JSON array
  // is undefined.
  ASSERT_FALSE(j["unresolved"].back()["positions"].empty());
  EXPECT_EQ(keys(j["unresolved"].back()["positions"][0]), (Keys{"seat_id", "position"}));
  EXPECT_EQ(keys(j["minority_report"]), (Keys{"summary", "seat_ids", "conditions_under_which_it_may_be_correct"}));
  // The stored text is in the same order.
  EXPECT_TRUE(compact_json(j).starts_with(R"({"id":")" + brief.id + R"(","run_id":")")) << compact_json(j);

  struct Case {
    ContractExtension extension;
    Keys keys;
  };
  // The two lists of nested records get one entry so their inner keys can be checked; the other
  // lists stay empty and must still appear as keys.
  const Case cases[] = {
      {GeneralDecisionExtension{}, {"contract", "decision_criteria", "key_tradeoffs"}},
      {ProductReviewExtension{{}, "问题", "价值", {}, {{"假设", "方法", "阈值"}}, {}},
       {"contract", "target_users", "user_problem", "value_proposition", "failure_conditions", "validation_experiments",
        "stop_conditions"}},
      {TechnicalArchitectureExtension{{}, {}, "架构", {{"方案", {"取舍"}}}, {}, {}, {}, {}},
       {"contract", "requirements", "constraints", "proposed_architecture", "alternatives", "failure_modes",
        "migration_plan", "rollback_plan", "observability_requirements"}},
      {ProfessionalDomainExtension{engine::OutputContractId::legal_risk_review, "范围", {}, {}, {}, {}, "声明"},
       {"contract", "scope", "verified_information", "unverified_information", "risk_factors",
        "professional_questions", "required_disclaimer"}},
  };
  for (const Case& c : cases) {
    const nlohmann::ordered_json extension = to_json(c.extension);
    EXPECT_EQ(keys(extension), c.keys) << extension.dump();
    if (extension.contains("validation_experiments")) {
      EXPECT_EQ(keys(extension["validation_experiments"][0]), (Keys{"hypothesis", "method", "success_threshold"}));
    }
    if (extension.contains("alternatives")) {
      EXPECT_EQ(keys(extension["alternatives"][0]), (Keys{"option", "tradeoffs"}));
    }
  }
}

// The reasons are replaced by hand-made ones to reach each case, while the unresolved issue comes
// from the two seats that made the same objection.
TEST(DecisionClaims, DerivedFromReasonsAssumptionsAndIssues) {
  DecisionBrief brief = build_decision_brief(run_with({"先看目标。", "表态：反驳。预算不够", "表态：反驳。预算不够"}));
  brief.decisive_reasons = {{"synthesis-reason-1", "依据见 (https://a.example/x?q=1) 与报告", {"analyst"}, {}, {}},
                            {"verified-reason-1", "已核实", {"analyst", "analyst", "builder"}, {"observer"}, {"c1"}}};
  const std::vector<DecisionClaim> claims = build_decision_claims(brief);
  ASSERT_GE(claims.size(), 3u);
  // A link in the summary gives the basis cited_unverified, and the citation ends before the
  // closing parenthesis.
  EXPECT_EQ(claims[0].basis, ClaimBasis::cited_unverified);
  ASSERT_TRUE(claims[0].citation);
  EXPECT_EQ(claims[0].citation->url, "https://a.example/x?q=1");
  EXPECT_EQ(claims[0].citation->provided_by, CitationProvider::model);
  EXPECT_EQ(claims[1].basis, ClaimBasis::seat_disputed);
  // Both seat lists are merged and the duplicate is dropped: analyst, analyst, builder plus
  // observer gives three ids. The related ids start with the reason's own id, followed by the c1
  // it names.
  EXPECT_EQ(claims[1].source_seat_ids, (std::vector<std::string>{"analyst", "builder", "observer"}));
  EXPECT_EQ(claims[1].related_entity_ids, (std::vector<std::string>{"verified-reason-1", "c1"}));
  EXPECT_EQ(claims[1].dispute_summary, "至少一个席位明确反对或保留意见。");
  // The disagreement two seats stated identically is disputed.
  EXPECT_EQ(claims.back().basis, ClaimBasis::seat_disputed);
  // Strictly rising times let a reader that sorts by time get the claims back in this order.
  for (std::size_t i = 1; i < claims.size(); ++i) EXPECT_LT(claims[i - 1].created_at, claims[i].created_at);

  DecisionBrief many = brief;
  many.decisive_reasons.clear();
  // Sixty reasons go in and fifty claims come out, so the list is cut at that number.
  for (int i = 0; i < 60; ++i) many.decisive_reasons.push_back({"r-" + std::to_string(i), "理由 " + std::to_string(i), {}, {}, {}});
  EXPECT_EQ(build_decision_claims(many).size(), 50u);

  EXPECT_EQ(first_url("无链接 http:// 空"), std::nullopt);
  // Of two links the first wins, and it stops before the closing angle bracket.
  EXPECT_EQ(first_url("看 <http://x.example/a> 和 https://y"), "http://x.example/a");
}

TEST(DecisionComparison, ChangesIgnoreIssueOrderAndRefuseOneRun) {
  RunRecord left_run = run_with({"先看目标。", "表态：部分认同。甲", "表态：部分认同。乙"});
  const DecisionBrief left = build_decision_brief(left_run);
  RunRecord right_run = left_run;
  // A distinct run id is required, since comparing briefs of one run throws, as the last line of
  // the test checks.
  right_run.id = "run-2";
  // Swaps the texts and not the speakers, so the same two views arrive in reverse order. The
  // comparison must report no change for that.
  std::swap(right_run.discussion_turns[1].content, right_run.discussion_turns[2].content);
  DecisionBrief right = build_decision_brief(right_run);
  const DecisionBriefComparison same = compare_briefs(left, right, false);
  EXPECT_TRUE(same.changed_fields.empty());
  EXPECT_TRUE(same.unresolved_added.empty());

  right.unresolved[0].issue = "新问题";
  // From here right differs in two ways: its status, and one new issue in place of the two old
  // ones. That yields one added text, two removed and the field names status and unresolved.
  right.status = BriefStatus::proceed;
  right.unresolved.clear();
  right.unresolved.push_back({"disagreement-1", "新问题", false, {}, std::nullopt});
  const DecisionBriefComparison changed = compare_briefs(left, right, true);
  EXPECT_EQ(changed.changed_fields, (std::vector<std::string>{"status", "unresolved"}));
  EXPECT_TRUE(changed.related);
  EXPECT_EQ(changed.unresolved_added, std::vector<std::string>{"新问题"});
  EXPECT_EQ(changed.unresolved_removed.size(), 2u);
  EXPECT_THROW(compare_briefs(left, left, true), std::invalid_argument);
}

TEST(ForkRecords, ReusableSeatsAndStrictRequests) {
  struct Case {
    ForkCheckpoint checkpoint;
    int participants;
    int reused;  // -1: refused
  };
  // The seats reused may not exceed the participants: after_seat_2 of four keeps two and
  // before_synthesis of three keeps all three, but after_seat_4 of three is refused. Zero and five
  // participants are refused too, the latter even though before_deliberation would reuse nothing.
  const std::vector<Case> cases = {
      {ForkCheckpoint::before_deliberation, 4, 0}, {ForkCheckpoint::after_seat_2, 4, 2},
      {ForkCheckpoint::before_synthesis, 3, 3},    {ForkCheckpoint::after_seat_4, 3, -1},
      {ForkCheckpoint::after_seat_1, 0, -1},        {ForkCheckpoint::before_deliberation, 5, -1},
  };
  for (const Case& c : cases) {
    if (c.reused >= 0) {
      EXPECT_EQ(reusable_seat_count(c.checkpoint, c.participants), c.reused);
    } else {
      EXPECT_THROW(reusable_seat_count(c.checkpoint, c.participants), ForkError);
    }
  }
  // Three refusals: a reason of two characters, an unknown key and a mode outside the known
  // values. The five-character reason used afterwards is long enough.
  EXPECT_THROW(read_record<RunForkCreate>(nlohmann::json{{"reason", "ab"}}), ValidationError);
  EXPECT_THROW(read_record<RunForkCreate>(nlohmann::json{{"reason", "够长的理由"}, {"seat", 1}}), ValidationError);
  EXPECT_THROW(read_record<RunForkCreate>(nlohmann::json{{"reason", "够长的理由"}, {"mode", "turbo"}}), ValidationError);
  const auto fork = read_record<RunForkCreate>(
      nlohmann::json{{"reason", "够长的理由"}, {"checkpoint", "after_seat_2"}, {"limits", {{"max_model_calls", 9}}}});
  EXPECT_EQ(fork.checkpoint, ForkCheckpoint::after_seat_2);
  EXPECT_EQ(fork.limits->max_model_calls, 9);
}

TEST(DecisionReviewRecord, EachSeatOnceAndRealDates) {
  // The entries differ in status but name the same role, and the role alone makes them duplicates.
  const nlohmann::json twice = {{"selected_decision", "选单体"},
                                {"expected_result", "按期上线"},
                                {"seat_outcomes", {{{"role", "analyst"}}, {{"role", "analyst"}, {"status", "mixed"}}}}};
  try {
    (void)read_record<DecisionReviewUpdate>(twice);
    FAIL();
  } catch (const ValidationError& error) {
    EXPECT_EQ(error.errors().front().message, "每个席位只能记录一次回访结果");
  }
  // The date has the right shape but names a day that does not exist. The same object is reused
  // below with one field changed at a time.
  nlohmann::json dated = {{"selected_decision", "选单体"}, {"expected_result", "按期上线"}, {"review_date", "2026-02-30"}};
  EXPECT_THROW((void)read_record<DecisionReviewUpdate>(dated), ValidationError);
  // Year 0 is not a year of the calendar.
  for (const char* outside : {"0000-01-01", "0000-02-29"}) {
    dated["review_date"] = outside;
    EXPECT_THROW((void)read_record<DecisionReviewUpdate>(dated), ValidationError) << outside;
  }
  // The lower bound: the first day of year 1 is accepted and returned unchanged.
  dated["review_date"] = "0001-01-01";
  EXPECT_EQ(read_record<DecisionReviewUpdate>(dated).review_date, "0001-01-01");
  dated["review_date"] = "2026-02-28";
  EXPECT_EQ(read_record<DecisionReviewUpdate>(dated).review_date, "2026-02-28");
  // The date is valid by now, so the unknown outcome status must cause this refusal.
  dated["outcome_status"] = "great";
  EXPECT_THROW((void)read_record<DecisionReviewUpdate>(dated), ValidationError);
}
