// Addresses and origins from outside: a provider's base address as a user or
// a stored profile gives it, and the browser origin a request carries. The
// first byte picks the provider type and the trust flags.
//
// Invariants: normalising is idempotent; a checked address is a plain
// http(s) address whose parts are what the check reports; an address the
// check passed as loopback-only names a loopback host; a refusal is the one
// refusal type.
#include "providers/endpoint_validation.hpp"
#include "service/boundary.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

using namespace veltrin;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "address_fuzzer: %s: [%.*s]\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

constexpr providers::ProviderType TYPES[] = {providers::ProviderType::ccswitch_local,
                                             providers::ProviderType::openai_official,
                                             providers::ProviderType::openai_compatible,
                                             providers::ProviderType::mock};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const providers::ProviderType type = TYPES[flags % 4];
  const bool local_only = (flags & 4) != 0;

  const std::string normalized = providers::normalize_base_url(input, type);
  if (providers::normalize_base_url(normalized, type) != normalized) fail("normalising twice changed the address", input);

  try {
    const providers::CheckedBaseUrl checked = providers::check_base_url(normalized, local_only);
    if (checked.host.empty()) fail("a checked address without a host", input);
    if (checked.port == 0) fail("a checked address without a port", input);
    std::string head = normalized.substr(0, checked.tls ? 8 : 7);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head != (checked.tls ? "https://" : "http://")) fail("the reported scheme is not the address's", input);
    if (local_only && !providers::is_loopback_url(normalized)) fail("a local-only check passed a remote host", input);
  } catch (const providers::EndpointRefused&) {
  }

  // The same bytes as a browser's Origin, with and without a fetch-site hint.
  const std::set<int> trusted{3000};
  const bool trusted_plain = service::browser_origin_is_trusted(input, std::nullopt, trusted);
  const bool trusted_same = service::browser_origin_is_trusted(input, std::string_view("same-origin"), trusted);
  if (trusted_plain && input.find("3000") == std::string_view::npos) fail("an origin trusted without its port", input);
  (void)trusted_same;
  (void)service::host_is_trusted(input);
  return 0;
}
