#include "service/run_event_stream.hpp"

#include "store/run_store.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace veltrin::service {

namespace {

constexpr auto KEEP_ALIVE_INTERVAL = std::chrono::seconds(20);

bool ends_stream(const std::string& type) { return type == "run_cancelled" || type == "final_completed"; }

// The stored payload already is the event record as compact one-line JSON.
std::string event_block(const store::StoredEvent& event) {
  return "id: " + std::to_string(event.sequence) + "\nevent: " + event.type + "\ndata: " + event.payload + "\n\n";
}

}  // namespace

RunEventStream::RunEventStream(store::RunStore& runs, std::string run_id, long long cursor)
    : runs_(runs), run_id_(std::move(run_id)), cursor_(cursor) {}

RunEventStream::~RunEventStream() { runs_.close_event_stream(run_id_); }

std::vector<std::string> RunEventStream::opening() {
  std::vector<std::string> pieces{"retry: 1000\n\n"};
  take(runs_.ready_stored_events(run_id_, cursor_), pieces);
  return pieces;
}

void RunEventStream::take(const std::vector<store::StoredEvent>& events, std::vector<std::string>& blocks) {
  for (const store::StoredEvent& event : events) {
    cursor_ = event.sequence;
    blocks.push_back(event_block(event));
    if (ends_stream(event.type)) {
      ended_ = true;
      return;
    }
  }
}

boost::asio::awaitable<void> RunEventStream::run(StreamWriter& out) {
  std::vector<std::string> blocks;
  while (!ended_) {
    const std::vector<store::StoredEvent> events = co_await runs_.wait_for_stored_events(
        run_id_, cursor_, std::chrono::duration_cast<std::chrono::milliseconds>(KEEP_ALIVE_INTERVAL));
    if (events.empty()) {
      if (!co_await out.write("event: ping\ndata: {}\n\n")) co_return;
      continue;
    }
    // The events that are already there go out together, one piece each,
    // up to the one that ends the stream.
    blocks.clear();
    take(events, blocks);
    if (!co_await out.write_all(blocks)) co_return;
  }
}

}  // namespace veltrin::service
