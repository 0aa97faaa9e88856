#include "service/run_event_stream.hpp"

#include "../store/run_event_fixture.hpp"
#include "../store/store_fixture.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using veltrin::service::RunEventStream;
using veltrin::service::StreamWriter;
using veltrin::store::RunStore;
using veltrin::store::Store;
using veltrin::store::testing::make_event;

// Keeps every write as it was made.
class RecordingWriter final : public StreamWriter {
 public:
  boost::asio::awaitable<bool> write(std::string_view data) override {
    writes.push_back({std::string(data)});
    co_return true;
  }
  boost::asio::awaitable<bool> write_all(std::span<const std::string> pieces) override {
    writes.emplace_back(pieces.begin(), pieces.end());
    co_return true;
  }
  std::vector<std::vector<std::string>> writes;
};

std::string block_of(const veltrin::engine::RunEvent& event) {
  return "id: " + std::to_string(event.sequence) + "\nevent: " + event.type + "\ndata: ";
}

class RunEventStreamTest : public veltrin::store::testing::TempDirTest {
 protected:
  RunEventStreamTest() : store_(Store::open(dir() / "veltrin.sqlite3")), runs_(*store_) {}
  std::unique_ptr<Store> store_;
  RunStore runs_;
};

}  // namespace

// The events stored after the cursor by the time a client connects leave
// with the head; the stream goes on after them, repeating none, and ends
// with the event that ends the run.
TEST_F(RunEventStreamTest, EventsAlreadyStoredLeaveWithTheHead) {
  const auto first = runs_.publish(make_event("r1", "run_created"));
  const auto second = runs_.publish(make_event("r1", "question_analyzed"));
  const auto third = runs_.publish(make_event("r1", "agent_turn_started"));
  ASSERT_TRUE(runs_.try_open_event_stream("r1"));
  RunEventStream stream(runs_, "r1", first.sequence);
  const std::vector<std::string> opening = stream.opening();
  ASSERT_EQ(opening.size(), 3u);
  EXPECT_EQ(opening[0], "retry: 1000\n\n");
  EXPECT_EQ(opening[1].rfind(block_of(second), 0), 0u) << opening[1];
  EXPECT_EQ(opening[2].rfind(block_of(third), 0), 0u) << opening[2];

  const auto cancelled = runs_.publish(make_event("r1", "run_cancelled"));
  RecordingWriter writer;
  veltrin::testing::run_sync(stream.run(writer));
  ASSERT_EQ(writer.writes.size(), 1u);
  ASSERT_EQ(writer.writes[0].size(), 1u);
  EXPECT_EQ(writer.writes[0][0].rfind(block_of(cancelled), 0), 0u);

  // A stream whose opening already held the run's last event ends at once.
  ASSERT_TRUE(runs_.try_open_event_stream("r1"));
  RunEventStream late(runs_, "r1", third.sequence);
  EXPECT_EQ(late.opening().size(), 2u);
  RecordingWriter none;
  veltrin::testing::run_sync(late.run(none));
  EXPECT_TRUE(none.writes.empty());
}
