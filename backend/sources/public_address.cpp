/*
 * Decides whether a web address may be fetched and which IP addresses the fetch may use.
 * validate_public_url parses the URL, normalises its host, turns it into addresses (the literal
 * itself, or the answer of the resolver passed in) and refuses the URL if a single one fails
 * is_public_address. That test splits by address family and compares leading bits with the block
 * tables below. system_resolver supplies a resolver that runs the blocking lookup on a worker
 * pool. Refusals leave as SourceRefused with a user-facing message, while a cancelled lookup keeps
 * its own exception.
 */
#include "sources/public_address.hpp"

#include "common/first_of.hpp"
#include "common/text.hpp"
#include "common/worker_pool.hpp"
#include "sources/text_extraction.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace veltrin::sources {

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view SCHEME_MESSAGE = "网页地址必须使用 http 或 https";
constexpr std::string_view NAME_MESSAGE = "网页资料只允许公开互联网地址";
constexpr std::string_view UNRESOLVED_MESSAGE = "无法解析网页地址：";
constexpr std::string_view NON_PUBLIC_MESSAGE = "网页资料不能访问本机、内网、云元数据或保留地址";

// The machine itself and the names cloud platforms give their instance
// metadata services (their addresses are link-local and refused anyway).
constexpr std::array<std::string_view, 6> REFUSED_NAMES = {
    "localhost", "metadata.google.internal", "metadata.goog", "metadata", "instance-data",
    "instance-data.ec2.internal"};

// An IPv4 prefix in host byte order. The bits of `network` below the prefix must be zero, because
// is_public_v4 masks only the address: a stray low bit would keep the block from ever matching.
// `bits` must be 1 to 32, since the mask is made by a shift of 32 - bits.
struct V4Block {
  std::uint32_t network;
  int bits;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Not globally reachable IPv4 space.
constexpr std::array<V4Block, 15> NON_PUBLIC_V4 = {{
    {v4(0, 0, 0, 0), 8},        // "this network"
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (CGNAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local, cloud metadata
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast
}};

// An IPv6 prefix of at most 32 bits; only the first four bytes of an address are ever compared.
struct V6Block {
  std::array<unsigned char, 4> prefix;
  int bits;
};

// Inside global unicast (2000::/3), the blocks that are not public hosts.
constexpr std::array<V6Block, 4> NON_PUBLIC_GLOBAL_V6 = {{
    {{0x20, 0x01, 0x00, 0x00}, 23},  // protocol assignments, Teredo (2001::/32), benchmarking
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02, 0x00, 0x00}, 16},  // 6to4: reaches any IPv4 address
    {{0x3f, 0xff, 0x00, 0x00}, 20},  // documentation
}};

// Packs the first four bytes of both sides into big-endian integers and compares them under the
// mask. For the /23 block the mask is 0xFFFFFE00, so 2001:01ff:: falls inside (0x200101FF becomes
// 0x20010000) and 2001:0200:: falls outside.
bool in_v6_block(const ip::address_v6::bytes_type& bytes, const V6Block& block) {
  std::uint32_t value = 0;
  std::uint32_t want = 0;
  for (int i = 0; i < 4; ++i) {
    value = (value << 8) | bytes[static_cast<std::size_t>(i)];
    want = (want << 8) | block.prefix[static_cast<std::size_t>(i)];
  }
  // A shift by 32 is undefined for a 32-bit value, so a zero-length prefix gets its mask
  // separately.
  const std::uint32_t mask = block.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - block.bits);
  return (value & mask) == (want & mask);
}

bool is_public_v4(const ip::address_v4& address) {
  const std::uint32_t value = address.to_uint();
  return std::none_of(NON_PUBLIC_V4.begin(), NON_PUBLIC_V4.end(), [&](const V4Block& block) {
    const std::uint32_t mask = ~std::uint32_t(0) << (32 - block.bits);
    return (value & mask) == block.network;
  });
}

bool is_public_v6(const ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  // Everything outside 2000::/3 (loopback, unspecified, IPv4-mapped and
  // -compatible, NAT64, discard, unique-local, link-local, site-local,
  // multicast) is refused, whatever IPv4 address it may carry.
  if ((bytes[0] & 0xE0) != 0x20) return false;
  return std::none_of(NON_PUBLIC_GLOBAL_V6.begin(), NON_PUBLIC_GLOBAL_V6.end(),
                      [&](const V6Block& block) { return in_v6_block(bytes, block); });
}

// Blocks on the system resolver, so system_resolver runs it on the pool. Both address families are
// asked for, and a failed lookup throws with the resolver's own text.
std::vector<std::string> resolve_now(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (status != 0) throw std::runtime_error(gai_strerror(status));
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST gives the address as digits instead of a reverse lookup; an entry that cannot
    // be written that way is left out.
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::optional<ip::address> parse_ip(std::string_view text) {
  boost::system::error_code error;
  const ip::address address = ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

}  // namespace

// The returned resolver keeps a reference to `pool`, which must outlive it. The host is copied
// into the work, so the lookup does not depend on the coroutine's own parameter. A timeout becomes
// an ordinary exception, which validate_public_url reports as an unresolved name.
NameResolver system_resolver(WorkerPool& pool, std::chrono::milliseconds timeout) {
  return [&pool, timeout](std::string host, std::uint16_t port) -> boost::asio::awaitable<std::vector<std::string>> {
    // The work is a local, not a temporary of the co_await: g++ 12 destroys
    // such temporaries twice.
    std::function<std::vector<std::string>()> lookup = [host, port] { return resolve_now(host, port); };
    boost::asio::awaitable<std::vector<std::string>> resolving = pool.compute(std::move(lookup));
    auto found = co_await with_timeout(std::move(resolving), timeout);
    if (!found) throw std::runtime_error("name resolution timed out");
    co_return std::move(*found);
  };
}

bool is_public_address(std::string_view text) {
  // A zone index (fe80::1%eth0) names an interface of this machine.
  if (text.find('%') != std::string_view::npos) return false;
  // Text that is not an address literal counts as not public, so an unexpected resolver answer
  // leads to refusal.
  const auto address = parse_ip(text);
  if (!address) return false;
  return address->is_v4() ? is_public_v4(address->to_v4()) : is_public_v6(address->to_v6());
}

// `address` is taken by value because the parsed URL is a view into it and must stay valid across
// the co_await. `resolve` is only referenced, so the caller keeps it alive until the coroutine
// ends.
boost::asio::awaitable<PublicUrl> validate_public_url(std::string address, const NameResolver& resolve) {
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) throw SourceRefused(std::string(SCHEME_MESSAGE));
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = to_lower_ascii(url.scheme());
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.encoded_host().empty()) {
    throw SourceRefused(std::string(SCHEME_MESSAGE));
  }
  PublicUrl checked;
  providers::CheckedBaseUrl& endpoint = checked.endpoint;
  endpoint.tls = scheme == "https";
  endpoint.port = endpoint.tls ? 443 : 80;
  if (url.has_port()) {
    // A port that is present must be usable: "host:" has an empty one, and port_number() gives 0
    // for ":0" as well as for a number above 65535, such as ":70000".
    if (url.port().empty() || url.port_number() == 0) throw SourceRefused(std::string(SCHEME_MESSAGE));
    endpoint.port = url.port_number();
  }
  // host() would keep the brackets of an IPv6 literal, which parse_ip does not accept, so that
  // case is written out from the parsed address.
  std::string host = url.host_type() == boost::urls::host_type::ipv6 ? url.host_ipv6_address().to_string()
                                                                      : std::string(url.host());
  // Lower case and no trailing dots, so that "LOCALHOST." meets the same entry in REFUSED_NAMES as
  // "localhost".
  host = to_lower_ascii(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) throw SourceRefused(std::string(SCHEME_MESSAGE));
  if (std::find(REFUSED_NAMES.begin(), REFUSED_NAMES.end(), host) != REFUSED_NAMES.end()) {
    throw SourceRefused(std::string(NAME_MESSAGE));
  }
  endpoint.host = host;
  // Tested after the dots are gone, so "127.0.0.1." is a literal too. An IPvFuture host also skips
  // the resolver; parse_ip cannot read it, so the address check below refuses it.
  endpoint.host_is_literal = parse_ip(host).has_value() || url.host_type() == boost::urls::host_type::ipvfuture;
  endpoint.host_header = std::string(url.encoded_host_and_port());
  // A request line needs a path, so an empty one becomes "/". The fragment is not sent: "/a?b=1#c"
  // gives "/a?b=1".
  checked.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) checked.target += "?" + std::string(url.encoded_query());

  std::vector<std::string> found;
  if (endpoint.host_is_literal) {
    found.push_back(host);
  } else {
    try {
      found = co_await resolve(host, endpoint.port);
    } catch (const boost::system::system_error& error) {
      // Cancellation must reach the caller as cancellation, not as an unresolved name. This
      // handler has to precede the std::exception one, which would catch it as well.
      if (error.code() == boost::asio::error::operation_aborted) throw;
      throw SourceRefused(std::string(UNRESOLVED_MESSAGE) + host);
    } catch (const std::exception&) {
      throw SourceRefused(std::string(UNRESOLVED_MESSAGE) + host);
    }
  }
  // Keeps the resolver's order and drops repeats, pairing each address with the port of the URL.
  for (const std::string& ip : found) {
    const bool seen = std::any_of(checked.addresses.begin(), checked.addresses.end(),
                                  [&](const providers::ResolvedAddress& other) { return other.ip == ip; });
    if (!seen) checked.addresses.push_back({ip, endpoint.port});
  }
  if (checked.addresses.empty()) throw SourceRefused(std::string(UNRESOLVED_MESSAGE) + host);
  // One non-public address refuses the whole host, even beside public ones, because the connection
  // may use any address in the list.
  for (const providers::ResolvedAddress& resolved : checked.addresses) {
    if (!is_public_address(resolved.ip)) throw SourceRefused(std::string(NON_PUBLIC_MESSAGE));
  }
  co_return checked;
}

}  // namespace veltrin::sources
