// A back end with a long history: seeds a data directory with many stored
// runs (realistic sizes, mostly Chinese text), then measures what a user of
// such a history waits for and what the process holds: start-up to the first
// health answer, idle resident memory, the run listing under load (first
// page, deep offset, status filter, text search), health latency under load,
// and live event delivery with many streams over a few runs.

#include "common/clock.hpp"
#include "common/random.hpp"
#include "engine/run_record.hpp"
#include "store/run_listing_indexes.hpp"
#include "store/run_store.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/backend_process.hpp"

#include "bench_load.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace veltrin;
using namespace veltrin::testing;
using namespace veltrin::bench;
using nlohmann::json;

namespace {

struct Options {
  std::string backend;
  // Sets the size only when seeding. On a reused data directory it merely labels the printed
  // figures, so pass the number the directory was seeded with.
  int runs = 10000;
  int connections = 32;
  double seconds = 5.0;
  int starts = 5;
  // A data directory to seed once and keep, so repeated measurements skip
  // the seeding; empty: a fresh directory, removed at the end.
  std::string data;
  // Only the listing phase (with its idle-memory figure): for profiling.
  bool listing_only = false;
  // Only the listings whose label contains this text.
  std::string only;
  // Only the live event delivery, on a fresh empty store.
  bool delivery_only = false;
};

// --- seeding ------------------------------------------------------------------

const char* const PHRASES[] = {
    "我们团队", "下季度", "应该如何", "安排工作重点", "预算只有去年的一半", "是否继续投入", "新产品线",
    "市场竞争加剧", "用户增长放缓", "成本控制", "招聘计划", "供应商选择", "定价策略", "海外扩张",
    "技术债务", "组织调整", "客户流失", "渠道合作", "品牌升级", "数据安全", "现金流压力", "长期规划",
    "短期目标", "风险评估", "关键指标", "资源分配", "项目优先级", "团队士气", "合规要求", "效率提升",
};

// Joins randomly drawn phrases, closing every fourth with a full stop and the others with a comma.
// Eight phrases give two full sentences; three give a text that ends in a comma. The draws advance
// the caller's generator, so the order of calls decides which text each run gets.
std::string chinese_text(std::mt19937& random, std::size_t phrases) {
  std::uniform_int_distribution<std::size_t> pick(0, std::size(PHRASES) - 1);
  std::string text;
  for (std::size_t i = 0; i < phrases; ++i) {
    text += PHRASES[pick(random)];
    text += (i % 4 == 3) ? "。" : "，";
  }
  return text;
}

// Derives status, text lengths and token counts from the index and draws the wording from the
// shared generator, so the mix of runs is the same at every seeding. Only the ids, from
// random_uuid, are independent of both.
engine::RunRecord seeded_run(std::mt19937& random, int index, Timestamp created) {
  static const char* const SEATS[][2] = {{"analyst", "析理"}, {"challenger", "诘问"}, {"builder", "构策"},
                                         {"observer", "观澜"}};
  engine::RunRecord run;
  run.id = random_uuid();
  // Questions have 3 to 6 phrases. Every tenth one also carries the literal "50%" that one of the
  // listing searches asks for: 1,000 of 10,000 runs.
  run.question = chinese_text(random, 3 + index % 4) + (index % 10 == 0 ? " Q3 OKR 50% 预算" : "");
  run.provider_id = "mock";
  run.model = "veltrin-mock";
  run.workflow_engine = "state_graph";
  run.created_at = created;
  run.updated_at = created + std::chrono::minutes(3);
  const int kind = index % 100;
  // Out of each hundred runs, 80 are completed, 8 await final input, 5 failed, 4 were cancelled
  // and 3 stopped. Index 285, for example, gives kind 85 and so a run awaiting final input.
  run.status = kind < 80   ? engine::RunStatus::completed
               : kind < 88 ? engine::RunStatus::awaiting_final_input
               : kind < 93 ? engine::RunStatus::failed
               : kind < 97 ? engine::RunStatus::cancelled
                           : engine::RunStatus::stopped;
  // Each seat yields a role, a model assignment and one turn, all tied together by the seat's id.
  for (const auto& seat : SEATS) {
    run.participant_roles.push_back(json{{"id", seat[0]}, {"name", seat[1]}, {"role", seat[0]}, {"brief", "席位"}});
    providers::ResolvedAgentAssignment assignment;
    assignment.role = seat[0];
    assignment.provider_id = "mock";
    assignment.provider_name = "离线演示";
    assignment.model = "veltrin-mock";
    assignment.provider_snapshot = json{{"id", "mock"}, {"name", "离线演示"}, {"type", "mock"}};
    run.seat_assignments.push_back(assignment);
    engine::DiscussionTurn turn;
    turn.id = random_uuid();
    turn.speaker_id = seat[0];
    turn.speaker_name = seat[1];
    turn.role_label = "参与者";
    turn.content = chinese_text(random, 7 + index % 5);
    turn.provider_id = "mock";
    turn.model = "veltrin-mock";
    turn.created_at = created + std::chrono::seconds(20);
    run.discussion_turns.push_back(turn);
  }
  // One past the last of the four seats, as each has had its turn.
  run.current_speaker_index = 4;
  run.usage.model_calls = 5;
  run.usage.input_tokens = 4000 + index % 1000;
  run.usage.output_tokens = 1500 + index % 500;
  // Only completed runs carry a decision and only failed ones an error; the other statuses keep
  // both fields at their defaults. The decision copies run.usage, so the usage figures have to be
  // set before this point.
  if (run.status == engine::RunStatus::completed) {
    engine::FinalDecision decision;
    decision.final_answer = chinese_text(random, 8);
    decision.key_reasons = {chinese_text(random, 2), chinese_text(random, 2)};
    decision.confidence = json{{"level", "中"}, {"explanation", "依据有限"}};
    decision.provider_summary = json{{"provider", "mock"}, {"model", "veltrin-mock"}};
    decision.usage = run.usage;
    run.final_decision = decision;
  } else if (run.status == engine::RunStatus::failed) {
    run.error = "模型调用失败，请稍后重试。";
    run.recoverable = true;
  }
  return run;
}

// Writes the runs with the back end's own store, as if it had made them.
double seed(const std::filesystem::path& dir, int count) {
  // The fixed seed makes the drawn text repeat from one seeding to the next, so figures from
  // separate directories can be compared.
  std::mt19937 random(20261215);
  auto store = store::Store::open(dir / "veltrin.sqlite3");
  store::RunStore runs(*store);
  const Timestamp start = *parse_iso("2025-06-01T08:00:00+00:00");
  std::size_t bytes = 0;
  // One transaction around all saves means one commit for the whole history; a commit per run
  // would make seeding far slower.
  sqlite::Transaction transaction(store->db());
  // Runs lie 30 minutes apart, save for the ties: run 9 gets 30 * 8 = 240 minutes, the same as run
  // 8, and run 10 gets 300. The ties give the listing runs that creation time alone cannot order.
  for (int i = 0; i < count; ++i) {
    // Every tenth run shares its creation time with the one before it.
    const Timestamp created = start + std::chrono::minutes(30) * (i - (i % 10 == 9 ? 1 : 0));
    const engine::RunRecord run = seeded_run(random, i, created);
    runs.save_run(run);
    // The run is rendered a second time only to learn its JSON size for the printed average.
    bytes += engine::to_json(run).dump().size();
  }
  transaction.commit();
  return static_cast<double>(bytes) / count;
}

// In process, without HTTP: a listing right after a run on its first page
// was saved (as while a run is under way), beside the same listing again
// with nothing changed in between.
void listing_after_writes(const std::filesystem::path& dir) {
  auto store = store::Store::open(dir / "veltrin.sqlite3");
  store::RunStore runs(*store);
  // at(0) throws on an empty store, so the directory must hold at least one run before this is
  // called.
  engine::RunRecord run = runs.list_runs({.limit = 1}).runs.at(0);
  const struct {
    const char* what;
    store::RunListOptions options;
  } cases[] = {
      {"first page", {.limit = 50}},
      {"status=completed", {.limit = 50, .status = "completed"}},
      {"q=团队", {.limit = 50, .search = "团队"}},
  };
  std::printf("listing in process, summaries of 50, right after a save of a listed run / with nothing changed:\n");
  for (const auto& listing : cases) {
    std::vector<double> after_write, unchanged;
    for (int i = 0; i < 200; ++i) {
      // Moving updated_at makes each save a real change. The saves are permanent: three cases of
      // 200 leave this run 600 seconds later, and in a kept directory that adds up from one
      // invocation to the next.
      run.updated_at += std::chrono::seconds(1);
      runs.save_run(run);
      auto started = Clock::now();
      (void)runs.list_run_items(listing.options, store::RunItemForm::summary);
      after_write.push_back(ms_since(started));
      started = Clock::now();
      (void)runs.list_run_items(listing.options, store::RunItemForm::summary);
      unchanged.push_back(ms_since(started));
    }
    std::printf("  %-20s after a save p50 %.3f ms p99 %.3f ms; unchanged p50 %.3f ms p99 %.3f ms\n", listing.what,
                percentile(after_write, 0.5), percentile(after_write, 0.99), percentile(unchanged, 0.5),
                percentile(unchanged, 0.99));
  }
}

// --- HTTP load ----------------------------------------------------------------

void print_load(const char* what, const LoadResult& r, int connections) {
  // A load with failed answers still prints its figures, with a marker, because quick error
  // answers could otherwise pass for a good rate.
  std::printf("  %-34s %7.0f req/s  p50 %6.2f ms  p99 %6.2f ms  back-end CPU %.3f ms/request (%d connections%s)\n",
              what, r.rate, r.p50_ms, r.p99_ms, r.cpu_ms_per_request, connections,
              r.failed > 0 ? ", SOME ANSWERS NOT 200" : "");
}

// --- start-up -----------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> ENV = {{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}};

// Milliseconds from spawning the process to its first health answer.
double start_to_health(const std::filesystem::path& dir) {
  // The clock starts before the process is spawned, so the figure covers process creation, opening
  // the store and the first request.
  const auto started = Clock::now();
  BackendProcess backend(dir, ENV);
  // A failed start ends the whole program, as any number returned from here would enter the
  // caller's median.
  if (!backend.serving()) {
    std::cerr << "back end did not start:\n" << backend.output();
    std::exit(1);
  }
  HttpConnection connection(backend.port());
  const auto answer = connection.request("GET", "/api/health");
  if (!answer || answer->status != 200) std::exit(1);
  // Read before terminate(), so shutting down is not counted.
  const double ms = ms_since(started);
  backend.terminate();
  return ms;
}

// The first start of this build on a file written by a build without the
// listing indexes adds them before it serves: measured on a copy of the
// seeded file with the indexes taken out.
double first_start_adding_indexes(const std::filesystem::path& dir) {
  const auto copy = fresh_temp_dir("bench-history-unindexed");
  {
    // A checkpoint first, so the file alone holds every seeded run.
    sqlite::Database source(dir / "veltrin.sqlite3");
    // The enclosing block closes this connection before the copy is made. Only the main database
    // file is copied, so pages still in the write-ahead log would be missing from it.
    source.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::filesystem::copy_file(dir / "veltrin.sqlite3", copy / "veltrin.sqlite3");
  {
    sqlite::Database db(copy / "veltrin.sqlite3");
    // DROP INDEX without IF EXISTS is an error when the index is absent, so the copied file must
    // already have both. The block closes the database before the back end opens the same file.
    db.exec(std::string("DROP INDEX ") + store::RUN_ORDER_INDEX + "; DROP INDEX " + store::RUN_STATUS_INDEX);
  }
  const double ms = start_to_health(copy);
  std::filesystem::remove_all(copy);
  return ms;
}

long idle_kib(BackendProcess& backend) {
  {
    HttpConnection warm(backend.port());
    // A hundred answers first, so that memory taken up by the first requests is part of the
    // figure. The block then closes the connection, and the pause that follows lets the process
    // settle before it is read. The result is in KiB; the callers divide by 1024 for MiB.
    for (int i = 0; i < 100; ++i) warm.request("GET", "/api/health");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return resident_kib(backend.pid());
}

// --- live event delivery ------------------------------------------------------

std::vector<std::pair<std::string, std::string>> auth(bool body = false) {
  std::vector<std::pair<std::string, std::string>> headers = {{"X-Veltrin-Internal-Token", TOKEN}};
  if (body) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// Runs that wait for the user's final input, so each interjection is one save
// and one published event.
std::vector<std::string> waiting_runs(int port, int count) {
  HttpConnection connection(port);
  std::vector<std::string> ids;
  // All runs are created before the first is waited for, so they can progress side by side.
  for (int i = 0; i < count; ++i) {
    const auto answer = connection.request("POST", "/api/runs", auth(true),
                                           R"({"question":"我们团队应该如何安排下季度的工作重点？第 )" +
                                               std::to_string(i) + R"( 个"})");
    if (!answer || answer->status != 200) {
      std::cerr << "could not create a run\n";
      std::exit(1);
    }
    ids.push_back(json::parse(answer->body)["id"]);
  }
  // One limit of 60 seconds for all runs together, not for each.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (const std::string& id : ids) {
    for (;;) {
      const auto answer = connection.request("GET", "/api/runs/" + id, auth());
      // A request without an answer is simply tried again until the deadline. A run that ends in
      // another status is also polled until then, and the program exits.
      if (answer && json::parse(answer->body)["status"] == "awaiting_final_input") break;
      if (Clock::now() > deadline) {
        std::cerr << "runs did not reach the final input\n";
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return ids;
}

// Published counts interjections answered with 200; refused counts other answers and also requests
// that got none. Deliveries counts events received by streams, so one interjection can add
// several.
struct DeliveryResult {
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t deliveries = 0;
  long published = 0;
  long refused = 0;
  double cpu_ms_per_publish = 0;  // the back end's CPU time per interjection and its deliveries
};

// Opens the streams, starts one publisher thread per run, then reads all streams from this thread
// with poll. A latency is the time of receipt less the event's own created_at; both are wall-clock
// times from one machine and can be subtracted. The pid must belong to the process on that port,
// and run_count and the rate must be above zero.
DeliveryResult event_delivery(int pid, int port, int run_count, int stream_count, double publishes_per_second,
                              double seconds) {
  const std::vector<std::string> ids = waiting_runs(port, run_count);
  struct Stream {
    int fd = -1;
    std::string raw, decoded;
    bool head_done = false;
    Timestamp connected{};
  };
  std::vector<Stream> streams(static_cast<std::size_t>(stream_count));
  for (int i = 0; i < stream_count; ++i) {
    Stream& s = streams[static_cast<std::size_t>(i)];
    s.fd = connect_loopback(port);
    // Streams are dealt out in turn: 50 over 7 runs puts 8 on the first run and 7 on each of the
    // others.
    const std::string request = "GET /api/runs/" + ids[static_cast<std::size_t>(i % run_count)] +
                                "/events HTTP/1.1\r\nHost: 127.0.0.1:8001\r\n"
                                "X-Veltrin-Internal-Token: " + TOKEN + "\r\n\r\n";
    ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
  }

  // Taken once the runs are waiting, so the cost of creating them stays out of the CPU time per
  // interjection.
  const double cpu_before = process_cpu_seconds(pid);
  std::atomic<bool> stop{false};
  std::atomic<long> published{0}, refused{0};
  // One publisher per run, together at the asked rate, each on its own
  // keep-alive connection.
  std::vector<std::thread> publishers;
  // For 350 a second over 7 runs this is 50 per run, one every 20 ms.
  const double per_run = publishes_per_second / run_count;
  for (int r = 0; r < run_count; ++r) {
    // The index r is captured by value because the loop goes on changing it. Everything else is
    // captured by reference, which holds only because the threads are joined before this function
    // returns.
    publishers.emplace_back([&, r] {
      HttpConnection connection(port);
      const auto interval = std::chrono::duration<double>(1.0 / per_run);
      // Staggers the publishers across one interval: with 7 runs at 20 ms, run 1 starts about 2.9
      // ms after its base time. Otherwise they would all send at the same moment and measure
      // bursts.
      auto next = Clock::now() + std::chrono::duration_cast<Clock::duration>(interval * (r / double(run_count)));
      int n = 0;
      while (!stop) {
        std::this_thread::sleep_until(next);
        // The next time follows the plan, not the last answer, so after a slow answer the
        // publisher sends without pause until it has caught up. It still waits for each answer, so
        // answers slower than the interval lower the real rate.
        next += std::chrono::duration_cast<Clock::duration>(interval);
        const auto answer = connection.request(
            "POST", "/api/runs/" + ids[static_cast<std::size_t>(r)] + "/interject", auth(true),
            R"({"action":"interject","message":"补充第 )" + std::to_string(n++) + R"( 条：预算只有去年的一半"})");
        if (answer && answer->status == 200) ++published;
        else ++refused;
      }
    });
  }

  std::vector<double> latencies;
  std::vector<pollfd> polls(streams.size());
  std::vector<char> buffer(1 << 16);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < streams.size(); ++i) polls[i] = {streams[i].fd, POLLIN, 0};
    // The 5 ms timeout brings the loop back to check the end time even when no event arrives.
    if (::poll(polls.data(), polls.size(), 5) <= 0) continue;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      Stream& s = streams[i];
      // One read per ready stream and turn keeps a busy stream from holding up the others; poll
      // reports whatever is left over on the next turn.
      const ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        std::cerr << "stream closed early\n";
        std::exit(1);
      }
      // Taken before any parsing, so decoding this read does not add to its latency. Events that
      // arrive in one read share this time.
      const Timestamp received = utc_now();
      s.raw.append(buffer.data(), static_cast<std::size_t>(n));
      if (!s.head_done) {
        const std::size_t head_end = s.raw.find("\r\n\r\n");
        // The response head can arrive in pieces; raw keeps them until the blank line is there.
        if (head_end == std::string::npos) continue;
        if (s.raw.compare(0, 12, "HTTP/1.1 200") != 0) {
          std::cerr << "stream refused: " << s.raw.substr(0, 200) << "\n";
          std::exit(1);
        }
        // Body bytes that came in the same read as the head stay in raw and go on to the chunk
        // loop.
        s.raw.erase(0, head_end + 4);
        s.head_done = true;
        s.connected = received;
      }
      for (;;) {  // chunked transfer coding
        const std::size_t size_end = s.raw.find("\r\n");
        if (size_end == std::string::npos) break;
        // Chunk sizes are hexadecimal: "1a" means 26 bytes of data, so with its size line and
        // closing line break the chunk takes 2 + 2 + 26 + 2 = 32 bytes. If fewer have arrived, the
        // loop stops and the chunk waits in raw for the next read.
        const std::size_t size = std::stoul(s.raw.substr(0, size_end), nullptr, 16);
        if (s.raw.size() < size_end + 2 + size + 2) break;
        s.decoded += s.raw.substr(size_end + 2, size);
        s.raw.erase(0, size_end + 2 + size + 2);
      }
      std::size_t block_end;
      // An event block ends with a blank line and need not match chunk borders, so decoded keeps
      // an unfinished block between reads.
      while ((block_end = s.decoded.find("\n\n")) != std::string::npos) {
        const std::string block = s.decoded.substr(0, block_end);
        s.decoded.erase(0, block_end + 2);
        const std::size_t data = block.find("data: ");
        // Blocks without a leading id line or without data are not events and are passed over.
        if (block.rfind("id: ", 0) != 0 || data == std::string::npos) continue;
        // Everything after "data: " is parsed as JSON, so the data has to be a single line and the
        // last field of its block.
        const json event = json::parse(block.substr(data + 6));
        const Timestamp created = *parse_iso(event["created_at"].get<std::string>());
        // Events created before the stream was connected are left out: their age would measure how
        // long they had been stored, not how fast they were delivered.
        if (created >= s.connected) {
          latencies.push_back(std::chrono::duration<double, std::milli>(received - created).count());
        }
      }
    }
  }
  // Each publisher finishes the request it is in before it sees the flag. Such late interjections
  // count as published and in the CPU time, but their events are no longer read, so they add no
  // deliveries.
  stop = true;
  for (std::thread& publisher : publishers) publisher.join();
  const double cpu = process_cpu_seconds(pid) - cpu_before;
  for (const Stream& s : streams) ::close(s.fd);
  DeliveryResult result;
  // Seconds of CPU time times 1000, per accepted interjection; 0 when none was accepted, which
  // avoids a division by zero.
  result.cpu_ms_per_publish = published > 0 ? 1000.0 * cpu / static_cast<double>(published) : 0;
  result.deliveries = latencies.size();
  result.p50_ms = percentile(latencies, 0.5);
  result.p99_ms = percentile(latencies, 0.99);
  result.published = published;
  result.refused = refused;
  return result;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the following argument and moves i past it. For a flag at the very end it gives an
    // empty string, on which std::stoi and std::stod throw. Arguments that match no flag are
    // ignored.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--backend") options.backend = next();
    else if (arg == "--runs") options.runs = std::stoi(next());
    else if (arg == "--connections") options.connections = std::stoi(next());
    else if (arg == "--seconds") options.seconds = std::stod(next());
    else if (arg == "--starts") options.starts = std::stoi(next());
    else if (arg == "--data") options.data = next();
    else if (arg == "--listing-only") options.listing_only = true;
    else if (arg == "--only") options.only = next();
    else if (arg == "--delivery-only") options.delivery_only = true;
  }
  return options;
}

void print_delivery(BackendProcess& backend, double seconds) {
  // The counts 7, 50 and 350 are repeated in the printed text, so change both together.
  const DeliveryResult delivery = event_delivery(backend.pid(), backend.port(), 7, 50, 350, seconds);
  std::printf("live event delivery, 50 streams over 7 waiting runs, interjections at 350/s for %.0f s: "
              "p50 %.2f ms, p99 %.2f ms over %zu deliveries (%ld published, %ld refused); "
              "back-end CPU %.3f ms per interjection with its deliveries\n",
              seconds, delivery.p50_ms, delivery.p99_ms, delivery.deliveries, delivery.published, delivery.refused,
              delivery.cpu_ms_per_publish);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  if (options.backend.empty()) {
    std::cerr << "usage: history_bench --backend PATH [--runs N] [--connections N] [--seconds S] [--starts N]\n"
                 "                     [--data DIR (seeded once, kept)] [--listing-only]\n"
                 "                     [--only LABEL-TEXT] [--delivery-only]\n";
    return 2;
  }
  // The path from --backend is passed on only through this variable, so it must be set before the
  // first BackendProcess is built.
  setenv("VELTRIN_BACKEND_EXE", options.backend.c_str(), 1);

  const bool keep = !options.data.empty();
  const std::filesystem::path dir = keep ? std::filesystem::path(options.data) : fresh_temp_dir("bench-history");
  // Checked before seeding, which creates this very file; its presence alone decides that the
  // history is reused.
  const bool seeded = keep && std::filesystem::exists(dir / "veltrin.sqlite3");
  if (keep) std::filesystem::create_directories(dir);

  if (options.delivery_only) {
    // The interjections write to the store, so this mode gets a directory of its own and leaves a
    // kept history untouched.
    const auto delivery_dir = fresh_temp_dir("bench-history-delivery");
    BackendProcess backend(delivery_dir, ENV);
    if (!backend.serving()) return 1;
    print_delivery(backend, options.seconds);
    backend.terminate();
    std::filesystem::remove_all(delivery_dir);
    return 0;
  }

  // Stays 0 with --listing-only, where the empty store is not measured, and is then printed as 0.0
  // MiB.
  long empty_idle = 0;
  std::vector<double> empty_starts;
  if (!options.listing_only) {
    // An empty store, for comparison.
    const auto empty_dir = fresh_temp_dir("bench-history-empty");
    for (int i = 0; i < options.starts; ++i) empty_starts.push_back(start_to_health(empty_dir));
    {
      BackendProcess backend(empty_dir, ENV);
      empty_idle = idle_kib(backend);
      backend.terminate();
    }
    std::filesystem::remove_all(empty_dir);
  }

  if (seeded) {
    std::printf("history reused from %s\n", dir.c_str());
  } else {
    const auto seeding = Clock::now();
    const double average_bytes = seed(dir, options.runs);
    std::printf("history of %d runs (%.0f bytes of JSON each on average) seeded in %.1f s\n", options.runs,
                average_bytes, ms_since(seeding) / 1000.0);
  }
  // Runs while no back end is open on the directory, so no other process competes for the file.
  listing_after_writes(dir);
  if (!options.listing_only) {
    // The first start after seeding is kept apart, so that it does not enter the median of the
    // later ones.
    const double first_start = start_to_health(dir);
    std::vector<double> starts;
    for (int i = 0; i < options.starts; ++i) starts.push_back(start_to_health(dir));
    const double adding_indexes = first_start_adding_indexes(dir);
    std::printf("start to first health answer: %d runs median %.1f ms (first start %.0f ms; first start on a file "
                "without the listing indexes, adding them: %.0f ms); empty store median %.1f ms\n",
                options.runs, percentile(starts, 0.5), first_start, adding_indexes, percentile(empty_starts, 0.5));
  }

  BackendProcess backend(dir, ENV);
  if (!backend.serving()) return 1;
  const long idle = idle_kib(backend);
  std::printf("resident memory, idle after start-up: %d runs %.1f MiB; empty store %.1f MiB\n", options.runs,
              idle / 1024.0, empty_idle / 1024.0);

  const int port = backend.port();
  const int c = options.connections;
  std::printf("run listing, summaries of 50 (one server thread, load generator on the same machine):\n");
  // The targets are percent-encoded: %E5%9B%A2%E9%98%9F is 团队 in UTF-8, and 50%25 is "50%". Offset
  // 5000 fits the default of 10,000 runs, of which 8,000 are completed; with 6,000 runs only 4,800
  // would be, and that page would come back empty.
  const struct {
    const char* what;
    std::string target;
  } listings[] = {
      {"first page", "/api/runs?limit=50&summary=true"},
      {"offset 5000", "/api/runs?limit=50&summary=true&offset=5000"},
      {"status=completed", "/api/runs?limit=50&summary=true&status=completed"},
      {"status=completed, offset 5000", "/api/runs?limit=50&summary=true&status=completed&offset=5000"},
      {"q=团队 (Chinese)", "/api/runs?limit=50&summary=true&q=%E5%9B%A2%E9%98%9F"},
      {"q=50% (no early stop, counts all)", "/api/runs?limit=50&summary=true&q=50%25"},
      {"first page, full records", "/api/runs?limit=50"},
  };
  for (const auto& listing : listings) {
    if (std::string_view(listing.what).find(options.only) == std::string_view::npos) continue;
    print_load(listing.what, drive(backend.pid(), port, {listing.target}, true, c, options.seconds), c);
  }
  // A different page for every request, across the whole history: more pages
  // than any cache holds, so each answer reads and renders its runs.
  const char* const across = "every page in turn (200 pages)";
  if (std::string_view(across).find(options.only) != std::string_view::npos) {
    std::vector<std::string> pages;
    // Offsets 0 to 9,950 in steps of 50 make the 200 pages named in the label. The limit is fixed
    // at the default history size and does not follow --runs, so a smaller history yields empty
    // pages at the end.
    for (int offset = 0; offset < 10000; offset += 50) {
      pages.push_back("/api/runs?limit=50&summary=true&offset=" + std::to_string(offset));
    }
    print_load(across, drive(backend.pid(), port, pages, true, c, options.seconds), c);
  }
  // Same process as the idle figure above, so the difference is what the listing load left behind.
  std::printf("resident memory after the listing load: %.1f MiB\n", resident_kib(backend.pid()) / 1024.0);
  print_load("health", drive(backend.pid(), port, {"/api/health"}, false, c, options.seconds), c);
  if (options.listing_only) {
    backend.terminate();
    return 0;
  }

  // This creates seven more runs in the history, so it comes after the listings, whose figures
  // then cover the seeded runs alone. With a kept directory those runs remain for the next
  // invocation.
  print_delivery(backend, options.seconds);
  backend.terminate();
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
