#pragma once

// What veltrin-web is told at start: where to listen, where the back end is,
// the tokens, and the folder of the built pages.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrin::web {

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr unsigned short DEFAULT_PORT = 3000;
inline constexpr unsigned short DEFAULT_BACKEND_PORT = 8001;
inline constexpr std::size_t MIN_TOKEN_LENGTH = 32;
// The back end closes a keep-alive connection after 60 s without a request;
// the relay lets its idle connections go well before that.
inline constexpr std::chrono::milliseconds DEFAULT_RELAY_POOL_IDLE = std::chrono::seconds(45);

struct WebConfig {
  std::string host = DEFAULT_HOST;
  unsigned short port = DEFAULT_PORT;
  unsigned short backend_port = DEFAULT_BACKEND_PORT;
  std::string web_build_id;
  std::string internal_api_token;
  // Pairs the desktop shell; empty: desktop pairing is off.
  std::string desktop_token;
  // A one-time pairing code for the browser the launcher opens; empty: none.
  std::string remote_token;
  std::filesystem::path asset_root;
  // How long a connection to the back end may wait in the relay's pool.
  std::chrono::milliseconds relay_pool_idle = DEFAULT_RELAY_POOL_IDLE;
  // Notes for the log about values that were set aside.
  std::vector<std::string> warnings;
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads HOSTNAME, PORT, VELTRIN_WEB_BUILD_ID, VELTRIN_INTERNAL_API_TOKEN,
// VELTRIN_DESKTOP_TOKEN, VELTRIN_REMOTE_TOKEN and VELTRIN_RELAY_POOL_IDLE_MS. Only loopback addresses are
// listened on: anything else in HOSTNAME is set aside with a warning, because
// the server adds the internal token to what it relays.
WebConfig load_web_config(const std::filesystem::path& default_asset_root);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

}  // namespace veltrin::web
