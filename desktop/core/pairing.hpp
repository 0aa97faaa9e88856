#pragma once

// Pairing the desktop session: the shell proves itself to the page server
// with the desktop token and receives the page session's cookies, which it
// hands to the web view before the first page loads.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin::desktop {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An HTTP answer as the shell's network layer delivers it.
struct HttpReply {
  bool received = false;  // false on transport errors and time-outs
  int status = 0;
  std::string body;
  HeaderList headers;
};

inline constexpr std::string_view HEALTH_PATH = "/mobile-access/health";
inline constexpr std::string_view PAIR_PATH = "/mobile-access/pair";

struct PairingRequest {
  std::string url;
  HeaderList headers;
  std::string body;
};

PairingRequest pairing_request(std::string_view origin, std::string_view desktop_token);

// The Set-Cookie lines of a successful pairing answer (status 200, `paired`
// the Boolean true); empty when the pairing failed.
std::vector<std::string> paired_cookie_lines(const HttpReply& reply);

}  // namespace veltrin::desktop
