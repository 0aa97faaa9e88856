#pragma once

// Reads a model service's streamed answer (server-sent events) as it
// arrives: the text deltas and usage of the Chat Completions style, and the
// delta, completion and failure events of the Responses style. Pieces may
// end anywhere, inside a line or a character; the parser keeps only the
// unfinished line and looks at every byte once.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrin::providers {

enum class StreamProtocol { chat_completions, responses };

struct StreamedAnswer {
  std::string text;
  long long input_tokens = 0;
  long long output_tokens = 0;
  // The service said the answer is whole: "[DONE]", a finish reason, or
  // "response.completed".
  bool complete = false;
};

// The service reported a failure inside the stream; what() is its message.
class UpstreamStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UpstreamStreamParser {
 public:
  // Called with each piece of text as it is decoded, never inside a character.
  using DeltaSink = std::function<void(std::string_view text)>;

  UpstreamStreamParser(StreamProtocol protocol, std::size_t max_bytes, DeltaSink on_delta = {});

  // Takes the next bytes of the body. Throws TransportError
  // ("answer_too_large") past the byte bound, UpstreamStreamError for a
  // failure the service sent, TransportError ("protocol_error") for an event
  // whose data is not JSON.
  void feed(std::string_view piece);
  // The body ended. Throws TransportError ("closed") when the answer was not
  // complete.
  StreamedAnswer finish();

  const StreamedAnswer& answer() const { return answer_; }

 private:
  void take_line(std::string_view line);
  void dispatch();
  void take_chat(std::string_view data);
  void take_responses(std::string_view data);
  void add_text(std::string_view text);

  StreamProtocol protocol_;
  std::size_t max_bytes_;
  DeltaSink on_delta_;
  std::size_t received_ = 0;
  std::string line_;          // the unfinished line
  std::string event_;         // the current event's name
  std::string data_;          // the current event's data lines
  bool has_data_ = false;
  bool done_ = false;         // "[DONE]" or the completion event: the rest is ignored
  StreamedAnswer answer_;
};

}  // namespace veltrin::providers
