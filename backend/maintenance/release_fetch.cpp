/*
 * Downloads over HTTP with redirects followed by hand, and on top of that looks up the latest
 * release. Both download functions run the same loop: split the address, make a client for that
 * origin, send one GET, then follow a redirect, fail on a status outside 2xx, or finish.
 * download_text returns the body whole under a size limit, while download_stream passes it on in
 * pieces. fetch_release uses the former, parses the answer and keeps the result in a process-wide
 * cache that later calls read until it is too old or is reset.
 */
#include "maintenance/release_fetch.hpp"

#include "maintenance/version.hpp"
#include "providers/endpoint_validation.hpp"
#include "providers/http_client.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

namespace veltrin::maintenance {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int MAX_REDIRECTS = 5;
constexpr std::chrono::milliseconds RELEASE_TIMEOUT{20000};
// 4 MiB, the most download_text may take in for the release document, as it holds the whole body
// in memory.
constexpr std::size_t MAX_RELEASE_DOCUMENT_BYTES = 4 * 1024 * 1024;

struct CachedRelease {
  Release release;
  SteadyClock::time_point fetched_at;
};

std::optional<CachedRelease>& release_cache() {
  static std::optional<CachedRelease> cache;
  return cache;
}

// One hop: the origin as the client's base address, the rest as its path.
struct Hop {
  std::string origin;
  std::string target;
};

// The client takes origin and target apart: path /a/b with query x=1 gives the target /a/b?x=1. An
// empty path becomes "/", since a request needs one, and a fragment is dropped.
Hop split_url(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw UpdateError("下载地址无效。");
  Hop hop;
  hop.origin = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
  hop.target = std::string(parsed->encoded_path());
  if (hop.target.empty()) hop.target = "/";
  if (parsed->has_query()) hop.target += "?" + std::string(parsed->encoded_query());
  return hop;
}

// Other 3xx answers, such as 304, are not followed and end as errors in the callers.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The next address of a redirect: resolved against the current one, and only
// ever https.
std::string redirect_target(const std::string& current, const std::map<std::string, std::string>& headers) {
  // The map compares names exactly, so this finds the header only under its lower-case name.
  const auto location = headers.find("location");
  if (location == headers.end() || location->second.empty()) throw UpdateError("下载地址重定向缺少目标。");
  const auto base = boost::urls::parse_uri(current);
  // A Location may be relative, hence the looser parser here; resolving it needs the absolute
  // current address as base.
  const auto reference = boost::urls::parse_uri_reference(location->second);
  if (!base || !reference) throw UpdateError("下载地址重定向无效。");
  boost::urls::url next;
  if (!boost::urls::resolve(*base, *reference, next)) throw UpdateError("下载地址重定向无效。");
  next.remove_fragment();
  if (next.scheme() != "https") throw UpdateError("下载地址重定向到了不安全的地址。");
  return std::string(next.buffer());
}

providers::HttpClientOptions client_options(const Hop& hop, const DownloadOptions& options, std::uint64_t max_bytes) {
  providers::HttpClientOptions client;
  client.url = providers::check_base_url(hop.origin, false);
  client.io_timeout = options.connect_timeout;
  client.read_timeout = options.read_timeout;
  // Each read is bounded; a large package over a slow line may take long.
  client.exchange_timeout = std::chrono::hours(24);
  client.max_answer_bytes = static_cast<std::size_t>(max_bytes);
  // Each client serves a single request, so keeping a connection for reuse would gain nothing.
  client.max_idle_connections = 0;
  client.ca_file = options.ca_file;
  if (!options.user_agent.empty()) client.headers.emplace_back("User-Agent", options.user_agent);
  if (!options.accept.empty()) client.headers.emplace_back("Accept", options.accept);
  return client;
}

[[noreturn]] void throw_status(int status) { throw UpdateError("服务返回 HTTP " + std::to_string(status)); }

}  // namespace

boost::asio::awaitable<std::string> download_text(std::string url, const DownloadOptions& options,
                                                  std::uint64_t max_bytes) {
  // The count starts at 0 and five redirects are followed, which makes six requests at most. A
  // redirect in answer to the sixth fails the first test and is reported by throw_status, so a
  // loop of redirects ends.
  for (int hop_count = 0;; ++hop_count) {
    const Hop hop = split_url(url);
    // A redirect may lead to another host, so each hop gets a client for its own origin.
    providers::HttpClient client(client_options(hop, options, max_bytes));
    providers::HttpReply reply = co_await client.request("GET", hop.target);
    client.close();
    if (is_redirect(reply.status) && hop_count < MAX_REDIRECTS) {
      url = redirect_target(url, reply.headers);
      continue;
    }
    if (reply.status < 200 || reply.status >= 300) throw_status(reply.status);
    co_return std::move(reply.body);
  }
}

boost::asio::awaitable<void> download_stream(std::string url, const DownloadOptions& options,
                                             std::function<void(std::optional<std::uint64_t>)> on_head,
                                             std::function<boost::asio::awaitable<void>(std::string_view)> on_piece,
                                             std::size_t piece_bytes) {
  for (int hop_count = 0;; ++hop_count) {
    const Hop hop = split_url(url);
    // A redirect's own body is small; the package's is bounded by the sink.
    providers::HttpClient client(client_options(hop, options, 64 * 1024));
    // A local, not a temporary of the co_await expression: g++ 12 destroys
    // those twice.
    std::function<void(const providers::HttpHead&)> take_head = [&on_head](const providers::HttpHead& answer) {
      on_head(answer.content_length);
    };
    // Pieces go to on_piece as they arrive, so a package never has to fit in memory; the returned
    // head serves for the status and redirect checks below.
    const providers::HttpHead head = co_await client.stream("GET", hop.target, take_head, on_piece, piece_bytes);
    client.close();
    if (is_redirect(head.status) && hop_count < MAX_REDIRECTS) {
      url = redirect_target(url, head.headers);
      continue;
    }
    if (head.status < 200 || head.status >= 300) throw_status(head.status);
    co_return;
  }
}

boost::asio::awaitable<Release> fetch_release(bool refresh) {
  std::optional<CachedRelease>& cache = release_cache();
  // The age is measured on the steady clock, so a change of the system time neither prolongs nor
  // ends it. With refresh the cached release is passed over, but the new one still replaces it.
  if (!refresh && cache && SteadyClock::now() - cache->fetched_at < std::chrono::seconds(RELEASE_CACHE_SECONDS)) {
    co_return cache->release;
  }
  // A copy, because set_release_config may replace the shared object while this coroutine waits
  // for the download.
  const ReleaseConfig config = release_config();
  DownloadOptions options;
  options.connect_timeout = RELEASE_TIMEOUT;
  options.read_timeout = RELEASE_TIMEOUT;
  options.accept = "application/vnd.github+json";
  options.user_agent = "Veltrin/" + current_version();
  options.ca_file = config.ca_file;
  std::string failure;
  try {
    const std::string body = co_await download_text(config.release_api, options, MAX_RELEASE_DOCUMENT_BYTES);
    const nlohmann::json document = nlohmann::json::parse(body);
    Release release = parse_release(document, installation_info().platform, config);
    // Reached only when download and parsing both succeeded; a failed refresh leaves the earlier
    // entry as it was.
    cache = CachedRelease{release, SteadyClock::now()};
    co_return release;
  } catch (const boost::system::system_error& error) {
    // Cancellation passes through unchanged, so the caller can tell it from a failed lookup. This
    // handler must stand before the one for std::exception, which would catch it too.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    failure = error.what();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  throw UpdateError("无法读取 GitHub 最新版本：" + failure);
}

// The next fetch_release then goes to the network even without refresh.
void reset_release_cache() { release_cache().reset(); }

}  // namespace veltrin::maintenance
