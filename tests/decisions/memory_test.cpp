/*
 * Follows project memory from a decision brief to the text a run receives: a brief yields
 * proposals, these are approved or rejected, approved memories get later actions, and chosen ones
 * are rendered or kept as a snapshot of a run. The first half checks free functions and request
 * records; the second runs the store on a temporary SQLite file with a clock the tests move by
 * hand. A memory's state follows its latest action in a log, and its expiry time if it has one, so
 * the tests check both the view and the number of logged actions.
 */
#include "decisions/memory.hpp"
#include "decisions/memory_store.hpp"

#include "common/compact_json.hpp"
#include "common/json_record_reader.hpp"
#include "common/random.hpp"
#include "store/run_store.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace veltrin;
using namespace veltrin::decisions;

namespace {

// Fills a brief directly, without the builder, so each test picks how many entries every list has.
// Ids and texts count from 1, as in assumption-1. The recommendation is set even for no_decision,
// so that the status is what decides whether a decision is proposed.
DecisionBrief brief_with(std::size_t assumptions, std::size_t issues, std::size_t actions, std::size_t limitations,
                         BriefStatus status = BriefStatus::conditional) {
  DecisionBrief brief;
  brief.id = "brief-1";
  brief.run_id = "run-1";
  brief.status = status;
  brief.recommendation = "先做小范围试点";
  for (std::size_t i = 1; i <= assumptions; ++i) {
    DecisionAssumption item;
    item.id = "assumption-" + std::to_string(i);
    item.claim = "假设 " + std::to_string(i);
    brief.assumptions.push_back(item);
  }
  for (std::size_t i = 1; i <= issues; ++i) {
    UnresolvedIssue item;
    item.id = "issue-" + std::to_string(i);
    item.issue = "问题 " + std::to_string(i);
    brief.unresolved.push_back(item);
  }
  for (std::size_t i = 1; i <= actions; ++i) {
    DecisionAction item;
    item.id = "action-" + std::to_string(i);
    item.action = "行动 " + std::to_string(i);
    brief.actions.push_back(item);
  }
  for (std::size_t i = 1; i <= limitations; ++i) brief.limitations.push_back("限制 " + std::to_string(i));
  return brief;
}

// "type:content" for each proposal, in order.
std::vector<std::string> shapes(const std::vector<MemoryProposal>& proposals) {
  std::vector<std::string> out;
  for (const MemoryProposal& p : proposals) out.push_back(std::string(enum_text(p.type)) + ":" + p.content);
  return out;
}

RunMemorySnapshotItem item(MemoryType type, std::string content) {
  RunMemorySnapshotItem value;
  // The id is made from the content, so it has to be set before content is moved.
  value.memory_id = "memory-" + content;
  value.source_run_id = "run-1";
  value.type = type;
  value.content = std::move(content);
  value.verification_status = "unverified";
  return value;
}

}  // namespace

TEST(MemoryProposals, BuiltFromTheBriefInOrderWithinTheirCaps) {
  struct Case {
    const char* name;
    DecisionBrief brief;
    std::vector<std::string> expected;
  };
  DecisionBrief blank = brief_with(2, 1, 1, 1);
  // White space alone counts as blank: the recommendation and the first assumption vanish,
  // although the status would allow a decision. The second assumption then leads the list with its
  // own text unchanged.
  blank.recommendation = " \n\t ";
  blank.assumptions[0].claim = "\u3000";  // ideographic space only
  // Inner runs of spaces and line breaks shrink to one space each, and the ends are trimmed.
  blank.unresolved[0].issue = "  多个   空白\n\n合并  ";
  DecisionBrief no_decision = brief_with(1, 0, 0, 0, BriefStatus::no_decision);
  // The order is recommendation, assumptions, issues, actions, limitations. The third row offers
  // eight assumptions and expects six, a cap on that list and not on the total, which is seven
  // there.
  const std::vector<Case> cases = {
      {"recommendation first, then each list", brief_with(1, 1, 1, 1),
       {"decision:先做小范围试点", "assumption:假设 1", "unresolved_question:问题 1", "action:行动 1",
        "risk:限制 1"}},
      {"no decision: no decision proposal", no_decision, {"assumption:假设 1"}},
      {"8 assumptions: only 6", brief_with(8, 0, 0, 0),
       {"decision:先做小范围试点", "assumption:假设 1", "assumption:假设 2", "assumption:假设 3",
        "assumption:假设 4", "assumption:假设 5", "assumption:假设 6"}},
      {"blank candidates skipped, white space collapsed", blank,
       {"assumption:假设 2", "unresolved_question:多个 空白 合并", "action:行动 1", "risk:限制 1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shapes(build_memory_proposals(c.brief)), c.expected) << c.name;
  }
}

TEST(MemoryProposals, AFullBriefStopsAtTwentyAndProposesOnlyTheFirstLimitation) {
  // One recommendation and three lists of six make nineteen, so the total of twenty leaves room
  // for one of the three limitations. With fewer entries elsewhere more limitations get through,
  // as the preview test shows with two.
  const std::vector<MemoryProposal> proposals = build_memory_proposals(brief_with(6, 6, 6, 3));
  ASSERT_EQ(proposals.size(), 20u);
  EXPECT_EQ(proposals.back().type, MemoryType::risk);
  EXPECT_EQ(proposals.back().content, "限制 1");
  // Limitations are plain strings without an id, so the link is made from the position, counting
  // from 1. The recommendation belongs to no list, hence the empty links of the first proposal.
  EXPECT_EQ(proposals.back().related_entity_ids, std::vector<std::string>{"limitation-1"});
  EXPECT_EQ(proposals[1].related_entity_ids, std::vector<std::string>{"assumption-1"});
  EXPECT_TRUE(proposals[0].related_entity_ids.empty());
  EXPECT_EQ(proposals[0].rationale, "结构化简报中的当前建议");
  // Index 13 is the first action: one decision, six assumptions and six issues come before it.
  EXPECT_EQ(proposals[13].rationale, "结构化简报中的后续行动");
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    EXPECT_EQ(proposals[i].source_run_id, "run-1");
    EXPECT_EQ(proposals[i].workspace_id, "local-default");
    // rfind with position 0 tests for a prefix without searching the rest of the string.
    EXPECT_EQ(proposals[i].id.rfind("proposal-", 0), 0u);
    // Stored order (created_at, then id) is the derived order.
    if (i > 0) {
      EXPECT_LT(proposals[i - 1].created_at, proposals[i].created_at);
    }
  }
}

TEST(MemoryProposals, ContentIsCutToThreeThousandCharacters) {
  DecisionBrief brief = brief_with(0, 0, 0, 0);
  std::string chinese;
  // This character takes three bytes in UTF-8, so the check for 3000 below shows that the cut
  // counts characters and not bytes: 9000 bytes remain.
  for (int i = 0; i < 3100; ++i) chinese += "记";
  brief.recommendation = chinese;
  const auto proposals = build_memory_proposals(brief);
  ASSERT_EQ(proposals.size(), 1u);
  EXPECT_EQ(code_point_count(proposals[0].content), 3000u);
  validate_by_reading(proposals[0]);
}

TEST(MemoryRendering, GroupsByLabelInOrderOfFirstOccurrence) {
  EXPECT_EQ(render_memory_context({}), "");
  // The second decision joins the first group even though a risk stands between them; the groups
  // keep the order in which their types first appear.
  EXPECT_EQ(render_memory_context({item(MemoryType::decision, "甲"), item(MemoryType::risk, "乙"),
                                   item(MemoryType::decision, "丙")}),
            "[已批准的历史决策]\n- 甲\n- 丙\n\n[已知风险]\n- 乙");
  // Ties each memory type to its heading. A single item has to give the heading in brackets, then
  // the content as a list line.
  const std::vector<std::pair<MemoryType, const char*>> labels = {
      {MemoryType::decision, "已批准的历史决策"},    {MemoryType::superseded_decision, "已被取代的历史决策"},
      {MemoryType::assumption, "待验证假设"},         {MemoryType::risk, "已知风险"},
      {MemoryType::unresolved_question, "未决问题"}, {MemoryType::action, "后续行动"},
      {MemoryType::outcome, "先前结果"},
  };
  for (const auto& [type, label] : labels) {
    EXPECT_EQ(render_memory_context({item(type, "内容")}), std::string("[") + label + "]\n- 内容");
  }
  std::vector<RunMemorySnapshotItem> many;
  // Twenty entries of 1000 characters exceed the limit, and the whole text, heading and list marks
  // included, is cut to 12000. The letter changes with i, so the entries differ.
  for (int i = 0; i < 20; ++i) many.push_back(item(MemoryType::action, std::string(1000, 'a' + i % 26)));
  EXPECT_EQ(code_point_count(render_memory_context(many)), 12000u);
}

TEST(MemoryRendering, JoinsTheProjectContextUnderItsHeadingWithinTwelveThousand) {
  // In these cases the heading appears only together with memories, and the blank line only when
  // project text stands in front of it.
  EXPECT_EQ(with_memory_context("", ""), "");
  EXPECT_EQ(with_memory_context("资料空间固定说明：x", ""), "资料空间固定说明：x");
  EXPECT_EQ(with_memory_context("", "[已知风险]\n- 乙"), "用户为本次 Run 明确选择的已批准记忆：\n[已知风险]\n- 乙");
  EXPECT_EQ(with_memory_context("前文", "[已知风险]\n- 乙"),
            "前文\n\n用户为本次 Run 明确选择的已批准记忆：\n[已知风险]\n- 乙");
  // 11990 characters of project text plus the heading and the memory go over the limit; the joined
  // text is what is held to 12000.
  EXPECT_EQ(code_point_count(with_memory_context(std::string(11990, 'p'), "[已知风险]\n- 乙")), 12000u);
}

TEST(MemoryRecords, RequestBoundsAndStrictness) {
  struct Case {
    nlohmann::json body;
    std::string field;  // empty: accepted
  };
  // All ids differ, so the length of the list is the reason for its refusal.
  std::vector<std::string> twenty_one;
  for (int i = 0; i < 21; ++i) twenty_one.push_back("memory-" + std::to_string(i));
  // A repeated id and an overlong list are reported on the field itself, an unknown key under its
  // own name.
  const std::vector<Case> previews = {
      {nlohmann::json::object(), ""},
      {{{"selected_memory_ids", {"memory-a", "memory-b"}}}, ""},
      {{{"selected_memory_ids", {"memory-a", "memory-a"}}}, "selected_memory_ids"},
      {{{"selected_memory_ids", twenty_one}}, "selected_memory_ids"},
      {{{"selected", {}}}, "selected"},
  };
  for (const Case& c : previews) {
    // Either branch must match the row: a body that reads needs an empty field, and a body that
    // fails needs its first error at the named field.
    try {
      (void)read_record<MemoryPreviewRequest>(c.body);
      EXPECT_TRUE(c.field.empty()) << c.body.dump();
    } catch (const ValidationError& error) {
      EXPECT_EQ(field_path_text(error.errors().front().location), c.field) << c.body.dump();
    }
  }
  // null, like a missing key, is accepted as no edit, whereas a text that is blank after trimming
  // is refused. Length is measured after trimming: 3000 characters with two spaces on each side
  // pass, 3001 without spaces do not.
  const std::vector<Case> decisions = {
      {nlohmann::json::object(), ""},
      {{{"content", nullptr}}, ""},
      {{{"content", "  改写后的记忆  "}}, ""},
      {{{"content", " \u3000\n "}}, "content"},
      {{{"content", ""}}, "content"},
      {{{"content", std::string(3001, 'x')}}, "content"},
      {{{"content", "  " + std::string(3000, 'x') + "  "}}, ""},
      {{{"text", "x"}}, "text"},
  };
  for (const Case& c : decisions) {
    try {
      const auto decision = read_record<MemoryProposalDecision>(c.body);
      EXPECT_TRUE(c.field.empty()) << c.body.dump();
      if (decision.content) {
        // Trimming once more must change nothing, which shows that the record holds trimmed text
        // already.
        EXPECT_EQ(*decision.content, std::string(trim_unicode(*decision.content)));
      }
    } catch (const ValidationError& error) {
      EXPECT_EQ(field_path_text(error.errors().front().location), c.field) << c.body.dump().substr(0, 80);
    }
  }
}

// ---------------------------------------------------------------------------
// The store

namespace {

// The store takes its time from now_ through the lambda, so a test can pass seconds or hours
// without waiting. now_ is declared ahead of memory_ so that it has a value before the store that
// reads it is built.
class MemoryStoreTest : public ::testing::Test {
 protected:
  MemoryStoreTest()
      : dir_(std::filesystem::temp_directory_path() / ("veltrin-memory-" + random_uuid_hex())),
        store_(store::Store::open(dir_ / "veltrin.sqlite3")),
        runs_(*store_),
        memory_(*store_, [this] { return now_; }) {}
  ~MemoryStoreTest() override { std::filesystem::remove_all(dir_); }

  void save_run(const std::string& id) {
    engine::RunRecord run;
    run.id = id;
    run.question = "该用微服务还是单体？";
    run.provider_id = "mock";
    run.model = "veltrin-mock";
    run.status = engine::RunStatus::completed;
    runs_.save_run(run);
  }

  // Sets the run on the brief before building, because the proposals take their source run from
  // there.
  std::vector<MemoryProposal> propose(const std::string& run_id, DecisionBrief brief = brief_with(1, 1, 1, 1)) {
    brief.run_id = run_id;
    return memory_.create_memory_proposals(build_memory_proposals(brief));
  }

  // The store's refusal message of `work`, or "" when it succeeded.
  template <class Work>
  std::string refusal(Work&& work) {
    // Only MemoryStoreError and types derived from it are caught; another exception leaves the
    // function and fails the test.
    try {
      work();
      return "";
    } catch (const MemoryStoreError& error) {
      return error.what();
    }
  }

  // Rows as another writer (an older build, a hand edit) may have left them.
  void insert_memory_row(const ApprovedMemory& memory, const std::string& payload) {
    // The payload is passed apart from the memory, so the stored text can differ from what the
    // record would write while the columns still follow the memory.
    auto insert = store_->db().prepare(
        "INSERT INTO project_memories (id, workspace_id, source_run_id, proposal_id, payload_json, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind_all(memory.id, memory.workspace_id, memory.source_run_id, memory.proposal_id, payload,
                    format_iso(memory.created_at));
    insert.execute();
  }
  // Takes the time of the column as text, so a test can store another spelling of it.
  void insert_action_row(const MemoryAction& action, const std::string& created_at) {
    auto log = store_->db().prepare(
        "INSERT INTO memory_actions (id, workspace_id, proposal_id, memory_id, action, payload_json, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    log.bind_all(action.id, action.workspace_id, action.proposal_id, action.memory_id,
                 std::string(enum_text(action.action)), to_json(action).dump(), created_at);
    log.execute();
  }

  long long count(const char* table) {
    // A table name cannot be bound as a parameter, so it is joined into the SQL; the callers here
    // pass literals.
    auto select = store_->db().prepare(std::string("SELECT COUNT(*) FROM ") + table);
    select.step();
    return select.column_int64(0);
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  store::RunStore runs_;
  Timestamp now_ = utc_now();
  MemoryStore memory_;
};

}  // namespace

TEST_F(MemoryStoreTest, ARunsFirstProposalsAreFinal) {
  EXPECT_TRUE(memory_.create_memory_proposals({}).empty());
  // This brief yields a decision and an assumption. Cutting the list to the first one leaves a
  // single source run, so the missing run is what gets reported.
  std::vector<MemoryProposal> none_run = build_memory_proposals(brief_with(1, 0, 0, 0));
  none_run.front().source_run_id = "nowhere";
  none_run.resize(1);
  EXPECT_EQ(refusal([&] { memory_.create_memory_proposals(none_run); }), "source Run does not exist");
  std::vector<MemoryProposal> mixed = build_memory_proposals(brief_with(1, 0, 0, 0));
  // Both proposals stay here and the last one names another run. Neither run is stored, yet the
  // mismatch is what the message reports, and the count below shows that no row was written.
  mixed.back().source_run_id = "run-other";
  EXPECT_EQ(refusal([&] { memory_.create_memory_proposals(mixed); }), "memory proposals must share one source Run");
  EXPECT_EQ(count("memory_proposals"), 0);

  save_run("run-a");
  const std::vector<MemoryProposal> first = propose("run-a");
  // Twenty other proposals are offered for the same run; the five from the first call come back
  // and nothing is added.
  const std::vector<MemoryProposal> again = propose("run-a", brief_with(6, 6, 6, 3));
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(again, first);
  // With no action logged, each proposal reads as pending, without a memory or a review time.
  const std::vector<MemoryProposalView> views = memory_.list_memory_proposals("run-a");
  ASSERT_EQ(views.size(), first.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].proposal, first[i]);
    EXPECT_EQ(views[i].status, ProposalStatus::pending);
    EXPECT_FALSE(views[i].memory_id);
    EXPECT_FALSE(views[i].reviewed_at);
  }
  EXPECT_TRUE(memory_.list_memory_proposals("run-b").empty());
}

TEST_F(MemoryStoreTest, ApproveAndRejectSequences) {
  save_run("run-a");
  const std::vector<MemoryProposal> proposals = propose("run-a");
  const std::string& p0 = proposals[0].id;
  const std::string& p1 = proposals[1].id;

  // The edited text replaces the proposal's own and is stored trimmed; source run and type still
  // match the proposal.
  const MemoryView approved = memory_.approve_memory_proposal(p0, MemoryProposalDecision{"  改写的建议  "});
  EXPECT_EQ(approved.memory.content, "改写的建议");
  EXPECT_EQ(approved.memory.proposal_id, p0);
  EXPECT_EQ(approved.memory.source_run_id, "run-a");
  EXPECT_EQ(approved.memory.type, MemoryType::decision);
  EXPECT_TRUE(approved.active);
  EXPECT_EQ(approved.last_action, MemoryActionType::approved);
  // Approving again, even with another text: the same memory, nothing added.
  const MemoryView repeated = memory_.approve_memory_proposal(p0, MemoryProposalDecision{"别的文字"});
  EXPECT_EQ(repeated, approved);
  EXPECT_EQ(count("project_memories"), 1);
  EXPECT_EQ(count("memory_actions"), 1);

  struct Refusal {
    const char* name;
    std::function<void()> work;
    std::string message;
  };
  // The action count of two checked further down, one approval and one rejection, also shows that
  // none of these calls was logged.
  const std::vector<Refusal> refusals = {
      {"reject an approved one", [&] { memory_.reject_memory_proposal(p0); }, "已批准的候选不能改为拒绝，可停用对应记忆"},
      {"approve nothing", [&] { memory_.approve_memory_proposal("proposal-none", {}); }, "记忆候选不存在"},
      {"reject nothing", [&] { memory_.reject_memory_proposal("proposal-none"); }, "记忆候选不存在"},
      {"act on nothing", [&] { memory_.set_memory_action("memory-none", MemoryActionType::disabled); }, "记忆不存在"},
      {"approve as an action", [&] { memory_.set_memory_action(approved.memory.id, MemoryActionType::approved); },
       "不支持的记忆操作"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(refusal(r.work), r.message) << r.name;

  const MemoryProposalView rejected = memory_.reject_memory_proposal(p1);
  EXPECT_EQ(rejected.status, ProposalStatus::rejected);
  EXPECT_EQ(memory_.reject_memory_proposal(p1), rejected);  // left alone
  // A rejection is as final as an approval: neither can be turned into the other.
  EXPECT_EQ(refusal([&] { memory_.approve_memory_proposal(p1, {}); }), "已拒绝的候选不能再次批准");
  EXPECT_EQ(count("memory_actions"), 2);

  const std::vector<MemoryProposalView> views = memory_.list_memory_proposals("run-a");
  EXPECT_EQ(views[0].status, ProposalStatus::approved);
  EXPECT_EQ(views[0].memory_id, approved.memory.id);
  EXPECT_EQ(views[1].status, ProposalStatus::rejected);
  EXPECT_FALSE(views[1].memory_id);
  EXPECT_EQ(views[2].status, ProposalStatus::pending);

  // The proposal's own text when nothing is edited; the refused edit leaves no memory.
  EXPECT_EQ(memory_.approve_memory_proposal(proposals[2].id, {}).memory.content, proposals[2].content);
  // A blank edit is refused and does not fall back to the proposal's own text. The two memories
  // counted next come from the first and third proposals.
  EXPECT_THROW(memory_.approve_memory_proposal(proposals[3].id, MemoryProposalDecision{" "}), ValidationError);
  EXPECT_EQ(count("project_memories"), 2);
}

TEST_F(MemoryStoreTest, MemoryStateFollowsItsLatestAction) {
  save_run("run-a");
  const std::vector<MemoryProposal> proposals = propose("run-a");
  // Approval itself writes the first log entry, so the counts below start from one.
  const std::string id = memory_.approve_memory_proposal(proposals[0].id, {}).memory.id;
  struct Step {
    MemoryActionType action;
    std::string refused;  // empty: accepted
    bool active;
    bool deleted;
    long long actions;  // in the log afterwards
  };
  // The log grows when the latest action changes: 1 after approval, then 2, 3, 4 and 5 with
  // enabled, disabled, enabled and deleted. Repeats and refusals leave the count alone. Deletion
  // is final, though deleting again is accepted without a new entry.
  const std::vector<Step> steps = {
      {MemoryActionType::enabled, "", true, false, 2},   // approved -> enabled is a change
      {MemoryActionType::enabled, "", true, false, 2},   // repeat adds nothing
      {MemoryActionType::disabled, "", false, false, 3},
      {MemoryActionType::disabled, "", false, false, 3},
      {MemoryActionType::enabled, "", true, false, 4},
      {MemoryActionType::deleted, "", false, true, 5},
      {MemoryActionType::deleted, "", false, true, 5},
      {MemoryActionType::enabled, "已删除的记忆不能重新启用", false, true, 5},
      {MemoryActionType::disabled, "已删除的记忆不能重新启用", false, true, 5},
  };
  // The state is checked after refused steps too, since a refusal must leave it as it was.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(refusal([&] { memory_.set_memory_action(id, s.action); }), s.refused) << i;
    const std::optional<MemoryView> view = memory_.get_memory(id);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->active, s.active) << i;
    EXPECT_EQ(view->deleted, s.deleted) << i;
    EXPECT_EQ(count("memory_actions"), s.actions) << i;
  }
  // Listed still, deleted; the proposal stays approved.
  const std::vector<MemoryView> listed = memory_.list_memories();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].deleted);
  EXPECT_EQ(listed[0].last_action, MemoryActionType::deleted);
  EXPECT_EQ(memory_.list_memory_proposals("run-a")[0].status, ProposalStatus::approved);
}

TEST_F(MemoryStoreTest, ListingIsNewestFirstAndExpiryMakesAMemoryInactive) {
  save_run("run-a");
  const std::vector<MemoryProposal> proposals = propose("run-a");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Moves the clock so the three memories have different times and the listing order is certain.
    now_ += std::chrono::seconds(1);
    ids.push_back(memory_.approve_memory_proposal(proposals[i].id, {}).memory.id);
  }
  // A memory valid until a moment that has passed, as an older file may hold.
  ApprovedMemory dated = read_record<ApprovedMemory>(to_json(*memory_.get_memory(ids[1])).at("memory"));
  // The copy came through the JSON form of the second memory, so run, type, content and time are
  // the same; the id, proposal and expiry set here are the differences.
  dated.id = "memory-dated";
  dated.proposal_id = proposals[3].id;
  dated.valid_until = now_ + std::chrono::seconds(10);
  insert_memory_row(dated, to_json(dated).dump());
  // A memory without any action counts as inconsistent, so the hand-written row needs a log entry
  // beside it.
  MemoryAction approval;
  approval.memory_id = dated.id;
  approval.proposal_id = dated.proposal_id;
  insert_action_row(approval, format_iso(approval.created_at));
  std::vector<std::string> listed;
  for (const MemoryView& view : memory_.list_memories()) listed.push_back(view.memory.id);
  // The dated copy shares ids[1]'s time and was stored after it.
  EXPECT_EQ(listed, (std::vector<std::string>{ids[2], "memory-dated", ids[1], ids[0]}));
  EXPECT_TRUE(memory_.get_memory("memory-dated")->active);
  now_ += std::chrono::seconds(10);  // valid_until reached: inactive from that moment
  EXPECT_FALSE(memory_.get_memory("memory-dated")->active);
  // The expired memory is excluded just as a disabled one is, while the other id is kept.
  EXPECT_EQ(memory_.preview_memories({"memory-dated", ids[0]}).excluded_memory_ids,
            std::vector<std::string>{"memory-dated"});
}

TEST_F(MemoryStoreTest, PreviewKeepsTheSelectionOrderAndExcludesWhatIsNotActive) {
  save_run("run-a");
  DecisionBrief brief = brief_with(0, 0, 0, 2);
  const std::vector<MemoryProposal> proposals = propose("run-a", brief);  // decision, risk, risk
  const std::string decision = memory_.approve_memory_proposal(proposals[0].id, {}).memory.id;
  const std::string risk = memory_.approve_memory_proposal(proposals[1].id, {}).memory.id;
  const std::string disabled = memory_.approve_memory_proposal(proposals[2].id, {}).memory.id;
  memory_.set_memory_action(disabled, MemoryActionType::disabled);

  // A disabled memory is named as excluded and leaves no trace in the rendered text.
  const MemoryPreview one = memory_.preview_memories({risk, disabled});
  EXPECT_EQ(one.excluded_memory_ids, std::vector<std::string>{disabled});
  ASSERT_EQ(one.included.size(), 1u);
  EXPECT_EQ(one.included[0].memory_id, risk);
  EXPECT_EQ(one.rendered_context, "[已知风险]\n- 限制 1");

  // An unknown id is reported as excluded and raises no error. The selection is echoed in full,
  // and the risk comes first in the text because it was chosen first, although the decision was
  // approved earlier.
  const MemoryPreview mixed = memory_.preview_memories({risk, "memory-missing", decision});
  EXPECT_EQ(mixed.selected_memory_ids, (std::vector<std::string>{risk, "memory-missing", decision}));
  EXPECT_EQ(mixed.excluded_memory_ids, std::vector<std::string>{"memory-missing"});
  EXPECT_EQ(mixed.rendered_context, "[已知风险]\n- 限制 1\n\n[已批准的历史决策]\n- 先做小范围试点");
  // Pins the five keys an included item is written with; a further key would break the equality.
  EXPECT_EQ(to_json(mixed.included[1]),
            (nlohmann::json{{"memory_id", decision}, {"source_run_id", "run-a"}, {"type", "decision"},
                            {"content", "先做小范围试点"}, {"verification_status", "unverified"}}));
  EXPECT_TRUE(memory_.preview_memories({}).rendered_context.empty());
}

TEST_F(MemoryStoreTest, InconsistentRowsFailInsteadOfReadingAsAState) {
  save_run("run-a");
  const std::vector<MemoryProposal> proposals = propose("run-a");
  // A memory row with no action has no state to derive. Listing, acting and previewing all have to
  // throw instead of assuming one.
  ApprovedMemory orphan;
  orphan.source_run_id = "run-a";
  orphan.proposal_id = proposals[0].id;
  orphan.content = "没有操作记录";
  insert_memory_row(orphan, to_json(orphan).dump());
  EXPECT_THROW(memory_.list_memories(), MemoryInconsistency);
  EXPECT_THROW(memory_.set_memory_action(orphan.id, MemoryActionType::disabled), MemoryInconsistency);
  EXPECT_THROW(memory_.preview_memories({orphan.id}), MemoryInconsistency);

  // An approval whose memory is not there.
  MemoryAction approval;
  approval.proposal_id = proposals[1].id;
  approval.memory_id = "memory-gone";
  insert_action_row(approval, format_iso(approval.created_at));
  // Approving an approved proposal again normally returns its memory. Here the logged action names
  // a memory that has no row, so the call throws instead of creating another.
  EXPECT_THROW(memory_.approve_memory_proposal(proposals[1].id, {}), MemoryInconsistency);
}

TEST_F(MemoryStoreTest, RowsAreAppendOnlyAndTheSnapshotGoesOnlyWithItsRun) {
  save_run("run-a");
  save_run("run-b");
  const std::vector<MemoryProposal> proposals = propose("run-a");
  const MemoryView view = memory_.approve_memory_proposal(proposals[0].id, {});
  memory_.set_memory_action(view.memory.id, MemoryActionType::disabled);
  const std::vector<RunMemorySnapshotItem> items = {item(MemoryType::decision, "甲"), item(MemoryType::risk, "乙")};

  // Written only inside the transaction that stores the run.
  EXPECT_THROW(memory_.insert_run_memory_snapshot("run-b", items, utc_now()), std::logic_error);
  {
    // The insert demands an open transaction, and without commit() the rows would be rolled back
    // when the scope ends.
    sqlite::Transaction transaction(store_->db());
    memory_.insert_run_memory_snapshot("run-b", items, utc_now());
    transaction.commit();
  }
  EXPECT_EQ(memory_.get_run_memory_snapshot("run-b"), items);
  EXPECT_TRUE(memory_.get_run_memory_snapshot("run-a").empty());
  auto stored = store_->db().prepare("SELECT payload_json FROM run_memory_snapshots WHERE run_id = 'run-b'");
  ASSERT_TRUE(stored.step());
  // The stored JSON is compact, with no space after a colon.
  EXPECT_EQ(stored.column_text(0).find(": "), std::string::npos);
  EXPECT_NE(stored.column_text(0).find("甲"), std::string::npos);  // not escaped
  // Ends the SELECT, which stopped on a row and would otherwise keep its read transaction open.
  stored.reset();

  // Each statement must fail with the message for its table, so the rule also holds for SQL that
  // does not pass through the store's methods.
  const struct {
    const char* sql;
    const char* message;
  } refused[] = {
      {"UPDATE memory_proposals SET payload_json = '{}'", "memory proposals are append-only"},
      {"UPDATE project_memories SET payload_json = '{}'", "approved memories are append-only"},
      {"UPDATE memory_actions SET action = 'enabled'", "memory actions are append-only"},
      {"DELETE FROM memory_actions", "memory actions are append-only"},
      {"UPDATE run_memory_snapshots SET payload_json = '[]'", "run memory snapshots are immutable"},
  };
  for (const auto& r : refused) {
    try {
      store_->db().prepare(r.sql).execute();
      ADD_FAILURE() << r.sql;
    } catch (const sqlite::Error& error) {
      EXPECT_NE(std::string(error.what()).find(r.message), std::string::npos) << error.what();
    }
  }

  // Deleting a run through a deleter of this module removes its snapshot and nothing else.
  runs_.add_run_rows_deleter(
      [](store::Store& s, std::string_view run_id) { MemoryStore(s).delete_run_memory_snapshot(run_id); });
  // run-b has a snapshot, so its deletion empties that table. run-a has proposals, a memory and
  // two actions, and all of them outlive it.
  EXPECT_TRUE(runs_.delete_run("run-b"));
  EXPECT_EQ(count("run_memory_snapshots"), 0);
  EXPECT_TRUE(runs_.delete_run("run-a"));
  EXPECT_EQ(count("memory_proposals"), static_cast<long long>(proposals.size()));
  EXPECT_EQ(count("project_memories"), 1);
  EXPECT_EQ(count("memory_actions"), 2);
  // The memory is still readable after its run is gone; it is inactive because it was disabled
  // above, not because of the deletion.
  EXPECT_FALSE(memory_.get_memory(view.memory.id)->active);
  EXPECT_EQ(memory_.list_memory_proposals("run-a").size(), proposals.size());
}

TEST_F(MemoryStoreTest, TheListingsTextIsTheViewsAsTheRecordsWriteThem) {
  save_run("run-a");
  EXPECT_EQ(memory_.list_memories_text(), "[]");
  const std::vector<MemoryProposal> proposals = propose("run-a");
  // Quotes and a line break in the content check that the text listing escapes them as the JSON
  // writer does.
  const std::string first = memory_.approve_memory_proposal(proposals[0].id, MemoryProposalDecision{"带\"引号\"和\n换行"}).memory.id;
  now_ += std::chrono::seconds(1);
  const std::string second = memory_.approve_memory_proposal(proposals[1].id, {}).memory.id;
  memory_.set_memory_action(second, MemoryActionType::disabled);
  now_ += std::chrono::seconds(1);
  // Approves and deletes at once, so the listing also holds a deleted memory.
  memory_.set_memory_action(memory_.approve_memory_proposal(proposals[2].id, {}).memory.id, MemoryActionType::deleted);
  // A row stored in another writer's spelling (key order, spacing, a "Z" time)
  // is answered as its record writes it.
  ApprovedMemory foreign;
  foreign.source_run_id = "run-a";
  foreign.proposal_id = proposals[3].id;
  foreign.content = "别处写入的记忆";
  foreign.created_at = now_ - std::chrono::hours(1);
  foreign.valid_until = now_ + std::chrono::minutes(30);
  // The payload gets a time ending in Z and two-space indents. The memory itself is then set to
  // the same moment, so the column written from it and the payload agree.
  nlohmann::json spelled = to_json(foreign);
  spelled["created_at"] = "2020-01-01T00:00:00Z";
  foreign.created_at = *parse_iso("2020-01-01T00:00:00Z");
  insert_memory_row(foreign, spelled.dump(2));
  MemoryAction enabled;
  enabled.action = MemoryActionType::enabled;
  enabled.memory_id = foreign.id;
  insert_action_row(enabled, "2020-01-01T00:00:00Z");
  const auto expected = [&] {
    nlohmann::json list = nlohmann::json::array();
    // A store made new for each call has kept nothing, so the expected list is read from the
    // database afresh, under the same clock.
    for (const MemoryView& view : MemoryStore(*store_, [this] { return now_; }).list_memories()) {
      list.push_back(to_json(view));
    }
    return list;
  };
  // Newest first: the deleted third memory, then second, then first, and the foreign row from 2020
  // at index 3.
  ASSERT_EQ(expected().size(), 4u);
  EXPECT_EQ(memory_.list_memories_text(), compact_json(expected()));
  EXPECT_EQ(expected()[3]["memory"]["created_at"], format_iso(foreign.created_at));
  // The Z form stored in the action's column comes back with an offset of +00:00.
  EXPECT_EQ(expected()[3]["last_action_at"], "2020-01-01T00:00:00+00:00");

  // The kept listing follows later writes of this connection and of others.
  const auto changes = std::vector<std::function<void()>>{
      [&] { memory_.set_memory_action(second, MemoryActionType::enabled); },
      [&] { memory_.set_memory_action(first, MemoryActionType::deleted); },
      [&] {
        // Approving one more makes five entries and moves the foreign row to index 4, which the
        // check for i == 3 relies on.
        now_ += std::chrono::seconds(1);
        memory_.approve_memory_proposal(proposals[4].id, MemoryProposalDecision{"最新的一条"});
      },
      [&] { now_ += std::chrono::hours(1); },  // time alone ends the foreign memory
      [&] {
        // Another connection, opened through the plain C API, deletes the row. memory_ makes no
        // write of its own here and must still notice the change in the file.
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open((dir_ / "veltrin.sqlite3").c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, ("DELETE FROM project_memories WHERE id = '" + foreign.id + "'").c_str(), nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(other);
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The steps build on each other and have to run in order; after each one the text must equal a
    // fresh listing.
    changes[i]();
    EXPECT_EQ(memory_.list_memories_text(), compact_json(expected())) << i;
    // The clock has moved an hour and the foreign memory was valid for thirty minutes, so it turns
    // inactive without any row being written.
    if (i == 3) {
      EXPECT_EQ(expected()[4]["active"], false);
    }
  }
  // Four again: five entries less the foreign one removed over the second connection.
  EXPECT_EQ(expected().size(), 4u);
  EXPECT_EQ(expected()[0]["memory"]["content"], "最新的一条");
}
