// A model service's streamed answer. The input's first byte picks the style
// and the size of the reads, the rest is the body.
//
// Invariants: nothing but the parser's own failures is thrown; the answer's
// text is its deltas in order, each valid UTF-8; the same body read whole
// and in pieces gives the same deltas and outcome; the byte bound holds.
#include "providers/http_client.hpp"
#include "providers/upstream_stream.hpp"

#include "fuzz_support.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace veltrin;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "sse_stream_fuzzer: %s\n", what);
  std::abort();
}

constexpr std::size_t MAX_BYTES = 64 * 1024;

struct Outcome {
  std::vector<std::string> deltas;
  std::string text;
  std::string failure;
  long long input = 0;
  long long output = 0;
};

Outcome read(providers::StreamProtocol protocol, std::string_view body, std::size_t read_bytes) {
  Outcome outcome;
  providers::UpstreamStreamParser parser(protocol, MAX_BYTES,
                                         [&](std::string_view text) { outcome.deltas.emplace_back(text); });
  try {
    for (std::size_t at = 0; at < body.size(); at += read_bytes) parser.feed(body.substr(at, read_bytes));
    const providers::StreamedAnswer answer = parser.finish();
    outcome.text = answer.text;
    outcome.input = answer.input_tokens;
    outcome.output = answer.output_tokens;
    if (body.size() > MAX_BYTES) fail("a body over the bound was read");
  } catch (const providers::TransportError& error) {
    outcome.failure = error.kind();
  } catch (const providers::UpstreamStreamError& error) {
    outcome.failure = std::string("stream:") + error.what();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto protocol = (data[0] & 1) ? providers::StreamProtocol::responses : providers::StreamProtocol::chat_completions;
  const std::size_t read_bytes = 1 + (data[0] >> 1);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = read(protocol, body, body.size() + 1);
  const Outcome pieces = read(protocol, body, read_bytes);
  if (whole.deltas != pieces.deltas) fail("pieces changed the deltas");
  if (whole.failure != pieces.failure || whole.text != pieces.text || whole.input != pieces.input ||
      whole.output != pieces.output) {
    fail("pieces changed the outcome");
  }
  std::string joined;
  for (const std::string& delta : whole.deltas) {
    if (delta.empty()) fail("an empty delta");
    if (!veltrin::fuzz::valid_utf8(delta)) fail("a delta that is not UTF-8");
    joined += delta;
  }
  if (whole.failure.empty() && joined != whole.text) fail("the text is not its deltas");
  if (whole.input < 0 || whole.output < 0) fail("a negative token count");
  return 0;
}
