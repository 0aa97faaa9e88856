// A long soak of one back end: many live event streams held open while runs
// are created, finished and deleted in waves, and streams are dropped and
// resumed from their last event. Reports the back end's resident memory over
// time; it should level off once the process has warmed up, not keep growing
// with the churn.
//
//   soak_bench --backend PATH [--minutes 30] [--streams 1000] [--runs 200]

#include "support/backend_process.hpp"

#include "bench_load.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

using namespace veltrin::testing;
using namespace veltrin::bench;
using nlohmann::json;

namespace {

const std::vector<std::pair<std::string, std::string>> JSON_HEADERS{{"X-Veltrin-Internal-Token", TOKEN},
                                                                    {"Content-Type", "application/json"}};

struct Stream {
  std::string run_id;
  int fd = -1;
  std::string pending;   // bytes not yet scanned for event ids
  long long last_id = 0;
  long events = 0;
};

void open_stream(Stream& s, int port) {
  s.fd = connect_loopback(port);
  std::string request = "GET /api/runs/" + s.run_id + "/events HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n"
                        "X-Veltrin-Internal-Token: " + TOKEN + "\r\n";
  if (s.last_id > 0) request += "Last-Event-ID: " + std::to_string(s.last_id) + "\r\n";
  request += "\r\n";
  ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
}

// Notes the ids of whole event blocks; the chunk framing around them does not
// matter for that.
void scan(Stream& s) {
  std::size_t at = 0;
  while (true) {
    const std::size_t id = s.pending.find("id: ", at);
    if (id == std::string::npos) break;
    const std::size_t end = s.pending.find('\n', id);
    if (end == std::string::npos) break;
    const long long value = std::atoll(s.pending.c_str() + id + 4);
    if (value > s.last_id) s.last_id = value;
    ++s.events;
    at = end;
  }
  s.pending.erase(0, at);
  if (s.pending.size() > 65536) s.pending.erase(0, s.pending.size() - 4096);
}

std::string create_run(HttpConnection& connection, const std::string& question, bool auto_summarize) {
  json body = {{"question", question}};
  if (auto_summarize) body["auto_summarize"] = true;
  const auto answer = connection.request("POST", "/api/runs", JSON_HEADERS, body.dump());
  if (!answer || answer->status != 200) {
    std::cerr << "creating a run failed: " << (answer ? answer->body : "no answer") << "\n";
    std::exit(1);
  }
  return json::parse(answer->body)["id"];
}

std::string status_of(HttpConnection& connection, const std::string& id) {
  const auto answer = connection.request("GET", "/api/runs/" + id, {{"X-Veltrin-Internal-Token", TOKEN}});
  if (!answer || answer->status != 200) return "";
  return json::parse(answer->body)["status"];
}

}  // namespace

int main(int argc, char** argv) {
  std::string executable;
  double minutes = 30;
  int stream_count = 1000;
  int wave = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--backend" && i + 1 < argc) executable = argv[++i];
    else if (arg == "--minutes" && i + 1 < argc) minutes = std::stod(argv[++i]);
    else if (arg == "--streams" && i + 1 < argc) stream_count = std::stoi(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) wave = std::stoi(argv[++i]);
  }
  if (executable.empty()) {
    std::cerr << "usage: soak_bench --backend PATH [--minutes M] [--streams N] [--runs N]\n";
    return 2;
  }
  // Streams, the waves' connections and the back end's own files.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(stream_count + wave + 256)) {
    std::cerr << "the file limit (" << files.rlim_cur << ") is too low for " << stream_count << " streams\n";
    return 2;
  }

  setenv("VELTRIN_BACKEND_EXE", executable.c_str(), 1);
  const auto dir = fresh_temp_dir("bench-soak");
  BackendProcess backend(dir, {{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}});
  if (!backend.serving()) {
    std::cerr << backend.output();
    return 1;
  }
  HttpConnection control(backend.port());

  // Runs that wait for the user's final input carry the long-lived streams;
  // interjections give them live events. Every ROTATION waves they are
  // replaced by new ones (the streams move over, the old runs are deleted),
  // so the runs' own growth from interjections stays bounded and what the
  // memory shows is the process, not the runs getting longer.
  constexpr long ROTATION = 100;
  const int hosts = std::max(1, stream_count / 20);
  long generation = 0;
  const auto start_hosts = [&] {
    std::vector<std::string> ids;
    for (int i = 0; i < hosts; ++i) {
      ids.push_back(create_run(control, "长期等待的审议第 " + std::to_string(generation) + "-" + std::to_string(i) + " 个", false));
    }
    for (const std::string& id : ids) {
      for (int tries = 0; tries < 200 && status_of(control, id) != "awaiting_final_input"; ++tries) ::usleep(20000);
    }
    ++generation;
    return ids;
  };
  std::vector<std::string> waiting = start_hosts();
  std::vector<Stream> streams(static_cast<std::size_t>(stream_count));
  for (int i = 0; i < stream_count; ++i) {
    streams[static_cast<std::size_t>(i)].run_id = waiting[static_cast<std::size_t>(i % hosts)];
    open_stream(streams[static_cast<std::size_t>(i)], backend.port());
  }
  const auto rotate_hosts = [&] {
    const std::vector<std::string> old = waiting;
    waiting = start_hosts();
    for (std::size_t i = 0; i < streams.size(); ++i) {
      ::close(streams[i].fd);
      const long seen = streams[i].events;
      streams[i] = Stream{};
      streams[i].events = seen;
      streams[i].run_id = waiting[i % waiting.size()];
      open_stream(streams[i], backend.port());
    }
    for (const std::string& id : old) control.request("DELETE", "/api/runs/" + id, {{"X-Veltrin-Internal-Token", TOKEN}});
  };

  std::mt19937 random(7);
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration<double, std::ratio<60>>(minutes);
  auto next_sample = started;
  long waves = 0, interjections = 0, reopened = 0, created = 0;
  std::vector<pollfd> polls(streams.size());
  char buffer[65536];
  std::printf("%8s %10s %8s %10s %10s %10s\n", "seconds", "rss_kib", "waves", "runs", "reopened", "events");

  while (Clock::now() < deadline) {
    // A wave: runs created at once, finished on their own, then deleted.
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(wave));
    for (int i = 0; i < wave; ++i) ids.push_back(create_run(control, "批次审议 " + std::to_string(created + i), true));
    created += wave;
    for (const std::string& id : ids) {
      for (int tries = 0; tries < 500; ++tries) {
        const std::string status = status_of(control, id);
        if (status == "completed" || status == "failed" || status == "stopped") break;
        ::usleep(5000);
      }
      control.request("DELETE", "/api/runs/" + id, {{"X-Veltrin-Internal-Token", TOKEN}});
    }
    ++waves;
    if (waves % ROTATION == 0) rotate_hosts();

    // Live traffic on the long-lived streams, a tenth of them dropped and resumed.
    {
      const std::string& id = waiting[random() % waiting.size()];
      control.request("POST", "/api/runs/" + id + "/interject", JSON_HEADERS,
                      json{{"action", "interject"}, {"message", "补充一条信息"}}.dump());
      ++interjections;
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      polls[i] = {streams[i].fd, POLLIN, 0};
    }
    ::poll(polls.data(), polls.size(), 50);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!(polls[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t got = ::recv(streams[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        streams[i].pending.append(buffer, static_cast<std::size_t>(got));
        scan(streams[i]);
      } else if (got == 0) {
        ::close(streams[i].fd);
        open_stream(streams[i], backend.port());
        ++reopened;
      }
    }
    for (std::size_t n = 0; n < streams.size() / 10; ++n) {
      Stream& s = streams[random() % streams.size()];
      ::close(s.fd);
      open_stream(s, backend.port());
      ++reopened;
    }

    if (Clock::now() >= next_sample) {
      long events = 0;
      for (const Stream& s : streams) events += s.events;
      std::printf("%8.0f %10ld %8ld %10ld %10ld %10ld\n", ms_since(started) / 1000, resident_kib(backend.pid()), waves,
                  created, reopened, events);
      std::fflush(stdout);
      next_sample += std::chrono::seconds(30);
    }
  }
  std::printf("done: %ld waves of %d runs, %ld interjections, %ld stream reconnections; rss %ld KiB at the end\n",
              waves, wave, interjections, reopened, resident_kib(backend.pid()));
  for (Stream& s : streams) ::close(s.fd);
  backend.terminate();
  std::filesystem::remove_all(dir);
  return 0;
}
