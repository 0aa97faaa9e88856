/*
 * Speaks HTTP/1.1, plain or over TLS, to one base address with limits on time and size. A call
 * builds its message, obtains a connection and runs the exchange: request may take a kept
 * connection and collects the whole answer, while stream opens its own and hands the body on in
 * pieces. A connection is kept only after its answer was read to the end and nothing is left over
 * in its buffer. Failed steps become UpstreamTimeout or TransportError in throw_failure, while
 * cancellation passes through as operation_aborted. The shared state in Impl has no lock, so calls
 * on one client must not run in parallel on several threads.
 */
#include "providers/http_client.hpp"

#include "common/first_of.hpp"
#include "common/text.hpp"
#include "providers/model_backend.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>

namespace veltrin::providers {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Applies to the head alone, in both kinds of exchange; the body has its own limit.
constexpr std::size_t MAX_HEADER_BYTES = 32 * 1024;

// Name resolution that ends at once when the caller is cancelled: the lookup
// itself runs on Asio's resolver thread and may take seconds, so its late
// result is dropped instead of waited for.
template <class Token>
auto async_resolve_now(std::shared_ptr<tcp::resolver> resolver, std::string host, std::string service,
                       Token&& token) {
  using Signature = void(error_code, tcp::resolver::results_type);
  return net::async_initiate<Token, Signature>(
      [](auto handler, std::shared_ptr<tcp::resolver> resolver, std::string host, std::string service) {
        using Handler = decltype(handler);
        // Shared by the cancellation callback and the resolver callback. Whichever takes the
        // handler out first completes the operation, and the other finds it empty, so the handler
        // runs exactly once.
        struct State {
          std::optional<Handler> handler;
        };
        auto state = std::make_shared<State>();
        state->handler.emplace(std::move(handler));
        auto slot = net::get_associated_cancellation_slot(*state->handler);
        if (slot.is_connected()) {
          // The captures keep the state and the resolver alive until the late lookup result has
          // arrived.
          slot.assign([state, resolver](net::cancellation_type) {
            if (!state->handler) return;
            resolver->cancel();
            // Moved out and reset before anything else can run, so the resolver callback sees that
            // the operation is over.
            Handler finish = std::move(*state->handler);
            state->handler.reset();
            const auto executor = net::get_associated_executor(finish, resolver->get_executor());
            // Posted rather than called, so the waiting coroutine is not resumed from inside the
            // code that emits the cancellation.
            net::post(executor, [finish = std::move(finish)]() mutable {
              std::move(finish)(error_code(net::error::operation_aborted), tcp::resolver::results_type());
            });
          });
        }
        resolver->async_resolve(host, service,
                                [state, resolver](error_code error, tcp::resolver::results_type results) {
                                  // Cancellation already completed the operation; this is the late
                                  // result, and it is dropped.
                                  if (!state->handler) return;
                                  Handler finish = std::move(*state->handler);
                                  state->handler.reset();
                                  auto finish_slot = net::get_associated_cancellation_slot(finish);
                                  // Detaches the callback before the coroutine goes on, so that a
                                  // later cancellation, meant for its next operation, does not
                                  // reach this finished one.
                                  if (finish_slot.is_connected()) finish_slot.clear();
                                  std::move(finish)(error, std::move(results));
                                });
      },
      token, std::move(resolver), std::move(host), std::move(service));
}

// The machine's trust store, loaded once per process.
std::shared_ptr<net::ssl::context> system_tls_context() {
  // A function-local static is initialised once even when several threads arrive together. Should
  // the set-up throw, it stays uninitialised and the next call tries again.
  static const std::shared_ptr<net::ssl::context> context = [] {
    auto made = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    made->set_default_verify_paths();
    made->set_verify_mode(net::ssl::verify_peer);
    // Sets TLS 1.2 as the lowest version a handshake may settle on.
    SSL_CTX_set_min_proto_version(made->native_handle(), TLS1_2_VERSION);
    return made;
  }();
  return context;
}

// Trusts only the certificates in the given file, since the system's default paths are not added.
std::shared_ptr<net::ssl::context> file_tls_context(const std::string& ca_file) {
  auto made = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  made->load_verify_file(ca_file);
  made->set_verify_mode(net::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(made->native_handle(), TLS1_2_VERSION);
  return made;
}

// Compares the category, so any Beast HTTP code matches without being listed.
bool is_http_error(const error_code& error) { return error.category() == http::make_error_code(http::error::end_of_stream).category(); }

// Turns a failed step into the failure callers see. A cancelled caller gets
// operation_aborted back unchanged, so its task ends as cancelled.
[[noreturn]] void throw_failure(const error_code& error, std::string_view stage) {
  // Tested before the stage, so that a cancelled connect or write is not reported as a transport
  // failure.
  if (error == net::error::operation_aborted) throw boost::system::system_error(error);
  if (error == beast::error::timeout) throw UpstreamTimeout(std::string(stage) + " timed out");
  // These too come before the stage tests: an oversized answer has the same failure code wherever
  // it is noticed.
  if (error == http::error::body_limit || error == http::error::header_limit ||
      error == http::error::buffer_overflow) {
    throw TransportError("answer_too_large", "upstream answer exceeds the size limit");
  }
  // The stage words are compared literally with those the callers pass. Any other word, "read"
  // included, falls through to the tests below.
  if (stage == "connect") throw TransportError("connect_error", "could not connect: " + error.message());
  if (stage == "tls handshake") throw TransportError("tls_error", "TLS handshake failed: " + error.message());
  if (stage == "write") throw TransportError("write_error", "could not send the request: " + error.message());
  // Also reached when the server closes without sending a single byte of an answer.
  if (error == http::error::end_of_stream || error == http::error::partial_message || error == net::error::eof ||
      error == net::error::connection_reset || error == net::ssl::error::stream_truncated) {
    throw TransportError("closed", "connection closed before the answer was complete");
  }
  // Must follow the test above, because end_of_stream and partial_message belong to this category
  // as well and would be reported as malformed.
  if (is_http_error(error)) throw TransportError("protocol_error", "malformed HTTP answer: " + error.message());
  throw TransportError("read_error", "could not read the answer: " + error.message());
}

// How a kept connection the server has meanwhile closed refuses a write.
bool is_closed_by_peer(const error_code& error) {
  return error == net::error::eof || error == net::error::connection_reset || error == net::error::broken_pipe ||
         error == net::ssl::error::stream_truncated;
}

// One transport connection together with its read buffer. The buffer belongs here and not to an
// exchange, because a read may fetch bytes beyond what the parser has consumed so far. lowest()
// gives the TCP stream beneath either variant, which is where the deadlines are set.
struct Connection {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
  ~Connection() {
    // Errors are ignored, as the peer may be gone already. The socket is closed without a TLS
    // closing exchange, which a destructor could not wait for.
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
};

// Whether a kept connection can still carry a request: the server has
// neither closed it nor sent anything unasked since the last answer (a TLS
// close alert, say). Looked at without waiting, before anything is written.
bool still_open(Connection& connection) {
  tcp::socket& socket = connection.lowest().socket();
  error_code error;
  // Makes the receive below return at once when nothing has arrived.
  socket.non_blocking(true, error);
  if (error) return false;
  char byte = 0;
  // Peeking leaves the byte in the socket, so the check itself takes nothing from the stream.
  socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, error);
  // would_block is the one good result: end of file means closed, and a byte that can be read was
  // sent unasked. Stored now, since the next call overwrites error.
  const bool open = error == net::error::would_block;
  socket.non_blocking(false, error);
  return open && !error;
}

// Two time limits in one: io bounds a single step, exchange_deadline the whole exchange. With io
// at 30 s and 10 s left in the exchange, next() allows 10 s. A server that trickles bytes renews
// the first limit but never the second.
struct Limits {
  std::chrono::milliseconds io;
  Clock::time_point exchange_deadline;
  Clock::time_point next() const { return std::min(Clock::now() + io, exchange_deadline); }
};

// What one exchange came to. Failures are carried here instead of thrown, because request() needs
// the stage and the bytes written to decide whether it may send again.
struct Outcome {
  error_code error;
  std::string_view stage;
  std::size_t bytes_written = 0;
  bool answer_started = false;
  HttpReply reply;
  bool reusable = false;
};

void copy_head(const http::response_parser<http::string_body>::value_type& message, HttpReply& reply) {
  reply.status = static_cast<int>(message.result_int());
  // exchange_on calls this twice when there is a head check, first for the head and then for the
  // full message, so the headers start afresh.
  reply.headers.clear();
  for (const auto& field : message) {
    // Names are stored in lower case, so a lookup must use lower case, whatever the server wrote.
    reply.headers.emplace(to_lower_ascii(field.name_string()), std::string(field.value()));
  }
}

// Reads until the head (`head_only`) or the whole answer is in; false with
// the failure noted in `outcome`.
template <class Stream>
net::awaitable<bool> read_until(Stream& stream, Connection& connection, http::response_parser<http::string_body>& parser,
                                const Limits& limits, Outcome& outcome, bool head_only) {
  while (head_only ? !parser.is_header_done() : !parser.is_done()) {
    // Set anew before each read, so the step limit counts from the last progress.
    connection.lowest().expires_at(limits.next());
    // redirect_error stores the failure in the outcome instead of throwing, which leaves the
    // decision to the caller.
    co_await http::async_read_some(stream, connection.buffer, parser,
                                   net::redirect_error(net::use_awaitable, outcome.error));
    if (outcome.error) {
      outcome.stage = "read";
      outcome.answer_started = parser.got_some();
      co_return false;
    }
  }
  co_return true;
}

// Sends the request and reads the whole answer into memory. With a check, the head is read and
// shown to it first, and the body only if it agrees.
template <class Stream>
net::awaitable<Outcome> exchange_on(Stream& stream, Connection& connection, http::request<http::string_body>& request,
                                    const Limits& limits, std::size_t max_answer_bytes, const HeadCheck& check) {
  Outcome outcome;
  connection.lowest().expires_at(limits.next());
  outcome.bytes_written =
      co_await http::async_write(stream, request, net::redirect_error(net::use_awaitable, outcome.error));
  if (outcome.error) {
    outcome.stage = "write";
    co_return outcome;
  }
  http::response_parser<http::string_body> parser;
  parser.header_limit(MAX_HEADER_BYTES);
  parser.body_limit(max_answer_bytes);
  if (check) {
    // The head alone first, so a refused answer's body is never read; a
    // declared length above the limit is refused by the body read below.
    parser.body_limit(boost::none);
    if (!co_await read_until(stream, connection, parser, limits, outcome, true)) co_return outcome;
    copy_head(parser.get(), outcome.reply);
    // Not an error: the caller gets status and headers with an empty body. The unread body is
    // still on its way, so this connection cannot serve another request.
    if (!check(outcome.reply)) {
      connection.lowest().expires_never();
      outcome.reusable = false;
      co_return outcome;
    }
    // The limit was lifted while the head was parsed, so the parser has not compared the declared
    // length with it; that is made up for here, before any more is read.
    if (const auto declared = parser.content_length(); declared && *declared > max_answer_bytes) {
      outcome.error = http::error::body_limit;
      outcome.stage = "read";
      outcome.answer_started = true;
      co_return outcome;
    }
    // Restored for bodies without a declared length, such as chunked ones, which can only be
    // stopped while they are read.
    parser.body_limit(max_answer_bytes);
  }
  if (!co_await read_until(stream, connection, parser, limits, outcome, false)) co_return outcome;
  // Switches the deadline off, so none is left running on a connection that goes to the idle list.
  connection.lowest().expires_never();
  auto message = parser.release();
  copy_head(message, outcome.reply);
  // Bytes left in the buffer lie beyond this answer and would be taken for the start of the next
  // one, so such a connection is not kept.
  outcome.reusable = message.keep_alive() && connection.buffer.size() == 0;
  outcome.reply.body = std::move(message.body());
  co_return outcome;
}

// One streamed exchange: the head, then the body in pieces for the sink.
template <class Stream>
net::awaitable<HttpHead> stream_on(Stream& stream, Connection& connection, http::request<http::string_body>& request,
                                   const Limits& limits, std::chrono::milliseconds read_timeout,
                                   const StreamOptions& how, std::size_t max_error_body,
                                   const std::function<void(const HttpHead&)>& on_head, const HttpPieceSink& on_piece,
                                   std::size_t piece_bytes) {
  error_code error;
  connection.lowest().expires_at(limits.next());
  co_await http::async_write(stream, request, net::redirect_error(net::use_awaitable, error));
  if (error) throw_failure(error, "write");
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(MAX_HEADER_BYTES);
  // No limit on size, since a streamed body is handed on and not collected; an error body is
  // bounded separately below.
  parser.body_limit(boost::none);
  // Sending uses the general step limit and reading its own, but both end at the same exchange
  // deadline.
  const Limits reads{read_timeout, limits.exchange_deadline};
  connection.lowest().expires_at(reads.next());
  co_await http::async_read_header(stream, connection.buffer, parser, net::redirect_error(net::use_awaitable, error));
  if (error) throw_failure(error, "read");
  HttpHead head;
  head.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    head.headers.emplace(to_lower_ascii(field.name_string()), std::string(field.value()));
  }
  if (const auto length = parser.content_length()) head.content_length = *length;
  const bool success = head.status >= 200 && head.status < 300;
  // Without read_error_body a failed answer is returned as its head alone, and neither callback is
  // called.
  if (!success && !how.read_error_body) co_return head;
  // Called for 2xx answers only, and before the first piece.
  if (success) on_head(head);
  // At least one byte, because with an empty buffer the parser could store nothing and the loop
  // would make no progress.
  std::string piece(std::max<std::size_t>(piece_bytes, 1), '\0');
  std::size_t filled = 0;
  while (!parser.is_done()) {
    // The parser writes behind what is already there. With 40 of 100 bytes filled it is offered
    // 60; if 25 of those remain unused, filled becomes 75.
    parser.get().body().data = piece.data() + filled;
    parser.get().body().size = piece.size() - filled;
    connection.lowest().expires_at(reads.next());
    co_await http::async_read_some(stream, connection.buffer, parser, net::redirect_error(net::use_awaitable, error));
    // Only says that the piece is full while more body follows, so it is no failure.
    if (error == http::error::need_buffer) error = {};
    if (error) throw_failure(error, "read");
    filled = piece.size() - parser.get().body().size;
    // A full piece is always handed on. A partly filled one goes on at the end of the body, or
    // after every read when each_read is set; otherwise it is filled further.
    const bool hand_on = filled == piece.size() || (filled > 0 && (how.each_read || parser.is_done()));
    if (!hand_on) continue;
    if (success) {
      // Awaited, so a slow sink holds back the reading. The view is valid only until the sink is
      // done, as the next read overwrites the piece; time spent here counts towards the exchange
      // deadline.
      co_await on_piece(std::string_view(piece.data(), filled));
    } else {
      // Tested before appending, so the collected error body never exceeds the limit. It is
      // reported as answer_too_large.
      if (head.body.size() + filled > max_error_body) throw_failure(http::error::body_limit, "read");
      head.body.append(piece.data(), filled);
    }
    filled = 0;
  }
  connection.lowest().expires_never();
  co_return head;
}

}  // namespace

// State shared between the client object and its running calls. Each call holds a reference, so an
// exchange can finish after the HttpClient is destroyed.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  HttpClientOptions options;
  // Chosen at the first https connection and then reused, so a CA file is read once and not for
  // each connection.
  std::shared_ptr<net::ssl::context> tls;
  std::vector<std::unique_ptr<Connection>> idle;
  // Tells exchanges still running that their connection must not go back to the idle list.
  bool closed = false;
  std::size_t opened = 0;

  // Resolves, connects and, for https, completes the handshake. Each connection resolves anew and
  // uses the very addresses that were checked.
  net::awaitable<std::unique_ptr<Connection>> connect(const Limits& limits) {
    const auto executor = co_await net::this_coro::executor;
    // Chosen before the co_await: g++ 12 destroys an awaitable made in a
    // conditional expression of a co_await twice.
    std::optional<net::awaitable<std::vector<ResolvedAddress>>> resolving;
    // An address source given in the options takes the place of resolve_checked, together with its
    // checks.
    if (options.addresses) {
      resolving.emplace(options.addresses(options.url));
    } else {
      resolving.emplace(resolve_checked(options.url, options.local_only));
    }
    // The lookup is bounded by the step limit alone. An empty result means that time ran out.
    auto resolved = co_await with_timeout(std::move(*resolving), options.io_timeout);
    if (!resolved) throw UpstreamTimeout("name resolution timed out");
    std::vector<tcp::endpoint> endpoints;
    for (const ResolvedAddress& address : *resolved) {
      endpoints.emplace_back(net::ip::make_address(address.ip), address.port);
    }
    beast::tcp_stream stream(executor);
    stream.expires_at(limits.next());
    error_code error;
    // Tries the endpoints in turn until one accepts; the one deadline set above covers all the
    // attempts together.
    co_await stream.async_connect(endpoints, net::redirect_error(net::use_awaitable, error));
    if (error) throw_failure(error, "connect");
    // Turns off Nagle's algorithm, so small writes are not held back. A failure is harmless and
    // ignored.
    stream.socket().set_option(tcp::no_delay(true), error);
    ++opened;
    auto connection = std::make_unique<Connection>();
    if (!options.url.tls) {
      connection->plain = std::make_unique<beast::tcp_stream>(std::move(stream));
      co_return connection;
    }
    if (!tls) tls = options.ca_file.empty() ? system_tls_context() : file_tls_context(options.ca_file);
    connection->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(stream), *tls);
    SSL* ssl = connection->secure->native_handle();
    const std::string& host = options.url.host;
    if (options.url.host_is_literal) {
      // A literal address has no name to send as SNI, so the certificate must list the IP address
      // itself.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      // verify_peer alone checks the chain of trust. This ties the certificate to the host;
      // without it, a valid certificate for any other name would do.
      SSL_set1_host(ssl, host.c_str());
    }
    connection->secure->set_verify_mode(net::ssl::verify_peer);
    // The handshake gets a step limit of its own, still capped by the exchange deadline.
    connection->lowest().expires_at(limits.next());
    co_await connection->secure->async_handshake(net::ssl::stream_base::client,
                                                 net::redirect_error(net::use_awaitable, error));
    if (error) throw_failure(error, "tls handshake");
    co_return connection;
  }

  // The newest kept connection the server has not closed; those it has are
  // dropped on the way.
  std::unique_ptr<Connection> take_open_idle() {
    while (!idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle.back());
      // Off the list before the test, so a dead connection is closed when the pointer goes out of
      // scope.
      idle.pop_back();
      if (still_open(*connection)) return connection;
    }
    return nullptr;
  }

  // Throws std::invalid_argument for an unknown method; both callers build before connecting, so
  // nothing has been sent by then.
  http::request<http::string_body> build(const std::string& method, const std::string& path, std::string body) const {
    http::request<http::string_body> request;
    const http::verb verb = http::string_to_verb(method);
    if (verb == http::verb::unknown) throw std::invalid_argument("unknown HTTP method");
    request.method(verb);
    // Plain concatenation: a base path of "/v1" and "/models" give "/v1/models", so the given path
    // has to start with "/".
    request.target(options.url.path + path);
    request.version(11);
    request.set(http::field::host, options.url.host_header);
    request.set(http::field::user_agent, "Veltrin");
    request.set(http::field::accept, "application/json");
    // Set after the defaults, so a configured header replaces Accept or User-Agent. Content-Type
    // is set later still and wins when there is a body.
    for (const auto& [name, value] : options.headers) request.set(name, value);
    if (!body.empty()) {
      request.set(http::field::content_type, "application/json");
      request.body() = std::move(body);
    }
    // Derives the length headers from the body, so it has to come after the body is in place.
    request.prepare_payload();
    return request;
  }

  net::awaitable<HttpReply> request(std::string method, std::string path, std::string body, HeadCheck check) {
    const auto self = shared_from_this();
    // Fixed once for the whole call, so a second round gets only the time that is left.
    const Limits limits{options.io_timeout, Clock::now() + options.exchange_timeout};
    http::request<http::string_body> message = build(method, path, std::move(body));
    // At most two rounds: the first may use a kept connection, the second opens a new one, and on
    // a new one each error is thrown.
    for (int round = 0;; ++round) {
      std::unique_ptr<Connection> connection = round == 0 ? take_open_idle() : nullptr;
      const bool reused = connection != nullptr;
      if (!reused) connection = co_await connect(limits);
      // Two statements: g++ 12 miscompiles co_await inside a conditional expression.
      Outcome outcome;
      if (connection->secure) {
        outcome = co_await exchange_on(*connection->secure, *connection, message, limits, options.max_answer_bytes,
                                       check);
      } else {
        outcome = co_await exchange_on(*connection->plain, *connection, message, limits, options.max_answer_bytes,
                                       check);
      }
      if (outcome.error) {
        // Sent again only when provably nothing of it left: the kept
        // connection refused the very first byte. Once any byte is out, the
        // server may have acted on it, so a failure after that is this try's
        // failure and the caller decides (and records) what follows.
        if (reused && outcome.stage == "write" && outcome.bytes_written == 0 && is_closed_by_peer(outcome.error)) {
          continue;
        }
        throw_failure(outcome.error, outcome.stage);
      }
      // close() may have run while this exchange was waiting, hence the test at this point. A
      // connection that is not kept is closed when its pointer goes out of scope.
      if (outcome.reusable && !closed && idle.size() < options.max_idle_connections) {
        idle.push_back(std::move(connection));
      }
      co_return std::move(outcome.reply);
    }
  }

  net::awaitable<HttpHead> stream(std::string method, std::string path, StreamOptions how,
                                  std::function<void(const HttpHead&)> on_head, HttpPieceSink on_piece,
                                  std::size_t piece_bytes) {
    const auto self = shared_from_this();
    const Limits limits{options.io_timeout, Clock::now() + options.exchange_timeout};
    http::request<http::string_body> message = build(method, path, std::move(how.json_body));
    // Always a new connection, which ends with the call. There is no second attempt, so no piece
    // can reach the sink twice.
    const std::unique_ptr<Connection> connection = co_await connect(limits);
    // Without a read timeout of its own, a stream waits for each read as long as for any other
    // step.
    const std::chrono::milliseconds read_timeout = options.read_timeout.value_or(options.io_timeout);
    if (connection->secure) {
      co_return co_await stream_on(*connection->secure, *connection, message, limits, read_timeout, how,
                                   options.max_answer_bytes, on_head, on_piece, piece_bytes);
    }
    co_return co_await stream_on(*connection->plain, *connection, message, limits, read_timeout, how,
                                 options.max_answer_bytes, on_head, on_piece, piece_bytes);
  }
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

// Calls already under way are not cut off; they hold their own reference to Impl.
HttpClient::~HttpClient() { close(); }

boost::asio::awaitable<HttpReply> HttpClient::request(std::string method, std::string path, std::string json_body,
                                                     HeadCheck check) {
  // The coroutine body starts when it is awaited, so the client must still exist then. From here
  // on the copy keeps the state alive without it.
  const std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->request(std::move(method), std::move(path), std::move(json_body), std::move(check));
}

boost::asio::awaitable<HttpHead> HttpClient::stream(std::string method, std::string path,
                                                   std::function<void(const HttpHead&)> on_head,
                                                   HttpPieceSink on_piece, std::size_t piece_bytes) {
  const std::shared_ptr<Impl> impl = impl_;
  // A local: g++ 12 destroys a temporary made inside a co_await expression twice.
  StreamOptions how;
  co_return co_await impl->stream(std::move(method), std::move(path), std::move(how), std::move(on_head),
                                  std::move(on_piece), piece_bytes);
}

boost::asio::awaitable<HttpHead> HttpClient::stream(std::string method, std::string path, StreamOptions how,
                                                   std::function<void(const HttpHead&)> on_head,
                                                   HttpPieceSink on_piece, std::size_t piece_bytes) {
  // Taken for the same reason as in request: the client may be destroyed while the stream runs.
  const std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->stream(std::move(method), std::move(path), std::move(how), std::move(on_head),
                                  std::move(on_piece), piece_bytes);
}

// Drops the kept connections and stops more from being kept. Later requests still work, each over
// a connection of its own.
void HttpClient::close() {
  impl_->closed = true;
  impl_->idle.clear();
}

// Counts TCP connections made, including those whose TLS handshake failed afterwards.
std::size_t HttpClient::connections_opened() const { return impl_->opened; }

// The url is held by reference, so it must outlive the await; both callers here keep it in an
// object or frame that does.
boost::asio::awaitable<std::vector<ResolvedAddress>> resolve_checked(const CheckedBaseUrl& url, bool local_only) {
  std::vector<ResolvedAddress> addresses;
  if (url.host_is_literal) {
    // A literal gets the same range checks as a resolved address; check_base_url has only compared
    // it with the host lists.
    check_resolved_address(url.host, local_only);
    addresses.push_back({url.host, url.port});
    co_return addresses;
  }
  const auto executor = co_await net::this_coro::executor;
  // Shared, because after a cancellation the lookup may outlive this coroutine.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  error_code error;
  const tcp::resolver::results_type results = co_await async_resolve_now(
      resolver, url.host, std::to_string(url.port), net::redirect_error(net::use_awaitable, error));
  // Passed on as a cancellation; otherwise it would be reported as a host that cannot be resolved.
  if (error == net::error::operation_aborted) throw boost::system::system_error(error);
  if (error || results.empty()) throw EndpointRefused("无法解析 Provider 主机名：" + url.host);
  for (const auto& entry : results) {
    ResolvedAddress address{entry.endpoint().address().to_string(), entry.endpoint().port()};
    // A resolver may list an address more than once. Comparing the IP is enough, as every entry
    // has the port that was asked for.
    const bool seen = std::any_of(addresses.begin(), addresses.end(),
                                  [&](const ResolvedAddress& other) { return other.ip == address.ip; });
    if (!seen) addresses.push_back(std::move(address));
  }
  // One forbidden address refuses the whole name; it is not just left out. Nothing is returned
  // until all have passed.
  for (const ResolvedAddress& address : addresses) check_resolved_address(address.ip, local_only);
  co_return addresses;
}

// Takes the address by value, so the text lives in the coroutine frame however long the lookup
// takes.
boost::asio::awaitable<void> validate_base_url(std::string address, bool local_only) {
  const CheckedBaseUrl url = check_base_url(address, local_only);
  // Only the verdict counts here: the addresses are dropped, and a later connection resolves and
  // checks again.
  co_await resolve_checked(url, local_only);
}

}  // namespace veltrin::providers
