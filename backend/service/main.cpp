// veltrin-backend: the local HTTP service on 127.0.0.1:8001.

#include "common/text.hpp"
#include "service/backend.hpp"
#include "service/http_server.hpp"
#include "service/logging.hpp"
#include "store/data_dir.hpp"
#include "store/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace net = boost::asio;
using namespace veltrin;

namespace {

constexpr const char* HOST = "127.0.0.1";
constexpr unsigned short DEFAULT_PORT = 8001;
// How long requests already in flight at a stop may take to be answered.
constexpr std::chrono::milliseconds STOP_GRACE{3000};

struct CommandLine {
  unsigned short port = DEFAULT_PORT;
  bool show_help = false;
  std::string error;
};

// The address is fixed; only tests and benchmarks move the port, so several
// instances can run beside a user's own.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      line.show_help = true;
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
        line.error = "--port 需要 0 到 65535 之间的端口号";
      }
      line.port = static_cast<unsigned short>(port);
    } else {
      line.error = "未知参数：" + std::string(arg);
    }
  }
  return line;
}

std::filesystem::path executable_dir(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  return self.parent_path();
}

net::awaitable<void> start_serving(service::Backend& backend, service::HttpServer& server, int& exit_code) {
  try {
    co_await backend.app().run_startup_hooks();
  } catch (const std::exception& error) {
    spdlog::critical("启动失败：{}", error.what());
    exit_code = 1;
    server.stop();
    co_return;
  }
  server.start();
  service::service_logger()->info("Veltrin 后端已启动：http://{}:{}", HOST, server.port());
}

net::awaitable<void> shut_down(service::Backend& backend, service::HttpServer& server, net::io_context& io) {
  service::service_logger()->info("正在停止 Veltrin 后端");
  co_await server.drain(STOP_GRACE);
  try {
    co_await backend.app().run_shutdown_hooks();
  } catch (const std::exception& error) {
    spdlog::error("停止时出错：{}", error.what());
  }
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = parse_command_line(argc, argv);
  if (line.show_help || !line.error.empty()) {
    if (!line.error.empty()) std::cerr << line.error << '\n';
    std::cerr << "用法：veltrin-backend [--port 端口]\n"
                 "在 127.0.0.1 上提供 Veltrin 本机服务（默认端口 8001）。\n";
    return line.error.empty() ? 0 : 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // A save of a run with a long discussion allocates and frees buffers of a
  // few hundred KiB (the record's text, SQLite's parse of it for the listing
  // indexes). By default glibc hands such memory back to the kernel on every
  // free and faults it in again on the next save, which cost more than the
  // save itself; up to 16 MiB of free heap is kept instead.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  service::configure_logging();

  // The back end outlives the io_context, so coroutine frames destroyed with
  // the io_context still find the store and orchestrator they refer to.
  std::unique_ptr<service::Backend> backend;
  net::io_context io(1);
  try {
    backend = service::Backend::assemble({store::database_path(), executable_dir(argv[0]), io.get_executor()});
  } catch (const std::exception& error) {
    spdlog::critical("启动失败：{}", error.what());
    return 1;
  }

  service::ServerLimits limits;
  // How long an idle keep-alive connection stays open; tests shorten it
  // rather than wait a minute.
  if (const auto ms = env_milliseconds("VELTRIN_HTTP_IDLE_TIMEOUT_MS", 50, 3'600'000)) {
    limits.idle_timeout = std::chrono::milliseconds(*ms);
  }
  service::HttpServer server(io, backend->app(), limits);
  try {
    server.listen(HOST, line.port);
  } catch (const std::exception& error) {
    spdlog::critical("无法在 {}:{} 上监听：{}", HOST, line.port, error.what());
    return 1;
  }

  int exit_code = 0;
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    net::co_spawn(io, shut_down(*backend, server, io), net::detached);
    // Whoever asks twice wants the process gone now, not after the grace period.
    signals.async_wait([](const boost::system::error_code& again, int) {
      if (!again) std::_Exit(1);
    });
  });
  net::co_spawn(io, start_serving(*backend, server, exit_code), [&](std::exception_ptr failure) {
    if (failure || exit_code != 0) {
      exit_code = exit_code != 0 ? exit_code : 1;
      io.stop();
    }
  });
  io.run();
  // The store outlives the loop; its log must not post to it any more.
  backend->store().durable_log().release_loop();
  return exit_code;
}
