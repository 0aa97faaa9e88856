#pragma once

// Public web pages fetched as source material: every request, redirects
// included, goes only to addresses checked as public, the body is read with
// a 2 MiB stop, and the page becomes its readable text and title.

#include "providers/endpoint_validation.hpp"
#include "sources/public_address.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace veltrin {
class WorkerPool;
}

namespace veltrin::sources {

inline constexpr std::size_t MAX_FETCH_BYTES = 2097152;
inline constexpr int MAX_FETCH_REQUESTS = 5;
inline constexpr std::string_view FETCH_USER_AGENT = "Veltrin-Lab/0.3 (+local evidence import)";

// The page could not be fetched (no connection, a timeout, an error status);
// what() is the user's text.
class FetchFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FetchOptions {
  NameResolver resolve;
  // Decoding and reading the page's markup happen here when given.
  WorkerPool* pool = nullptr;
  // Connecting and each read.
  std::chrono::milliseconds timeout{15000};
  // Tests only: where a connection to a checked address really goes, so a
  // test server on this machine can stand in for a public host. The
  // service never sets it.
  std::function<providers::ResolvedAddress(const providers::ResolvedAddress&)> test_dial;
  std::string ca_file;  // tests: a PEM file of trusted authorities
};

struct FetchedPage {
  std::string url;  // after redirects
  std::string title;
  std::string text;
};

// Throws SourceRefused (the page or an address is not taken) or FetchFailed.
boost::asio::awaitable<FetchedPage> fetch_webpage(std::string address, const FetchOptions& options);

// The charset parameter of a Content-Type value, empty when there is none.
std::string declared_charset(std::string_view content_type);

}  // namespace veltrin::sources
