#include "store/durable_log.hpp"

#include "common/random.hpp"
#include "engine/run_event.hpp"
#include "store/event_sequence_reserve.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"
#include "run_event_fixture.hpp"
#include "store_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

using namespace veltrin;
using namespace veltrin::store;

namespace {

using veltrin::store::testing::make_event;

namespace fs = std::filesystem;


std::int64_t query_int(sqlite::Database& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  return statement.step() ? statement.column_int64(0) : -1;
}

// Niceness of this process's threads by name (fields 2 and 19 of their stat).
std::map<std::string, int> thread_niceness() {
  std::map<std::string, int> niceness;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) niceness[text.substr(open + 1, close - open - 1)] = std::stoi(field);
    }
  }
  return niceness;
}

class DurableLogTest : public veltrin::store::testing::TempDirTest {
 protected:
  fs::path file() const { return dir() / "veltrin.sqlite3"; }
};

TEST_F(DurableLogTest, CommitsOnTheLoopBecomeDurableThroughOneGroupedSync) {
  const auto store = Store::open(file());
  DurableLog& log = store->durable_log();
  // Commits on the loop do not wait for the disk: the log syncs them.
  EXPECT_EQ(query_int(store->db(), "PRAGMA synchronous"), 1);

  boost::asio::io_context io;
  int resumed = 0;
  bool all_durable_when_resumed = true;
  for (int i = 0; i < 20; ++i) {
    store->db().exec("INSERT INTO app_settings (key, payload) VALUES ('k" + std::to_string(i) + "', '1')");
    const std::uint64_t commit = log.commits();
    boost::asio::co_spawn(
        io,
        [&, commit]() -> boost::asio::awaitable<void> {
          co_await log.sync();
          all_durable_when_resumed = all_durable_when_resumed && log.is_durable(commit);
          ++resumed;
        },
        boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(resumed, 20);
  EXPECT_TRUE(all_durable_when_resumed);
  EXPECT_TRUE(log.is_durable(log.commits()));

  // Nothing new committed: a sync answers at once, without a round trip to the thread.
  io.restart();
  bool immediate = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await log.sync();
        immediate = true;
      },
      boost::asio::detached);
  io.poll_one();
  EXPECT_TRUE(immediate);
}

TEST_F(DurableLogTest, CheckpointsRunOnTheLogsThreadAndMoveTheLogIntoTheFile) {
  const auto store = Store::open(file());
  const auto size_before = fs::file_size(file());
  // Well over a thousand pages of log, committed in many small steps as runs do.
  const std::string blob(3000, 'x');
  for (int i = 0; i < 1500; ++i) {
    auto& insert = store->db().cached("INSERT INTO app_settings (key, payload) VALUES (?, ?)");
    insert.bind_all("key-" + std::to_string(i), "\"" + blob + "\"");
    insert.execute();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store->durable_log().checkpoints_done() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(store->durable_log().checkpoints_done(), 0u);
  EXPECT_GT(fs::file_size(file()), size_before + 1'000'000) << "the checkpoint copied the log into the file";
  EXPECT_EQ(query_int(store->db(), "SELECT count(*) FROM app_settings"), 1500);
}

// Checkpoints are housekeeping: their thread yields the processor to the
// loop and to the syncs that requests wait for, which keep the process's
// priority.
TEST_F(DurableLogTest, CheckpointsRunBelowTheSyncsThatRequestsWaitFor) {
  const auto store = Store::open(file());
  std::map<std::string, int> niceness;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    niceness = thread_niceness();
    if (niceness.contains("veltrin-syncs") && niceness.contains("veltrin-ckpt") && niceness["veltrin-ckpt"] > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  const int process = ::getpriority(PRIO_PROCESS, 0);  // this, the test's own thread
  ASSERT_TRUE(niceness.contains("veltrin-syncs"));
  ASSERT_TRUE(niceness.contains("veltrin-ckpt"));
  EXPECT_EQ(niceness["veltrin-syncs"], process);
  EXPECT_EQ(niceness["veltrin-ckpt"], std::min(19, process + 10));
}

TEST_F(DurableLogTest, AnEventIsVisibleOnlyInsideADurableReservation) {
  const auto store = Store::open(file());
  RunStore runs(*store);
  for (int i = 0; i < 5; ++i) {
    const engine::RunEvent event = runs.publish(make_event("run-a"));
    EXPECT_LE(event.sequence, store->event_sequences().durable_reserved());
    EXPECT_GE(store->event_sequences().reserved(), event.sequence + EVENT_RESERVATION_LOW_WATER);
  }
  EXPECT_GE(query_int(store->db(), "SELECT reserved FROM event_sequence_reserve"), 5 + EVENT_RESERVATION_LOW_WATER);
}

TEST_F(DurableLogTest, NumberingResumesAboveTheReservationAfterAnUncleanStopAndWithoutAGapAfterACleanOne) {
  {
    const auto store = Store::open(file());
    RunStore runs(*store);
    for (int i = 0; i < 3; ++i) runs.publish(make_event("run-a"));
  }
  {
    // A clean stop hands the unused numbers back.
    const auto store = Store::open(file());
    RunStore runs(*store);
    EXPECT_EQ(runs.publish(make_event("run-a")).sequence, 4);
  }
  {
    // The file as a power cut can leave it: the last events and the counter
    // rolled back, while the reservation a client's numbers lay inside survived.
    sqlite::Database raw(file());
    raw.exec("UPDATE event_sequence_reserve SET reserved = 5000");
    raw.exec("DELETE FROM run_events WHERE sequence > 2");
    raw.exec("UPDATE sqlite_sequence SET seq = 2 WHERE name = 'run_events'");
  }
  const auto store = Store::open(file());
  RunStore runs(*store);
  // Numbers 3 and 4 may have reached a client: they are never handed out again.
  EXPECT_EQ(runs.publish(make_event("run-a")).sequence, 5001);
}

}  // namespace
