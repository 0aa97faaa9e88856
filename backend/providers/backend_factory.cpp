#include "providers/backend_factory.hpp"

#include "common/json_reader.hpp"
#include "providers/mock_provider.hpp"
#include "providers/provider_profile.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::providers {

std::shared_ptr<ModelBackend> build_backend(const ProviderProfile& profile, const BackendContext& context) {
  if (profile.provider_type == ProviderType::mock) return std::make_shared<MockProvider>();
  const std::string key = context.secret ? context.secret(profile) : std::string();
  return std::make_shared<OpenAICompatibleProvider>(profile, key, context.client);
}

std::shared_ptr<ModelBackend> build_backend(const nlohmann::json& profile, const BackendContext& context) {
  if (profile.is_object() && profile.value("provider_type", "") == "mock") return std::make_shared<MockProvider>();
  return build_backend(read_record<ProviderProfile>(profile), context);
}

}  // namespace veltrin::providers
