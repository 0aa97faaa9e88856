#include "service/run_event_stream.hpp"

#include "common/compact_json.hpp"
#include "store/run_store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

namespace veltrin::service {

namespace {

constexpr auto KEEP_ALIVE_INTERVAL = std::chrono::seconds(20);
// A seat's text goes out at most this often per stream; what arrives
// meanwhile goes in the next block.
constexpr auto LIVE_DELTA_INTERVAL = std::chrono::milliseconds(50);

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
  // A stream that joins while a seat speaks starts with its text so far.
  if (const store::LiveTurn* turn = runs_.live_turn(run_id_); !ended_ && turn && !turn->finished) {
    if (std::string delta = live_delta(); !delta.empty()) pieces.push_back(std::move(delta));
  }
  return pieces;
}

namespace {

// Whether the stream has sent all of `turn`, as far as it follows it.
bool sent_all(const store::LiveTurn& turn, const std::string& speaker, int attempt, std::size_t bytes) {
  return turn.speaker_id == speaker && turn.attempt == attempt && turn.text.size() == bytes;
}

}  // namespace

bool RunEventStream::live_unsent() const {
  // The finished try a new one replaced still owes this stream its last piece.
  if (const store::LiveTurn* previous = runs_.previous_live_turn(run_id_);
      previous && previous->speaker_id == live_speaker_ && previous->attempt == live_attempt_ &&
      previous->text.size() > live_bytes_) {
    return true;
  }
  const store::LiveTurn* turn = runs_.live_turn(run_id_);
  return turn && !sent_all(*turn, live_speaker_, live_attempt_, live_bytes_);
}

std::string RunEventStream::live_delta() {
  const store::LiveTurn* turn = runs_.previous_live_turn(run_id_);
  if (!turn || turn->speaker_id != live_speaker_ || turn->attempt != live_attempt_ ||
      turn->text.size() <= live_bytes_) {
    turn = runs_.live_turn(run_id_);
  }
  if (!turn) return {};
  if (turn->speaker_id != live_speaker_ || turn->attempt != live_attempt_ || turn->text.size() < live_bytes_) {
    live_speaker_ = turn->speaker_id;
    live_attempt_ = turn->attempt;
    live_bytes_ = 0;
    live_characters_ = 0;
  }
  if (turn->text.size() == live_bytes_) return {};
  // Without an id: a delta is not part of the stored log, and a client
  // resuming from its last id must not skip or repeat stored events.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["run_id"] = run_id_;
  data["speaker_id"] = turn->speaker_id;
  data["attempt"] = turn->attempt;
  data["offset"] = live_characters_;
  data["text"] = std::string_view(turn->text).substr(live_bytes_);
  live_bytes_ = turn->text.size();
  live_characters_ = turn->characters;
  last_delta_ = Clock::now();
  return "event: agent_turn_delta\ndata: " + compact_json(data) + "\n\n";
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
  auto quiet_since = Clock::now();
  while (!ended_) {
    if (live_unsent()) {
      const auto due = last_delta_ + LIVE_DELTA_INTERVAL;
      if (Clock::now() < due) {
        // Stored events that come meanwhile are read right after.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, due);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      if (std::string delta = live_delta(); !delta.empty()) {
        if (!co_await out.write(delta)) co_return;
        quiet_since = Clock::now();
      }
      continue;  // more may be owed: a finished try's last piece, then the next
    }
    const auto quiet = Clock::now() - quiet_since;
    if (quiet >= KEEP_ALIVE_INTERVAL) {
      if (!co_await out.write("event: ping\ndata: {}\n\n")) co_return;
      quiet_since = Clock::now();
      continue;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(KEEP_ALIVE_INTERVAL - quiet);
    const std::vector<store::StoredEvent> events = co_await runs_.wait_for_stored_events(run_id_, cursor_, wait);
    // Woken by the seat's text, or by a commit with nothing for this stream.
    if (events.empty()) continue;
    // The events that are already there go out together, one piece each,
    // up to the one that ends the stream.
    blocks.clear();
    take(events, blocks);
    if (!co_await out.write_all(blocks)) co_return;
    quiet_since = Clock::now();
  }
}

}  // namespace veltrin::service
