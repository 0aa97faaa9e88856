// veltrin-web: serves the web pages on 127.0.0.1:3000, pairs browsers and the
// desktop shell, and relays their API calls to the back end with the internal
// token, which never leaves this process.

#include "service/http_server.hpp"
#include "service/logging.hpp"
#include "web/server/asset_store.hpp"
#include "web/server/backend_relay.hpp"
#include "web/server/web_app.hpp"
#include "web/server/web_config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <spdlog/spdlog.h>

#include <charconv>
#include <csignal>
#include <filesystem>
#include <iostream>

namespace net = boost::asio;
using namespace veltrin;

namespace {

// A port left unset keeps the configured value; a non-empty error makes main print the usage and
// exit.
struct CommandLine {
  std::optional<unsigned short> port;
  std::optional<unsigned short> backend_port;
  bool show_help = false;
  std::string error;
};

// The whole text must be a number: "80a" stops early, "" and "-1" do not parse, and "70000" is out
// of range. On failure port is left untouched. 0 is accepted and lets the system pick a free port.
bool parse_port(std::string_view text, unsigned short& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

// Tests and benchmarks move the ports so they can run beside a user's own services.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    unsigned short port = 0;
    if (arg == "--help" || arg == "-h") {
      line.show_help = true;
    } else if ((arg == "--port" || arg == "--backend-port") && i + 1 < argc) {
      // ++i consumes the value so the loop does not read it as an argument. A flag in last place
      // has no value and falls through to the unknown-argument branch.
      if (!parse_port(argv[++i], port)) line.error = std::string(arg).append(" 需要 0 到 65535 之间的端口号");
      (arg == "--port" ? line.port : line.backend_port) = port;
    } else {
      line.error = std::string("未知参数：").append(arg);
    }
  }
  return line;
}

// The link names the running binary whatever the working directory; argv0 is used only when the
// link cannot be read.
std::filesystem::path executable_dir(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) self = std::filesystem::absolute(argv0, ec);
  return self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = parse_command_line(argc, argv);
  if (line.show_help || !line.error.empty()) {
    if (!line.error.empty()) std::cerr << line.error << '\n';
    std::cerr << "用法：veltrin-web [--port 端口] [--backend-port 端口]\n"
                 "在 HOSTNAME:PORT（默认 127.0.0.1:3000）上提供 Veltrin 网页界面，并把 /api/ 请求转给本机后端。\n";
    return line.error.empty() ? 0 : 2;
  }
  // With SIGPIPE ignored, writing to a connection the other side has closed returns an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  service::configure_logging();

  web::WebConfig config;
  try {
    config = web::load_web_config(executable_dir(argv[0]) / "web-ui");
  } catch (const std::exception& error) {
    spdlog::critical("启动失败：{}", error.what());
    return 1;
  }
  // Command-line ports override the loaded ones, and must do so before the relay and the server
  // are built from config.
  if (line.port) config.port = *line.port;
  if (line.backend_port) config.backend_port = *line.backend_port;
  for (const std::string& warning : config.warnings) spdlog::warn("{}", warning);

  // Locals are destroyed in reverse order, so assets, io and relay outlive the app and server
  // built on them.
  const web::AssetStore assets(config.asset_root);
  if (assets.empty()) spdlog::warn("没有找到构建好的网页界面：{}", config.asset_root.string());

  // One thread, the one calling io.run() below, runs all handlers; the relay's pool and counters
  // rely on this, as they take no locks.
  net::io_context io(1);
  web::BackendRelay relay(io, config.backend_port, config.internal_api_token, config.relay_pool_idle);
  web::WebApp app(config, assets, relay);
  service::HttpServer server(io, app);
  try {
    server.listen(config.host, config.port);
  } catch (const std::exception& error) {
    spdlog::critical("无法在 {}:{} 上监听：{}", config.host, config.port, error.what());
    return 1;
  }
  // With port 0 the real number is known only after listen, so the app is told here, before the
  // server starts.
  app.set_listening_port(server.port());
  server.start();
  std::string shown_host = config.host;
  // An IPv6 host needs brackets in a URL: "::1" is shown as "[::1]".
  if (shown_host.find(':') != std::string::npos) shown_host = std::string("[").append(config.host).append("]");
  service::service_logger()->info("Veltrin 网页端已启动：http://{}:{}", shown_host, server.port());

  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // An error means the wait was cancelled, not that a signal arrived.
    if (ec) return;
    service::service_logger()->info("正在停止 Veltrin 网页端");
    server.stop();
    io.stop();
  });
  io.run();
  return 0;
}
