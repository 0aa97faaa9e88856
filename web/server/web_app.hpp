#pragma once

// veltrin-web's request pipeline: trusted host, then per area —
//   /mobile-access/health   the back end's identity with this build's id
//   /mobile-access/pair     token or one-time code → session cookie
//   /mobile-access/session  whether this page is paired
//   /api/...                relayed for paired pages; changes need our own Origin
//   everything else         the built pages

#include "service/http_handler.hpp"
#include "web/server/asset_store.hpp"
#include "web/server/backend_relay.hpp"
#include "web/server/pairing.hpp"
#include "web/server/web_config.hpp"

#include <vector>

namespace veltrin::web {

inline constexpr std::size_t MAX_RELAYED_BODY = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_PAIRING_BODY = 16 * 1024;

class WebApp final : public service::HttpHandler {
 public:
  WebApp(const WebConfig& config, const AssetStore& assets, BackendRelay& relay);

  // The port the pages are served on, once the listener has it.
  void set_listening_port(unsigned short port);

  std::optional<service::Response> admit(service::Request& request) const override;
  std::size_t body_limit(service::Request& request) const override;
  service::Response payload_too_large(const service::Request& request) const override;
  boost::asio::awaitable<service::Response> dispatch(service::Request& request) const override;

 private:
  boost::asio::awaitable<service::Response> health() const;
  service::Response pair(const service::Request& request) const;
  service::Response session(const service::Request& request) const;
  bool paired(const service::Request& request) const;

  const WebConfig& config_;
  const AssetStore& assets_;
  BackendRelay& relay_;
  std::vector<std::string> origins_;
  // Pairing changes these; the server runs on one thread.
  mutable PairingSecrets secrets_;
  mutable SessionStore sessions_;
};

}  // namespace veltrin::web
