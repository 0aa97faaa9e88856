#pragma once

// The newest events of runs that clients are following, kept as stored so a
// woken stream is handed the event its run just committed instead of asking
// the database again. A run's buffer answers only when it holds every event
// after the asked position; otherwise the caller reads the database.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace veltrin::store {

// An event as stored: its sequence, type and the record's JSON text, for
// callers that pass events on without reading them.
struct StoredEvent {
  std::int64_t sequence = 0;
  std::string type;
  std::string payload;
};

class RecentEvents {
 public:
  explicit RecentEvents(std::size_t per_run) : per_run_(per_run) {}

  // Starts keeping the run's events from its next one on.
  void follow(const std::string& run_id);
  void unfollow(const std::string& run_id);
  // Forgets what is held (the events stay followed from the next one on),
  // for when events may have been written around this buffer.
  void forget(const std::string& run_id);
  void forget_all();

  // Called once the event is committed; sequences only grow.
  void add(const std::string& run_id, const StoredEvent& event);
  // The database was just read to the end of the run's events after
  // `sequence`: none is committed beyond it yet, so every later one is
  // added here and the buffer answers from that position on.
  void reached_end(const std::string& run_id, std::int64_t sequence);

  // The run's events after `after_sequence`, oldest first, at most `limit`;
  // nothing when an event after that position may not be held here.
  std::optional<std::vector<StoredEvent>> after(const std::string& run_id, std::int64_t after_sequence,
                                                std::size_t limit) const;

  // Whether the run's events after `after_sequence` are known here and none
  // is held: a stream at that position has been handed everything committed.
  bool caught_up(const std::string& run_id, std::int64_t after_sequence) const;

  std::size_t held(const std::string& run_id) const;

 private:
  struct Buffer {
    // Every event of the run with a greater sequence is in `events`; none
    // when nothing is known yet.
    std::optional<std::int64_t> complete_after;
    std::deque<StoredEvent> events;
  };

  std::size_t per_run_;
  std::unordered_map<std::string, Buffer> buffers_;
};

}  // namespace veltrin::store
