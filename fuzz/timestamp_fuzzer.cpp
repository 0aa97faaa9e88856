// Timestamps from requests and stored rows.
//
// Invariants: a text that parses formats to the canonical UTC form, which
// parses back to the same instant and formats to itself; parsing never
// throws.
#include "common/clock.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_iso(text);
  if (!parsed) return 0;
  const std::string canonical = format_iso(*parsed);
  const auto again = parse_iso(canonical);
  if (!again || *again != *parsed || format_iso(*again) != canonical) {
    std::fprintf(stderr, "timestamp_fuzzer: [%.*s] formats to [%s], which does not read back\n",
                 static_cast<int>(size), text.data(), canonical.c_str());
    std::abort();
  }
  return 0;
}
