/*
 * Launches a backend executable as a child process and talks to it over loopback sockets.
 * BackendProcess forks the child, collects its stdout and stderr through one pipe and learns the
 * port from the line the child prints; that port is then given to HttpConnection or SseClient.
 * HttpConnection keeps received but unparsed bytes in buffer_, and its readers cut whole heads,
 * chunks or bodies off the front, so a head must be read before its body. SseClient stacks event
 * parsing on top, with its own store of decoded text. Timeouts become one deadline per call, and
 * waiting is done with poll.
 */
#include "support/backend_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veltrin::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero because poll takes a negative timeout as "wait forever". With a passed deadline
// poll still looks once, so data that is already there is picked up.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 127, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::filesystem::path backend_executable() {
  const char* path = std::getenv("VELTRIN_BACKEND_EXE");
  if (path == nullptr) throw std::runtime_error("VELTRIN_BACKEND_EXE is not set");
  return path;
}

std::filesystem::path fresh_temp_dir(const std::string& name) {
  std::random_device random;
  // The process id and a random number keep parallel runs and repeated calls with the same name
  // apart. Anything left at that path is removed first, so the caller starts with an empty
  // directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("veltrin-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(random()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // The errno text is taken before close, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("connect failed: " + reason);
  }
  int one = 1;
  // Without this, small writes could be held back until earlier ones are acknowledged, which would
  // distort timings.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

HttpConnection::HttpConnection(int port) : fd_(connect_loopback(port)) {}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may accept only part of the bytes. Failure is not reported: the caller
// notices it when reading the answer.
void HttpConnection::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may refuse early and close; answers are read separately
    sent += static_cast<std::size_t>(n);
  }
}

// Adds whatever one recv delivers to buffer_. False covers timeout, a closed connection and a
// socket error alike, so callers cannot tell these apart.
bool HttpConnection::fill(Clock::time_point deadline) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpAnswer> HttpConnection::read_head(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpAnswer answer;
  const std::string head = buffer_.substr(0, head_end);
  // Drops the head and its four-byte blank-line mark. Body bytes that arrived in the same recv
  // stay in buffer_ for read_chunk or read_body.
  buffer_.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // Takes the three characters after the first space: in "HTTP/1.1 200 OK" the space is at 8, so
  // characters 9 to 11 give 200. A status that is not numeric makes stoi throw.
  answer.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  // line_end is the end of the line just handled; npos means it was the last one, so a head
  // without header lines skips the loop.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are stored in lower case, which HttpAnswer::header relies on. A repeated header keeps
    // the last value.
    answer.headers[lower(line.substr(0, colon))] = value;
  }
  return answer;
}

// Nothing is removed from buffer_ until the chunk is complete, so after a timeout a later call can
// carry on with the same chunk.
std::optional<std::string> HttpConnection::read_chunk(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t size_end;
  while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  // The size is hexadecimal, and stoul stops at the first character that is no hex digit, such as
  // the ";" before a chunk extension.
  const std::size_t size = std::stoul(buffer_.substr(0, size_end), nullptr, 16);
  // Waits for size line, line break, data and closing line break. For "5\r\nhello\r\n" size_end is
  // 1, so 1 + 2 + 5 + 2 = 10 bytes are needed. The final "0\r\n\r\n" needs 5 and yields an empty
  // string.
  while (buffer_.size() < size_end + 2 + size + 2) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string chunk = buffer_.substr(size_end + 2, size);
  buffer_.erase(0, size_end + 2 + size + 2);
  return chunk;
}

// Sends the request and reads the head before returning. If no head arrives in time, head_ stays
// empty and status() gives 0.
SseClient::SseClient(int port, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers)
    : connection_(port) {
  std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  connection_.send_raw(text + "\r\n");
  head_ = connection_.read_head();
  if (head_ && lower(head_->header("transfer-encoding")) != "chunked") {
    // A refusal: its body is the error envelope.
    connection_.read_body(*head_, std::chrono::seconds(5));
    ended_ = true;
  }
}

// Chunk borders and event borders are independent: one chunk may hold several events, and one
// event may span chunks. Text therefore gathers in pending_ and is cut at blank lines, and events
// already there are returned before the connection is read again.
std::optional<SseEvent> SseClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = pending_.find("\n\n");
    if (end != std::string::npos) {
      const std::string block = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      SseEvent event;
      std::size_t start = 0;
      // For the block "id: 7\ndata: x", 13 characters long, start goes 0, 6, 14 and the loop ends.
      // Lines without ": " are skipped, so a block with no known field gives an event with empty
      // strings.
      while (start <= block.size()) {
        std::size_t line_end = block.find('\n', start);
        if (line_end == std::string::npos) line_end = block.size();
        const std::string line = block.substr(start, line_end - start);
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) {
          const std::string field = line.substr(0, colon);
          const std::string value = line.substr(colon + 2);
          if (field == "id") event.id = value;
          else if (field == "event") event.event = value;
          else if (field == "data") event.data = value;
          else if (field == "retry") event.retry = value;
        }
        start = line_end + 1;
      }
      return event;
    }
    if (ended_) return std::nullopt;
    // Passes on only the time left, so many small chunks cannot stretch the call past its
    // deadline.
    const auto chunk = connection_.read_chunk(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration::zero())));
    if (!chunk) return std::nullopt;
    if (chunk->empty()) {
      // The next pass finds no complete block and returns nullopt; an unfinished last block is not
      // delivered.
      ended_ = true;
      continue;
    }
    pending_ += *chunk;
  }
}

// Chunked encoding is checked first, since it overrides Content-Length in HTTP/1.1. On failure in
// the chunked case, answer.body keeps the chunks received so far.
bool HttpConnection::read_body(HttpAnswer& answer, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (lower(answer.header("transfer-encoding")) == "chunked") {
    for (;;) {
      const auto chunk = read_chunk(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - Clock::now(), Clock::duration::zero())));
      if (!chunk) return false;
      if (chunk->empty()) return true;
      answer.body += *chunk;
    }
  }
  // With neither header the body counts as empty and the call succeeds without reading.
  const std::size_t length = answer.headers.count("content-length") ? std::stoul(answer.header("content-length")) : 0;
  while (buffer_.size() < length) {
    if (!fill(deadline)) return false;
  }
  answer.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return true;
}

// Head and body each get the full timeout, so the call can take up to twice that long.
std::optional<HttpAnswer> HttpConnection::read_answer(std::chrono::milliseconds timeout) {
  auto answer = read_head(timeout);
  if (!answer || !read_body(*answer, timeout)) return std::nullopt;
  return answer;
}

std::optional<HttpAnswer> HttpConnection::request(const std::string& method, const std::string& target,
                                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                                  const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // POST and PUT state a length even for an empty body, so the server knows that nothing follows.
  // Other methods with an empty body omit the header.
  if (!body.empty() || method == "POST" || method == "PUT") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  send_raw(text);
  return read_answer();
}

bool HttpConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // A closed connection polls as readable and recv then returns 0. MSG_PEEK leaves a waiting byte
  // in place for later reads, and such a byte makes the result false.
  return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

BackendProcess::BackendProcess(std::filesystem::path data_dir,
                               std::vector<std::pair<std::string, std::string>> env, int port) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  // Looked up before the fork so that a missing variable throws in the parent, not in the child.
  const std::string executable = backend_executable().string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // These changes happen in the child only, leaving the test's own environment alone. The
    // entries of env come second and can therefore override the data directory; the value
    // "<unset>" removes a variable.
    setenv("VELTRIN_DATA_DIR", data_dir.c_str(), 1);
    for (const auto& [name, value] : env) {
      if (value == "<unset>") unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    const std::string port_text = std::to_string(port);
    ::execl(executable.c_str(), executable.c_str(), "--port", port_text.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  ::close(pipe_fds[1]);
  output_fd_ = pipe_fds[0];
  // Also returns early when the child closes its output, as on a failed start. The pattern below
  // then finds nothing, port_ stays 0 and serving() is false.
  read_output(std::chrono::seconds(20), "已启动：http://127.0.0.1:");
  static const std::regex announced("已启动：http://127\\.0\\.0\\.1:(\\d+)");
  std::smatch match;
  if (std::regex_search(output_, match, announced)) port_ = std::stoi(match[1]);
}

// Appends to output_ until the marker appears, time runs out or the pipe ends. The search covers
// all output so far, so a marker seen earlier returns at once.
void BackendProcess::read_output(std::chrono::milliseconds timeout, const std::string& until) {
  const auto deadline = Clock::now() + timeout;
  while (output_.find(until) == std::string::npos) {
    pollfd p{output_fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return;
    char chunk[4096];
    const ssize_t n = ::read(output_fd_, chunk, sizeof chunk);
    if (n <= 0) return;
    output_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Polls every 10 ms and kills the child once the timeout has passed. The result is cached because
// a child can be reaped only once, and its pid may be reused afterwards.
int BackendProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return *exit_status_;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // This marker is not expected in the output, so the call drains what is left in the pipe
      // until it ends or 200 ms pass.
      read_output(std::chrono::milliseconds(200), "\x01never");
      // Death by signal is reported the way shells do: SIGTERM, number 15, gives 143.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return *exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  exit_status_ = -1;
  return -1;
}

int BackendProcess::terminate(std::chrono::milliseconds timeout) {
  // A child already reaped must not be signalled, since its pid may belong to another process by
  // now.
  if (exit_status_) return *exit_status_;
  ::kill(pid_, SIGTERM);
  return wait_exit(timeout);
}

BackendProcess::~BackendProcess() {
  // The pipe stays open until the child is gone, because wait_exit still reads its last output.
  terminate(std::chrono::seconds(5));
  if (output_fd_ >= 0) ::close(output_fd_);
}

}  // namespace veltrin::testing
