/*
 * Buffers the latest events of followed runs and answers reads from memory when it can prove
 * nothing is missing. That proof is `complete_after`: adding events, evicting them and reaching
 * the end of a database read all adjust it, and reads compare their position with it. Runs that
 * are not followed are ignored.
 */
#include "store/recent_events.hpp"

namespace veltrin::store {

// Following a run again keeps the buffer it already has.
void RecentEvents::follow(const std::string& run_id) { buffers_.try_emplace(run_id); }

void RecentEvents::unfollow(const std::string& run_id) { buffers_.erase(run_id); }

void RecentEvents::forget(const std::string& run_id) {
  const auto it = buffers_.find(run_id);
  if (it != buffers_.end()) it->second = Buffer{};
}

void RecentEvents::forget_all() {
  for (auto& [run_id, buffer] : buffers_) buffer = Buffer{};
}

void RecentEvents::add(const std::string& run_id, const StoredEvent& event) {
  const auto it = buffers_.find(run_id);
  if (it == buffers_.end() || per_run_ == 0) return;
  Buffer& buffer = it->second;
  // The first event seen: sequences only grow, so nothing of this run can
  // come between the one before it and it.
  if (!buffer.complete_after) buffer.complete_after = event.sequence - 1;
  buffer.events.push_back(event);
  // With room for three, holding 5, 6, 7 and adding 8 evicts 5 and moves `complete_after` from 4
  // to 5. A read after 5 still gets 6, 7, 8, while a read after 4 is refused.
  while (buffer.events.size() > per_run_) {
    buffer.complete_after = buffer.events.front().sequence;
    buffer.events.pop_front();
  }
}

void RecentEvents::reached_end(const std::string& run_id, std::int64_t sequence) {
  const auto it = buffers_.find(run_id);
  if (it == buffers_.end() || per_run_ == 0) return;
  Buffer& buffer = it->second;
  // A held event the read did not find was removed behind this buffer's
  // back; then only the database knows.
  if (!buffer.events.empty() && buffer.events.back().sequence > sequence) return;
  // Only set or lowered: a smaller value already covers more positions, and raising it would
  // refuse reads the buffer can still answer.
  if (!buffer.complete_after || *buffer.complete_after > sequence) buffer.complete_after = sequence;
}

std::optional<std::vector<StoredEvent>> RecentEvents::after(const std::string& run_id, std::int64_t after_sequence,
                                                            std::size_t limit) const {
  const auto it = buffers_.find(run_id);
  if (it == buffers_.end()) return std::nullopt;
  const Buffer& buffer = it->second;
  // No value sends the caller to the database; an empty vector means there is known to be nothing
  // newer.
  if (!buffer.complete_after || after_sequence < *buffer.complete_after) return std::nullopt;
  std::vector<StoredEvent> events;
  for (const StoredEvent& event : buffer.events) {
    if (events.size() >= limit) break;
    if (event.sequence > after_sequence) events.push_back(event);
  }
  return events;
}

bool RecentEvents::caught_up(const std::string& run_id, std::int64_t after_sequence) const {
  const std::optional<std::vector<StoredEvent>> newer = after(run_id, after_sequence, 1);
  return newer && newer->empty();
}

std::size_t RecentEvents::held(const std::string& run_id) const {
  const auto it = buffers_.find(run_id);
  return it == buffers_.end() ? 0 : it->second.events.size();
}

}  // namespace veltrin::store
