/*
 * Runs hand-built event streams of both protocol styles through UpstreamStreamParser and checks
 * the text, token counts, deltas and failure that come out. The helper read() does the driving: it
 * builds a parser, feeds it the body in pieces, calls finish() once and folds the answer or the
 * exception into an Outcome. The same body is often fed with different cuts, because network reads
 * can end anywhere and must not change the result.
 */
#include "providers/upstream_stream.hpp"

#include "providers/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrin::providers {
namespace {

// The text is pasted into the JSON unescaped, so it must not contain quotes, backslashes or
// control characters. The two newlines at the end close the line and then the event.
std::string chat_delta(const std::string& text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"},\"finish_reason\":null}]}\n\n";
}
// A finish reason lets a stream count as complete even when [DONE] never arrives.
const std::string CHAT_FINISH = "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
// Usage comes in its own event with an empty choices array, after the finish reason. The parser
// therefore has to keep reading past the finish and must not assume a first choice exists.
const std::string CHAT_USAGE = "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":13,\"completion_tokens\":5}}\n\n";
// The payload is not a JSON object, so it has to be recognised before the data is parsed.
const std::string DONE = "data: [DONE]\n\n";

// The type stands both in the event line and inside the data. Some cases below send only the data
// line, so the type in the data must be enough.
std::string responses_delta(const std::string& text) {
  return "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"" + text +
         "\"}\n\n";
}
// Usage is nested under response here and uses input_tokens and output_tokens, where the chat
// style has prompt_tokens and completion_tokens at the top level.
const std::string RESPONSES_COMPLETED =
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":"
    "{\"input_tokens\":21,\"output_tokens\":8}}}\n\n";

// Text and counts are filled only after finish() succeeds, so they keep their defaults on failure.
// The deltas are recorded as they arrive and survive a failure.
struct Outcome {
  std::string text;
  long long input = 0;
  long long output = 0;
  std::string failure;  // the failure's kind: "closed", "stream_error", ...
  std::vector<std::string> deltas;
};

// Feeds the body in pieces cut at `cuts` (byte offsets, ascending).
Outcome read(StreamProtocol protocol, const std::string& body, const std::vector<std::size_t>& cuts = {},
             std::size_t max_bytes = DEFAULT_MAX_ANSWER_BYTES) {
  Outcome outcome;
  // Each view is copied into an owned string at once, so the recorded deltas do not depend on how
  // long the parser keeps the bytes behind it.
  UpstreamStreamParser parser(protocol, max_bytes, [&](std::string_view text) { outcome.deltas.emplace_back(text); });
  try {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      // Cuts {3, 7} on a ten-byte body feed bytes 0 to 2, then 3 to 6, and the call after the loop
      // feeds 7 to 9. A descending cut would make the unsigned length wrap around, hence the
      // ascending order asked for above.
      parser.feed(std::string_view(body).substr(from, cut - from));
      from = cut;
    }
    parser.feed(std::string_view(body).substr(from));
    // Must follow the last feed, as only now is it known that no more bytes come. This is where a
    // stream without a proper end turns into "closed", and where a last event lacking its blank
    // line can still be read.
    const StreamedAnswer answer = parser.finish();
    outcome.text = answer.text;
    outcome.input = answer.input_tokens;
    outcome.output = answer.output_tokens;
  } catch (const TransportError& error) {
    outcome.failure = error.kind();
  } catch (const UpstreamStreamError& error) {
    // The upstream's own message is appended, so a quota error reads "stream_error: quota" and the
    // cases can check the wording as well as the kind.
    outcome.failure = std::string("stream_error: ") + error.what();
  }
  return outcome;
}

TEST(UpstreamStream, ReadsBothStylesDeltasUsageAndTheirEnds) {
  using P = StreamProtocol;
  const struct {
    const char* name;
    P protocol;
    std::string body;
    // Empty in the failing cases even where a delta was delivered first: the case cut after "半句"
    // expects no text and "closed".
    std::string text;
    long long input;
    long long output;
    std::string failure;
  } cases[] = {
      {"chat with usage", P::chat_completions, chat_delta("表态：") + chat_delta("认同。") + CHAT_FINISH + CHAT_USAGE + DONE,
       "表态：认同。", 13, 5, ""},
      {"chat without usage", P::chat_completions, chat_delta("好") + CHAT_FINISH + DONE, "好", 0, 0, ""},
      {"chat, CRLF lines and comments", P::chat_completions,
       ": keep-alive\r\n\r\n" + std::string("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n") +
           "data: [DONE]\r\n\r\n",
       "a", 0, 0, ""},
      {"chat [DONE] missing after a finish reason", P::chat_completions, chat_delta("好") + CHAT_FINISH, "好", 0, 0, ""},
      {"chat [DONE] missing, no finish", P::chat_completions, chat_delta("半句"), "", 0, 0, "closed"},
      {"chat last event without its blank line", P::chat_completions, chat_delta("好") + "data: [DONE]", "好", 0, 0, ""},
      {"chat nothing after [DONE] counts", P::chat_completions, chat_delta("a") + DONE + chat_delta("b"), "a", 0, 0, ""},
      {"chat error object mid-stream", P::chat_completions,
       chat_delta("半") + "data: {\"error\":{\"message\":\"overloaded\"}}\n\n", "", 0, 0, "stream_error: overloaded"},
      {"chat error event mid-stream", P::chat_completions,
       chat_delta("半") + "event: error\ndata: {\"error\":{\"message\":\"quota\"}}\n\n", "", 0, 0, "stream_error: quota"},
      {"chat data that is not JSON", P::chat_completions, "data: {oops\n\n", "", 0, 0, "protocol_error"},
      {"chat empty body", P::chat_completions, "", "", 0, 0, "closed"},
      {"responses", P::responses, responses_delta("初步") + responses_delta("观点") + RESPONSES_COMPLETED, "初步观点", 21, 8, ""},
      {"responses with other events", P::responses,
       "event: response.created\ndata: {\"type\":\"response.created\"}\n\n" + responses_delta("x") +
           "data: {\"type\":\"response.output_text.done\",\"text\":\"x\"}\n\n" + RESPONSES_COMPLETED,
       "x", 21, 8, ""},
      {"responses completed without usage", P::responses,
       responses_delta("x") + "data: {\"type\":\"response.completed\",\"response\":{}}\n\n", "x", 0, 0, ""},
      {"responses cut before completion", P::responses, responses_delta("x"), "", 0, 0, "closed"},
      {"responses failed", P::responses,
       responses_delta("x") +
           "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"server_error\"}}}\n\n",
       "", 0, 0, "stream_error: server_error"},
      {"responses error event", P::responses, "data: {\"type\":\"error\",\"message\":\"bad\"}\n\n", "", 0, 0,
       "stream_error: bad"},
  };
  for (const auto& c : cases) {
    const Outcome whole = read(c.protocol, c.body);
    EXPECT_EQ(whole.failure, c.failure) << c.name;
    EXPECT_EQ(whole.text, c.text) << c.name;
    EXPECT_EQ(whole.input, c.input) << c.name;
    EXPECT_EQ(whole.output, c.output) << c.name;
    // Byte by byte, the same answer.
    std::vector<std::size_t> every_byte;
    // A cut at each inner offset makes every feed one byte long: three bytes give cuts {1, 2} and
    // three feeds. This also splits CRLF pairs and multi-byte characters. An empty body gives no
    // cuts.
    for (std::size_t i = 1; i < c.body.size(); ++i) every_byte.push_back(i);
    const Outcome trickled = read(c.protocol, c.body, every_byte);
    EXPECT_EQ(trickled.failure, whole.failure) << c.name;
    EXPECT_EQ(trickled.text, whole.text) << c.name;
    // Holds for failing streams too: the pieces handed out before the failure must be the same
    // however the bytes were split.
    EXPECT_EQ(trickled.deltas, whole.deltas) << c.name;
  }
}

TEST(UpstreamStream, ACharacterSplitAtAnyByteArrivesWholeInOneDelta) {
  // Two-, three- and four-byte characters, each cut at every inner byte and
  // at every pair of places.
  for (const std::string character : {"é", "中", "😀"}) {
    const std::string body = chat_delta("a" + character + "b") + CHAT_FINISH + DONE;
    const std::size_t at = body.find(character);
    for (std::size_t i = 1; i < character.size(); ++i) {
      // When j equals i there is a single cut. For the three-byte "中", i = 1 gives cuts after byte
      // 1, after bytes 1 and 2, and after bytes 1 and 3, the last falling just behind the
      // character.
      for (std::size_t j = i; j <= character.size(); ++j) {
        std::vector<std::size_t> cuts{at + i};
        if (j > i) cuts.push_back(at + j);
        const Outcome outcome = read(StreamProtocol::chat_completions, body, cuts);
        EXPECT_EQ(outcome.failure, "") << character << i << j;
        // One delta per event is expected, so a split character may neither be broken nor cause
        // its event to be delivered in parts.
        EXPECT_EQ(outcome.deltas, std::vector<std::string>{"a" + character + "b"}) << character << i << j;
      }
    }
  }
}

TEST(UpstreamStream, DeltasArriveAsTheirEventsEnd) {
  std::vector<std::string> seen;
  UpstreamStreamParser parser(StreamProtocol::chat_completions, DEFAULT_MAX_ANSWER_BYTES,
                              [&](std::string_view text) { seen.emplace_back(text); });
  const std::string first = chat_delta("一");
  // Holds back only the final newline, the byte that completes the blank line.
  parser.feed(first.substr(0, first.size() - 1));
  EXPECT_TRUE(seen.empty());  // the event's blank line has not come yet
  parser.feed(first.substr(first.size() - 1));
  EXPECT_EQ(seen, std::vector<std::string>{"一"});
  parser.feed(chat_delta("二"));
  EXPECT_EQ(seen, (std::vector<std::string>{"一", "二"}));
  // The text gathered so far can be read while the stream is still open, without calling finish().
  EXPECT_EQ(parser.answer().text, "一二");
}

TEST(UpstreamStream, TheByteBoundCutsALongStreamAndAnEndlessLine) {
  std::string deltas;
  const std::string one = chat_delta(std::string(1000, 'x'));
  while (deltas.size() < 9u * 1024 * 1024) deltas += one;
  // The stream is properly ended, so its size is the only thing left that can make it fail.
  EXPECT_EQ(read(StreamProtocol::chat_completions, deltas + CHAT_FINISH + DONE).failure, "answer_too_large");
  // Fed in 64 KiB reads, the bound holds as well and nothing past it is kept.
  std::vector<std::size_t> reads;
  for (std::size_t at = 65536; at < deltas.size(); at += 65536) reads.push_back(at);
  // There is no end marker here, yet the expected failure is not "closed": the bound has to trip
  // during feeding, before finish() could complain.
  EXPECT_EQ(read(StreamProtocol::chat_completions, deltas, reads).failure, "answer_too_large");
  // No newline ever ends this line, so no event forms. The bound must count bytes still waiting in
  // the buffer: 2006 of them against a limit of 1000.
  EXPECT_EQ(read(StreamProtocol::chat_completions, "data: " + std::string(2000, 'x'), {}, 1000).failure,
            "answer_too_large");
  // Exactly at the bound is still read.
  const std::string body = chat_delta("a") + CHAT_FINISH + DONE;
  EXPECT_EQ(read(StreamProtocol::chat_completions, body, {}, body.size()).failure, "");
}

}  // namespace
}  // namespace veltrin::providers
