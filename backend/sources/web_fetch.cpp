/*
 * Fetches a web page over GET and returns its readable text, title and final address.
 * fetch_webpage follows redirects itself, and each hop goes through validate_public_url again
 * before a client is built that may connect only to the addresses just checked. The response head
 * is judged for status and content type through a check passed to the client, and read_page then
 * decodes the body. Unacceptable material ends in SourceRefused, network and HTTP failures in
 * FetchFailed, and cancellation passes through unchanged.
 */
#include "sources/web_fetch.hpp"

#include "common/text.hpp"
#include "common/worker_pool.hpp"
#include "providers/http_client.hpp"
#include "providers/model_backend.hpp"
#include "sources/html_text.hpp"
#include "sources/text_decoding.hpp"
#include "sources/text_extraction.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace veltrin::sources {

namespace {

constexpr std::string_view MISSING_LOCATION = "网页重定向缺少目标地址";
constexpr std::string_view UNSUPPORTED_TYPE = "网页资料目前只支持 HTML 或纯文本";
constexpr std::string_view TOO_LARGE = "网页正文超过 2 MB，未导入";
constexpr std::string_view NO_TEXT = "网页中没有提取到可读正文";
constexpr std::string_view TOO_MANY_REDIRECTS = "网页重定向次数过多";

// Other 3xx codes, such as 304, are not followed and are treated like an ordinary answer.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The map is searched for the exact name, and callers here pass it in lower case. An absent header
// reads as empty, the same as a blank one.
std::string header(const providers::HttpReply& reply, const std::string& name) {
  const auto found = reply.headers.find(name);
  return found == reply.headers.end() ? std::string() : found->second;
}

// The host of an address for a title, else the whole address.
std::string host_title(const std::string& address) {
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed || parsed->encoded_host().empty()) return address;
  return std::string(parsed->host());
}

// Makes a Location value absolute against the page that sent it: from path /x/y, "../z?q=1#top"
// leads to /z?q=1. It does not judge the target's scheme or host; the next round of the loop in
// fetch_webpage does that.
std::string resolve_location(const std::string& base, const std::string& location) {
  const auto from = boost::urls::parse_uri(base);
  const auto to = boost::urls::parse_uri_reference(trim(location));
  if (!from || !to) throw SourceRefused("网页地址必须使用 http 或 https");
  boost::urls::url resolved;
  if (!boost::urls::resolve(*from, *to, resolved)) throw SourceRefused("网页地址必须使用 http 或 https");
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

// Expects `content_type` in lower case, because the search for "text/html" is case-sensitive.
FetchedPage read_page(std::string url, const std::string& content_type, const std::string& body) {
  FetchedPage page;
  const std::string text = decode_charset(body, declared_charset(content_type));
  if (content_type.find("text/html") != std::string::npos) {
    page.text = readable_html_text(text);
    page.title = html_title(text);
  } else {
    page.text = clean_text(text);
  }
  // Plain text has no title, and HTML may lack one; the host stands in. This must come before
  // `url` is moved into the page.
  if (page.title.empty()) page.title = host_title(url);
  page.url = std::move(url);
  if (page.text.empty()) throw SourceRefused(std::string(NO_TEXT));
  return page;
}

// The client's failures in the user's words.
[[noreturn]] void fail_transport(const std::exception& error) {
  // An oversized body is a refusal of the material, so it leaves as SourceRefused, while the other
  // transport kinds are failures of the fetch.
  if (const auto* transport = dynamic_cast<const providers::TransportError*>(&error)) {
    if (transport->kind() == "answer_too_large") throw SourceRefused(std::string(TOO_LARGE));
    if (transport->kind() == "connect_error") throw FetchFailed("无法连接到网页服务器");
    if (transport->kind() == "tls_error") throw FetchFailed("网页服务器的 HTTPS 证书校验失败");
    throw FetchFailed("网页服务器的应答不完整");
  }
  if (dynamic_cast<const providers::UpstreamTimeout*>(&error) != nullptr) throw FetchFailed("网页请求超时");
  throw FetchFailed("网页请求失败");
}

}  // namespace

// Walks the parameters after each semicolon and returns the first charset value, without its
// quotes: `text/html; charset="gb2312"` gives gb2312. No such parameter gives an empty string,
// which decode_charset reads as UTF-8.
std::string declared_charset(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    // For the last parameter find gives npos, and substr cuts the oversized length at the end of
    // the text.
    std::string_view parameter = trim(content_type.substr(pos, content_type.find(';', pos) - pos));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!iequals_ascii(trim(parameter.substr(0, equals)), "charset")) continue;
    std::string_view value = trim(parameter.substr(equals + 1));
    // The length test keeps a lone quote from serving as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

// `options` is held by reference and used after suspensions, so it must stay alive until the
// coroutine finishes.
boost::asio::awaitable<FetchedPage> fetch_webpage(std::string address, const FetchOptions& options) {
  std::string current(trim(address));
  // The limit counts requests, not redirects: the first request uses one of them.
  for (int request = 0; request < MAX_FETCH_REQUESTS; ++request) {
    const PublicUrl checked = co_await validate_public_url(current, options.resolve);

    providers::HttpClientOptions client_options;
    client_options.url = checked.endpoint;
    client_options.io_timeout = options.timeout;
    // io_timeout alone would let a slow but steady server hold the fetch open; this bounds the
    // exchange as a whole, so a 5 s timeout allows 20 s.
    client_options.exchange_timeout = options.timeout * 4;
    client_options.max_answer_bytes = MAX_FETCH_BYTES;
    // The client serves a single request and is then destroyed, so there is no connection worth
    // keeping.
    client_options.max_idle_connections = 0;
    client_options.ca_file = options.ca_file;
    client_options.headers = {{"User-Agent", std::string(FETCH_USER_AGENT)},
                              {"Accept", "text/html,text/plain;q=0.9,*/*;q=0.1"}};
    // Only the addresses just checked: the name is not resolved again.
    std::vector<providers::ResolvedAddress> addresses = checked.addresses;
    // Applied after validation, so the replacement addresses are not checked.
    if (options.test_dial) {
      for (providers::ResolvedAddress& resolved : addresses) resolved = options.test_dial(resolved);
    }
    client_options.addresses =
        [addresses](const providers::CheckedBaseUrl&) -> boost::asio::awaitable<std::vector<providers::ResolvedAddress>> {
      co_return addresses;
    };
    providers::HttpClient client(std::move(client_options));

    const providers::HeadCheck check = [](const providers::HttpReply& head) {
      // Redirects and errors are settled by status below, so they are not held to the content
      // types a page must have.
      if (is_redirect(head.status) || head.status >= 400) return false;
      const std::string type = to_lower_ascii(header(head, "content-type"));
      if (type.find("text/html") == std::string::npos && type.find("text/plain") == std::string::npos) {
        throw SourceRefused(std::string(UNSUPPORTED_TYPE));
      }
      return true;
    };
    providers::HttpReply reply;
    try {
      reply = co_await client.request("GET", checked.target, {}, check);
    } catch (const SourceRefused&) {
      throw;
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
      fail_transport(error);
    } catch (const std::exception& error) {
      fail_transport(error);
    }

    if (is_redirect(reply.status)) {
      const std::string location = header(reply, "location");
      if (trim(location).empty()) throw SourceRefused(std::string(MISSING_LOCATION));
      // Relative targets resolve against the current hop, not against the address the caller gave.
      current = resolve_location(current, location);
      continue;
    }
    if (reply.status >= 400) throw FetchFailed("网页返回 HTTP " + std::to_string(reply.status));

    const std::string content_type = to_lower_ascii(header(reply, "content-type"));
    // With a pool, decoding and HTML reading run on a worker instead of holding up the coroutine's
    // thread; without one they run right here. The body is moved into the work to avoid copying
    // it.
    if (options.pool != nullptr) {
      // A local, not a temporary of the co_await: g++ 12 destroys those twice.
      std::function<FetchedPage()> reading = [url = current, content_type, body = std::move(reply.body)] {
        return read_page(url, content_type, body);
      };
      co_return co_await options.pool->compute(std::move(reading));
    }
    co_return read_page(current, content_type, reply.body);
  }
  // Reached when the last permitted request was still answered with a redirect.
  throw SourceRefused(std::string(TOO_MANY_REDIRECTS));
}

}  // namespace veltrin::sources
