/*
 * Serves HTTP/1.1 connections with coroutines on the caller's io_context. An accept loop spawns
 * one session per socket, and the session loops over its requests: read the head, ask the
 * application to admit it, read the body under the route's limit, dispatch, then write a whole or
 * a chunked answer. Sessions, accept loop and drain share one Impl, whose map says what each
 * connection is doing so that a stop can choose between closing it and waiting for it. That state
 * has no lock, so these coroutines must not run in parallel. An HttpServer has to listen before it
 * starts.
 */
#include "service/http_server.hpp"

#include "common/first_of.hpp"
#include "service/api_error.hpp"
#include "service/http_handler.hpp"
#include "service/http_stream.hpp"
#include "service/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <span>
#include <unordered_map>
#include <vector>

namespace veltrin::service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Makes each co_await yield the error code with the result instead of throwing, so an ordinary
// network failure is handled as a value.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Set anew before each answer or chunk write, so a client that stops reading cannot hold its
// connection open forever.
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(30);

using Parser = http::request_parser<http::string_body>;

// Answers that the connection layer gives itself, before a request can be
// handed to the application.
Response malformed_request(const Request& request) {
  return error_response(request, 400, "INVALID_REQUEST", "请求格式不正确。");
}

Response header_too_large(const Request& request) {
  return error_response(request, 431, "REQUEST_FAILED", "请求头过大。");
}

// Errors after which nobody is left to answer. They include our own doing: the idle timeout, and
// the operation_aborted that a pending read reports when a stop closes the socket.
bool is_disconnect(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == beast::error::timeout || ec == net::error::broken_pipe ||
         ec == net::error::bad_descriptor;
}

// A body of shared texts, written straight from them.
struct SharedTextsBody {
  using value_type = std::vector<std::shared_ptr<const std::string>>;

  // prepare_payload takes the Content-Length from this sum: texts of 5 and 7 bytes announce 12.
  static std::uint64_t size(const value_type& texts) {
    std::uint64_t total = 0;
    for (const auto& text : texts) total += text->size();
    return total;
  }

  // Holds only a reference to the texts, and its buffers point into the strings, so the message
  // must outlive the write; write_message keeps it in its coroutine frame for that reason.
  class writer {
   public:
    using const_buffers_type = std::vector<net::const_buffer>;

    template <bool is_request, class Fields>
    writer(const http::header<is_request, Fields>&, const value_type& texts) : texts_(texts) {}

    void init(beast::error_code& ec) { ec = {}; }

    // Hands over all texts in a single call; the false in the pair says that no more follow, and a
    // further call gets none.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const_buffers_type buffers;
      buffers.reserve(texts_.size());
      for (const auto& text : texts_) buffers.emplace_back(text->data(), text->size());
      return std::make_pair(std::move(buffers), false);
    }

   private:
    const value_type& texts_;
    bool done_ = false;
  };
};

// Sends one complete message and tells whether the write succeeded. The message lives in this
// frame because the write refers to it until it finishes.
template <class Body>
net::awaitable<bool> write_message(beast::tcp_stream& stream, const Response& response,
                                   typename Body::value_type body, bool keep_alive, unsigned version) {
  http::response<Body> message{static_cast<http::status>(response.status), version};
  // Beast's set replaces an earlier field of the same name, so of repeated names the last value is
  // the one sent.
  for (const auto& field : response.headers) message.set(field.name, field.value);
  message.keep_alive(keep_alive);
  message.body() = std::move(body);
  // Must come after the body is in place, since the length is computed from it.
  message.prepare_payload();
  stream.expires_after(WRITE_TIMEOUT);
  const auto [ec, written] = co_await http::async_write(stream, message, use_tuple);
  co_return !ec;
}

// Shared texts win over the plain body when there are any. The response is taken by value so that
// its body can be moved out while its status and headers are still read.
net::awaitable<bool> write_response(beast::tcp_stream& stream, Response response, bool keep_alive,
                                    unsigned version) {
  if (!response.shared_body.empty()) {
    auto texts = std::move(response.shared_body);
    co_return co_await write_message<SharedTextsBody>(stream, response, std::move(texts), keep_alive, version);
  }
  auto text = std::move(response.body);
  co_return co_await write_message<http::string_body>(stream, response, std::move(text), keep_alive, version);
}

// The size line of a chunk as the chunked encoding frames it: lower-case hex,
// then CRLF.
std::string chunk_size_line(std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string line;
  // Digits come out lowest first, so each goes to the front: 300 is 0x12c and gives c, 2c, 12c.
  // The do-while makes a size of 0 print one digit instead of none.
  do {
    line.insert(line.begin(), digits[size & 0xf]);
    size >>= 4;
  } while (size != 0);
  line += "\r\n";
  return line;
}

constexpr std::string_view CHUNK_END = "\r\n";

// Chunks of the body; several pieces given together leave in one write, each
// as its own chunk, so the bytes on the wire are those of separate writes.
class ChunkWriter final : public StreamWriter {
 public:
  explicit ChunkWriter(beast::tcp_stream& stream) : stream_(stream) {}

  // The data is not copied, so the caller's text must stay valid until the write completes.
  net::awaitable<bool> write(std::string_view data) override {
    if (gone_) co_return false;
    if (data.empty()) co_return true;  // an empty chunk would end the body
    stream_.expires_after(WRITE_TIMEOUT);
    const auto [ec, written] =
        co_await net::async_write(stream_, http::make_chunk(net::const_buffer(data.data(), data.size())), use_tuple);
    if (ec) gone_ = true;
    co_return !gone_;
  }

  net::awaitable<bool> write_all(std::span<const std::string> pieces) override {
    co_return co_await send({}, pieces);
  }

  // `prefix` (the head) and then the pieces as chunks, in one write.
  net::awaitable<bool> send(std::string_view prefix, std::span<const std::string> pieces) {
    // Once a write has failed, this returns false without touching the stream. Pieces are not
    // copied; they must stay alive until the write is done.
    if (gone_) co_return false;
    std::vector<std::string> size_lines;
    size_lines.reserve(pieces.size());
    std::vector<net::const_buffer> buffers;
    // One buffer for the prefix and three for each piece (size line, data, CRLF): two pieces need
    // at most 7.
    buffers.reserve(1 + 3 * pieces.size());
    if (!prefix.empty()) buffers.emplace_back(prefix.data(), prefix.size());
    for (const std::string& piece : pieces) {
      if (piece.empty()) continue;  // an empty chunk would end the body
      size_lines.push_back(chunk_size_line(piece.size()));
    }
    // Buffers are taken only after all size lines exist, because a growing vector would move the
    // strings they point into. The index counts non-empty pieces alone, which keeps it in step
    // with size_lines: for "abc", "", "de" the lines are those of 3 and 2.
    std::size_t line = 0;
    for (const std::string& piece : pieces) {
      if (piece.empty()) continue;
      buffers.emplace_back(size_lines[line].data(), size_lines[line].size());
      ++line;
      buffers.emplace_back(piece.data(), piece.size());
      buffers.emplace_back(CHUNK_END.data(), CHUNK_END.size());
    }
    // Nothing to send is a success, not a lost client.
    if (buffers.empty()) co_return true;
    stream_.expires_after(WRITE_TIMEOUT);
    const auto [ec, written] = co_await net::async_write(stream_, buffers, use_tuple);
    if (ec) gone_ = true;
    co_return !gone_;
  }

  bool gone() const { return gone_; }

 private:
  beast::tcp_stream& stream_;
  // Set by the first failed write and never cleared; write_stream reads it to decide whether the
  // body can still be ended properly.
  bool gone_ = false;
};

// The head as it goes on the wire.
std::string head_text(http::response<http::empty_body>& head) {
  http::response_serializer<http::empty_body> serializer{head};
  // Makes the serializer stop at the end of the head, which is what is_header_done then reports.
  serializer.split(true);
  std::string text;
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code& visit_ec, const auto& buffers) {
      visit_ec = {};
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      // Tells the serializer that these bytes are taken; without it the loop would be offered the
      // same ones again and never finish.
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  if (ec) throw beast::system_error(ec);
  return text;
}

// Completes when the client closes its side, so a stream that is waiting for
// its next event notices a departed client at once.
net::awaitable<void> wait_for_client_close(tcp::socket& socket) {
  // What the client sends during a stream is read and dropped; the connection serves no further
  // request, so nothing is lost by it.
  char discard[512];
  for (;;) {
    // Reads from the socket itself, past the stream's timer, so the deadlines that ChunkWriter
    // sets for its writes do not end this wait. It also ends when end_stream shuts down the
    // receive side.
    const auto [ec, read] = co_await socket.async_read_some(net::buffer(discard), use_tuple);
    if (ec) co_return;
  }
}

// Takes the producer by value so that this frame keeps it alive for as long as run is suspended.
net::awaitable<void> run_stream(std::shared_ptr<ResponseStream> producer, ChunkWriter& writer) {
  co_await producer->run(writer);
}

// Sends head and opening, runs the producer until it finishes or the client goes, then ends the
// chunked body. The caller must not reuse the connection afterwards.
net::awaitable<void> write_stream(beast::tcp_stream& stream, Response response, unsigned version) {
  http::response<http::empty_body> head{static_cast<http::status>(response.status), version};
  for (const auto& field : response.headers) head.set(field.name, field.value);
  // The connection ends with the stream; the route's own Connection header
  // (the event stream says keep-alive) is left as it is.
  head.chunked(true);
  const std::string head_bytes = head_text(head);
  // The stream's opening leaves with the head: one write instead of two.
  const std::vector<std::string> opening = response.stream->opening();
  ChunkWriter writer(stream);
  if (!co_await writer.send(head_bytes, opening)) co_return;
  // The producer may wait long for its next event; each write sets a deadline of its own.
  stream.expires_never();

  try {
    co_await until_first(run_stream(response.stream, writer), wait_for_client_close(stream.socket()));
  } catch (const std::exception& error) {
    // Headers are gone already; the only honest signal left is to cut the body short.
    service_logger()->error("stream failed: {}", error.what());
    co_return;
  }
  // The last chunk is what tells the client that the body is complete. It is left out after a
  // failed write, and the return above leaves it out after a failed producer.
  if (!writer.gone()) {
    stream.expires_after(WRITE_TIMEOUT);
    co_await net::async_write(stream, http::make_chunk_last(), use_tuple);
  }
}

// A request without the field yields an empty value here, which does not match.
bool expects_continue(const Parser& parser) {
  const auto expect = parser.get()[http::field::expect];
  return beast::iequals(expect, "100-continue");
}

}  // namespace

// What a connection is doing, so a stop can tell a request in flight (let it
// finish) from a connection that waits for its next request or follows an
// event stream (close it at once).
enum class ConnectionState { idle, busy, streaming };

// State held by shared_ptr from HttpServer, the accept loop and each session, so it lasts until
// the last of them ends. The io_context and the application are only referenced and must outlive
// them all.
struct HttpServer::Impl {
  Impl(net::io_context& io_context, const HttpHandler& application, ServerLimits server_limits)
      : io(io_context), app(application), limits(server_limits), acceptor(io_context) {}

  // Besides recording the state, this applies a stop to connections that change state after it
  // began: one turning idle is closed, one turning to streaming is told to end. Callers therefore
  // check stopping right afterwards.
  void set_state(beast::tcp_stream* stream, ConnectionState state) {
    connections[stream] = state;
    if (stopping && state == ConnectionState::idle) close(stream);
    if (stopping && state == ConnectionState::streaming) end_stream(stream);
    // Cancelling the timer wakes drain, which then looks at the map again.
    if (drained) drained->cancel();
  }

  // The stream sees its client leave, stops and ends its body properly, so
  // the client knows the stream is over rather than cut.
  static void end_stream(beast::tcp_stream* stream) {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_receive, ignored);
  }

  // Pending operations on the socket complete with an error, and the session ends itself; errors
  // are ignored because the socket may be closed already.
  static void close(beast::tcp_stream* stream) {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
  }

  // Streaming connections count as active too, so drain gives them time to write their last chunk.
  bool any_active() const {
    for (const auto& [stream, state] : connections) {
      if (state != ConnectionState::idle) return true;
    }
    return false;
  }

  net::io_context& io;
  const HttpHandler& app;
  ServerLimits limits;
  tcp::acceptor acceptor;
  // Keyed by the address of the stream in run_session's frame; the session removes its entry
  // before that stream is destroyed.
  std::unordered_map<beast::tcp_stream*, ConnectionState> connections;
  bool stopping = false;
  // Woken whenever a connection changes state while a drain waits.
  net::steady_timer* drained = nullptr;
};

namespace {

// Serves requests one after another until the client leaves, an answer closes the connection or a
// stop begins. Returning is what ends the connection; run_session does the rest.
net::awaitable<void> serve_connection(std::shared_ptr<HttpServer::Impl> server, beast::tcp_stream& stream) {
  const HttpHandler& app = server->app;
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // pass must still find.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each request needs a new one.
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(server->limits.header_limit));
    // The route decides the body limit once the head is known.
    parser.body_limit(boost::none);
    stream.expires_after(server->limits.idle_timeout);
    server->set_state(&stream, ConnectionState::idle);
    // set_state has just closed the stream in this case.
    if (server->stopping) co_return;
    const auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    // From here on a drain waits for this request instead of closing the connection.
    if (!header_error) server->set_state(&stream, ConnectionState::busy);
    if (header_error) {
      if (is_disconnect(header_error) || server->stopping) co_return;
      const Request unparsed;
      const Response answer = header_error == http::error::header_limit ? header_too_large(unparsed)
                                                                         : malformed_request(unparsed);
      // 11 is Beast's notation for HTTP/1.1; the request's own version cannot be relied on when
      // its head failed to parse.
      co_await write_response(stream, answer, false, 11);
      co_return;
    }

    const auto& head = parser.get();
    const unsigned version = head.version();
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    bool keep_alive = head.keep_alive();
    // The parser is done after the head when no body follows, which includes a Content-Length of
    // 0.
    const bool has_body = !parser.is_done();

    if (!parse_target(request.target, request.path, request.query)) {
      co_await write_response(stream, malformed_request(request), false, version);
      co_return;
    }
    // Asked before the body is read, so a refused request costs no upload.
    if (auto refusal = app.admit(request)) {
      // An unread body would be taken for the next request: close instead.
      if (has_body) keep_alive = false;
      if (!co_await write_response(stream, std::move(*refusal), keep_alive, version) || !keep_alive) co_return;
      continue;
    }

    if (has_body) {
      const std::size_t limit = app.body_limit(request);
      const auto declared = parser.content_length();
      // With a limit of 100, a declared length of 150 is refused here unread. A chunked body
      // declares no length and is caught by the parser's limit during the read.
      if (declared && *declared > limit) {
        co_await write_response(stream, app.payload_too_large(request), false, version);
        co_return;
      }
      parser.body_limit(limit);
      // Such a client may hold its body back until told to go on, so the go-ahead comes only after
      // admission and the length check. A failed write is not checked here, since the read below
      // meets the same broken connection.
      if (expects_continue(parser)) {
        static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await net::async_write(stream, net::buffer(CONTINUE), use_tuple);
      }
      // Replaces the idle deadline, so the body gets its own time however long the head took.
      stream.expires_after(std::chrono::seconds(server->limits.request_seconds));
      const auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (body_error == http::error::body_limit) {
        co_await write_response(stream, app.payload_too_large(request), false, version);
        co_return;
      }
      if (body_error) {
        if (!is_disconnect(body_error)) co_await write_response(stream, malformed_request(request), false, version);
        co_return;
      }
      request.body = std::move(parser.get().body());
    }
    // The application may take as long as it needs; the write afterwards sets a new deadline.
    stream.expires_never();

    Response response = co_await app.dispatch(request);
    // A stop that began during the dispatch still lets the answer out, but tells the client that
    // the connection closes after it.
    if (server->stopping) keep_alive = false;
    if (response.stream) {
      server->set_state(&stream, ConnectionState::streaming);
      if (server->stopping) co_return;
      co_await write_stream(stream, std::move(response), version);
      co_return;
    }
    if (!co_await write_response(stream, std::move(response), keep_alive, version) || !keep_alive) co_return;
  }
}

net::awaitable<void> run_session(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  server->connections.emplace(&stream, ConnectionState::idle);
  // Declared after the stream and so destroyed before it: the map entry goes while its pointer is
  // still valid, also when an exception ends the session.
  struct Unregister {
    HttpServer::Impl& server;
    beast::tcp_stream* stream;
    ~Unregister() {
      server.connections.erase(stream);
      if (server.drained) server.drained->cancel();
    }
  } unregister{*server, &stream};

  // The session runs detached, which would drop an exception unseen; caught here, it is logged and
  // ends this connection alone.
  try {
    co_await serve_connection(server, stream);
  } catch (const std::exception& error) {
    service_logger()->warn("connection ended: {}", error.what());
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Runs until stop or drain closes the acceptor, which completes the pending accept with
// operation_aborted.
net::awaitable<void> accept_connections(std::shared_ptr<HttpServer::Impl> server) {
  while (!server->stopping) {
    auto [ec, socket] = co_await server->acceptor.async_accept(use_tuple);
    if (ec) {
      if (server->stopping || ec == net::error::operation_aborted) co_return;
      // Out of descriptors or similar: give the system a moment instead of spinning.
      net::steady_timer pause(server->io, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    beast::error_code ignored;
    // Small writes such as single events should leave at once instead of being held back to be
    // merged. The connection works without the option, so a failure is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    net::co_spawn(server->io, run_session(server, std::move(socket)), net::detached);
  }
}

}  // namespace

HttpServer::HttpServer(net::io_context& io, const HttpHandler& app, ServerLimits limits)
    : impl_(std::make_shared<Impl>(io, app, limits)) {}

// Sessions may still be suspended at this point; their shared_ptr keeps Impl alive until they have
// seen their sockets close.
HttpServer::~HttpServer() { stop(); }

// The address must be a numeric IPv4 or IPv6 one, as make_address resolves no host names and
// throws on them.
void HttpServer::listen(const std::string& address, unsigned short port) {
  const tcp::endpoint endpoint(net::ip::make_address(address), port);
  impl_->acceptor.open(endpoint.protocol());
  // Has to precede bind; it lets a restarted server take the port while old connections on it are
  // still timing out.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
}

// Asks the socket, so after listening on port 0 this is the port the system chose.
unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::start() { net::co_spawn(impl_->io, accept_connections(impl_), net::detached); }

// Closes busy connections as well. The map is not changed here: each session erases its own entry
// when it resumes later, so the loop's iterators stay valid.
void HttpServer::stop() {
  impl_->stopping = true;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (const auto& [stream, state] : impl_->connections) Impl::close(stream);
}

// The HttpServer must live until this coroutine ends, because its last step calls stop on it.
net::awaitable<void> HttpServer::drain(std::chrono::milliseconds grace) {
  const std::shared_ptr<Impl> server = impl_;
  server->stopping = true;
  beast::error_code ignored;
  server->acceptor.close(ignored);
  for (const auto& [stream, state] : server->connections) {
    if (state == ConnectionState::idle) Impl::close(stream);
    if (state == ConnectionState::streaming) Impl::end_stream(stream);
  }
  // A request in flight may already have taken effect (a keyed action); its
  // client should hear the answer. Each answered connection then closes.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Any state change wakes the wait, so the condition is checked again each time. With a grace of
  // 5 s and two busy requests ending after 1 s and 2 s, it wakes twice and leaves at 2 s.
  while (server->any_active() && std::chrono::steady_clock::now() < deadline) {
    // Built from the fixed deadline, so repeated waits do not extend the grace.
    net::steady_timer wake(server->io, deadline);
    server->drained = &wake;
    co_await wake.async_wait(use_tuple);
    // The timer dies at the end of this pass; sessions must not find a pointer to it.
    server->drained = nullptr;
  }
  stop();
}

}  // namespace veltrin::service
