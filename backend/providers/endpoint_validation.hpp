#pragma once

// Base addresses of model services: normalising them, refusing addresses that
// must never receive prompts or keys (cloud metadata services, dangerous
// ranges, anything off this machine for the CC Switch proxy), and reading
// model catalogs from a service's listing or from CC Switch's request log.

#include "providers/provider_catalog.hpp"
#include "providers/provider_profile.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::providers {

// The address cannot be used; what() is the user's text. Routes answer it
// with 400, a model client fails with it.
class EndpointRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A base address taken apart, after the checks that need no name resolution.
struct CheckedBaseUrl {
  bool tls = false;           // https
  std::string host;           // lower case, without trailing dots or IPv6 brackets
  std::uint16_t port = 0;     // the given port, else 443 or 80
  std::string path;           // the address's path, without trailing "/"
  bool host_is_literal = false;  // an IP address rather than a name
  std::string host_header;    // host[:port] as sent in the Host header
};

// One address a name resolved to, already checked.
struct ResolvedAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// Trims, drops trailing "/"; for CC Switch an empty address becomes the
// default one and "/v1" is appended when missing.
std::string normalize_base_url(std::string_view address, ProviderType type);

// The host is a loopback name or an IP literal in a loopback range.
bool is_loopback_url(std::string_view address);

// Every check that needs no resolution, in order. Throws EndpointRefused.
CheckedBaseUrl check_base_url(std::string_view address, bool local_only);

// The checks on one address a host resolved to (or its literal). Throws
// EndpointRefused.
void check_resolved_address(std::string_view ip, bool local_only);

// Resolves the host off the event loop (a literal is its own address) and
// checks every address; the caller connects only to what this returns, so no
// second resolution can slip another address in. Cancellable at once.
boost::asio::awaitable<std::vector<ResolvedAddress>> resolve_checked(const CheckedBaseUrl& url, bool local_only);

// The whole validation: check_base_url, then resolve_checked.
boost::asio::awaitable<void> validate_base_url(std::string address, bool local_only = false);

// The most names a model catalog keeps. Listings of real services hold a
// few hundred; an answer of several MiB could hold a million, and a catalog
// is saved with its profile, shown in every provider listing and copied into
// each run's seats.
inline constexpr std::size_t MAX_CATALOG_MODELS = 10000;

// Model names of a listing answer, given as its JSON text (`data`, else
// `models`; strings or objects with `id`, `slug` or `model`), trimmed,
// without blanks and repeats, the first MAX_CATALOG_MODELS of them. Text that
// is not a JSON object gives none.
std::vector<std::string> extract_model_ids(std::string_view listing);

struct ModelCatalog {
  std::vector<std::string> models;
  ModelSource source = ModelSource::none;
  int fetched = 0;  // number of live names
};

ModelCatalog resolve_model_catalog(const std::vector<std::string>& live, const std::vector<std::string>& fallback,
                                   ModelSource fallback_source);

// Sets the catalog and moves the default model to the first name when it is
// empty, or when a live listing lacks it.
void replace_model_catalog(ProviderProfile& profile, const std::vector<std::string>& models, ModelSource source);

// The CC Switch request log: `CCSWITCH_DB_PATH` (with "~" expanded) when set,
// else ~/.cc-switch/cc-switch.db.
std::filesystem::path default_ccswitch_db_path();

// Models that recently succeeded through CC Switch, newest first. Never
// fails and never writes the file: a missing, locked or foreign database
// gives an empty list.
std::vector<std::string> discover_ccswitch_models(const std::optional<std::filesystem::path>& database = std::nullopt,
                                                  int limit = 30);

}  // namespace veltrin::providers
