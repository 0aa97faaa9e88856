#include "providers/backend_factory.hpp"

#include "providers/mock_provider.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::providers {

std::shared_ptr<ModelBackend> build_backend(const nlohmann::json& profile) {
  if (profile.value("provider_type", "") == "mock") return std::make_shared<MockProvider>();
  // Fails like a failed call: the run keeps its turns and says why.
  throw ProviderRequestError("当前版本尚未接入 OpenAI 兼容模型客户端，请改用本地演示 Provider。");
}

}  // namespace veltrin::providers
