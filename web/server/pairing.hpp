#pragma once

// Paired page sessions and the checks on where a browser request comes from.
// A session starts when a page presents the desktop token or the launcher's
// one-time code; its id lives only in an HttpOnly cookie.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace veltrin::web {

inline constexpr const char* SESSION_COOKIE = "veltrin_session";
inline constexpr std::size_t MAX_SESSIONS = 256;

// What a pairing request presented, checked in constant time.
enum class PairingResult { paired_desktop, paired_code, refused };

class PairingSecrets {
 public:
  PairingSecrets(std::string desktop_token, std::string one_time_code)
      : desktop_token_(std::move(desktop_token)), one_time_code_(std::move(one_time_code)) {}

  // The one-time code works once; the desktop token works every time.
  PairingResult check(std::string_view supplied);

 private:
  std::string desktop_token_;
  std::string one_time_code_;
  bool code_used_ = false;
};

class SessionStore {
 public:
  // A new session id (64 hex digits); the oldest session goes when full.
  std::string create();
  bool valid(std::string_view session_id) const;
  std::size_t size() const { return hashes_.size(); }

 private:
  // Digests, not ids: a lookup's timing then tells nothing about a live id.
  std::unordered_set<std::string> hashes_;
  std::deque<std::string> order_;
};

// The value of one cookie from a Cookie header.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// The Set-Cookie value for a new session.
std::string session_cookie(const std::string& session_id);

// The origins this server's own pages have, for its listening port.
std::vector<std::string> page_origins(unsigned short port);

// True when Origin is exactly one of the page origins.
bool origin_is_own(std::optional<std::string_view> origin, const std::vector<std::string>& origins);

// True when Referer is a page of one of the page origins.
bool referer_is_own(std::optional<std::string_view> referer, const std::vector<std::string>& origins);

// A Sec-Fetch-Site value, when sent, must say the request came from our own pages.
bool fetch_site_allows(std::optional<std::string_view> sec_fetch_site);

}  // namespace veltrin::web
