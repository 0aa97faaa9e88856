#pragma once

// The service controller's view of the main loop: libsoup for the health
// probe and the pairing, WebKit's cookie manager for the session cookies,
// GLib for timers and child processes.

#include "desktop/core/service_controller.hpp"

#include <libsoup/soup.h>
#include <webkit/webkit.h>

namespace veltrin::desktop {

class SoupPlatform : public ServicePlatform {
 public:
  explicit SoupPlatform(WebKitNetworkSession* web_session);
  ~SoupPlatform() override;

  void fetch_health(const std::string& url, std::function<void(HttpReply)> done) override;
  void send_pairing(const PairingRequest& request, std::function<void(HttpReply)> done) override;
  void store_cookies(const std::vector<std::string>& set_cookie_lines, const std::string& url,
                     std::function<void(bool)> done) override;
  void after(std::chrono::milliseconds delay, std::function<void()> done) override;
  void watch_exit(int pid, std::function<void()> ended) override;

 private:
  SoupSession* shared_session_;
  WebKitNetworkSession* web_session_;
};

}  // namespace veltrin::desktop
