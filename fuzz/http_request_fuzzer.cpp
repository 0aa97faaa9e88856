// Raw bytes from a client, through the real server and the whole back end:
// the HTTP parser, the boundary, the router, every route's body and parameter
// reading, the store. Each input is written to a fresh loopback connection
// and the connection is read to its end.
//
// Invariants: every answer starts with an HTTP/1.x status line of a status
// the service sends on purpose, never 500 (an unexpected failure), and the
// service keeps answering: a health request after each input succeeds.
#include "service/backend.hpp"
#include "service/http_server.hpp"
#include "service/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace net = boost::asio;
using namespace veltrin;

namespace {

// The token the seed corpus carries, so inputs reach the routes behind the boundary.
constexpr const char* FUZZ_TOKEN = "fuzz-internal-token-0123456789abcdefghijklmnopqrstuv";

struct Service {
  net::io_context io{1};
  std::unique_ptr<service::Backend> backend;
  std::unique_ptr<service::HttpServer> server;
  std::thread loop;
  unsigned short port = 0;
};

Service* service_instance = nullptr;

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Everything the server sends until it closes, or until it goes quiet for
// `quiet`: an event stream stays open, and its head is all that is checked.
std::string read_answer(int fd, std::chrono::milliseconds quiet) {
  std::string answer;
  char buffer[16384];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(quiet.count()));
    if (ready <= 0) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    if (answer.size() > (64u << 20)) break;
  }
  return answer;
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the server may close early (a refused head)
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

[[noreturn]] void fail(const char* what, std::string_view answer) {
  std::fprintf(stderr, "http_request_fuzzer: %s\n%.*s\n", what, static_cast<int>(std::min<std::size_t>(answer.size(), 4096)),
               answer.data());
  std::abort();
}

// Checks the status line of every answer the connection carried.
void check_answers(std::string_view answer) {
  std::size_t at = 0;
  while ((at = answer.find("HTTP/1.", at)) != std::string_view::npos) {
    if (at != 0 && answer.substr(at - 2, 2) != "\r\n" && answer.substr(at - 1, 1) != "\n") {
      ++at;  // inside a body
      continue;
    }
    if (answer.size() < at + 12) fail("a truncated status line", answer.substr(at));
    const std::string_view code = answer.substr(at + 9, 3);
    if (code == "500") fail("an unexpected failure (500)", answer.substr(at));
    if (code[0] < '1' || code[0] > '5') fail("a status outside 1xx-5xx", answer.substr(at));
    at += 12;
  }
}

void check_health(unsigned short port) {
  const int fd = connect_to(port);
  static constexpr std::string_view HEALTH = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nConnection: close\r\n\r\n";
  write_all(fd, reinterpret_cast<const std::uint8_t*>(HEALTH.data()), HEALTH.size());
  const std::string answer = read_answer(fd, std::chrono::seconds(10));
  ::close(fd);
  if (answer.rfind("HTTP/1.1 200", 0) != 0) fail("the service stopped answering health", answer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto data_dir = std::filesystem::temp_directory_path() / ("veltrin-fuzz-http-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data_dir);
  ::setenv("VELTRIN_DATA_DIR", data_dir.c_str(), 1);
  ::setenv("VELTRIN_INTERNAL_API_TOKEN", FUZZ_TOKEN, 1);
  ::setenv("VELTRIN_HIGH_RISK_REVIEWERS", "dr-wang:physician-secret-1,officer-zhao:officer-secret-1", 1);
  // No secret service and no CC Switch log: nothing outside the process is touched.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrin-fuzz-bus", 1);
  ::setenv("CCSWITCH_DB_PATH", (data_dir / "no-cc-switch.db").c_str(), 1);
  service::configure_logging();
  auto* s = new Service;
  s->backend = service::Backend::assemble({data_dir / "veltrin.sqlite3", data_dir, s->io.get_executor()});
  s->server = std::make_unique<service::HttpServer>(s->io, s->backend->app());
  s->server->listen("127.0.0.1", 0);
  s->port = s->server->port();
  net::co_spawn(
      s->io,
      [s]() -> net::awaitable<void> {
        co_await s->backend->app().run_startup_hooks();
        s->server->start();
      },
      net::detached);
  s->loop = std::thread([s] { s->io.run(); });
  service_instance = s;
  check_health(s->port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const unsigned short port = service_instance->port;
  const int fd = connect_to(port);
  write_all(fd, data, size);
  ::shutdown(fd, SHUT_WR);
  const std::string answer = read_answer(fd, std::chrono::milliseconds(300));
  ::close(fd);
  check_answers(answer);
  check_health(port);
  return 0;
}
