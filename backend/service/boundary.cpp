/*
 * Decides whether a request may reach the application and reads the environment values those
 * decisions rest on. check_boundary tests the Host field for every path, then the token and the
 * browser origin for paths that need internal authentication, and returns the first refusal. The
 * Host test accepts three literal names, while the origin test also accepts private addresses,
 * sorted by the network tables, on a trusted port. The actor, reviewer and legacy helpers serve
 * single routes and refuse by throwing instead of returning a response.
 */
#include "service/boundary.hpp"

#include <algorithm>

#include "common/hashing.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "service/api_error.hpp"

#include <arpa/inet.h>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <cstdint>

namespace veltrin::service {

namespace {

// Compared with a lower-cased host whose brackets are already gone, so the IPv6 loopback stands
// here as "::1" and not "[::1]".
constexpr std::array<std::string_view, 3> TRUSTED_HOSTS = {"::1", "127.0.0.1", "localhost"};

struct Ipv4Network {
  std::uint32_t base;
  int prefix;
};

// Packs the octets in host byte order, first octet highest: ipv4(10, 0, 0, 0) is 0x0A000000.
// Addresses compared with it must be in the same order.
constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array<Ipv4Network, 4> PRIVATE_IPV4_NETWORKS = {{
    {ipv4(10, 0, 0, 0), 8},
    {ipv4(172, 16, 0, 0), 12},
    {ipv4(192, 168, 0, 0), 16},
    {ipv4(169, 254, 0, 0), 16},
}};

bool in_ipv4(std::uint32_t address, Ipv4Network network) {
  // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. A prefix of
  // 12 shifts by 20 and gives 0xFFF00000.
  const std::uint32_t mask = network.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - network.prefix);
  return (address & mask) == (network.base & mask);
}

using Ipv6Bytes = std::array<std::uint8_t, 16>;

struct Ipv6Network {
  Ipv6Bytes base;
  int prefix;
};

bool in_ipv6(const Ipv6Bytes& address, const Ipv6Network& network) {
  int bits = network.prefix;
  // Uses up the prefix one byte at a time. For /23 the first two bytes are compared whole, the
  // third with mask 0xfe for the remaining 7 bits, and then bits is -1 and the loop ends.
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address[i] & mask) != (network.base[i] & mask)) return false;
  }
  return true;
}

Ipv6Network v6(std::string_view text, int prefix) {
  Ipv6Network network{{}, prefix};
  // inet_pton needs a terminated string, which a string_view does not promise. It writes network
  // byte order, the order in which in_ipv6 walks the bytes.
  const std::string owned(text);
  inet_pton(AF_INET6, owned.c_str(), network.base.data());
  return network;
}

// Addresses that are not globally reachable, after the IANA special-purpose
// registry, with the registry's globally reachable exceptions carved out.
const std::vector<Ipv6Network>& ipv6_private_networks() {
  static const std::vector<Ipv6Network> networks = {
      v6("::1", 128),     v6("::", 128),       v6("::ffff:0:0", 96), v6("64:ff9b:1::", 48),
      v6("100::", 64),    v6("2001::", 23),    v6("2001:db8::", 32), v6("2002::", 16),
      v6("3fff::", 20),   v6("fc00::", 7),     v6("fe80::", 10),
  };
  return networks;
}

const std::vector<Ipv6Network>& ipv6_private_exceptions() {
  static const std::vector<Ipv6Network> networks = {
      v6("2001:1::1", 128), v6("2001:1::2", 128), v6("2001:3::", 32),
      v6("2001:4:112::", 48), v6("2001:20::", 28), v6("2001:30::", 28),
  };
  return networks;
}

// Tested before the private ranges, so an overlap ends in refusal: 100::/64 is listed as private
// but lies inside 100::/8 here. The blocks left out are 2000::/3, fc00::/7 and everything from
// fe80:: upwards.
const std::vector<Ipv6Network>& ipv6_reserved_networks() {
  static const std::vector<Ipv6Network> networks = {
      v6("::", 8),      v6("100::", 8),   v6("200::", 7),   v6("400::", 6),   v6("800::", 5),
      v6("1000::", 4),  v6("4000::", 3),  v6("6000::", 3),  v6("8000::", 3),  v6("a000::", 3),
      v6("c000::", 3),  v6("e000::", 4),  v6("f000::", 5),  v6("f800::", 6),  v6("fe00::", 9),
  };
  return networks;
}

bool any_contains(const std::vector<Ipv6Network>& networks, const Ipv6Bytes& address) {
  for (const Ipv6Network& network : networks) {
    if (in_ipv6(address, network)) return true;
  }
  return false;
}

bool ipv4_address_is_trusted(std::uint32_t address) {
  if (in_ipv4(address, {ipv4(127, 0, 0, 0), 8})) return true;
  if (address == 0 || in_ipv4(address, {ipv4(224, 0, 0, 0), 4}) ||
      in_ipv4(address, {ipv4(240, 0, 0, 0), 4})) {
    return false;
  }
  for (const Ipv4Network& network : PRIVATE_IPV4_NETWORKS) {
    if (in_ipv4(address, network)) return true;
  }
  return false;
}

bool ipv6_address_is_trusted(const Ipv6Bytes& address) {
  static const Ipv6Network loopback = v6("::1", 128);
  static const Ipv6Network unspecified = v6("::", 128);
  static const Ipv6Network multicast = v6("ff00::", 8);
  if (in_ipv6(address, loopback)) return true;
  if (in_ipv6(address, unspecified) || in_ipv6(address, multicast) ||
      any_contains(ipv6_reserved_networks(), address)) {
    return false;
  }
  static const Ipv6Network link_local = v6("fe80::", 10);
  // The exceptions win over the wider private range: 2001:20::1 is inside 2001::/23 but also
  // inside 2001:20::/28, so it does not count as private.
  const bool is_private = any_contains(ipv6_private_networks(), address) &&
                          !any_contains(ipv6_private_exceptions(), address);
  return is_private || in_ipv6(address, link_local);
}

std::optional<int> parse_port(std::string_view text) {
  // Five digits reach 99999 at most, so the value fits an int and the range test below does the
  // rest.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text refuses trailing characters, as in "80x".
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) {
    return std::nullopt;
  }
  return value;
}

// Works on the text alone, without a name lookup: apart from "localhost", only literal addresses
// can pass. Case and trailing dots are dropped first, so "LOCALHOST." counts as "localhost".
bool trusted_host_name(std::string host) {
  host = to_lower_ascii(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost") return true;
  if (std::uint32_t v4; inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return ipv4_address_is_trusted(ntohl(v4));
  }
  if (Ipv6Bytes v6bytes; inet_pton(AF_INET6, host.c_str(), v6bytes.data()) == 1) {
    return ipv6_address_is_trusted(v6bytes);
  }
  return false;
}

}  // namespace

std::set<int> load_trusted_frontend_ports() {
  std::string value(trim(env_value(FRONTEND_PORT_ENV).value_or("")));
  if (value.empty()) value = "3000";
  // Wide enough that 70000 or -5 still parses and meets the range test below; a number too large
  // even for this type gets the same range message.
  long long port = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (error == std::errc::result_out_of_range) {
    throw StartupError(std::string(FRONTEND_PORT_ENV) + " must be between 1 and 65535.");
  }
  if (error != std::errc() || end != value.data() + value.size()) {
    throw StartupError(std::string(FRONTEND_PORT_ENV) + " must be a valid TCP port.");
  }
  if (port < 1 || port > 65535) {
    throw StartupError(std::string(FRONTEND_PORT_ENV) + " must be between 1 and 65535.");
  }
  return {static_cast<int>(port)};
}

std::string load_internal_api_token() {
  const std::string value(trim(env_value(INTERNAL_API_ENV).value_or("")));
  if (!value.empty()) {
    // A configured but short token stops start-up instead of falling back to a random one. The
    // length counts code points, not bytes.
    if (code_point_count(value) < MIN_TOKEN_LENGTH) {
      throw StartupError("VELTRIN_INTERNAL_API_TOKEN must contain at least 32 characters.");
    }
    return value;
  }
  // Nobody knows this token, so every protected request is refused until the
  // service is started with a configured one.
  return base64url(random_bytes(32));
}

// The health path is matched exactly, so "/api/health/" still needs the token.
bool request_requires_internal_auth(std::string_view path) {
  return path.starts_with("/api/") && path != "/api/health";
}

bool token_matches(std::string_view expected, std::optional<std::string_view> supplied) {
  // An absent or empty header never matches, whatever the expected token is.
  if (!supplied || supplied->empty()) return false;
  return constant_time_equals(expected, *supplied);
}

// Sixteen hex digits are the first 64 bits of the digest; equal tokens give equal identifiers.
std::string token_identifier(std::string_view token) { return sha256_hex(token).substr(0, 16); }

bool host_is_trusted(std::optional<std::string_view> host_header) {
  if (!host_header) return false;
  // Parsing splits off the port, so "LOCALHOST:8080" and "[::1]:8000" both pass. A value with user
  // information, such as "user@localhost", is refused.
  const auto authority = boost::urls::parse_authority(trim(*host_header));
  if (!authority || authority->has_userinfo()) return false;
  std::string host(authority->encoded_host_address());
  host = to_lower_ascii(host);
  for (const std::string_view trusted : TRUSTED_HOSTS) {
    if (host == trusted) return true;
  }
  return false;
}

bool request_host_is_trusted(const Request& request) {
  std::size_t hosts = 0;
  for (const Headers::Field& field : request.headers) {
    if (iequals_ascii(field.name, "host")) ++hosts;
  }
  return hosts == 1 && host_is_trusted(request.header("Host"));
}

bool browser_origin_is_trusted(std::optional<std::string_view> origin,
                               std::optional<std::string_view> sec_fetch_site,
                               const std::set<int>& trusted_ports) {
  // Only "same-origin" and "none" go on to the Origin test; "same-site" and "cross-site" are
  // refused whatever Origin says.
  if (sec_fetch_site && !sec_fetch_site->empty()) {
    const std::string site = to_lower_ascii(*sec_fetch_site);
    if (site != "same-origin" && site != "none") return false;
  }
  // Clients that are not browsers usually send no Origin; check_boundary has already matched their
  // token by this point.
  if (!origin) return true;
  // Browsers send the word null for opaque origins, such as sandboxed frames.
  if (*origin == "null") return false;
  const auto url = boost::urls::parse_absolute_uri(*origin);
  if (!url) return false;
  const std::string scheme = to_lower_ascii(url->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (!url->has_authority() || url->encoded_host_address().empty()) return false;
  if (!url->has_port()) return false;
  const auto port = parse_port(url->port());
  if (!port || !trusted_ports.contains(*port)) return false;
  if (url->has_userinfo()) return false;
  const std::string_view path = url->encoded_path();
  if (!path.empty() && path != "/") return false;
  if (!url->encoded_query().empty() || !url->encoded_fragment().empty()) return false;
  return trusted_host_name(std::string(url->encoded_host_address()));
}

// The order decides the answer: a bad host gives 400 even on the health path, and a request
// failing both token and origin gets the token's error code.
std::optional<Response> check_boundary(const Request& request, const BoundaryConfig& config) {
  if (!request_host_is_trusted(request)) {
    return error_response(request, 400, "INVALID_HOST", "请求主机不受信任。");
  }
  if (request_requires_internal_auth(request.path)) {
    if (!token_matches(config.internal_api_token, request.header(INTERNAL_API_HEADER))) {
      return error_response(request, 403, "INTERNAL_API_AUTH_REQUIRED",
                            "请求未通过 Veltrin 内部服务认证。");
    }
    if (!browser_origin_is_trusted(request.header("Origin"), request.header("Sec-Fetch-Site"),
                                   config.trusted_frontend_ports)) {
      return error_response(request, 403, "UNTRUSTED_BROWSER_ORIGIN", "浏览器来源不受信任。");
    }
  }
  return std::nullopt;
}

std::string require_actor(std::optional<std::string_view> header_value) {
  const std::string_view actor = trim_unicode(header_value.value_or(""));
  // Control characters would let an actor id forge lines in logs and exports.
  const bool has_control = std::any_of(actor.begin(), actor.end(), [](char c) {
    // The cast matters where char is signed: bytes of a non-ASCII name would be negative there and
    // count as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (actor.empty() || has_control || code_point_count(actor) > MAX_ACTOR_LENGTH) {
    throw ApiError(401, "HIGH_RISK_ACTOR_REQUIRED", "高风险操作需要明确的本地操作主体。");
  }
  return std::string(actor);
}

std::optional<std::string> optional_actor(std::optional<std::string_view> header_value) {
  const std::string_view actor = trim_unicode(header_value.value_or(""));
  if (actor.empty()) return std::nullopt;
  return std::string(actor);
}

// Checks presence only and does not trim, so spaces remain part of the credential.
std::string require_reviewer_secret(std::optional<std::string_view> header_value) {
  if (!header_value || header_value->empty()) {
    throw ApiError(401, "REVIEWER_CREDENTIAL_REQUIRED", "高风险审批需要服务端配置的复核凭据。");
  }
  return std::string(*header_value);
}

// Off unless the variable holds one of these four words, in any case; "enabled" counts as off.
bool legacy_workspace_enabled() {
  const std::string value = to_lower_ascii(trim(env_value("VELTRIN_ENABLE_LEGACY_WORKSPACE").value_or("")));
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

Headers legacy_headers() {
  Headers headers;
  headers.set("Deprecation", "true");
  headers.set("Sunset", LEGACY_SUNSET);
  headers.set("Warning", "299 Veltrin \"Legacy workspace writes are disabled by default\"");
  return headers;
}

void mark_legacy_response(Response& response) {
  for (const auto& field : legacy_headers()) response.headers.set(field.name, field.value);
}

// On refusal the legacy headers travel in the exception and the response is left untouched; on
// success they are set on it, or skipped when the caller passes null.
void require_legacy_workspace_write(Response* response) {
  if (!legacy_workspace_enabled()) {
    throw HttpError(410,
                    "资料空间写入已退出当前产品。历史资料仍可读取；如需临时迁移，请显式启用兼容开关。",
                    legacy_headers());
  }
  if (response != nullptr) mark_legacy_response(*response);
}

}  // namespace veltrin::service
