#include "web/server/backend_relay.hpp"

#include "service/api_error.hpp"
#include "service/boundary.hpp"
#include "service/http_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

namespace veltrin::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using service::Request;
using service::Response;

namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(3);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);
// Provider tests and model discovery wait on outside services; the back end
// bounds those itself, this only guards against a back end that hangs.
constexpr auto ANSWER_TIMEOUT = std::chrono::seconds(300);
constexpr std::size_t MAX_IDLE_CONNECTIONS = 8;

// Request headers a page may send on to the back end.
constexpr std::array<std::string_view, 8> FORWARDED_REQUEST_HEADERS = {
    "Content-Type",   "Accept",          "Last-Event-ID",          "Idempotency-Key", "X-Veltrin-Actor",
    "X-Veltrin-Reviewer-Key", "Accept-Language", "If-None-Match"};

// The in-app marker lets a request restart the application or take data
// out of it, so it crosses only to the routes that ask for it, and only on
// the page's own requests (a browser marks those same-origin).
constexpr std::string_view IN_APP_HEADER = "X-Veltrin-Request";
constexpr std::array<std::string_view, 3> IN_APP_PATHS = {"/api/update/check", "/api/update/install",
                                                          "/api/diagnostics/export"};

bool passes_in_app_marker(const Request& request) {
  if (std::find(IN_APP_PATHS.begin(), IN_APP_PATHS.end(), request.path) == IN_APP_PATHS.end()) return false;
  const auto site = request.header("Sec-Fetch-Site");
  return !site || *site == "same-origin";
}

// Answer headers the page may see.
constexpr std::array<std::string_view, 14> FORWARDED_RESPONSE_HEADERS = {
    "Content-Type", "Content-Disposition", "Cache-Control", "X-Veltrin-Request-ID", "Idempotency-Replayed",
    "Retry-After",  "Allow",               "Deprecation",   "Sunset",               "Warning",
    "X-Accel-Buffering", "ETag", "X-Veltrin-Diagnostics-Schema", "X-Veltrin-Legacy-Writes"};

struct Connection {
  explicit Connection(net::io_context& io) : stream(io) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;
};

// Whether a connection that waited in the pool can still carry a request,
// looked at without waiting: the back end has sent nothing since its last
// answer, not even the end of the stream with which it closes an idle
// connection.
bool still_open(Connection& connection) {
  if (connection.buffer.size() > 0) return false;
  char byte = 0;
  const ssize_t got = ::recv(connection.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The back end closed the connection (rather than being slow to answer).
bool closed_by_peer(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::connection_aborted;
}

// A request that may be sent again when the back end closed the connection
// without answering it: asking twice changes nothing.
bool is_safe_method(http::verb method) {
  return method == http::verb::get || method == http::verb::head || method == http::verb::options;
}

using Parser = http::response_parser<http::string_body>;

Response unavailable(const Request& request) {
  return service::error_response(request, 502, "BACKEND_UNAVAILABLE",
                                 "无法连接本机后端服务。请确认 Veltrin 后端正在运行，然后重试。");
}

void copy_answer_headers(const Parser::value_type& answer, Response& response) {
  for (const std::string_view name : FORWARDED_RESPONSE_HEADERS) {
    const auto it = answer.find(beast::string_view(name.data(), name.size()));
    if (it != answer.end()) response.headers.set(std::string(name), std::string(it->value()));
  }
}

bool is_event_stream(const Parser::value_type& answer) {
  const auto type = answer[http::field::content_type];
  return type.starts_with("text/event-stream");
}

// The rest of an event stream, passed on piece by piece as the back end sends it.
class RelayedStream final : public service::ResponseStream {
 public:
  RelayedStream(std::unique_ptr<Connection> connection, std::unique_ptr<Parser> parser)
      : connection_(std::move(connection)), parser_(std::move(parser)) {}

  net::awaitable<void> run(service::StreamWriter& out) override {
    connection_->stream.expires_never();
    std::string& body = parser_->get().body();
    if (!body.empty()) {
      if (!co_await out.write(body)) co_return close();
      body.clear();
    }
    // Reads on the plain socket: its waits end at once when the page's side
    // is cancelled, and the connection is then closed, not pooled.
    while (!parser_->is_done()) {
      const auto [ec, read] =
          co_await http::async_read_some(connection_->stream.socket(), connection_->buffer, *parser_, use_tuple);
      if (ec) break;
      if (!body.empty()) {
        if (!co_await out.write(body)) break;
        body.clear();
      }
    }
    close();
  }

  ~RelayedStream() override { close(); }

 private:
  void close() {
    if (!connection_) return;
    beast::error_code ignored;
    connection_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection_->stream.socket().close(ignored);
  }

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Parser> parser_;
};

}  // namespace

struct BackendRelay::Impl {
  Impl(net::io_context& io_context, unsigned short port, std::string token, std::chrono::milliseconds idle_limit)
      : io(io_context),
        endpoint(net::ip::make_address_v4("127.0.0.1"), port),
        internal_token(std::move(token)),
        pool_idle(idle_limit) {}

  net::io_context& io;
  tcp::endpoint endpoint;
  std::string internal_token;
  std::chrono::milliseconds pool_idle;
  std::vector<std::unique_ptr<Connection>> idle;  // the most recently used last
  RelayStats stats;

  std::string host_header() const {
    std::string host("127.0.0.1:");
    host.append(std::to_string(endpoint.port()));
    return host;
  }

  net::awaitable<std::unique_ptr<Connection>> connect() {
    auto connection = std::make_unique<Connection>(io);
    connection->stream.expires_after(CONNECT_TIMEOUT);
    const auto [ec] = co_await connection->stream.async_connect(endpoint, use_tuple);
    if (ec) co_return nullptr;
    beast::error_code ignored;
    connection->stream.socket().set_option(tcp::no_delay(true), ignored);
    ++stats.connections_opened;
    co_return connection;
  }

  void release(std::unique_ptr<Connection> connection) {
    const auto now = std::chrono::steady_clock::now();
    drop_expired(now);
    if (pool_idle.count() == 0 || idle.size() >= MAX_IDLE_CONNECTIONS) return;
    connection->idle_since = now;
    idle.push_back(std::move(connection));
  }

  void drop_expired(std::chrono::steady_clock::time_point now) {
    std::erase_if(idle, [&](const std::unique_ptr<Connection>& c) { return now - c->idle_since >= pool_idle; });
  }

  // A pooled connection that may carry the next request, or none. Entries
  // that waited too long are let go before the back end would close them;
  // entries it closed anyway are dropped on the way.
  std::unique_ptr<Connection> pooled() {
    drop_expired(std::chrono::steady_clock::now());
    while (!idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle.back());
      idle.pop_back();
      if (still_open(*connection)) return connection;
      ++stats.stale_connections;
    }
    return nullptr;
  }

  // One exchange, on a pooled connection when one is still open, otherwise
  // on a fresh one. The back end may still close a pooled connection while
  // the request is on its way; the request is then sent once more on a fresh
  // connection only if it cannot have reached the back end (nothing of it
  // was written) or asking twice does no harm (a safe method). Anything else
  // is answered as a failure: a state change may have happened.
  net::awaitable<Response> exchange(const Request& request, http::request<http::string_body>& upstream) {
    std::unique_ptr<Connection> connection = pooled();
    bool reused = connection != nullptr;
    const bool safe = is_safe_method(upstream.method());
    for (;;) {
      if (!connection) {
        connection = co_await connect();
        if (!connection) co_return unavailable(request);
      }
      const auto try_fresh = [&] {
        connection.reset();
        reused = false;
        ++stats.resent;
      };
      connection->stream.expires_after(WRITE_TIMEOUT);
      const auto [write_error, written] = co_await http::async_write(connection->stream, upstream, use_tuple);
      if (write_error) {
        if (reused && closed_by_peer(write_error) && (written == 0 || safe)) {
          try_fresh();
          continue;
        }
        co_return unavailable(request);
      }
      auto parser = std::make_unique<Parser>();
      parser->body_limit(boost::none);
      parser->header_limit(64 * 1024);
      connection->stream.expires_after(ANSWER_TIMEOUT);
      const auto [head_error, head_bytes] =
          co_await http::async_read_header(connection->stream, connection->buffer, *parser, use_tuple);
      if (head_error) {
        if (reused && head_bytes == 0 && safe && closed_by_peer(head_error)) {
          try_fresh();
          continue;
        }
        co_return unavailable(request);
      }

      Response response;
      response.status = static_cast<int>(parser->get().result_int());
      copy_answer_headers(parser->get(), response);
      if (is_event_stream(parser->get())) {
        response.stream = std::make_shared<RelayedStream>(std::move(connection), std::move(parser));
        co_return response;
      }
      if (!parser->is_done()) {
        const auto [body_error, body_bytes] =
            co_await http::async_read(connection->stream, connection->buffer, *parser, use_tuple);
        if (body_error) co_return unavailable(request);
      }
      response.body = std::move(parser->get().body());
      if (parser->get().keep_alive()) {
        connection->stream.expires_never();
        release(std::move(connection));
      }
      co_return response;
    }
  }
};

BackendRelay::BackendRelay(net::io_context& io, unsigned short backend_port, std::string internal_api_token,
                           std::chrono::milliseconds pool_idle)
    : impl_(std::make_shared<Impl>(io, backend_port, std::move(internal_api_token), pool_idle)) {}

BackendRelay::~BackendRelay() = default;

RelayStats BackendRelay::stats() const { return impl_->stats; }

net::awaitable<Response> BackendRelay::forward(const Request& request) {
  auto impl = impl_;
  ++impl->stats.requests;
  http::request<http::string_body> upstream;
  upstream.version(11);
  upstream.method_string(request.method);
  upstream.target(request.target);
  upstream.set(http::field::host, impl->host_header());
  for (const std::string_view name : FORWARDED_REQUEST_HEADERS) {
    if (const auto value = request.header(name)) {
      upstream.set(beast::string_view(name.data(), name.size()), beast::string_view(value->data(), value->size()));
    }
  }
  if (const auto marker = request.header(IN_APP_HEADER); marker && passes_in_app_marker(request)) {
    upstream.set(beast::string_view(IN_APP_HEADER.data(), IN_APP_HEADER.size()),
                 beast::string_view(marker->data(), marker->size()));
  }
  upstream.set(service::INTERNAL_API_HEADER, impl->internal_token);
  upstream.keep_alive(true);
  upstream.body() = request.body;
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    upstream.prepare_payload();
  }
  co_return co_await impl->exchange(request, upstream);
}

net::awaitable<std::optional<std::string>> BackendRelay::health() {
  auto impl = impl_;
  http::request<http::string_body> upstream{http::verb::get, "/api/health", 11};
  upstream.set(http::field::host, impl->host_header());
  upstream.keep_alive(true);
  Request probe;
  const Response answer = co_await impl->exchange(probe, upstream);
  if (answer.status != 200 || answer.stream) co_return std::nullopt;
  co_return answer.body;
}

}  // namespace veltrin::web
