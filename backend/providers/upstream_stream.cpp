/*
 * Parses a server-sent event stream from a model service into one answer, passing text on as it
 * arrives. Bytes given to `feed` are cut into lines, lines gather into an event, and a blank line
 * dispatches the event to the chat or responses handler. Both handlers add to the same answer.
 * Call `finish` once after the last piece; it flushes what is pending and throws if no end of
 * answer was seen.
 */
#include "providers/upstream_stream.hpp"

#include "providers/http_client.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace veltrin::providers {

namespace {

using nlohmann::json;

long long count_of(const json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  const auto it = usage.find(key);
  if (it == usage.end() || !it->is_number()) return 0;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value <= 0) return 0;
  return value > 1e15 ? static_cast<long long>(1e15) : static_cast<long long>(value);
}

// The pointer leads into `object` and is valid only as long as that value lives.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string error_text(const json& error) {
  if (const json* message = member(error, "message"); message && message->is_string() && !message->get_ref<const std::string&>().empty()) {
    return message->get<std::string>();
  }
  return "上游在输出过程中报告了错误";
}

}  // namespace

UpstreamStreamParser::UpstreamStreamParser(StreamProtocol protocol, std::size_t max_bytes, DeltaSink on_delta)
    : protocol_(protocol), max_bytes_(max_bytes), on_delta_(std::move(on_delta)) {}

void UpstreamStreamParser::feed(std::string_view piece) {
  // Counts every raw byte across all pieces, including field names and comments. Reaching the
  // limit exactly is allowed; one byte more throws before the piece is parsed.
  received_ += piece.size();
  if (received_ > max_bytes_) throw TransportError("answer_too_large", "upstream answer exceeds the size limit");
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      line_.append(piece);
      return;
    }
    // A line lying wholly within one piece is parsed without a copy. Otherwise the parts are
    // joined: `data: he` followed by `llo` and a newline gives `data: hello`.
    if (line_.empty()) {
      take_line(piece.substr(0, end));
    } else {
      line_.append(piece.substr(0, end));
      const std::string line = std::move(line_);
      // A moved-from string has an unspecified value, so it is cleared explicitly before the next
      // line begins.
      line_.clear();
      take_line(line);
    }
    piece.remove_prefix(end + 1);
  }
}

void UpstreamStreamParser::take_line(std::string_view line) {
  // Accepts CRLF endings, even when the two characters arrive in different pieces, because the
  // carriage return waits in `line_`.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return dispatch();
  if (line.front() == ':') return;  // a comment, sent to keep the connection open
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  // A line without a colon is a field name with an empty value. Only one leading space is dropped,
  // so further spaces belong to the data.
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    // Data lines `a` and `b` join with a newline between them. The flag, not the length of
    // `data_`, tells an empty data line from none.
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  }
}

void UpstreamStreamParser::dispatch() {
  if (!has_data_) {
    // An event name without data is dropped so that it cannot attach to the next event.
    event_.clear();
    return;
  }
  const std::string data = std::move(data_);
  data_.clear();
  has_data_ = false;
  const std::string event = std::move(event_);
  event_.clear();
  // Events after the end marker are discarded, though `feed` still counts their bytes.
  if (done_) return;
  // Tested before the handlers because this marker is not valid JSON.
  if (data == "[DONE]") {
    done_ = true;
    answer_.complete = true;
    return;
  }
  if (event == "error") {
    // The error may sit under `error` or be the body itself. Unparsable data has no members and
    // ends in the fixed message.
    const json parsed = json::parse(data, nullptr, false);
    const json* error = member(parsed, "error");
    throw UpstreamStreamError(error_text(error ? *error : parsed));
  }
  if (protocol_ == StreamProtocol::chat_completions) {
    take_chat(data);
  } else {
    take_responses(data);
  }
}

void UpstreamStreamParser::take_chat(std::string_view data) {
  const json chunk = json::parse(data, nullptr, false);
  if (!chunk.is_object()) throw TransportError("protocol_error", "a streamed event is not a JSON object");
  if (const json* error = member(chunk, "error")) throw UpstreamStreamError(error_text(*error));
  // Read before the choices, since a chunk carrying usage may have an empty `choices` list. A null
  // usage leaves earlier counts alone.
  if (const json* usage = member(chunk, "usage"); usage && usage->is_object()) {
    answer_.input_tokens = count_of(*usage, "prompt_tokens");
    answer_.output_tokens = count_of(*usage, "completion_tokens");
  }
  const json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return;
  const json& choice = (*choices)[0];
  if (const json* delta = member(choice, "delta")) {
    if (const json* content = member(*delta, "content"); content && content->is_string()) {
      add_text(content->get_ref<const std::string&>());
    }
  }
  // Marks the answer complete but leaves `done_` unset, so a later usage chunk is still read.
  if (const json* reason = member(choice, "finish_reason"); reason && reason->is_string()) answer_.complete = true;
}

void UpstreamStreamParser::take_responses(std::string_view data) {
  const json item = json::parse(data, nullptr, false);
  if (!item.is_object()) throw TransportError("protocol_error", "a streamed event is not a JSON object");
  const json* type = member(item, "type");
  // A missing or non-text type gives an empty kind, which matches no branch, so the event is
  // ignored.
  const std::string_view kind = type && type->is_string() ? std::string_view(type->get_ref<const std::string&>()) : "";
  if (kind == "response.output_text.delta") {
    if (const json* delta = member(item, "delta"); delta && delta->is_string()) {
      add_text(delta->get_ref<const std::string&>());
    }
  } else if (kind == "response.completed") {
    const json* response = member(item, "response");
    const json* usage = response ? member(*response, "usage") : nullptr;
    if (usage) {
      answer_.input_tokens = count_of(*usage, "input_tokens");
      answer_.output_tokens = count_of(*usage, "output_tokens");
    }
    answer_.complete = true;
    done_ = true;
  } else if (kind == "response.failed" || kind == "response.incomplete") {
    const json* response = member(item, "response");
    const json* error = response ? member(*response, "error") : nullptr;
    throw UpstreamStreamError(error && error->is_object() ? error_text(*error) : "上游未能完成这次回答");
  } else if (kind == "error") {
    throw UpstreamStreamError(error_text(item));
  }
}

void UpstreamStreamParser::add_text(std::string_view text) {
  // Empty deltas never reach the sink.
  if (text.empty()) return;
  answer_.text.append(text);
  if (on_delta_) on_delta_(text);
}

StreamedAnswer UpstreamStreamParser::finish() {
  // A last event without its closing blank line still counts.
  if (!line_.empty()) {
    const std::string line = std::move(line_);
    line_.clear();
    take_line(line);
  }
  // Does nothing to the answer when no data is pending, so a properly closed stream is unaffected.
  dispatch();
  if (!answer_.complete) throw TransportError("closed", "the stream ended before the answer was complete");
  return std::move(answer_);
}

}  // namespace veltrin::providers
