#pragma once

// The text a speaking seat has written so far, per run, held in memory for
// the run's open event streams. Nothing of it is stored: the finished turn
// is saved and announced as before, and a try that fails leaves nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrin::store {

struct LiveTurn {
  std::string speaker_id;
  int attempt = 1;         // the try of the seat's call this text belongs to
  std::string text;        // valid UTF-8, whole characters
  std::size_t characters = 0;
  // The try succeeded: its text is whole and kept only until the open
  // streams have sent it; nothing more is appended.
  bool finished = false;
};

class LiveTurns {
 public:
  // A new try of the run's speaking seat: its text starts empty.
  void begin(const std::string& run_id, std::string speaker_id, int attempt);
  // False when the run has no live turn (it ended meanwhile).
  bool append(const std::string& run_id, std::string_view text);
  void finish(const std::string& run_id);
  void end(const std::string& run_id);
  const LiveTurn* find(const std::string& run_id) const;
  // The finished try a new one replaced, so streams can send its last piece.
  const LiveTurn* previous(const std::string& run_id) const;
  std::size_t size() const { return turns_.size(); }

 private:
  std::unordered_map<std::string, LiveTurn> turns_;
  std::unordered_map<std::string, LiveTurn> previous_;
};

}  // namespace veltrin::store
