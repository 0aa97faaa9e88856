/*
 * Runs an HTTP or HTTPS server on loopback that imitates a model API and can misbehave on request.
 * One thread accepts connections and starts a worker for each; a worker reads requests, records
 * them, picks a reply by path and sends it in the way the reply's mode demands. Tests add replies
 * and inspect the recorded requests from their own thread, so shared state sits behind one mutex,
 * and one condition variable announces new requests and shutdown. The destructor wakes blocked
 * threads before it joins them.
 */
#include "support/fake_openai_peer.hpp"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <sys/socket.h>

namespace veltrin::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Changes ASCII letters only, independent of the locale, which suits header names.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

PeerReply default_models() {
  return PeerReply::json(200, R"({"object":"list","data":[{"id":"fake-model"},{"id":"fake-model-2"}]})");
}

// nlohmann turns a braced list of name-value pairs into an object, so the arrays are spelled out
// with json::array.
PeerReply default_responses() {
  nlohmann::json body = {{"id", "resp_1"},
                         {"output",
                          nlohmann::json::array({{{"type", "message"},
                                                  {"content", nlohmann::json::array({{{"type", "output_text"},
                                                                                      {"text", FAKE_PEER_TEXT}}})}}})},
                         {"usage", {{"input_tokens", 11}, {"output_tokens", 7}}}};
  PeerReply reply = PeerReply::json(200, body.dump());
  reply.headers.emplace_back("x-request-id", "req-responses");
  return reply;
}

// Carries the same text as the responses default, but other token counts (13 and 5, not 11 and 7)
// and another request id, so a test can tell which endpoint answered.
PeerReply default_chat() {
  nlohmann::json body = {{"id", "chat_1"},
                         {"choices", nlohmann::json::array({{{"message", {{"role", "assistant"}, {"content", FAKE_PEER_TEXT}}}}})},
                         {"usage", {{"prompt_tokens", 13}, {"completion_tokens", 5}}}};
  PeerReply reply = PeerReply::json(200, body.dump());
  reply.headers.emplace_back("x-request-id", "req-chat");
  return reply;
}

std::string reason(int status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? "Status" : std::string(text);
}

}  // namespace

// Shared by the acceptor thread, the workers and the test. mutex guards the fields from scripts to
// stopping, and workers too; tls is set before the first thread starts and then only read.
struct FakeOpenAiPeer::Impl {
  net::io_context io;
  // Built from io, so it must stay declared after it.
  tcp::acceptor acceptor{io};
  std::optional<net::ssl::context> tls;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::deque<PeerReply>> scripts;
  std::map<std::string, PeerReply> defaults;
  std::vector<PeerRequest> requests;
  // Raw descriptors of live connections, kept so that the destructor can interrupt workers blocked
  // on them.
  std::vector<int> open_sockets;
  std::size_t connections = 0;
  bool stopping = false;
  std::thread acceptor_thread;
  std::vector<std::thread> workers;

  // Scripted replies are used up in order, then the path's default repeats, then 404. With two
  // scripted replies, the third request gets the default.
  PeerReply next_reply(const std::string& path) {
    std::lock_guard lock(mutex);
    auto& queue = scripts[path];
    if (!queue.empty()) {
      PeerReply reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    }
    const auto it = defaults.find(path);
    if (it != defaults.end()) return it->second;
    return PeerReply::json(404, R"({"error":{"message":"not found"}})");
  }

  // Sleeps unless the peer stops first; false when it is stopping.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    // wait_for returns the final value of stopping, hence the negation. Notifications about new
    // requests share this condition, but the predicate sends the wait back to sleep.
    return !changed.wait_for(lock, delay, [&] { return stopping; });
  }

  template <class Stream>
  void serve(Stream& stream) {
    // Lives outside the loop because a read may already take in the start of the next request on
    // the same connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      beast::error_code error;
      http::read(stream, buffer, request, error);
      // Also the normal way out, when the client closes or the destructor shuts the socket down.
      if (error) return;
      PeerRequest seen;
      seen.method = std::string(request.method_string());
      seen.target = std::string(request.target());
      for (const auto& field : request) seen.headers.emplace(lower(std::string(field.name_string())), std::string(field.value()));
      seen.body = request.body();
      // Replies are looked up without the query: "/v1/models?limit=1" uses "/v1/models". The
      // recorded target keeps it.
      const std::string path = seen.target.substr(0, seen.target.find('?'));
      {
        std::lock_guard lock(mutex);
        // Recorded before the reply is chosen, so wait_for_requests sees even requests that never
        // get an answer.
        requests.push_back(std::move(seen));
      }
      changed.notify_all();
      PeerReply reply = next_reply(path);
      if (!answer(stream, reply)) return;
      if (reply.close_after || !request.keep_alive()) return;
    }
  }

  // Returns true only when a whole reply went out and the connection can take another request. The
  // head is left open at first, because each mode adds its own length or encoding header.
  template <class Stream>
  bool answer(Stream& stream, const PeerReply& reply) {
    beast::error_code error;
    const auto send = [&](const std::string& bytes) {
      net::write(stream, net::buffer(bytes), error);
      return !error;
    };
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    // A content type set by the test, in any letter case, replaces the JSON one instead of being
    // sent beside it.
    const bool typed = std::any_of(reply.headers.begin(), reply.headers.end(),
                                   [](const auto& field) { return lower(field.first) == "content-type"; });
    if (!typed) head += "Content-Type: application/json\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    switch (reply.mode) {
      case PeerReply::Mode::no_answer:
        // Holds the connection open without sending a byte until the peer stops or five minutes
        // pass.
        pause(std::chrono::minutes(5));
        return false;
      case PeerReply::Mode::close_unanswered:
        return false;
      case PeerReply::Mode::whole:
        // The delay comes before the first byte, so the client waits for the head as well.
        if (reply.delay.count() > 0 && !pause(reply.delay)) return false;
        return send(head + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body);
      case PeerReply::Mode::slow_body: {
        if (!send(head + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n")) return false;
        // The full length is announced first, then a pause precedes every piece: 10 bytes in
        // pieces of 4 go out as 4, 4 and 2 with three pauses. piece_bytes must be above 0, or the
        // loop would not advance.
        for (std::size_t at = 0; at < reply.body.size(); at += reply.piece_bytes) {
          if (!pause(reply.delay)) return false;
          if (!send(reply.body.substr(at, reply.piece_bytes))) return false;
        }
        return true;
      }
      case PeerReply::Mode::drop_mid_body:
        // Promises the full length but sends half, rounded down: 50 of 101 bytes. The close that
        // follows cuts the client off mid-body.
        send(head + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" +
             reply.body.substr(0, reply.body.size() / 2));
        return false;
      case PeerReply::Mode::endless_body: {
        if (!send(head + "Transfer-Encoding: chunked\r\n\r\n")) return false;
        const std::string chunk(64 * 1024, 'x');
        char size_line[32];
        // The size line is hexadecimal: 65536 bytes give "10000".
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
        for (;;) {
          {
            // The lock is released before sending. A write can block on a slow client, and the
            // destructor needs the mutex to interrupt it.
            std::lock_guard lock(mutex);
            if (stopping) return false;
          }
          if (!send(size_line + chunk + "\r\n")) return false;
        }
      }
    }
    return false;
  }

  void handle(tcp::socket socket) {
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(mutex);
      // Checked under the same lock that registers the socket. Either the destructor finds the
      // descriptor in the list, or this worker sees stopping; no connection slips between.
      if (stopping) return;
      open_sockets.push_back(fd);
      ++connections;
    }
    if (tls) {
      beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code error;
      stream.handshake(net::ssl::stream_base::server, error);
      // After a failed handshake nothing is served, yet the connection has already been counted.
      if (!error) serve(stream);
      beast::get_lowest_layer(stream).close(error);
    } else {
      serve(socket);
      beast::error_code error;
      socket.shutdown(tcp::socket::shutdown_both, error);
      socket.close(error);
    }
    std::lock_guard lock(mutex);
    std::erase(open_sockets, fd);
  }
};

FakeOpenAiPeer::FakeOpenAiPeer(std::optional<PeerTls> tls) : impl_(std::make_shared<Impl>()) {
  Impl& impl = *impl_;
  if (tls) {
    impl.tls.emplace(net::ssl::context::tls_server);
    impl.tls->use_certificate_chain(net::buffer(tls->cert_pem));
    impl.tls->use_private_key(net::buffer(tls->key_pem), net::ssl::context::pem);
  }
  // Defaults are filled in before the acceptor thread exists, so no lock is needed here.
  impl.defaults["/v1/models"] = default_models();
  impl.defaults["/v1/responses"] = default_responses();
  impl.defaults["/v1/chat/completions"] = default_chat();
  // Port 0 lets the system pick a free port, which is read back after binding. Since listen runs
  // before the constructor returns, clients may connect at once.
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  port_ = impl.acceptor.local_endpoint().port();
  impl.acceptor_thread = std::thread([&impl] {
    for (;;) {
      beast::error_code error;
      tcp::socket socket(impl.io);
      // Blocks without holding the mutex; the lock is taken only afterwards.
      impl.acceptor.accept(socket, error);
      std::lock_guard lock(impl.mutex);
      // Checked before the error, because the destructor ends this loop by making accept fail.
      // Other accept errors just lead to another try.
      if (impl.stopping) return;
      if (error) continue;
      impl.workers.emplace_back([&impl, socket = std::move(socket)]() mutable { impl.handle(std::move(socket)); });
    }
  });
}

FakeOpenAiPeer::~FakeOpenAiPeer() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    // shutdown wakes a worker blocked in a read or write but leaves the descriptor open; closing
    // it remains the worker's job.
    for (const int fd : impl.open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl.changed.notify_all();
  ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
  // Joined before the workers are collected, so that no new worker can be added after that.
  impl.acceptor_thread.join();
  beast::error_code error;
  impl.acceptor.close(error);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl.mutex);
    // Moved out so the joins run without the mutex. Each worker locks it once more when finishing,
    // and joining under the lock would deadlock.
    workers = std::move(impl.workers);
  }
  for (std::thread& worker : workers) worker.join();
}

// The host changes only the text of the URL, for example to use a name from a certificate; the
// server still listens on 127.0.0.1.
std::string FakeOpenAiPeer::base_url(const std::string& host) const {
  return std::string(impl_->tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/v1";
}

// Appends to replies still waiting for this path; it does not replace them.
void FakeOpenAiPeer::script(const std::string& path, std::vector<PeerReply> replies) {
  std::lock_guard lock(impl_->mutex);
  auto& queue = impl_->scripts[path];
  for (PeerReply& reply : replies) queue.push_back(std::move(reply));
}

void FakeOpenAiPeer::set_default(const std::string& path, PeerReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults[path] = std::move(reply);
}

// Returns a copy taken under the lock, so workers can go on recording while the test looks at it.
std::vector<PeerRequest> FakeOpenAiPeer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeOpenAiPeer::request_count(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::size_t count = 0;
  // Compares the whole target, query included, unlike the reply lookup: "/v1/models?limit=1" does
  // not count for "/v1/models".
  for (const PeerRequest& request : impl_->requests) count += request.target == path ? 1 : 0;
  return count;
}

// A running total that does not fall when connections close; reused connections count once.
std::size_t FakeOpenAiPeer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t FakeOpenAiPeer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open_sockets.size();
}

// Counts requests over all paths since the start. Returns true at once if enough have come
// already, and false on timeout.
bool FakeOpenAiPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace veltrin::testing
