#pragma once

// Starts the real veltrin-backend executable and speaks plain HTTP/1.1 to it
// over loopback sockets, the way an outside client does.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::testing {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A blocking client connection; one request at a time.
class HttpConnection {
 public:
  explicit HttpConnection(int port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send_raw(const std::string& bytes);
  // Reads one whole answer (Content-Length or chunked); nullopt if the
  // connection closed first.
  std::optional<HttpAnswer> read_answer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<HttpAnswer> request(const std::string& method, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                    const std::string& body = {});
  // True when the server has closed the connection.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  // For streamed answers: the head alone, then the body chunk by chunk. A
  // chunk of "" is the end of the body; nullopt means nothing came in time.
  std::optional<HttpAnswer> read_head(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout);
  // Reads the body that belongs to a head read before.
  bool read_body(HttpAnswer& answer, std::chrono::milliseconds timeout);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// One server-sent event.
struct SseEvent {
  std::string id;
  std::string event;
  std::string data;
  std::string retry;
};

// Follows GET /api/runs/{id}/events over its own connection.
class SseClient {
 public:
  SseClient(int port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers);
  int status() const { return head_ ? head_->status : 0; }
  const std::optional<HttpAnswer>& head() const { return head_; }
  // The next complete event block; nullopt when none came in time or the body ended.
  std::optional<SseEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool ended() const { return ended_; }

 private:
  HttpConnection connection_;
  std::optional<HttpAnswer> head_;
  std::string pending_;
  bool ended_ = false;
};

class BackendProcess {
 public:
  // Starts the executable with a fresh data directory and the given extra
  // environment; waits until it serves or exits.
  explicit BackendProcess(std::filesystem::path data_dir,
                          std::vector<std::pair<std::string, std::string>> env = {}, int port = 0);
  ~BackendProcess();

  bool serving() const { return port_ > 0; }
  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& output() const { return output_; }
  // Sends SIGTERM and waits; the exit status, or -1 when it had to be killed.
  int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end by itself.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void read_output(std::chrono::milliseconds timeout, const std::string& until);
  int pid_ = -1;
  int output_fd_ = -1;
  int port_ = 0;
  std::string output_;
  std::optional<int> exit_status_;
};

std::filesystem::path backend_executable();
// A blocking TCP connection to 127.0.0.1:port with Nagle off; exits on failure.
int connect_loopback(int port);
std::filesystem::path fresh_temp_dir(const std::string& name);

}  // namespace veltrin::testing
