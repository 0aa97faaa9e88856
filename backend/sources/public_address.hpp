#pragma once

// Web addresses that may be fetched: http(s) to a host whose every address is
// on the public internet. The addresses checked are the ones connected to,
// so a name cannot answer one address to the check and another to the
// connection.

#include "providers/endpoint_validation.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class WorkerPool;
}

namespace veltrin::sources {

// Every address a host name has for stream connections; throws when the
// name cannot be resolved.
using NameResolver =
    std::function<boost::asio::awaitable<std::vector<std::string>>(std::string host, std::uint16_t port)>;

// getaddrinfo on the pool, bounded by `timeout`.
NameResolver system_resolver(WorkerPool& pool, std::chrono::milliseconds timeout);

// Whether an address literal is globally reachable: not private, loopback,
// link-local, unspecified, multicast, shared (100.64.0.0/10), documentation,
// benchmarking or reserved, and for IPv6 only global unicast that does not
// carry or reach IPv4 space (IPv4-mapped and -compatible forms, NAT64, 6to4,
// Teredo) and is not unique-local or site-local.
bool is_public_address(std::string_view ip);

struct PublicUrl {
  providers::CheckedBaseUrl endpoint;  // host, port, TLS and Host header of the address
  std::string target;                  // path and query as sent
  std::vector<providers::ResolvedAddress> addresses;  // every one checked
};

// Throws SourceRefused with the user's text.
boost::asio::awaitable<PublicUrl> validate_public_url(std::string address, const NameResolver& resolve);

}  // namespace veltrin::sources
