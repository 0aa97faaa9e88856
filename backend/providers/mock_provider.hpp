#pragma once

#include "providers/model_backend.hpp"

#include <chrono>
#include <cstddef>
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
  // The same answer, handed on a few characters at a time at a steady pace,
  // so live output can be watched without a network.
  boost::asio::awaitable<Generation> generate_live(std::string prompt, std::string system, std::string model,
                                                   double temperature, TextSink on_text) override;
};

// How the mock paces a live answer.
inline constexpr std::size_t MOCK_PIECE_CODE_POINTS = 4;
inline constexpr std::chrono::milliseconds MOCK_PIECE_PAUSE{40};

// What the mock answers without its pause, for callers that only need the text.
Generation mock_generation(std::string_view prompt, std::string_view system);

}  // namespace veltrin::providers
