#pragma once

#include "providers/model_backend.hpp"

#include <string_view>

namespace veltrin::providers {

inline constexpr std::string_view MOCK_MODEL = "veltrin-mock";

// The offline backend: a fixed pause, then an answer chosen from the seat's
// instruction alone, so a whole run completes without network or key.
class MockProvider final : public ModelBackend {
 public:
  boost::asio::awaitable<HealthReport> health_check() override;
  boost::asio::awaitable<std::vector<std::string>> list_models() override;
  boost::asio::awaitable<Generation> generate(std::string prompt, std::string system, std::string model,
                                              double temperature = 0.2) override;
};

// What the mock answers without its pause, for callers that only need the text.
Generation mock_generation(std::string_view prompt, std::string_view system);

}  // namespace veltrin::providers
