#pragma once

// The mock's answers without its pause, so the time a benchmark measures is
// the engine's own.

#include "providers/mock_provider.hpp"
#include "providers/model_backend.hpp"

namespace veltrin::bench {

class InstantMock final : public providers::ModelBackend {
 public:
  boost::asio::awaitable<providers::HealthReport> health_check() override { co_return providers::HealthReport{}; }
  boost::asio::awaitable<std::vector<std::string>> list_models() override { co_return std::vector<std::string>{}; }
  boost::asio::awaitable<providers::Generation> generate(std::string prompt, std::string system, std::string,
                                                         double) override {
    co_return providers::mock_generation(prompt, system);
  }
};

}  // namespace veltrin::bench
