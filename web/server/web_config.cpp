/*
 * Builds the start-up settings from environment variables. An unset variable reads as an empty
 * string, which keeps a default, turns an optional token off or, for the internal token, throws
 * ConfigError. A bad port or short token throws too, whereas a HOSTNAME outside loopback only adds
 * a warning and keeps the default host.
 */
#include "web/server/web_config.hpp"

#include "common/text.hpp"

#include <charconv>
#include <cstdlib>

namespace veltrin::web {

namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(trim(value));
}

// The whole text must be digits: "80x" stops early and "-1" does not parse as unsigned. The range
// test precedes the cast, which would turn 65536 into 0. Port 0 is accepted.
unsigned short parse_port(const std::string& text, const char* name) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    throw ConfigError(std::string(name).append(" must be a valid TCP port."));
  }
  return static_cast<unsigned short>(value);
}

std::string read_token(const char* name, bool required) {
  std::string token = env_text(name);
  // Only an absent optional token passes; one that is set but short still throws.
  if (token.empty() && !required) return token;
  if (token.size() < MIN_TOKEN_LENGTH) {
    throw ConfigError(std::string(name).append(" must contain at least 32 characters."));
  }
  return token;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view part = host.substr(start, dot - start);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

WebConfig load_web_config(const std::filesystem::path& default_asset_root) {
  WebConfig config;
  const std::string host = env_text("HOSTNAME");
  if (!host.empty()) {
    if (is_loopback_host(host)) {
      config.host = host == "localhost" ? DEFAULT_HOST : host == "[::1]" ? "::1" : host;
    } else {
      config.warnings.push_back("HOSTNAME 不是本机回环地址，已改为在 127.0.0.1 上监听");
    }
  }
  const std::string port = env_text("PORT");
  if (!port.empty()) config.port = parse_port(port, "PORT");
  config.web_build_id = env_text("VELTRIN_WEB_BUILD_ID");
  if (config.web_build_id.empty()) config.web_build_id = "development";
  config.internal_api_token = read_token("VELTRIN_INTERNAL_API_TOKEN", true);
  config.desktop_token = read_token("VELTRIN_DESKTOP_TOKEN", false);
  config.remote_token = read_token("VELTRIN_REMOTE_TOKEN", false);
  const std::string assets = env_text("VELTRIN_WEB_ASSETS");
  config.asset_root = assets.empty() ? default_asset_root : std::filesystem::path(assets);
  if (const auto ms = env_milliseconds("VELTRIN_RELAY_POOL_IDLE_MS", 0, 3'600'000)) {
    config.relay_pool_idle = std::chrono::milliseconds(*ms);
  }
  return config;
}

}  // namespace veltrin::web
