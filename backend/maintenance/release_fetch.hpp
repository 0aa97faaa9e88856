#pragma once

// Talking to the release service: the latest release (kept for a while),
// and downloads that follow redirects with bounded sizes.

#include "maintenance/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veltrin::maintenance {

// The latest release for this installation's platform. Unless `refresh`, a
// release fetched less than RELEASE_CACHE_SECONDS ago is answered from
// memory; a successful fetch renews it, a failed one leaves it alone.
// Failures are UpdateError "无法读取 GitHub 最新版本：" + the cause.
boost::asio::awaitable<Release> fetch_release(bool refresh);

// Forgets the kept release (tests, and a change of configuration).
void reset_release_cache();

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds read_timeout{600000};
  std::string user_agent;
  std::string accept;
  std::string ca_file;
};

// GET `url`, following up to five redirects to https addresses; the body of
// the final answer is at most `max_bytes` (else TransportError
// "answer_too_large"). A final status other than 2xx throws UpdateError.
boost::asio::awaitable<std::string> download_text(std::string url, const DownloadOptions& options,
                                                  std::uint64_t max_bytes);

// The same for a body handed on in pieces of `piece_bytes`: `on_head`
// receives the declared length (if any) before the first body byte.
boost::asio::awaitable<void> download_stream(std::string url, const DownloadOptions& options,
                                             std::function<void(std::optional<std::uint64_t>)> on_head,
                                             std::function<boost::asio::awaitable<void>(std::string_view)> on_piece,
                                             std::size_t piece_bytes);

}  // namespace veltrin::maintenance
