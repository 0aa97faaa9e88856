#pragma once

// A fake OpenAI-compatible service on a loopback port: GET /v1/models,
// POST /v1/responses and POST /v1/chat/completions answer by default, and a
// test scripts other answers per path (statuses, headers, slow or broken
// bodies, no answer at all). It serves on threads of its own, over plain HTTP
// or TLS, and records every request it received.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrin::testing {

inline constexpr const char* FAKE_PEER_TEXT = "表态：部分认同。测试服务认为应先核对目标与约束，再比较方案。";

struct PeerReply {
  enum class Mode {
    whole,             // head and body after `delay`
    slow_body,         // head at once, then the body one piece per `delay`
    drop_mid_body,     // head announcing the whole body, half of it, then the connection closes
    no_answer,         // reads the request and never answers
    close_unanswered,  // reads the request and closes the connection without a word
    endless_body,      // chunked body that never ends
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::whole;
  std::chrono::milliseconds delay{0};
  std::size_t piece_bytes = 1;  // for slow_body
  // Closes the connection right after a whole answer, though the answer
  // announced it kept alive (as a server whose idle time ran out does).
  bool close_after = false;

  static PeerReply json(int status, std::string body) {
    PeerReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
};

struct PeerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct PeerTls {
  std::string cert_pem;
  std::string key_pem;
};

class FakeOpenAiPeer {
 public:
  explicit FakeOpenAiPeer(std::optional<PeerTls> tls = std::nullopt);
  ~FakeOpenAiPeer();
  FakeOpenAiPeer(const FakeOpenAiPeer&) = delete;
  FakeOpenAiPeer& operator=(const FakeOpenAiPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1" (https with TLS; `host` replaces the address).
  std::string base_url(const std::string& host = "127.0.0.1") const;

  // Answers for requests to `path` ("/v1/responses" ...), used in order before
  // the default answers take over again.
  void script(const std::string& path, std::vector<PeerReply> replies);
  void set_default(const std::string& path, PeerReply reply);

  std::vector<PeerRequest> requests() const;
  std::size_t request_count(const std::string& path) const;
  std::size_t connections() const;
  // Connections the peer has not closed yet.
  std::size_t open_connections() const;
  // Waits until `count` requests have come in.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace veltrin::testing
