/*
 * Decides who counts as paired and which requests come from the server's own pages. A correct
 * secret is recognised by PairingSecrets; SessionStore issues random session ids, and the cookie
 * helpers write and read them. The header checks work on text alone and keep no state. check and
 * create change their objects without a lock, so calls on one object must not overlap.
 */
#include "web/server/pairing.hpp"

#include "common/hashing.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace veltrin::web {

// The desktop token can be used repeatedly, the code once. If both match, the desktop result wins
// and the code is not spent.
PairingResult PairingSecrets::check(std::string_view supplied) {
  if (supplied.empty()) return PairingResult::refused;
  // Both comparisons always run, so the answer's timing does not say which secret was near.
  const bool desktop = !desktop_token_.empty() && constant_time_equals(desktop_token_, supplied);
  const bool code = !one_time_code_.empty() && !code_used_ && constant_time_equals(one_time_code_, supplied);
  if (desktop) return PairingResult::paired_desktop;
  if (code) {
    // Set only on a match, so a wrong attempt does not use up the code.
    code_used_ = true;
    return PairingResult::paired_code;
  }
  return PairingResult::refused;
}

// Only the digest is kept; the id itself exists just in the returned string. hashes_ and order_
// must hold the same digests, order_ with the oldest first, so that at MAX_SESSIONS the earliest
// created session is dropped from both, however recently it was used.
std::string SessionStore::create() {
  std::string id = to_hex(random_bytes(32));
  std::string digest = sha256_hex(id);
  if (order_.size() >= MAX_SESSIONS) {
    hashes_.erase(order_.front());
    order_.pop_front();
  }
  hashes_.insert(digest);
  order_.push_back(std::move(digest));
  return id;
}

bool SessionStore::valid(std::string_view session_id) const {
  // 32 random bytes in hex are 64 characters; any other length is turned away without hashing.
  if (session_id.size() != 64) return false;
  return hashes_.contains(sha256_hex(session_id));
}

// The first match wins and only the first "=" splits, so "a=1; b=x=y" gives "x=y" for b. "b="
// gives an empty string, an absent name nothing.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
  std::size_t start = 0;
  while (start < cookie_header.size()) {
    std::size_t end = cookie_header.find(';', start);
    if (end == std::string_view::npos) end = cookie_header.size();
    const std::string_view pair = trim(cookie_header.substr(start, end - start));
    start = end + 1;
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim(pair.substr(0, equals)) == name) return std::string(trim(pair.substr(equals + 1)));
  }
  return std::nullopt;
}

// Strings here are built by appending: g++ 12 at -O3 misreads `"x" + std::string`
// as an overlapping copy and stops the build.
std::string session_cookie(const std::string& session_id) {
  std::string cookie(SESSION_COOKIE);
  cookie.append("=").append(session_id).append("; Path=/; HttpOnly; SameSite=Strict");
  return cookie;
}

// Both spellings are needed because origins are compared as text, and a browser reports the host
// as it was opened.
std::vector<std::string> page_origins(unsigned short port) {
  const std::string number = std::to_string(port);
  std::string numeric("http://127.0.0.1:");
  std::string named("http://localhost:");
  numeric.append(number);
  named.append(number);
  return {numeric, named};
}

bool origin_is_own(std::optional<std::string_view> origin, const std::vector<std::string>& origins) {
  if (!origin) return false;
  for (const std::string& own : origins) {
    if (*origin == own) return true;
  }
  return false;
}

bool referer_is_own(std::optional<std::string_view> referer, const std::vector<std::string>& origins) {
  if (!referer) return false;
  for (const std::string& own : origins) {
    if (referer->size() > own.size() && referer->starts_with(own) && (*referer)[own.size()] == '/') return true;
  }
  return false;
}

// An absent or empty header passes, as not every client sends it; "same-site" and "cross-site" are
// refused.
bool fetch_site_allows(std::optional<std::string_view> sec_fetch_site) {
  if (!sec_fetch_site || sec_fetch_site->empty()) return true;
  const std::string site = to_lower_ascii(trim(*sec_fetch_site));
  return site == "same-origin" || site == "none";
}

}  // namespace veltrin::web
