/*
 * Runs RunStore against a real database file in a temporary directory, from saving a run and
 * publishing its events through to deletion and diagnostics. The fixture opens one Store and
 * builds the RunStore on it, so a test can act through RunStore and then inspect or damage the
 * same tables through store_->db(). Run rows and event rows are often checked together, because
 * some writes must commit both or neither. Event numbers come from one sequence shared by the
 * runs, so they are compared with earlier events and not with fixed values. Failures are provoked
 * with planted rows, a temporary trigger or out-of-range fields, and the tables are read
 * afterwards for leftovers.
 */
#include "store/run_store.hpp"

#include "common/hashing.hpp"
#include "engine/run_record.hpp"
#include "engine/workflow_runner.hpp"
#include "service/test_support.hpp"
#include "store/store.hpp"
#include "run_event_fixture.hpp"
#include "store_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace veltrin;
using namespace veltrin::store;
using engine::RunEvent;
using engine::RunRecord;

namespace {

using veltrin::store::testing::make_event;

// Fills enough fields for the record to pass the check made on saving, which lets a test damage
// exactly one of them. Both timestamps take the same value, so the listing order depends on the
// argument alone and not on the clock.
RunRecord make_run(const std::string& id, const std::string& question, Timestamp created,
                   engine::RunStatus status = engine::RunStatus::queued) {
  RunRecord run;
  run.id = id;
  run.question = question;
  run.provider_id = "mock";
  run.model = "veltrin-mock";
  run.status = status;
  run.created_at = created;
  run.updated_at = created;
  return run;
}


class RunStoreTest : public veltrin::store::testing::TempDirTest {
 protected:
  // Members are initialised in declaration order, so store_ must stay declared above runs_, which
  // is built from *store_. Destruction runs the other way, and the RunStore goes before the Store
  // it uses.
  RunStoreTest() : store_(Store::open(dir() / "veltrin.sqlite3")), runs_(*store_) {}

  // Keeps the order of the page, so a single comparison checks both which runs were listed and how
  // they were sorted.
  std::vector<std::string> ids(const RunPage& page) {
    std::vector<std::string> out;
    for (const RunRecord& run : page.runs) out.push_back(run.id);
    return out;
  }

  std::unique_ptr<Store> store_;
  RunStore runs_;
};

// A fixed instant makes the expected orders repeatable. The parse result is dereferenced without a
// check, so the literal has to stay valid ISO text.
const Timestamp T0 = *parse_iso("2026-01-01T00:00:00+00:00");

}  // namespace

TEST_F(RunStoreTest, SavesAndReadsBackTheWholeRecord) {
  RunRecord run = make_run("r1", "要不要换工作？", T0);
  // Text outside ASCII must survive the round trip, and the comparison below covers the whole
  // record, not just its key.
  run.error = "未知";
  runs_.save_run(run);
  EXPECT_EQ(runs_.get_run("r1"), run);
  run.status = engine::RunStatus::running;
  // Saving an id that is already stored replaces the row, so the status moves on from queued.
  runs_.save_run(run);
  EXPECT_EQ(runs_.get_run("r1")->status, engine::RunStatus::running);
  EXPECT_FALSE(runs_.get_run("missing").has_value());
}

TEST_F(RunStoreTest, ListsNewestFirstWithFiltersAndPaging) {
  runs_.save_run(make_run("a", "Plan ABC launch", T0 + std::chrono::seconds(1)));
  runs_.save_run(make_run("b", "other question", T0 + std::chrono::seconds(2), engine::RunStatus::completed));
  // b and c share a creation time, so time alone can't order them. c was saved later and has the
  // greater id, and it must come first.
  runs_.save_run(make_run("c", "abc again", T0 + std::chrono::seconds(2)));
  runs_.save_run(make_run("d", "fourth", T0));

  EXPECT_EQ(ids(runs_.list_runs()), (std::vector<std::string>{"c", "b", "a", "d"}));
  // A limit of 0 is raised to 1; it means neither "no rows" nor "no limit".
  EXPECT_EQ(ids(runs_.list_runs({.limit = 0})), (std::vector<std::string>{"c"}));
  // A negative offset counts as 0, so the page starts at the newest run.
  EXPECT_EQ(ids(runs_.list_runs({.limit = 2, .offset = -3})), (std::vector<std::string>{"c", "b"}));
  // Four runs with the first three skipped leave only d. The large limit must be accepted without
  // an error.
  EXPECT_EQ(ids(runs_.list_runs({.limit = 500, .offset = 3})), (std::vector<std::string>{"d"}));
  // The search text is trimmed and compared without regard to case: "ABC" finds both "Plan ABC
  // launch" and "abc again".
  EXPECT_EQ(ids(runs_.list_runs({.search = "  ABC "})), (std::vector<std::string>{"c", "a"}));
  // Text that is blank after trimming is no filter at all, so all four runs come back.
  EXPECT_EQ(ids(runs_.list_runs({.search = "   "})).size(), 4u);
  // Chinese input methods type the ideographic space U+3000.
  EXPECT_EQ(ids(runs_.list_runs({.search = "\u3000\u3000"})).size(), 4u);
  EXPECT_EQ(ids(runs_.list_runs({.search = "\u3000ABC\u3000"})), (std::vector<std::string>{"c", "a"}));
  // The total counts what passes the filters before the limit is applied: a and c both match, yet
  // the page holds only c.
  const RunPage page = runs_.list_runs({.limit = 1, .include_total = true, .search = "abc", .status = "queued"});
  EXPECT_EQ(ids(page), (std::vector<std::string>{"c"}));
  EXPECT_EQ(page.total, 2);
}

// A new run is stored with its override and first event in one commit, or
// not at all: by its next save (as it is by then, that save's events after
// "run_created"), or as created by `write_creation` when no save came.
TEST_F(RunStoreTest, ARunIsCreatedWithItsOverrideAndFirstEventOrNotAtAll) {
  // Reads the table directly, so the override is seen as stored and not as RunStore may still hold
  // it.
  const auto overrides = [&](const char* run_id) {
    auto count = store_->db().prepare("SELECT COUNT(*) FROM readiness_overrides WHERE run_id = ?");
    count.bind(1, run_id);
    count.step();
    return count.column_int64(0);
  };
  // The first event of a store reserves numbers in a commit of its own.
  (void)runs_.publish(make_event("warm", "x"));
  RunRecord run = make_run("r1", "问题", T0);
  // create_run only holds the run back. Neither the run nor an event can be read until a later
  // call writes them, as the next two checks show.
  runs_.create_run(run, ReadinessOverrideRow{"o1", R"({"id":"o1"})", format_iso(T0)});
  EXPECT_FALSE(runs_.get_run("r1").has_value());
  EXPECT_TRUE(runs_.list_events("r1").empty());
  // Taken after create_run and after the warm-up event, so the difference measured below belongs
  // to save_and_publish alone.
  const std::uint64_t before = store_->durable_log().commits();
  run.status = engine::RunStatus::running;
  // This one call writes the run row as it is now (running, not queued), the override,
  // "run_created" and the caller's event. Four rows in a single commit is what before + 1 proves.
  const RunEvent started = runs_.save_and_publish(run, make_event("r1", "started"));
  EXPECT_EQ(store_->durable_log().commits(), before + 1);
  EXPECT_EQ(runs_.get_run("r1")->status, engine::RunStatus::running);
  const std::vector<RunEvent> events = runs_.list_events("r1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "run_created");
  EXPECT_EQ(events[0].event_id, "seed-r1");
  EXPECT_EQ(events[1], started);
  EXPECT_EQ(overrides("r1"), 1);
  // The save above used up the pending creation, so there is nothing left to write and the result
  // is empty.
  EXPECT_FALSE(runs_.write_creation("r1").has_value());

  const RunRecord quiet = make_run("r3", "问题", T0);
  runs_.create_run(quiet, std::nullopt);
  // No save came for r3, so the run is written in the state it was created with, and its only
  // event is the returned one.
  const std::optional<RunEvent> created = runs_.write_creation("r3");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->type, "run_created");
  EXPECT_EQ(runs_.list_events("r3"), std::vector<RunEvent>{*created});
  EXPECT_EQ(runs_.get_run("r3")->status, quiet.status);

  // The second override of the same run breaks the unique run_id: neither
  // row stays, nor does any event, whichever write tries.
  const RunRecord other = make_run("r2", "问题", T0);
  // Takes the override slot of r2 in advance, so that the insert made for o2 must fail inside the
  // commit.
  store_->db().exec("INSERT INTO readiness_overrides (id, run_id, payload_json, created_at) VALUES ('x', 'r2', '{}', 't')");
  runs_.create_run(other, ReadinessOverrideRow{"o2", "{}", format_iso(T0)});
  EXPECT_THROW(runs_.save_run(other), sqlite::Error);
  // This still throws after the failed save, so the failure must leave the creation pending. Had
  // it been dropped, the call would return an empty result, as it did for r1.
  EXPECT_THROW(runs_.write_creation("r2"), sqlite::Error);
  EXPECT_FALSE(runs_.get_run("r2").has_value());
  EXPECT_TRUE(runs_.list_events("r2").empty());
  // A run already stored is refused, not overwritten, and its first event
  // is not written twice.
  runs_.create_run(make_run("r1", "另一个问题", T0), std::nullopt);
  // The clash with the stored run shows up when the creation is written, not in create_run. The
  // old question and the two earlier events must remain.
  EXPECT_THROW(runs_.write_creation("r1"), sqlite::Error);
  EXPECT_EQ(runs_.get_run("r1")->question, "问题");
  EXPECT_EQ(runs_.list_events("r1").size(), 2u);
}

TEST_F(RunStoreTest, EventsShareOneGlobalSequence) {
  const RunEvent seeded = runs_.seed_events("a");
  EXPECT_EQ(seeded.event_id, "seed-a");
  EXPECT_EQ(seeded.progress, 2);
  const RunEvent b1 = runs_.publish(make_event("b", "x"));
  const RunEvent a2 = runs_.publish(make_event("a", "y"));
  EXPECT_LT(seeded.sequence, b1.sequence);
  EXPECT_LT(b1.sequence, a2.sequence);

  // A start below every number lists the run from its beginning. Events of b lie between those of
  // a in the sequence but must not appear.
  const auto a_events = runs_.list_events("a", -5);
  ASSERT_EQ(a_events.size(), 2u);
  EXPECT_EQ(a_events[0].sequence, seeded.sequence);
  EXPECT_EQ(a_events[1], a2);
  // As with run listings, a limit of 0 is raised to 1.
  EXPECT_EQ(runs_.list_events("a", 0, 0).size(), 1u);
  // The start is exclusive: asking after the seeded event's own number returns only a2, so a
  // reader can pass the last number it has seen.
  EXPECT_EQ(runs_.list_events("a", seeded.sequence).size(), 1u);
  // The stored payload carries the sequence the row was given.
  auto select = store_->db().prepare("SELECT json_extract(payload, '$.sequence') FROM run_events WHERE sequence = ?");
  select.bind(1, a2.sequence);
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_int64(0), a2.sequence);

  // The stored form is what a live stream sends: the record as one line of JSON.
  const auto stored = runs_.list_stored_events("a", seeded.sequence);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].sequence, a2.sequence);
  EXPECT_EQ(stored[0].type, "y");
  EXPECT_EQ(stored[0].payload, compact_json(engine::to_json(a2)));

  // A number is never handed out twice, also once the newest rows are gone,
  // and an event its check refuses uses none.
  store_->db().exec("DELETE FROM run_events WHERE run_id = 'a'");
  RunEvent refused = make_event("b", "z");
  // A progress of 101 is refused before a number is taken. If the refused event used one, the last
  // publish would get a2.sequence + 2.
  refused.progress = 101;
  EXPECT_THROW(runs_.publish(refused), UnsavableRecordError);
  EXPECT_EQ(runs_.publish(make_event("b", "w")).sequence, a2.sequence + 1);
}

TEST_F(RunStoreTest, CorruptPayloadFailsOnlyThatRun) {
  runs_.save_run(make_run("good", "问题", T0));
  runs_.save_run(make_run("older", "问题", T0 - std::chrono::hours(1)));
  // Newest first, so the damaged rows sit before and between the good ones.
  store_->db().exec(
      "INSERT INTO runs (id, payload, created_at) VALUES "
      "('bad', '{\"id\":5}', '2026-02-01T00:00:00+00:00'),"
      "('broken', 'not json', '2025-12-31T23:30:00+00:00')");

  // The exception is caught by hand because its text matters too: it must name the run and say
  // that the record can be deleted.
  try {
    runs_.get_run("bad");
    ADD_FAILURE() << "a damaged row must not read as a run";
  } catch (const CorruptRecordError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("运行记录 bad"), std::string::npos) << message;
    EXPECT_NE(message.find("可以删除"), std::string::npos) << message;
  }
  EXPECT_THROW(runs_.get_run("broken"), CorruptRecordError);
  EXPECT_TRUE(runs_.get_run("good").has_value());

  // Listings leave the damaged rows out instead of failing as a whole.
  EXPECT_EQ(ids(runs_.list_runs()), (std::vector<std::string>{"good", "older"}));
  // Asking for a total or filtering by status must skip the damaged rows as well, not only the
  // plain listing.
  EXPECT_EQ(ids(runs_.list_runs({.limit = 10, .include_total = true})), (std::vector<std::string>{"good", "older"}));
  EXPECT_EQ(ids(runs_.list_runs({.status = std::string("queued")})), (std::vector<std::string>{"good", "older"}));

  // And the damaged row can still be removed.
  EXPECT_TRUE(runs_.delete_run("bad"));
  EXPECT_FALSE(runs_.get_run("bad").has_value());
}

TEST_F(RunStoreTest, RefusesToSaveARecordThatWouldNotReadBack) {
  struct Case {
    const char* name;
    std::function<void(RunRecord&)> damage;
  };
  const std::vector<Case> cases = {
      {"limit out of bounds", [](RunRecord& run) { run.limits.max_model_calls = 0; }},
      {"schema version too new", [](RunRecord& run) { run.assignment_schema_version = 3; }},
      {"attempt with an empty model",
       [](RunRecord& run) {
         // The model stays empty while the other text fields are filled, so that the empty model
         // is what gets refused.
         engine::ProviderAttempt attempt;
         attempt.provider_id = "mock";
         attempt.provider_name = "Mock";
         attempt.endpoint = "/chat/completions";
         run.provider_attempts.push_back(attempt);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round first restores a good row under r1, so no case depends on what the one before it
    // left behind.
    runs_.save_run(make_run("r1", "原问题", T0));
    // The damaged record carries a different question. If any part of it were written, the stored
    // question would give it away.
    RunRecord run = make_run("r1", "新问题", T0);
    c.damage(run);
    EXPECT_THROW(runs_.save_run(run), UnsavableRecordError);
    EXPECT_EQ(runs_.get_run("r1")->question, "原问题") << "the stored row stays the last good one";
    run.id = "fresh";
    // create_run applies the same check at once, although it writes nothing yet, so an unsavable
    // run is refused to its creator and not at some later save.
    EXPECT_THROW(runs_.create_run(run, std::nullopt), UnsavableRecordError);
    EXPECT_FALSE(runs_.get_run("fresh").has_value());
  }
  RunEvent event = make_event("r1", "x");
  event.progress = 101;
  EXPECT_THROW(runs_.publish(event), UnsavableRecordError);
  EXPECT_TRUE(runs_.list_events("r1").empty());
}

TEST_F(RunStoreTest, LatestDecisionReviewIsFilledOnRead) {
  runs_.save_run(make_run("r1", "问题", T0));
  store_->db().exec(
      "INSERT INTO decision_outcomes (id, run_id, payload_json, created_at) VALUES "
      "('o1', 'r1', '{\"review\":{\"status\":\"first\"}}', 't1'),"
      "('o2', 'r1', '{\"review\":{\"status\":\"second\"}}', 't2')");
  // The saved run had no review. It is taken from decision_outcomes at read time, and the later of
  // the two rows wins, for a single read as well as for a listing.
  EXPECT_EQ((*runs_.get_run("r1")->decision_review)["status"], "second");
  EXPECT_EQ((*runs_.list_runs().runs.at(0).decision_review)["status"], "second");
}

TEST_F(RunStoreTest, DeleteRemovesDependentsAndCheckpoints) {
  runs_.save_run(make_run("r1", "问题", T0));
  runs_.save_run(make_run("r2", "问题", T0));
  runs_.publish(make_event("r1", "x"));
  runs_.publish(make_event("r2", "x"));
  // r1 is the child of this fork and r2 its parent, so the delete must also find forks through the
  // child column.
  store_->db().exec(
      "INSERT INTO decision_outcomes (id, run_id, payload_json, created_at) VALUES ('o1', 'r1', '{}', 't');"
      "INSERT INTO run_forks (id, parent_run_id, child_run_id, checkpoint, payload_json, created_at) "
      "VALUES ('f1', 'r2', 'r1', 'after_seat_1', '{}', 't');");
  {
    // The inner block closes this second CheckpointStore before RunStore is asked about the same
    // file.
    engine::CheckpointStore checkpoints(store_->checkpoint_path());
    checkpoints.put("r1", "turn", nlohmann::json::object());
    checkpoints.put("r2", "turn", nlohmann::json::object());
  }
  EXPECT_TRUE(runs_.has_checkpoint("r1"));

  EXPECT_TRUE(runs_.delete_run("r1"));
  EXPECT_FALSE(runs_.get_run("r1").has_value());
  EXPECT_TRUE(runs_.list_events("r1").empty());
  EXPECT_FALSE(runs_.has_checkpoint("r1"));
  // Adding the two counts is enough: the sum is 0 only if both tables are empty.
  auto count = store_->db().prepare("SELECT (SELECT COUNT(*) FROM decision_outcomes) + (SELECT COUNT(*) FROM run_forks)");
  count.step();
  EXPECT_EQ(count.column_int64(0), 0);
  // The other run is untouched.
  EXPECT_TRUE(runs_.get_run("r2").has_value());
  EXPECT_EQ(runs_.list_events("r2").size(), 1u);
  EXPECT_TRUE(runs_.has_checkpoint("r2"));
  // The result tells whether a run was there to delete, so a second call returns false and does
  // not throw.
  EXPECT_FALSE(runs_.delete_run("r1"));
}

TEST_F(RunStoreTest, CheckpointQuestionsWithoutACheckpointFile) {
  // Nothing has written a checkpoint yet. Both questions must answer false instead of failing.
  EXPECT_FALSE(runs_.has_checkpoint("r1"));
  EXPECT_FALSE(runs_.has_high_risk_control("r1"));
  store_->db().exec(
      "INSERT INTO high_risk_runs (run_id, status, version, assessment_json, facts_json, requested_by, created_at, "
      "updated_at) VALUES ('r1', 'draft', 1, '{}', '[]', 'me', 't', 't')");
  // A row in high_risk_runs is enough for this answer, whatever the checkpoints hold.
  EXPECT_TRUE(runs_.has_high_risk_control("r1"));
}

TEST_F(RunStoreTest, StreamSlotsAreCappedPerRun) {
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(runs_.try_open_event_stream("r1"));
  EXPECT_FALSE(runs_.try_open_event_stream("r1"));
  EXPECT_TRUE(runs_.try_open_event_stream("r2"));
  // The refused ninth call must not have taken a slot. If it had, closing one would go from 9 to 8
  // and the next open would still be refused.
  runs_.close_event_stream("r1");
  EXPECT_TRUE(runs_.try_open_event_stream("r1"));
}

TEST_F(RunStoreTest, WaitReturnsEventsAtOnceOrAfterTimeout) {
  const RunEvent first = runs_.publish(make_event("r1", "x"));
  // An event after 0 is already stored, so the wait returns it without needing a publish.
  auto ready = veltrin::testing::run_sync(runs_.wait_for_events("r1", 0, std::chrono::milliseconds(10)));
  ASSERT_EQ(ready.size(), 1u);
  const auto started = std::chrono::steady_clock::now();
  auto none = veltrin::testing::run_sync(runs_.wait_for_events("r1", first.sequence, std::chrono::milliseconds(50)));
  EXPECT_TRUE(none.empty());
  // Checks that the empty answer came from waiting and not from an early return. The 5 ms below
  // the timeout allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(45));
}

TEST_F(RunStoreTest, OnePublishWakesEveryWaiter) {
  boost::asio::io_context io;
  // Sized before the coroutines start, since each one keeps a reference to its element; growing
  // the vector later would invalidate them.
  std::vector<std::vector<RunEvent>> received(3);
  // The lambda captures nothing and takes what it needs as parameters. A coroutine doesn't keep
  // its lambda's captures alive, while the objects referred to here outlive io.run().
  auto waiter = [](RunStore& runs, std::vector<RunEvent>& out) -> boost::asio::awaitable<void> {
    out = co_await runs.wait_for_events("r1", 0, std::chrono::seconds(5));
  };
  for (auto& out : received) boost::asio::co_spawn(io, waiter(runs_, out), boost::asio::detached);
  auto publisher = [](RunStore& runs) -> boost::asio::awaitable<void> {
    // The pause lets all three waiters register first. Without it the publish could come early,
    // and they would find the event without ever being woken.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::use_awaitable);
    EXPECT_EQ(runs.waiters().waiting("r1"), 3u);
    runs.publish(make_event("r1", "x"));
  };
  boost::asio::co_spawn(io, publisher(runs_), boost::asio::detached);
  const auto started = std::chrono::steady_clock::now();
  io.run();
  // Two seconds is far below the waiters' five-second timeout, so a missed wake-up fails here even
  // if the event is found when the timeout ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  for (const auto& events : received) EXPECT_EQ(events.size(), 1u);
  // Waiters must remove themselves once they are done, or the count for the run would keep
  // growing.
  EXPECT_EQ(runs_.waiters().waiting("r1"), 0u);
}

TEST_F(RunStoreTest, DiagnosticSnapshotReportsTheStorage) {
  runs_.save_run(make_run("r1", "问题", T0));
  const nlohmann::ordered_json snapshot = runs_.diagnostic_snapshot();
  EXPECT_EQ(snapshot["integrity"], "ok");
  EXPECT_EQ(snapshot["journal_mode"], "wal");
  EXPECT_EQ(snapshot["schema_version"], 13);
  EXPECT_EQ(snapshot["counts"]["runs"], 1);
  // ordered_json keeps the order of insertion, so begin() shows which count is reported first.
  EXPECT_EQ(snapshot["counts"].begin().key(), "runs");
  EXPECT_GT(snapshot["database_bytes"].get<long long>(), 0);
}

TEST_F(RunStoreTest, AStateAndItsEventAreCommittedTogetherOrNotAtAll) {
  RunRecord run = make_run("r1", "问题", T0);
  runs_.save_run(run);
  run.status = engine::RunStatus::running;
  // The event's insert fails after the run row was written in the same commit.
  store_->db().exec(
      "CREATE TEMP TRIGGER refuse_events BEFORE INSERT ON run_events BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  // A TEMP trigger fires only on the connection that created it, so this also relies on the store
  // writing events through store_->db().
  EXPECT_THROW(runs_.save_and_publish(run, make_event("r1", "run_started")), std::exception);
  EXPECT_EQ(runs_.get_run("r1")->status, engine::RunStatus::queued) << "no state without its event";
  EXPECT_TRUE(runs_.list_events("r1").empty());

  store_->db().exec("DROP TRIGGER refuse_events");
  // The same record can be sent again after the failure, and exactly one event results, so the
  // failed attempt left nothing behind.
  const RunEvent published = runs_.save_and_publish(run, make_event("r1", "run_started"));
  EXPECT_EQ(runs_.get_run("r1")->status, engine::RunStatus::running);
  ASSERT_EQ(runs_.list_events("r1").size(), 1u);
  EXPECT_EQ(runs_.list_events("r1").front().sequence, published.sequence);
}
