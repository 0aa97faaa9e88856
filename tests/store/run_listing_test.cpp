// The listing the HTTP API answers with must not depend on how it is read:
// every query here is answered exactly as a plain walk over all stored runs
// answers it (parse every row, filter, order, page, render).

#include "common/enum_text.hpp"
#include "common/hashing.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "engine/run_record.hpp"
#include "store/run_listing_indexes.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace veltrin;
using namespace veltrin::store;
using engine::RunRecord;
using engine::RunStatus;

namespace {

const Timestamp T0 = *parse_iso("2026-01-01T00:00:00+00:00");

// An absent limit asks for the largest page. The members after limit have defaults, so a case
// spells out no more than it needs.
struct Query {
  const char* name;
  std::optional<long long> limit;
  long long offset = 0;
  std::string search;
  std::optional<std::string> status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Query's namespace; a
// failing case is then printed by name instead of as raw bytes.
void PrintTo(const Query& q, std::ostream* out) { *out << q.name; }

// A page as the plain walk answers it: the items as one JSON array text.
struct Page {
  // Compared as text, so key order, spacing and escaping count as well as the values.
  std::string items;
  long long total = 0;
};

// The size is above 1 once an item has followed the bracket, which keeps a comma from preceding
// the first one. No items give "[]".
std::string json_array(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? "," : "") + item;
  return text + "]";
}

class RunListingTest : public veltrin::store::testing::TempDirTest {
 protected:
  RunListingTest() : store_(Store::open(dir() / "veltrin.sqlite3")), runs_(*store_) { seed(); }

  // Eight questions and nine statuses have no common factor, so within the first 72 runs each
  // question meets each status. Text and status filters can therefore be combined without one
  // implying the other.
  void seed() {
    const char* questions[] = {
        "我们团队应该如何安排下季度的工作重点？",
        "Plan the ABC launch for next quarter",
        "预算削减 50% 之后还要不要扩招？",
        "是否采用 a_b 测试方案来验证新定价",
        "下季度团队的 OKR 怎么定",
        "abc 与 ABD 两个供应商选哪个",
        "折扣_活动 是否继续",
        "完全无关的问题",
    };
    const RunStatus statuses[] = {RunStatus::completed, RunStatus::running,  RunStatus::failed,
                                  RunStatus::completed, RunStatus::queued,   RunStatus::awaiting_final_input,
                                  RunStatus::stopped,   RunStatus::cancelled, RunStatus::completed};
    for (int i = 0; i < 90; ++i) {
      RunRecord run;
      // 37 shares no factor with 90, so the 90 numbers are distinct but out of insertion order: i
      // = 1, 2, 3 give 1037, 1074, 1021. Sorting ties by id therefore differs from sorting them by
      // insertion.
      run.id = "run-" + std::string(i % 7 == 0 ? "z" : "a") + std::to_string(1000 + i * 37 % 90);
      run.question = std::string(questions[i % 8]) + " #" + std::to_string(i);
      run.provider_id = "mock";
      run.model = "veltrin-mock";
      run.status = statuses[i % 9];
      // Groups of three share a creation time, so ties are ordered by id.
      run.created_at = T0 + std::chrono::seconds(i / 3);
      run.updated_at = run.created_at;
      run.participant_roles = {nlohmann::json{{"id", "analyst"}, {"name", "析理"}}};
      run.usage.input_tokens = i * 11;
      // About half of the completed runs get a decision, so has_final_decision cannot be derived
      // from the status.
      if (run.status == RunStatus::completed && i % 2 == 0) {
        engine::FinalDecision decision;
        decision.final_answer = "建议分两步推进。";
        decision.confidence = nlohmann::json{{"level", "中"}, {"explanation", "证据有限"}};
        decision.provider_summary = nlohmann::json{{"provider", "mock"}};
        run.final_decision = decision;
      }
      runs_.save_run(run);
    }
    // The newest outcome's review is what a full listing shows.
    const std::string some = runs_.list_runs({.limit = 3}).runs.at(1).id;
    // Both outcomes belong to the second newest run, which is on the first page. 'o2' is inserted
    // last, so the walk, which takes the highest sequence, expects "second".
    store_->db().exec("INSERT INTO decision_outcomes (id, run_id, payload_json, created_at) VALUES "
                      "('o1', '" + some + "', '{\"review\":{\"status\":\"first\"}}', 't1'),"
                      "('o2', '" + some + "', '{\"review\":{\"status\":\"second\"}}', 't2')");
  }

  // The plain walk: every row parsed, filtered and ordered in memory.
  Page reference(const Query& q, RunItemForm form) {
    struct Row {
      std::string id, created_at;
      RunRecord run;
    };
    std::vector<Row> rows;
    // No ORDER BY and no filter: the walk must not lean on the indexes it is there to check.
    auto select = store_->db().prepare("SELECT id, payload, created_at FROM runs");
    while (select.step()) {
      RunRecord run = read_record<RunRecord>(nlohmann::json::parse(select.column_text(1)));
      auto review = store_->db().prepare(
          "SELECT json_extract(payload_json, '$.review') FROM decision_outcomes WHERE run_id = ? "
          "ORDER BY sequence DESC LIMIT 1");
      review.bind(1, run.id);
      // A run without an outcome, or whose outcome has no review, keeps decision_review unset.
      if (review.step() && !review.column_is_null(0)) run.decision_review = nlohmann::json::parse(review.column_text(0));
      rows.push_back({select.column_text(0), select.column_text(2), std::move(run)});
    }
    // The folding covers ASCII letters and leaves Chinese text alone: "  ABC " becomes "abc" and "
    // 团队 " becomes "团队". Spaces alone trim to nothing, which switches the text filter off.
    const std::string search = to_lower_ascii(trim(q.search));
    std::erase_if(rows, [&](const Row& row) {
      if (!search.empty() && to_lower_ascii(row.run.question).find(search) == std::string::npos) return true;
      return q.status && std::string(enum_text(row.run.status)) != *q.status;
    });
    // Greater-than on the pair puts the newest first and, within one creation time, the higher id
    // first. The oldest three come out as run-z1000, run-a1074, run-a1037.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id);
    });
    std::vector<std::string> items;
    Page page;
    // Taken after filtering but before paging, so a page past the end still reports the full
    // total.
    page.total = static_cast<long long>(rows.size());
    // No limit means MAX_RUN_PAGE, 0 is raised to 1 and larger values are cut to the cap. A
    // negative offset such as -3 counts as 0.
    const long long limit = std::clamp<long long>(q.limit.value_or(MAX_RUN_PAGE), 1, MAX_RUN_PAGE);
    const long long offset = std::max<long long>(q.offset, 0);
    for (long long i = offset; i < static_cast<long long>(rows.size()) && i < offset + limit; ++i) {
      const RunRecord& run = rows[static_cast<std::size_t>(i)].run;
      const nlohmann::json full = engine::to_json(run);
      if (form == RunItemForm::full) {
        items.push_back(compact_json(full));
        continue;
      }
      // nlohmann::json keeps object keys sorted, so the order of assignment here does not affect
      // the text. at() throws if the full form ever lacks one of these keys.
      nlohmann::json summary;
      for (const char* key : {"id", "question", "mode", "status", "created_at", "provider_id", "participant_roles",
                              "seat_assignments", "usage"}) {
        summary[key] = full.at(key);
      }
      summary["has_final_decision"] = run.final_decision.has_value();
      items.push_back(compact_json(summary));
    }
    page.items = json_array(items);
    return page;
  }

  // The expected page is computed afresh on each call, so a test can call this again after a
  // change and compare with the rows as they then are.
  void expect_same_as_reference(const Query& q) {
    const RunListOptions options{
        .limit = q.limit, .offset = q.offset, .include_total = true, .search = q.search, .status = q.status};
    for (const RunItemForm form : {RunItemForm::summary, RunItemForm::full}) {
      const Page expected = reference(q, form);
      // Twice: the second answer comes from the caches.
      for (int round = 0; round < 2; ++round) {
        const RunListingAnswer page = runs_.list_run_items(options, form);
        EXPECT_EQ(page.total, expected.total) << q.name;
        EXPECT_EQ(*page.items, expected.items) << q.name << (form == RunItemForm::full ? " (full)" : " (summary)");
      }
    }
  }

  // Declared before runs_, which is constructed from it and has to be destroyed first.
  std::unique_ptr<Store> store_;
  RunStore runs_;
};

// Other tests pick cases by position: 0 is the first page, 7 the completed runs, 10 the search for
// 团队 and 13 the mixed-script search. New cases belong at the end. Limit 4 at offset 1 covers rows
// 1 to 4 and so cuts through two groups of three with equal creation times. The percent and
// underscore cases matter because both are wildcards in SQL LIKE but plain characters to the walk.
const Query QUERIES[] = {
    {"first page", 50},
    {"second page", 50, 50},
    {"page across a tie", 4, 1},
    {"past the end", 50, 1000},
    {"negative offset", 5, -3},
    {"limit zero is one", 0},
    {"limit above the cap", 500},
    {"status", 10, 0, "", "completed"},
    {"status deep", 10, 8, "", "completed"},
    {"status without runs", 10, 0, "", "cancelled"},
    {"chinese text", 50, 0, "团队"},
    {"chinese text with status", 50, 0, " 团队 ", "queued"},
    {"ascii case folding", 50, 0, "  ABC "},
    {"folding inside chinese text", 50, 0, "的 okr 怎"},
    {"digits and signs only", 50, 0, "50% 之后"},
    {"percent is literal", 50, 0, "50%"},
    {"lone percent", 50, 0, "%"},
    {"underscore is literal", 50, 0, "a_b"},
    {"lone underscore", 50, 0, "_"},
    {"only spaces", 50, 0, "   "},
    {"no match", 50, 0, "不存在的词"},
    {"match paged past the end", 5, 40, "团队"},
};

// Each query becomes a test of its own with a newly seeded file, so no other query has been asked
// of its store before.
class RunListingQueryTest : public RunListingTest, public ::testing::WithParamInterface<Query> {};

TEST_P(RunListingQueryTest, AnswersLikeAWalkOverEveryRun) { expect_same_as_reference(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Queries, RunListingQueryTest, ::testing::ValuesIn(QUERIES));

}  // namespace

TEST_F(RunListingTest, FollowsChangesByThisAndOtherWriters) {
  // Asking everything once fills the caches; without that the later comparisons could not reveal
  // an answer that outlived a change.
  for (const Query& q : QUERIES) runs_.list_run_items({.limit = q.limit, .offset = q.offset, .search = q.search,
                                                       .status = q.status}, RunItemForm::summary);
  RunRecord changed = runs_.list_runs({.limit = 1}).runs.at(0);
  changed.status = RunStatus::completed;
  changed.question = "改过的团队问题 ABC";
  runs_.save_run(changed);
  // Another build writing the same file: the indexes follow, the cache notices.
  store_->db().exec("UPDATE runs SET payload = json_set(payload, '$.question', '别处改的 50% 问题', "
                    "'$.status', 'failed') WHERE id = (SELECT id FROM runs ORDER BY created_at DESC, id DESC "
                    "LIMIT 1 OFFSET 1)");
  // The third newest run goes, so later rows move up one place on the pages and the totals shrink.
  runs_.delete_run(runs_.list_runs({.limit = 1, .offset = 2}).runs.at(0).id);
  for (const std::size_t i : {0, 7, 10, 13}) expect_same_as_reference(QUERIES[i]);
  // A second process on the same file, while nothing changed through this connection.
  {
    sqlite::Database other(dir() / "veltrin.sqlite3");
    // Wait for a lock held by the first connection for up to five seconds instead of failing at
    // once.
    other.busy_timeout(std::chrono::milliseconds(5000));
    // The fourth newest run was not touched by the edits above. Its new question contains 团队, so
    // both the plain page and the text search compared below have to change.
    other.exec("UPDATE runs SET payload = json_set(payload, '$.question', '另一进程改的团队问题') WHERE id = "
               "(SELECT id FROM runs ORDER BY created_at DESC, id DESC LIMIT 1 OFFSET 3)");
  }
  for (const std::size_t i : {0, 10}) expect_same_as_reference(QUERIES[i]);
}

TEST_F(RunListingTest, FollowsANewReviewOfAListedRun) {
  expect_same_as_reference(QUERIES[0]);
  const std::string id = runs_.list_runs({.limit = 5}).runs.at(4).id;
  // This writes to decision_outcomes and leaves the runs table alone, so a cache that watched just
  // the runs would keep showing the old page. The run is fifth newest and therefore on the page;
  // its review shows in the full form.
  store_->db().exec("INSERT INTO decision_outcomes (id, run_id, payload_json, created_at) VALUES "
                    "('o3', '" + id + "', '{\"review\":{\"status\":\"later\"}}', 't3')");
  expect_same_as_reference(QUERIES[0]);
}

TEST_F(RunListingTest, AListingInsideATransactionThatIsRolledBackLeavesNoTrace) {
  expect_same_as_reference(QUERIES[0]);
  expect_same_as_reference(QUERIES[7]);
  {
    // Nothing commits this transaction, so it is rolled back when the block ends.
    sqlite::Transaction transaction(store_->db());
    // The newest run was stopped and becomes completed, so it enters the completed listing as well
    // as changing on the first page.
    store_->db().exec("UPDATE runs SET payload = json_set(payload, '$.question', '未提交的团队问题', "
                      "'$.status', 'completed') WHERE id = (SELECT id FROM runs ORDER BY created_at DESC, id DESC "
                      "LIMIT 1)");
    // Inside the transaction the listing shows the uncommitted row.
    expect_same_as_reference(QUERIES[0]);
    expect_same_as_reference(QUERIES[7]);
  }
  // Rolled back: what the listing showed inside is gone again.
  expect_same_as_reference(QUERIES[0]);
  // Answers computed inside the transaction must not be served from the caches now.
  expect_same_as_reference(QUERIES[7]);
  // This search was not asked earlier in the test, so it is worked out from the text index after
  // the rollback and not from a remembered page.
  expect_same_as_reference(QUERIES[10]);
}

TEST_F(RunListingTest, ListingQueriesReadTheirIndexes) {
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail of a step; the details are joined so one
  // find covers the whole plan.
  const auto plan = [&](const std::string& sql) {
    auto explain = store_->db().prepare("EXPLAIN QUERY PLAN " + sql);
    std::string text;
    while (explain.step()) text += explain.column_text(3) + "\n";
    return text;
  };
  // SEARCH means SQLite jumps to the matching entries, where SCAN would walk them all. INDEXED BY
  // makes the statement fail to prepare if the named index cannot be used.
  EXPECT_NE(plan(std::string("SELECT count(*) FROM runs INDEXED BY ") + RUN_STATUS_INDEX + " WHERE " +
                 RUN_STATUS_EXPRESSION + " = 'completed'")
                .find("SEARCH"),
            std::string::npos);
  // A covering index answers without reading the table, so ordering and paging do not load the
  // large payloads.
  EXPECT_NE(plan(std::string("SELECT rowid FROM runs INDEXED BY ") + RUN_ORDER_INDEX +
                 " ORDER BY created_at DESC, id DESC LIMIT 5")
                .find("COVERING INDEX"),
            std::string::npos);
}

TEST_F(RunListingTest, UnfinishedRunsAreTheQueuedAndRunningOnesNewestFirst) {
  std::vector<std::string> expected;
  for (const RunRecord& run : runs_.list_runs().runs) {
    if (run.status == RunStatus::queued || run.status == RunStatus::running) expected.push_back(run.id);
  }
  std::vector<std::string> found;
  for (const RunRecord& run : runs_.list_unfinished_runs()) found.push_back(run.id);
  // Two empty lists would compare equal, so the seed has to supply unfinished runs for the next
  // check to mean anything.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(found, expected);
}

TEST_F(RunListingTest, ProjectDecisionsAreTheNewestCompletedRunsOfTheProjectWithAFinalDecision) {
  // Every other run joins one of two projects; statuses and decisions stay mixed.
  int i = 0;
  for (RunRecord run : runs_.list_runs().runs) {
    // The counter has already moved on when the project is chosen: positions 1 and 3 see 2 and 4
    // and join p1, position 5 sees 6 and joins p-other. One in three of the chosen runs thus lands
    // in p-other.
    if (i++ % 2 == 0) continue;
    run.project_id = i % 3 == 0 ? "p-other" : "p1";
    runs_.save_run(run);
  }
  // The slow equivalent: go through the listing newest first, keep what qualifies and stop at
  // count. Comparing ids in sequence checks the order too.
  const auto walk = [&](const std::string& project, std::size_t count) {
    std::vector<std::string> ids;
    for (const RunRecord& run : runs_.list_runs().runs) {
      if (run.project_id == project && run.status == RunStatus::completed && run.final_decision) ids.push_back(run.id);
      if (ids.size() == count) break;
    }
    return ids;
  };
  const auto ids_of = [](const std::vector<RunRecord>& runs) {
    std::vector<std::string> ids;
    for (const RunRecord& run : runs) ids.push_back(run.id);
    return ids;
  };
  for (const std::string project : {"p1", "p-other", "p-none"}) {
    // 1 and 3 test the cut-off, while 100 exceeds the 90 seeded runs and so asks for all that
    // qualify.
    for (const std::size_t count : {1u, 3u, 100u}) {
      EXPECT_EQ(ids_of(runs_.list_project_decisions(project, count)), walk(project, count)) << project << " " << count;
    }
  }
  // Shows that p1 really holds at least three decisions, so the cut-off above was exercised.
  EXPECT_EQ(runs_.list_project_decisions("p1", 3).size(), 3u);
  EXPECT_TRUE(runs_.list_project_decisions("p-none", 3).empty());
}

TEST_F(RunListingTest, AStoredRowThatIsNotJsonBreaksNeitherWritesNorFilters) {
  // Taken before the broken row goes in, because the walk parses each payload and would throw on
  // it.
  const Page before = reference({"completed", 200, 0, "", "completed"}, RunItemForm::summary);
  store_->db().exec("INSERT INTO runs (id, payload, created_at) VALUES ('broken', 'not json', '2000-01-01')");
  // An ordinary save must still succeed while the broken row is in the table.
  runs_.save_run(runs_.list_runs({.limit = 1}).runs.at(0));
  const RunListingAnswer page = runs_.list_run_items({.limit = 200, .status = "completed"}, RunItemForm::summary);
  EXPECT_EQ(page.total, before.total);
  EXPECT_EQ(*page.items, before.items);
  // The broken payload contains "not" but has no question, and no seeded question contains it, so
  // the search finds nothing.
  EXPECT_EQ(*runs_.list_run_items({.limit = 5, .search = "not"}, RunItemForm::summary).items, "[]");
  // No run joined a project in this test, so an empty list is expected; the point is that the
  // query gets past the broken row without an error.
  EXPECT_TRUE(runs_.list_project_decisions("p1", 3).empty());
}
