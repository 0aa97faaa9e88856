// What a model service answers: a generation reply, a model listing, an
// error body that is kept, an upstream request id. The input is the key the
// request carried, a new line, then the answer's body.
//
// Invariants: nothing throws on any input; model names come out trimmed,
// without blanks or repeats, no more than a catalog keeps, and none from text
// that is not JSON; a kept error body never holds the key and stays
// within its bound on a character boundary; a kept request id is bounded.
#include "common/utf8.hpp"
#include "providers/endpoint_validation.hpp"
#include "providers/openai_compatible_provider.hpp"

#include "fuzz_support.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

using namespace veltrin;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "upstream_answer_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view key = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? input : input.substr(newline + 1);

  const std::string kept = providers::scrub_upstream_body(body, key);
  if (kept.size() > providers::MAX_KEPT_ERROR_BODY_BYTES) fail("a kept body over its bound");
  if (key.size() >= 8 && kept.find(key) != std::string::npos && std::string_view("[redacted]").find(key) == std::string_view::npos) {
    fail("a kept body still holds the key");
  }
  if (veltrin::fuzz::valid_utf8(body) && veltrin::fuzz::valid_utf8(key) && !veltrin::fuzz::valid_utf8(kept)) fail("a kept body cut inside a character");

  if (const auto id = providers::bound_upstream_request_id(body)) {
    if (id->empty()) fail("an empty request id kept");
    if (code_point_count(*id) > 300) fail("a request id over its bound");
  }

  const std::vector<std::string> models = providers::extract_model_ids(body);
  if (models.size() > providers::MAX_CATALOG_MODELS) fail("more model names than a catalog keeps");
  std::set<std::string> seen;
  for (const std::string& model : models) {
    if (model.empty() || trim_unicode(model) != model) fail("a model name blank or untrimmed");
    if (!seen.insert(model).second) fail("a model name listed twice");
  }
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) {
    if (!models.empty()) fail("model names read from text that is not JSON");
    return 0;
  }
  (void)providers::extract_responses_text(reply);
  return 0;
}
