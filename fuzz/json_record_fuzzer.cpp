// Stored and requested records read from arbitrary JSON: a run as stored, a
// run request, a provider profile, a decision brief. The first byte picks the
// record; the rest is the document.
//
// Invariants: reading either gives a record or throws the one validation
// error (never anything else, never a crash); a record that reads writes
// JSON that reads again to the same JSON (the stored form is stable).
#include "common/json_reader.hpp"
#include "common/validation.hpp"
#include "decisions/decision_brief.hpp"
#include "engine/run_create.hpp"
#include "engine/run_record.hpp"
#include "providers/provider_profile.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

using namespace veltrin;

namespace {

template <class T>
void round_trip(const nlohmann::json& document) {
  std::optional<T> first;
  try {
    first.emplace(read_record<T>(document));
  } catch (const ValidationError&) {
    return;
  }
  const nlohmann::json written = to_json(*first);
  std::optional<T> second;
  try {
    second.emplace(read_record<T>(written));
  } catch (const ValidationError& error) {
    std::fprintf(stderr, "a record that read does not read back: %s\n%s\n", error.what(), written.dump().c_str());
    std::abort();
  }
  // As a plain value: a record whose JSON form keeps its key order compares
  // by content here.
  const nlohmann::json again = to_json(*second);
  if (again != written) {
    std::fprintf(stderr, "a record changed on its way back:\n%s\n%s\n", written.dump().c_str(),
                 again.dump().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;
  switch (data[0] % 4) {
    case 0: round_trip<engine::RunRecord>(document); break;
    case 1: round_trip<engine::RunCreate>(document); break;
    case 2: round_trip<providers::ProviderProfile>(document); break;
    default: round_trip<decisions::DecisionBrief>(document); break;
  }
  return 0;
}
