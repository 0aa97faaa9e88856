#pragma once

// The model backend for every service speaking the OpenAI HTTP API: the
// Responses style, the Chat Completions style and the model listing.

#include "providers/model_backend.hpp"
#include "providers/provider_profile.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin {
class WorkerPool;
}

namespace veltrin::providers {

class HttpClient;
struct HttpReply;

// The part of an upstream error body kept for callers: at most this many
// bytes, with the request's key cut out.
inline constexpr std::size_t MAX_KEPT_ERROR_BODY_BYTES = 16 * 1024;

struct ClientSettings {
  // Where model listings are read, off the event loop; without one (tests)
  // they are read where the call runs.
  WorkerPool* workers = nullptr;
  // Trusted authorities instead of the system store (tests only).
  std::string ca_file;
  // Overrides of the waits between overloaded tries (tests only).
  std::optional<std::chrono::milliseconds> retry_wait_unit;
};

class OpenAICompatibleProvider : public ModelBackend {
 public:
  // Normalises and checks the profile's address (throws EndpointRefused);
  // `api_key` empty means no Authorization header.
  OpenAICompatibleProvider(ProviderProfile profile, const std::string& api_key, ClientSettings settings = {});
  ~OpenAICompatibleProvider() override;

  boost::asio::awaitable<HealthReport> health_check() override;
  boost::asio::awaitable<std::vector<std::string>> list_models() override;
  boost::asio::awaitable<Generation> generate(std::string prompt, std::string system, std::string model,
                                              double temperature = 0.2) override;
  // Streams the answer when the profile supports streaming; otherwise the
  // request and its reading are generate's.
  boost::asio::awaitable<Generation> generate_live(std::string prompt, std::string system, std::string model,
                                                   double temperature, TextSink on_text) override;
  boost::asio::awaitable<void> aclose() override;

  // Connections opened so far (for tests of reuse).
  std::size_t connections_opened() const;

  struct Posted;

 private:
  using Clock = std::chrono::steady_clock;

  struct LiveRead;
  boost::asio::awaitable<Generation> generate_with(std::string prompt, std::string system, std::string model,
                                                   double temperature, TextSink on_text);
  // `live`: the answer is asked for as an event stream and read as it comes.
  boost::asio::awaitable<Posted> post_with_retry(std::string path, const nlohmann::ordered_json& body,
                                                 Clock::time_point deadline, const LiveRead* live = nullptr);
  // How long to wait before trying again after an overloaded `reply`: the
  // schedule, or a longer Retry-After while that still ends before
  // `deadline`; none when not even the schedule does (the reply is final).
  std::optional<std::chrono::milliseconds> wait_before_retry(const HttpReply& reply, int attempt_number,
                                                             Clock::time_point deadline) const;

  ProviderProfile profile_;
  std::string api_key_;
  ClientSettings settings_;
  std::shared_ptr<HttpClient> client_;
  // One generate call, its tries and the waits between them, within the
  // profile's timeout: the seat builds its client with its own time left as
  // that timeout and stops waiting for the call after it, so a wait that
  // ended later would only run the seat out of time.
  std::chrono::milliseconds call_time_{0};
};

// The user's text for a failed reply, by status.
std::string provider_http_error_message(int status);

// The upstream request id as kept: trimmed, none when empty, a long one cut
// to its first 148 and last 149 characters around "...".
std::optional<std::string> bound_upstream_request_id(std::string_view value);

// The answer text of a Responses reply.
std::string extract_responses_text(const nlohmann::json& reply);

// The upstream body as it may be kept: bounded, and with every occurrence of
// `key` replaced.
std::string scrub_upstream_body(std::string_view body, std::string_view key);

}  // namespace veltrin::providers
