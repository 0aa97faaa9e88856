/*
 * Runs the decision store against a real SQLite file and checks what it keeps, refuses and derives
 * on reading. Every test starts from an empty database in its own temporary directory and saves
 * its runs first, because briefs and outcomes are refused for a run that is not stored. Stored
 * briefs and claims stand as first written; outcomes are appended, and claims are listed with the
 * verdicts of reviews applied to them. Fork rows and damaged rows are put in by direct SQL.
 */
#include "decisions/decision_store.hpp"

#include "common/random.hpp"
#include "decisions/brief_builder.hpp"
#include "store/run_store.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace veltrin;
using namespace veltrin::decisions;

namespace {

// The random directory name keeps parallel or aborted test runs apart. Both stores are built on
// *store_, so store_ is declared before them; members are initialised in declaration order.
class DecisionStoreTest : public ::testing::Test {
 protected:
  DecisionStoreTest()
      : dir_(std::filesystem::temp_directory_path() / ("veltrin-decisions-" + random_uuid_hex())),
        store_(store::Store::open(dir_ / "veltrin.sqlite3")),
        runs_(*store_),
        records_(*store_) {}
  ~DecisionStoreTest() override { std::filesystem::remove_all(dir_); }

  // Stores a finished run fit for a brief, with one partial agreement and one unverified claim to
  // derive issues and claims from. Runs saved here are given the same content and differ in the id
  // passed in.
  engine::RunRecord save_run(const std::string& id) {
    engine::RunRecord run;
    run.id = id;
    run.question = "该用微服务还是单体？";
    run.provider_id = "mock";
    run.model = "veltrin-mock";
    run.status = engine::RunStatus::completed;
    engine::DiscussionTurn first;
    first.id = "t1";
    first.speaker_id = "analyst";
    first.speaker_name = "析理";
    first.content = "先看目标。";
    engine::DiscussionTurn second = first;
    second.id = "t2";
    second.speaker_id = "challenger";
    second.content = "表态：部分认同。成本被低估";
    run.discussion_turns = {first, second};
    engine::FinalDecision decision;
    decision.final_answer = "建议：先做小范围试点。";
    decision.unverified_claims = {"模型共识尚未经过外部事实核验"};
    run.final_decision = decision;
    runs_.save_run(run);
    return run;
  }

  // The run ids go into their own columns as well as into the payload, and both are filled from
  // the same arguments so that they agree.
  void save_fork(const std::string& parent, const std::string& child) {
    RunFork fork;
    fork.parent_run_id = parent;
    fork.child_run_id = child;
    fork.reason = "换个预算";
    auto insert = store_->db().prepare(
        "INSERT INTO run_forks (id, parent_run_id, child_run_id, checkpoint, payload_json, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind_all(fork.id, parent, child, "before_deliberation", to_json(fork).dump(), format_iso(fork.created_at));
    insert.execute();
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  store::RunStore runs_;
  DecisionStore records_;
};

DecisionReview review(std::vector<SeatOutcomeReview> seats) {
  DecisionReview value;
  value.selected_decision = "选单体";
  value.expected_result = "按期上线";
  value.seat_outcomes = std::move(seats);
  return value;
}

}  // namespace

TEST_F(DecisionStoreTest, BriefVersionsAreAppendOnly) {
  const engine::RunRecord run = save_run("run-a");
  const DecisionBrief first = records_.create_decision_brief(build_decision_brief(run));
  // The same content under another id and time answers the stored brief.
  const DecisionBrief again = records_.create_decision_brief(build_decision_brief(run));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.generated_at, first.generated_at);

  // Built anew from the same run, so it has the same version. With a changed recommendation it is
  // a conflict and not a repeat, and the call is refused.
  DecisionBrief different = build_decision_brief(run);
  different.recommendation = "另一个建议";
  try {
    records_.create_decision_brief(different);
    FAIL();
  } catch (const DecisionStoreError& error) {
    EXPECT_STREQ(error.what(), "DecisionBrief version already exists with different content");
  }
  DecisionBrief orphan = build_decision_brief(run);
  orphan.run_id = "no-such-run";
  EXPECT_THROW(records_.create_decision_brief(orphan), DecisionStoreError);

  // Changed content is accepted under the next version, and reading by run then answers that newer
  // brief.
  DecisionBrief second = different;
  second.version = 2;
  records_.create_decision_brief(second);
  EXPECT_EQ(records_.get_decision_brief("run-a")->recommendation, "另一个建议");
  // A direct UPDATE is stopped inside the database as well; the last test has to drop a trigger
  // before it can alter the row.
  EXPECT_THROW(store_->db().exec("UPDATE decision_briefs SET payload_json = '{}'"), sqlite::Error);
  EXPECT_FALSE(records_.get_decision_brief("run-b"));
}

TEST_F(DecisionStoreTest, FirstClaimsOfARunAreFinal) {
  const engine::RunRecord run = save_run("run-a");
  const DecisionBrief brief = build_decision_brief(run);
  const auto first = records_.create_decision_claims(build_decision_claims(brief));
  ASSERT_FALSE(first.empty());
  // A second derivation of the claims is not stored; the call hands back the first set.
  const auto second = records_.create_decision_claims(build_decision_claims(brief));
  EXPECT_EQ(second, first);
  EXPECT_TRUE(records_.create_decision_claims({}).empty());
  // One claim of another run is enough to refuse the whole list.
  std::vector<DecisionClaim> mixed = build_decision_claims(brief);
  mixed.back().run_id = "other";
  EXPECT_THROW(records_.create_decision_claims(mixed), DecisionStoreError);
  const auto views = records_.list_decision_claims("run-a");
  ASSERT_EQ(views.size(), first.size());
  EXPECT_EQ(views[0].claim, first[0]);
}

// Seat verdicts from a review reach a claim through the seats that sourced it, so the three claims
// cover two seats, one seat and none.
TEST_F(DecisionStoreTest, ReviewsPassSeatVerdictsToTheClaimsTheySourced) {
  save_run("run-a");
  DecisionClaim both;
  both.run_id = "run-a";
  both.text = "两个席位的主张";
  both.source_seat_ids = {"analyst", "challenger"};
  DecisionClaim analyst_only = both;
  analyst_only.id = "claim-analyst";
  analyst_only.text = "析理的主张";
  analyst_only.source_seat_ids = {"analyst"};
  // Times one microsecond apart fix the listing order that views[0] to views[2] rely on.
  analyst_only.created_at = both.created_at + std::chrono::microseconds(1);
  DecisionClaim assumption = both;
  assumption.id = "claim-assumption";
  assumption.text = "假设";
  assumption.source_seat_ids = {};
  assumption.created_at = both.created_at + std::chrono::microseconds(2);
  records_.create_decision_claims({both, analyst_only, assumption});

  // A mixed verdict settles nothing, so all three claims remain without an outcome.
  DecisionOutcomeRecord mixed;
  mixed.run_id = "run-a";
  mixed.review = review({{ReviewSeat::analyst, SeatOutcomeStatus::mixed, ""}});
  records_.append_decision_outcome(mixed);
  for (const auto& view : records_.list_decision_claims("run-a")) EXPECT_FALSE(view.latest_outcome);

  // The claim sourced by both seats gets one supported and one contradicted verdict: contradicted
  // wins, and the two notes are joined. The analyst's claim is supported, and the assumption
  // without seats keeps its basis.
  DecisionOutcomeRecord verdict;
  verdict.run_id = "run-a";
  verdict.review = review({{ReviewSeat::analyst, SeatOutcomeStatus::supported, "上线按期"},
                           {ReviewSeat::challenger, SeatOutcomeStatus::contradicted, "成本超支"}});
  records_.append_decision_outcome(verdict);
  const auto views = records_.list_decision_claims("run-a");
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].current_basis, ClaimBasis::outcome_contradicted);
  EXPECT_EQ(views[0].latest_outcome->note, "上线按期；成本超支");
  EXPECT_EQ(views[0].latest_outcome->review_id, verdict.id);
  EXPECT_EQ(views[1].current_basis, ClaimBasis::outcome_supported);
  EXPECT_EQ(views[2].current_basis, ClaimBasis::model_inference);
  EXPECT_FALSE(views[2].latest_outcome);

  // Both outcomes are kept, oldest first, and the latest review can also be read from the run
  // record itself.
  const auto outcomes = records_.list_decision_outcomes("run-a");
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].id, verdict.id);
  EXPECT_EQ(records_.latest_decision_review("run-a")->seat_outcomes.size(), 2u);
  EXPECT_EQ((*runs_.get_run("run-a")->decision_review)["seat_outcomes"].size(), 2u);

  // A new id rules out a clash with the verdict already stored, so the unknown run is the cause of
  // the refusal.
  DecisionOutcomeRecord missing = verdict;
  missing.id = "decision-outcome-x";
  missing.run_id = "nope";
  EXPECT_THROW(records_.append_decision_outcome(missing), DecisionStoreError);
  EXPECT_EQ(records_.list_decision_outcomes("nope").size(), 0u);
}

TEST_F(DecisionStoreTest, LineageAndRelatedness) {
  // The forks form a tree: root has child and sibling, and child has grandchild. grandchild and
  // sibling are related through the shared root, and a run counts as related to itself even
  // without any fork.
  for (const char* id : {"root", "child", "grandchild", "sibling", "stranger"}) save_run(id);
  save_fork("root", "child");
  save_fork("child", "grandchild");
  save_fork("root", "sibling");
  EXPECT_TRUE(records_.runs_are_related("grandchild", "root"));
  EXPECT_TRUE(records_.runs_are_related("grandchild", "sibling"));
  EXPECT_TRUE(records_.runs_are_related("stranger", "stranger"));
  EXPECT_FALSE(records_.runs_are_related("stranger", "root"));
  const RunForkLineage lineage = records_.get_run_lineage("child");
  ASSERT_TRUE(lineage.parent);
  EXPECT_EQ(lineage.parent->parent_run_id, "root");
  // Lineage holds direct neighbours: child has root as parent and one child. Likewise root lists
  // two forks, without grandchild.
  ASSERT_EQ(lineage.children.size(), 1u);
  EXPECT_EQ(lineage.children[0].child_run_id, "grandchild");
  EXPECT_EQ(records_.list_run_forks("root").size(), 2u);
}

TEST_F(DecisionStoreTest, UnreadableRowsFailClearly) {
  const engine::RunRecord run = save_run("run-a");
  records_.create_decision_brief(build_decision_brief(run));
  // The append-only trigger has to go before a stored payload can be damaged. The new payload is
  // valid JSON with a number as id, so it parses but does not fit the record, and this must
  // surface as a DecisionStoreError that names the kind of record.
  store_->db().exec("DROP TRIGGER decision_briefs_no_update");
  store_->db().exec("UPDATE decision_briefs SET payload_json = '{\"id\": 5}'");
  try {
    records_.get_decision_brief("run-a");
    FAIL();
  } catch (const DecisionStoreError& error) {
    EXPECT_NE(std::string(error.what()).find("决策简报"), std::string::npos);
  }
}
