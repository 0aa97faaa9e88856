// Saves that reuse the text of unchanged parts of a run, and live streams
// served from a run's newest events: both must give exactly what writing the
// whole record, or reading the database, gives.

#include "store/run_store.hpp"

#include "common/hashing.hpp"
#include "common/random.hpp"
#include "engine/run_record.hpp"
#include "service/test_support.hpp"
#include "store/record_check.hpp"
#include "store/run_payload_patches.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "run_event_fixture.hpp"
#include "store_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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

const Timestamp T0 = *parse_iso("2026-01-01T00:00:00+00:00");

RunRecord make_run(const std::string& id) {
  RunRecord run;
  run.id = id;
  run.question = "我们团队应该如何安排下季度的工作重点？";
  run.provider_id = "mock";
  run.model = "veltrin-mock";
  run.status = engine::RunStatus::running;
  run.created_at = T0;
  run.updated_at = T0;
  return run;
}

engine::DiscussionTurn make_turn(int n, std::string content) {
  engine::DiscussionTurn turn;
  turn.id = "turn-" + std::to_string(n);
  turn.speaker_id = "seat-" + std::to_string(n % 3);
  turn.speaker_name = "席位" + std::to_string(n % 3);
  turn.role_label = "参与者";
  turn.content = std::move(content);
  turn.round = 1 + n / 3;
  turn.created_at = T0 + std::chrono::seconds(n);
  return turn;
}

providers::ResolvedAgentAssignment make_seat(std::string role) {
  providers::ResolvedAgentAssignment seat;
  seat.role = std::move(role);
  seat.provider_id = "mock";
  seat.provider_name = "Mock";
  seat.model = "veltrin-mock";
  return seat;
}

engine::ProviderAttempt make_attempt(std::string model) {
  engine::ProviderAttempt attempt;
  attempt.provider_id = "mock";
  attempt.provider_name = "Mock";
  attempt.endpoint = "/chat/completions";
  attempt.model = std::move(model);
  return attempt;
}


class RunSavesTest : public veltrin::store::testing::TempDirTest {
 protected:
  RunSavesTest() : store_(Store::open(dir() / "veltrin.sqlite3")), runs_(*store_) {}

  std::string stored_payload(const std::string& id) {
    auto select = store_->db().prepare("SELECT payload FROM runs WHERE id = ?");
    select.bind(1, id);
    return select.step() ? select.column_text(0) : std::string();
  }

  // What the database holds for the run, read without the store: the row's
  // payload with its patches applied in order.
  std::string stored_record(const std::string& id) {
    return apply_run_payload_patches(stored_payload(id), read_run_payload_patches(store_->db(), id));
  }

  long long patch_count(const std::string& id) {
    auto count = store_->db().prepare("SELECT COUNT(*) FROM run_payload_patches WHERE run_id = ?");
    count.bind(1, id);
    count.step();
    return count.column_int64(0);
  }

  std::vector<StoredEvent> streamed(const std::string& run_id, long long after) {
    return veltrin::testing::run_sync(
        runs_.wait_for_stored_events(run_id, after, std::chrono::milliseconds(1)));
  }

  std::unique_ptr<Store> store_;
  RunStore runs_;
};

void expect_same_events(const std::vector<StoredEvent>& got, const std::vector<StoredEvent>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].sequence, want[i].sequence);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].payload, want[i].payload);
  }
}

}  // namespace

TEST_F(RunSavesTest, EachSaveStoresExactlyTheWholeRecordsText) {
  RunRecord run = make_run("r1");
  for (const char* role : {"seat-0", "seat-1"}) run.seat_assignments.push_back(make_seat(role));
  // A step changes the run the way the engine does between two saves.
  const std::vector<std::pair<const char*, std::function<void(RunRecord&)>>> steps = {
      {"first save", [](RunRecord&) {}},
      {"turns appended",
       [](RunRecord& r) {
         for (int i = 0; i < 5; ++i) r.discussion_turns.push_back(make_turn(i, "观点 \"引号\" 与\n换行 " + std::to_string(i)));
       }},
      {"only the head changes", [](RunRecord& r) { r.updated_at = T0 + std::chrono::minutes(1); }},
      {"a middle turn edited", [](RunRecord& r) { r.discussion_turns[2].content = "改写后的第三段"; }},
      {"a turn inserted at the front", [](RunRecord& r) { r.discussion_turns.insert(r.discussion_turns.begin(), make_turn(9, "插入")); }},
      {"turns removed", [](RunRecord& r) { r.discussion_turns.resize(2); }},
      {"invalid UTF-8 in a turn", [](RunRecord& r) { r.discussion_turns.push_back(make_turn(7, std::string("坏\xff字节"))); }},
      {"attempts and candidates grow",
       [](RunRecord& r) {
         r.provider_attempts.push_back(make_attempt("veltrin-mock"));
         engine::CandidateAnswer candidate;
         candidate.candidate_id = "candidate-seat-0";
         candidate.answer = "候选答案";
         candidate.model = "veltrin-mock";
         candidate.provider = "Mock";
         r.candidates.push_back(candidate);
       }},
      {"a seat reassigned", [](RunRecord& r) { r.seat_assignments[1].model = "另一个模型"; }},
      {"analysis and finaliser set",
       [](RunRecord& r) {
         r.analysis = engine::QuestionAnalysis{};
         r.analysis->high_risk_domains = {"医疗"};
         r.finalizer_assignment = make_seat("finalizer");
       }},
      {"analysis changed", [](RunRecord& r) { r.analysis->recommended_agents = 5; }},
      {"finaliser changed, analysis removed",
       [](RunRecord& r) {
         r.finalizer_assignment->temperature = 0.7;
         r.analysis.reset();
       }},
      {"rarely changed members set",
       [](RunRecord& r) {
         r.readiness = JsonValue(nlohmann::json{{"level", "ready"}, {"checks", {"来源", "预算"}}});
         r.participant_roles = {JsonValue(nlohmann::json{{"id", "analyst"}, {"name", "析理"}})};
         r.project_context = "项目背景：\"季度\"计划";
         r.source_snapshots = {JsonValue(nlohmann::json{{"id", "s1"}, {"excerpt", "摘录"}})};
         r.memory_snapshot = {JsonValue(nlohmann::json{{"id", "m1"}})};
         r.decision_review = JsonValue(nlohmann::json{{"verdict", "keep"}});
         r.context_snapshot.summary = "较早的发言已压缩";
         r.context_snapshot.included_turns = 2;
       }},
      {"only one of them changed", [](RunRecord& r) { r.participant_roles.push_back(JsonValue(nlohmann::json{{"id", "observer"}})); }},
      {"lists emptied",
       [](RunRecord& r) {
         r.discussion_turns.clear();
         r.seat_assignments.clear();
         r.readiness = JsonValue(nullptr);
       }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step(run);
    runs_.save_run(run);
    const std::string whole = compact_json(engine::to_json(run));
    EXPECT_EQ(stored_record("r1"), whole);
    EXPECT_EQ(runs_.run_text(run), whole);
    EXPECT_EQ(compact_json(engine::to_json(*runs_.get_run("r1"))), whole);
  }
  // A record never saved, and one with the same id saved by a fresh store,
  // are written whole.
  RunRecord other = make_run("r2");
  other.discussion_turns.push_back(make_turn(1, "新"));
  EXPECT_EQ(runs_.run_text(other), compact_json(engine::to_json(other)));
  RunStore fresh(*store_);
  run.discussion_turns.push_back(make_turn(3, "另一个进程写下的"));
  fresh.save_run(run);
  runs_.save_and_publish(run, make_event("r1", "x"));
  EXPECT_EQ(stored_record("r1"), compact_json(engine::to_json(run)));
}

TEST_F(RunSavesTest, SmallChangesAreAppendedAsPatchesAndWrittenWholeWhenQueriesReadThem) {
  RunRecord run = make_run("r1");
  run.seat_assignments.push_back(make_seat("seat-0"));
  for (int i = 0; i < 4; ++i) run.discussion_turns.push_back(make_turn(i, "开场发言 " + std::to_string(i)));
  struct Step {
    const char* name;
    std::function<void(RunRecord&)> change;
    bool whole;  // the row's payload is rewritten and the run's patches go
  };
  const std::vector<Step> steps = {
      {"first save", [](RunRecord&) {}, true},
      {"a turn appended", [](RunRecord& r) { r.discussion_turns.push_back(make_turn(10, "补充：预算只有一半")); }, false},
      {"only the time", [](RunRecord& r) { r.updated_at += std::chrono::seconds(1); }, false},
      {"nothing changed", [](RunRecord&) {}, false},
      {"a middle turn edited and the list shortened",
       [](RunRecord& r) {
         r.discussion_turns[1].content = "改写";
         r.discussion_turns.resize(3);
       },
       false},
      {"a sub-record set", [](RunRecord& r) { r.finalizer_assignment = make_seat("finalizer"); }, false},
      {"the status", [](RunRecord& r) { r.status = engine::RunStatus::awaiting_final_input; }, true},
      {"another turn", [](RunRecord& r) { r.discussion_turns.push_back(make_turn(11, "再补充")); }, false},
      {"the project", [](RunRecord& r) { r.project_id = "p1"; }, true},
  };
  std::string row = stored_payload("r1");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(run);
    runs_.save_run(run);
    const std::string whole = compact_json(engine::to_json(run));
    if (step.whole) {
      EXPECT_EQ(stored_payload("r1"), whole);
      EXPECT_EQ(patch_count("r1"), 0);
    } else {
      EXPECT_EQ(stored_payload("r1"), row);  // the row itself is not rewritten
    }
    row = stored_payload("r1");
    EXPECT_EQ(stored_record("r1"), whole);
    EXPECT_EQ(compact_json(engine::to_json(*runs_.get_run("r1"))), whole);
    // Listings read the patched record, and filter on what the row says.
    const RunListingAnswer page = runs_.list_run_items(
        {.limit = 10, .status = std::string(enum_text(run.status))}, RunItemForm::full);
    EXPECT_EQ(*page.items, "[" + whole + "]");
    ASSERT_EQ(runs_.list_runs().runs.size(), 1u);
  }

  // A long discussion: patches since the last whole write stay within twice
  // its size (at least 64 KiB), so a save costs about what it changed.
  long long whole_writes = 0;
  for (int i = 0; i < 400; ++i) {
    run.discussion_turns.push_back(make_turn(100 + i, std::string(600, 'x') + "第 " + std::to_string(i) + " 条"));
    runs_.save_and_publish(run, make_event("r1", "user_interjected"));
    if (patch_count("r1") == 0) ++whole_writes;
    auto bytes = store_->db().prepare("SELECT COALESCE(SUM(length(patch)), 0) FROM run_payload_patches");
    bytes.step();
    EXPECT_LE(static_cast<std::size_t>(bytes.column_int64(0)),
              std::max<std::size_t>(2 * stored_payload("r1").size(), 64 * 1024) + 1024);
  }
  EXPECT_GT(whole_writes, 0);
  EXPECT_LT(whole_writes, 20);
  EXPECT_EQ(stored_record("r1"), compact_json(engine::to_json(run)));

  // Deleting the run removes its patches.
  EXPECT_TRUE(runs_.delete_run("r1"));
  EXPECT_EQ(patch_count("r1"), 0);
  EXPECT_FALSE(runs_.get_run("r1").has_value());
}

TEST_F(RunSavesTest, WithADeferralPatchesBeyondTheirAllowanceAreFoldedInAfterTheSave) {
  std::vector<std::function<void()>> deferred;
  runs_.set_deferral([&](std::function<void()> work) { deferred.push_back(std::move(work)); });
  RunRecord run = make_run("r1");
  runs_.save_run(run);
  const std::string first = stored_payload("r1");
  int saves = 0;
  while (deferred.empty() && saves < 1000) {
    run.discussion_turns.push_back(make_turn(saves, std::string(600, 'y') + std::to_string(saves)));
    runs_.save_and_publish(run, make_event("r1", "user_interjected"));
    ++saves;
    ASSERT_EQ(stored_payload("r1"), first);  // the save itself never rewrites the row
  }
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_GT(saves, 50);
  // Saves before the loop gets to the fold still append, and post nothing more.
  run.discussion_turns.push_back(make_turn(5000, "最后一条"));
  runs_.save_run(run);
  EXPECT_EQ(deferred.size(), 1u);
  EXPECT_EQ(stored_payload("r1"), first);

  deferred.front()();
  deferred.clear();
  const std::string whole = compact_json(engine::to_json(run));
  EXPECT_EQ(stored_payload("r1"), whole);
  EXPECT_EQ(patch_count("r1"), 0);
  run.updated_at += std::chrono::seconds(1);
  runs_.save_run(run);
  EXPECT_EQ(patch_count("r1"), 1);
  EXPECT_EQ(stored_record("r1"), compact_json(engine::to_json(run)));

  // A fold posted by a store that is gone by the time it runs does nothing.
  {
    RunStore other(*store_);
    other.set_deferral([&](std::function<void()> work) { deferred.push_back(std::move(work)); });
    RunRecord second = make_run("r2");
    other.save_run(second);
    for (int i = 0; deferred.empty() && i < 1000; ++i) {
      second.discussion_turns.push_back(make_turn(i, std::string(600, 'z')));
      other.save_run(second);
    }
    ASSERT_EQ(deferred.size(), 1u);
  }
  deferred.front()();
  EXPECT_EQ(stored_payload("r2"), compact_json(engine::to_json(*runs_.get_run("r2"))));
}

TEST_F(RunSavesTest, PatchesAreFoldedInAtACleanStopAndWhenAFileLeftByACrashIsOpened) {
  RunRecord run = make_run("r1");
  runs_.save_run(run);
  for (int i = 0; i < 5; ++i) {
    run.discussion_turns.push_back(make_turn(i, "发言 " + std::to_string(i)));
    runs_.save_and_publish(run, make_event("r1", "agent_turn_completed"));
  }
  ASSERT_EQ(patch_count("r1"), 5);
  const std::string whole = compact_json(engine::to_json(run));

  // A crash: the files as they are now, with the patches committed but not
  // folded in.
  const auto crashed = dir() / "crashed";
  std::filesystem::create_directories(crashed);
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(dir() / (std::string("veltrin.sqlite3") + suffix),
                               crashed / (std::string("veltrin.sqlite3") + suffix));
  }
  {
    auto reopened = Store::open(crashed / "veltrin.sqlite3");
    auto select = reopened->db().prepare("SELECT payload FROM runs WHERE id = 'r1'");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_text(0), whole);
    auto count = reopened->db().prepare("SELECT COUNT(*) FROM run_payload_patches");
    count.step();
    EXPECT_EQ(count.column_int64(0), 0);
  }

  // A clean stop of another store on the same file folds them in too.
  {
    RunStore other(*store_);
    EXPECT_EQ(compact_json(engine::to_json(*other.get_run("r1"))), whole);
  }
  EXPECT_EQ(patch_count("r1"), 0);
  EXPECT_EQ(stored_payload("r1"), whole);

  // A patch that does not apply makes the run unreadable, like any damaged
  // record, and is kept for whoever repairs it; the listing skips the run.
  store_->db().exec("INSERT INTO run_payload_patches (run_id, sequence, patch) VALUES ('r1', 7, '{\"lists\":{\"question\":{}}}')");
  RunStore damaged(*store_);
  EXPECT_THROW((void)damaged.get_run("r1"), CorruptRecordError);
  EXPECT_EQ(*damaged.list_run_items({.limit = 10}, RunItemForm::summary).items, "[]");
  damaged.settle_payloads();
  EXPECT_EQ(patch_count("r1"), 1);
}

TEST_F(RunSavesTest, AChangedPartThatWouldNotReadBackIsRefusedEvenBesideKeptParts) {
  RunRecord run = make_run("r1");
  for (int i = 0; i < 3; ++i) run.provider_attempts.push_back(make_attempt("m" + std::to_string(i)));
  run.discussion_turns.push_back(make_turn(0, "第一段"));
  run.finalizer_assignment = make_seat("finalizer");
  runs_.save_run(run);
  const std::string good = stored_payload("r1");

  const std::vector<std::pair<const char*, std::function<void(RunRecord&)>>> damages = {
      {"a kept attempt changed to an empty model", [](RunRecord& r) { r.provider_attempts[1].model = ""; }},
      {"a new attempt with an empty model", [](RunRecord& r) { r.provider_attempts.push_back(make_attempt("")); }},
      {"the head out of bounds", [](RunRecord& r) { r.limits.max_model_calls = 0; }},
      {"a kept member changed to what the record refuses",
       [](RunRecord& r) { r.readiness = JsonValue(nlohmann::json("not an object")); }},
      {"a role that is not an object", [](RunRecord& r) { r.participant_roles = {JsonValue(nlohmann::json(3))}; }},
      {"the kept finaliser changed out of bounds", [](RunRecord& r) { r.finalizer_assignment->max_output_tokens = 1; }},
      {"a new analysis beside a kept finaliser out of bounds",
       [](RunRecord& r) {
         r.analysis = engine::QuestionAnalysis{};
         r.finalizer_assignment->timeout_seconds = 0;
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    RunRecord bad = run;
    bad.discussion_turns.push_back(make_turn(1, "第二段"));
    damage(bad);
    std::string whole_message;
    try {
      (void)checked_payload("运行记录", bad.id, bad);
    } catch (const UnsavableRecordError& error) {
      whole_message = error.what();
    }
    ASSERT_FALSE(whole_message.empty());
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second time must not pass on a kept text
      try {
        runs_.save_and_publish(bad, make_event("r1", "x"));
        ADD_FAILURE() << "saved a record that would not read back";
      } catch (const UnsavableRecordError& error) {
        EXPECT_EQ(std::string(error.what()), whole_message);
      }
    }
    EXPECT_EQ(stored_payload("r1"), good);
    EXPECT_TRUE(runs_.list_stored_events("r1").empty());
  }
  run.discussion_turns.push_back(make_turn(1, "第二段"));
  runs_.save_run(run);
  EXPECT_EQ(stored_record("r1"), compact_json(engine::to_json(run)));
}

// Runs of one configuration share their seat assignments' texts: each run
// must still store exactly its own record, a seat whose snapshot differs in
// one value gets its own text, and a seat that would not read back is
// refused for every run, never passed on a text kept from another.
TEST_F(RunSavesTest, SeatTextsSharedAcrossRunsStayExactAndABadSeatIsRefusedForEveryRun) {
  const auto seats = [](nlohmann::json snapshot) {
    std::vector<providers::ResolvedAgentAssignment> list;
    for (const char* role : {"analyst", "challenger", "builder", "observer"}) {
      providers::ResolvedAgentAssignment seat = make_seat(role);
      seat.provider_snapshot = JsonValue(snapshot);
      list.push_back(seat);
    }
    return list;
  };
  const nlohmann::json profile = {{"id", "mock"}, {"display_name", "Mock 服务"}, {"timeout_seconds", 30}};
  nlohmann::json changed = profile;
  changed["timeout_seconds"] = 45;

  struct Case {
    const char* id;
    nlohmann::json snapshot;
  };
  for (const Case& c : {Case{"r1", profile}, Case{"r2", profile}, Case{"r3", changed}, Case{"r4", profile}}) {
    SCOPED_TRACE(c.id);
    RunRecord run = make_run(c.id);
    run.seat_assignments = seats(c.snapshot);
    run.finalizer_assignment = make_seat("finalizer");
    run.finalizer_assignment->provider_snapshot = JsonValue(c.snapshot);
    runs_.save_run(run);
    EXPECT_EQ(stored_record(c.id), compact_json(engine::to_json(run)));
  }

  for (const char* id : {"r5", "r6"}) {
    SCOPED_TRACE(id);
    RunRecord bad = make_run(id);
    bad.seat_assignments = seats(profile);
    bad.seat_assignments[2].max_output_tokens = 1;
    EXPECT_THROW(runs_.save_run(bad), UnsavableRecordError);
    EXPECT_EQ(stored_payload(id), "");
  }
}

TEST_F(RunSavesTest, AStreamServedFromHeldEventsGetsExactlyWhatTheDatabaseHolds) {
  // Events before the stream opened are only in the database; more than a
  // run's held events follow, between other runs' events.
  std::vector<std::int64_t> sequences;
  for (int i = 0; i < 3; ++i) sequences.push_back(runs_.publish(make_event("r1", "before")).sequence);
  ASSERT_TRUE(runs_.try_open_event_stream("r1"));
  for (int i = 0; i < 80; ++i) {
    runs_.publish(make_event("other", "noise"));
    RunRecord run = make_run("r1");
    run.discussion_round = i;
    sequences.push_back(runs_.save_and_publish(run, make_event("r1", i % 2 ? "turn" : "seat_spoke")).sequence);
  }
  std::vector<long long> cursors = {0, -5, sequences[2], sequences[3], sequences[10], sequences[16], sequences[17],
                                    sequences.back() - 1, sequences.back(), sequences.back() + 100};
  for (std::size_t i = 18; i < sequences.size(); i += 7) cursors.push_back(sequences[i]);
  for (const long long cursor : cursors) {
    SCOPED_TRACE(cursor);
    expect_same_events(streamed("r1", cursor), runs_.list_stored_events("r1", cursor));
  }

  // The newest events are answered without the database: rows removed behind
  // the store's back (same connection) are still handed out...
  const std::int64_t recent = sequences[sequences.size() - 5];
  const std::vector<StoredEvent> before_removal = runs_.list_stored_events("r1", recent);
  store_->db().exec("DELETE FROM run_events WHERE run_id = 'r1'");
  expect_same_events(streamed("r1", recent), before_removal);
  // ...but an older cursor reads the database.
  EXPECT_TRUE(streamed("r1", sequences[2]).empty());

  // Another connection's commit may write around the held events: they are
  // dropped and the database answers.
  {
    sqlite::Database other(store_->path(), sqlite::OpenMode::read_write);
    other.exec("INSERT INTO run_events (run_id, payload, created_at) VALUES "
               "('r1', '{\"type\":\"foreign\"}', '2026-01-01T00:00:00+00:00')");
  }
  const std::vector<StoredEvent> after_foreign = streamed("r1", recent);
  ASSERT_EQ(after_foreign.size(), 1u);
  EXPECT_EQ(after_foreign[0].type, "foreign");
  const std::int64_t next = runs_.publish(make_event("r1", "after")).sequence;
  expect_same_events(streamed("r1", recent), runs_.list_stored_events("r1", recent));
  EXPECT_EQ(streamed("r1", next - 1).size(), 1u);

  // A deleted run's held events go with it.
  runs_.publish(make_event("r1", "last"));
  runs_.delete_run("r1");
  EXPECT_TRUE(streamed("r1", 0).empty());
  runs_.close_event_stream("r1");
}

// A stream that opened after its run's first events reads those from the
// database once; when that read reached the run's last event, the events
// committed after it are handed out from memory even though other runs'
// events lie between. (The row removed behind the store's back shows which
// of the two answered.)
TEST_F(RunSavesTest, AStreamThatReadTheDatabaseToTheEndIsThenServedFromHeldEvents) {
  runs_.publish(make_event("r1", "before"));
  ASSERT_TRUE(runs_.try_open_event_stream("r1"));
  runs_.publish(make_event("other", "noise"));
  const std::vector<StoredEvent> first = streamed("r1", 0);
  ASSERT_EQ(first.size(), 1u);
  runs_.publish(make_event("other", "noise"));
  const std::int64_t live = runs_.publish(make_event("r1", "live")).sequence;
  store_->db().exec("DELETE FROM run_events WHERE sequence = " + std::to_string(live));
  const std::vector<StoredEvent> next = streamed("r1", first.back().sequence);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].sequence, live);
  // An older cursor, which the read did not reach past, still asks the database.
  const std::vector<StoredEvent> older = streamed("r1", first.back().sequence - 1);
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].sequence, first.back().sequence);
  runs_.close_event_stream("r1");
}

TEST_F(RunSavesTest, AFullPageIsStillFiveHundredEvents) {
  ASSERT_TRUE(runs_.try_open_event_stream("r1"));
  {
    // One commit for the many rows keeps the test quick; the stream reads
    // them from the database, the held events cannot reach back so far.
    sqlite::Transaction transaction(store_->db());
    for (int i = 0; i < 520; ++i) {
      store_->db().exec("INSERT INTO run_events (run_id, payload, created_at) VALUES "
                        "('r1', '{\"type\":\"bulk\"}', '2026-01-01T00:00:00+00:00')");
    }
    transaction.commit();
  }
  runs_.publish(make_event("r1", "live"));
  const std::vector<StoredEvent> page = streamed("r1", 0);
  ASSERT_EQ(page.size(), static_cast<std::size_t>(DEFAULT_EVENT_PAGE));
  expect_same_events(page, runs_.list_stored_events("r1", 0));
  const std::vector<StoredEvent> rest = streamed("r1", page.back().sequence);
  ASSERT_EQ(rest.size(), 21u);
  EXPECT_EQ(rest.back().type, "live");
  runs_.close_event_stream("r1");
}

TEST_F(RunSavesTest, OverlappingPublishesReachEveryWaitingStreamInOrder) {
  boost::asio::io_context io;
  ASSERT_TRUE(runs_.try_open_event_stream("r1"));
  ASSERT_TRUE(runs_.try_open_event_stream("r1"));
  const std::int64_t start = runs_.publish(make_event("r1", "start")).sequence;
  constexpr int PER_PUBLISHER = 40;
  // Two followers walk the stream as a client does; three publishers write
  // to the same run, some several events within one turn of the loop.
  std::vector<std::vector<std::int64_t>> seen(2);
  auto follower = [&](std::vector<std::int64_t>& out) -> boost::asio::awaitable<void> {
    long long cursor = start;
    while (out.size() < 3 * PER_PUBLISHER) {
      const auto events = co_await runs_.wait_for_stored_events("r1", cursor, std::chrono::seconds(5));
      if (events.empty()) co_return;
      for (const StoredEvent& event : events) {
        out.push_back(event.sequence);
        cursor = event.sequence;
      }
    }
  };
  auto publisher = [&](int burst) -> boost::asio::awaitable<void> {
    for (int i = 0; i < PER_PUBLISHER;) {
      for (int b = 0; b < burst && i < PER_PUBLISHER; ++b, ++i) {
        RunRecord run = make_run("r1");
        run.discussion_round = i;
        runs_.save_and_publish(run, make_event("r1", "step"));
      }
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  };
  for (auto& out : seen) boost::asio::co_spawn(io, follower(out), boost::asio::detached);
  for (const int burst : {1, 3, 7}) boost::asio::co_spawn(io, publisher(burst), boost::asio::detached);
  io.run();
  std::vector<std::int64_t> stored;
  for (const StoredEvent& event : runs_.list_stored_events("r1", start)) stored.push_back(event.sequence);
  ASSERT_EQ(stored.size(), 3u * PER_PUBLISHER);
  for (const auto& out : seen) EXPECT_EQ(out, stored);
  runs_.close_event_stream("r1");
  runs_.close_event_stream("r1");
}

TEST_F(RunSavesTest, AnEventWhoseCommitFailedIsNeverHandedToAStream) {
  ASSERT_TRUE(runs_.try_open_event_stream("r1"));
  RunRecord run = make_run("r1");
  runs_.save_run(run);
  const std::int64_t first = runs_.publish(make_event("r1", "first")).sequence;
  run.status = engine::RunStatus::completed;
  store_->db().exec(
      "CREATE TEMP TRIGGER refuse_events BEFORE INSERT ON run_events BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  EXPECT_THROW(runs_.save_and_publish(run, make_event("r1", "final_completed")), std::exception);
  EXPECT_EQ(runs_.get_run("r1")->status, engine::RunStatus::running);
  EXPECT_TRUE(streamed("r1", first).empty());
  store_->db().exec("DROP TRIGGER refuse_events");
  const RunEvent done = runs_.save_and_publish(run, make_event("r1", "final_completed"));
  const std::vector<StoredEvent> events = streamed("r1", first);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence, done.sequence);
  EXPECT_EQ(runs_.get_run("r1")->status, engine::RunStatus::completed);
  runs_.close_event_stream("r1");
}
