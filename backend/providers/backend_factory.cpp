/*
 * Picks and builds the client for a provider profile. The JSON overload handles mocks at once; for
 * other profiles it fits the timeout to the record's range, reads the record, puts the short
 * timeout back and passes on to the typed overload, which fetches the key.
 */
#include "providers/backend_factory.hpp"

#include "common/json_reader.hpp"
#include "providers/mock_provider.hpp"
#include "providers/provider_profile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace veltrin::providers {

std::shared_ptr<ModelBackend> build_backend(const ProviderProfile& profile, const BackendContext& context) {
  if (profile.provider_type == ProviderType::mock) return std::make_shared<MockProvider>();
  const std::string key = context.secret ? context.secret(profile) : std::string();
  return std::make_shared<OpenAICompatibleProvider>(profile, key, context.client);
}

std::shared_ptr<ModelBackend> build_backend(const nlohmann::json& profile, const BackendContext& context) {
  if (profile.is_object() && profile.value("provider_type", "") == "mock") return std::make_shared<MockProvider>();
  // A seat's last try may have less than a second left: the profile record
  // allows 1 to 180 seconds, the client takes whatever remains.
  std::optional<double> timeout;
  nlohmann::json readable = profile;
  if (profile.is_object() && profile.contains("timeout_seconds") && profile["timeout_seconds"].is_number()) {
    timeout = profile["timeout_seconds"].get<double>();
    readable["timeout_seconds"] = std::clamp(*timeout, MIN_PROVIDER_TIMEOUT_SECONDS, MAX_PROVIDER_TIMEOUT_SECONDS);
  }
  ProviderProfile record = read_record<ProviderProfile>(readable);
  // Undoes the raise to the minimum: 0.4 was read as 1 and becomes 0.4 again, while 500 stays at
  // 180. Zero or a negative number keeps the clamped minimum.
  if (timeout && *timeout > 0) record.timeout_seconds = std::min(*timeout, MAX_PROVIDER_TIMEOUT_SECONDS);
  return build_backend(record, context);
}

}  // namespace veltrin::providers
