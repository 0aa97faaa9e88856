#pragma once

// The one interface every model call goes through.

#include "providers/provider_attempt.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::providers {

// One successful generate call.
struct Generation {
  std::string text;  // as returned; callers strip white space themselves
  long long input_tokens = 0;
  long long output_tokens = 0;
  std::string protocol = "mock";  // "mock", "responses" or "chat_completions"
  std::optional<std::string> reasoning_effort_applied;
  std::vector<ProviderAttempt> attempts;
};

// The last reply of a failed upstream request, kept readable for callers
// that decide on retries by its status and body.
struct UpstreamResponse {
  int status_code = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

class ProviderRequestError : public std::runtime_error {
 public:
  ProviderRequestError(std::string message, std::vector<ProviderAttempt> attempts = {},
                       std::optional<UpstreamResponse> response = std::nullopt)
      : std::runtime_error(std::move(message)), attempts_(std::move(attempts)), response_(std::move(response)) {}

  const std::vector<ProviderAttempt>& attempts() const { return attempts_; }
  const std::optional<UpstreamResponse>& response() const { return response_; }

 private:
  std::vector<ProviderAttempt> attempts_;
  std::optional<UpstreamResponse> response_;
};

// A wait for the upstream that ran out, by the caller's clock or the
// transport's own.
class UpstreamTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HealthReport {
  std::string status;
  std::string protocol;
  std::vector<std::string> models;
  std::optional<std::string> error;
};

// Takes an answer's text piece by piece as the model writes it. A try that
// fails after some pieces is followed by another try or by the call's
// failure; its pieces are then void.
using TextSink = std::function<void(std::string_view text)>;

class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual boost::asio::awaitable<HealthReport> health_check() = 0;
  virtual boost::asio::awaitable<std::vector<std::string>> list_models() = 0;
  virtual boost::asio::awaitable<Generation> generate(std::string prompt, std::string system, std::string model,
                                                      double temperature = 0.2) = 0;
  // Like generate, handing the text on as it is written where the backend
  // can stream it (otherwise not at all); the Generation is the same.
  virtual boost::asio::awaitable<Generation> generate_live(std::string prompt, std::string system, std::string model,
                                                           double temperature, TextSink on_text);
  // Releases network resources; called once when the caller is done.
  virtual boost::asio::awaitable<void> aclose();
};

}  // namespace veltrin::providers
