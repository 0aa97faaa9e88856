/*
 * Tracks one current turn per run as its text arrives, plus the finished turn it replaced. A turn
 * is begun, appended to and finished; beginning again reuses its slot, and ending the run drops
 * both.
 */
#include "store/live_turns.hpp"

#include "common/utf8.hpp"

namespace veltrin::store {

void LiveTurns::begin(const std::string& run_id, std::string speaker_id, int attempt) {
  // A first use creates an unfinished default turn, so nothing moves to `previous_`. An unfinished
  // turn is discarded, and its older predecessor goes with it.
  LiveTurn& turn = turns_[run_id];
  if (turn.finished) {
    previous_[run_id] = std::move(turn);
  } else {
    previous_.erase(run_id);
  }
  turn.speaker_id = std::move(speaker_id);
  turn.attempt = attempt;
  turn.text.clear();
  turn.characters = 0;
  turn.finished = false;
}

bool LiveTurns::append(const std::string& run_id, std::string_view text) {
  const auto it = turns_.find(run_id);
  if (it == turns_.end() || it->second.finished) return false;
  // Bytes are appended but code points counted: "é" adds two bytes and one character.
  it->second.text.append(text);
  it->second.characters += code_point_count(text);
  return true;
}

void LiveTurns::finish(const std::string& run_id) {
  const auto it = turns_.find(run_id);
  if (it != turns_.end()) it->second.finished = true;
}

void LiveTurns::end(const std::string& run_id) {
  turns_.erase(run_id);
  previous_.erase(run_id);
}

const LiveTurn* LiveTurns::find(const std::string& run_id) const {
  const auto it = turns_.find(run_id);
  return it == turns_.end() ? nullptr : &it->second;
}

const LiveTurn* LiveTurns::previous(const std::string& run_id) const {
  const auto it = previous_.find(run_id);
  return it == previous_.end() ? nullptr : &it->second;
}

}  // namespace veltrin::store
