// The maintenance work a user waits on or must not notice: exporting the
// diagnostics bundle of a long history, and hashing a large update package
// on a worker thread while the loop keeps answering health probes.

#include "bench_load.hpp"

#include "common/random.hpp"
#include "common/worker_pool.hpp"
#include "maintenance/diagnostics.hpp"
#include "maintenance/zip_archive.hpp"
#include "providers/assignment_records.hpp"
#include "providers/provider_map.hpp"
#include "service/application.hpp"
#include "service/frame_routes.hpp"
#include "service/http_server.hpp"
#include "store/run_store.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace veltrin;
using namespace veltrin::bench;
namespace fs = std::filesystem;

namespace {

// The defaults give the full-size measurement: 10000 runs with 12 events each seed 120000 event
// rows beside the run rows, and 1ull << 30 bytes is a package of 1 GiB.
struct Options {
  int runs = 10000;
  int events_per_run = 12;
  int exports = 50;
  std::uint64_t package_bytes = 1ull << 30;
  int connections = 4;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the flag and moves i past it, so a value is not looked at again as
    // a flag. A flag that ends the command line gets "0".
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : "0"; };
    if (arg == "--runs") options.runs = std::stoi(next());
    else if (arg == "--events") options.events_per_run = std::stoi(next());
    else if (arg == "--exports") options.exports = std::stoi(next());
    else if (arg == "--package-mib") options.package_bytes = std::stoull(next()) << 20;
    else if (arg == "--connections") options.connections = std::stoi(next());
  }
  return options;
}

// Runs of about the size a finished four-seat run has (~4.6 KB of JSON) with
// their events, written as rows: the export reads counts and file sizes and
// checks the whole file, so what the rows say does not matter, their bulk does.
void seed(store::Store& store, const Options& options) {
  // A fixed seed gives the same question suffixes in each execution; the ids still come from
  // random_uuid_hex.
  std::mt19937 random(20261218);
  const std::string filler(4000, 'x');
  auto& db = store.db();
  // One transaction spans all the rows. Without it SQLite would commit every insert on its own,
  // and seeding would mostly measure those commits.
  sqlite::Transaction transaction(db);
  auto run_insert = db.prepare("INSERT INTO runs (id, payload, created_at) VALUES (?, ?, ?)");
  auto event_insert = db.prepare("INSERT INTO run_events (run_id, payload, created_at) VALUES (?, ?, ?)");
  for (int i = 0; i < options.runs; ++i) {
    const std::string id = random_uuid_hex();
    const nlohmann::json payload = {{"id", id}, {"question", "问题" + std::to_string(random())}, {"text", filler}};
    run_insert.bind_all(id, payload.dump(), "2026-06-01T08:00:00+00:00").execute();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each pass
    // resets before the next bind.
    run_insert.reset();
    for (int e = 0; e < options.events_per_run; ++e) {
      event_insert.bind_all(id, std::string(250, 'e'), "2026-06-01T08:00:00+00:00").execute();
      event_insert.reset();
    }
  }
  transaction.commit();
}

void measure_export(const Options& options) {
  const fs::path dir = fs::temp_directory_path() / ("veltrin-maintenance-bench-" + random_uuid_hex());
  fs::create_directories(dir);
  // The last argument, 1, replaces a value inherited from the shell.
  setenv("VELTRIN_LOG_DIR", (dir / "logs").c_str(), 1);
  {
    // The inner scope lets go of the seeding store before the file is opened again, so the timings
    // below do not run on the handle that wrote the rows.
    auto store = store::Store::open(dir / "veltrin.sqlite3");
    const auto seeding = Clock::now();
    seed(*store, options);
    std::printf("seeded %d runs with %d events each in %.1f s\n", options.runs, options.events_per_run,
                ms_since(seeding) / 1000);
  }
  auto store = store::Store::open(dir / "veltrin.sqlite3");
  std::printf("database file %.0f MB\n", static_cast<double>(fs::file_size(dir / "veltrin.sqlite3")) / 1e6);
  {
    // A baseline for the export: quick_check walks the whole database file, so its time grows with
    // the seeded bulk. The statement is prepared anew in each of the five passes.
    std::vector<double> check;
    for (int i = 0; i < 5; ++i) {
      const auto started = Clock::now();
      auto statement = store->db().prepare("PRAGMA quick_check");
      statement.step();
      check.push_back(ms_since(started));
    }
    std::printf("PRAGMA quick_check alone: p50 %.2f ms\n", percentile(check, 0.5));
  }
  store::RunStore runs(*store);
  providers::ProviderMap providers;
  for (const char* id : {"mock", "openai", "ccswitch", "deepseek"}) {
    providers::ProviderProfile profile;
    profile.id = id;
    profile.display_name = id;
    providers.insert_or_assign(profile);
  }
  providers::AgentAssignmentsConfig assignments;
  for (const char* role : {"analyst", "challenger", "builder", "observer"}) {
    providers::AgentModelAssignment seat;
    seat.role = role;
    seat.provider_id = "mock";
    seat.model = "veltrin-mock";
    assignments.seats.push_back(seat);
  }
  // Copies the first seat, analyst, and changes only the role, so the finalizer has the same
  // provider and model. The seats must be filled before this, since front() needs a non-empty
  // vector.
  assignments.finalizer = assignments.seats.front();
  assignments.finalizer.role = "finalizer";

  std::vector<double> whole, snapshot;
  std::size_t bytes = 0;
  // Each pass times the snapshot by itself and then, with the clock started again, the whole
  // bundle. Alternating the two exposes both medians to the same conditions on the machine.
  for (int i = 0; i < options.exports; ++i) {
    auto started = Clock::now();
    (void)runs.diagnostic_snapshot();
    snapshot.push_back(ms_since(started));
    started = Clock::now();
    // Only the size is kept, and the printed figure is that of the last archive.
    bytes = maintenance::build_diagnostic_bundle(runs, providers, assignments).size();
    whole.push_back(ms_since(started));
  }
  std::printf("diagnostics export, %d runs: p50 %.2f ms, p99 %.2f ms (the storage snapshot alone: p50 %.2f ms); "
              "archive %zu bytes\n",
              options.runs, percentile(whole, 0.5), percentile(whole, 0.99), percentile(snapshot, 0.5), bytes);
  // The error_code overload keeps a failed clean-up from throwing after the results are printed.
  // The store is still open here, which POSIX permits for files being unlinked.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void measure_hashing(const Options& options) {
  const fs::path dir = fs::temp_directory_path() / ("veltrin-hash-bench-" + random_uuid_hex());
  fs::create_directories(dir);
  const fs::path package = dir / "package.zip";
  {
    std::ofstream out(package, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937_64 random(7);
    // Writes whole 1 MiB blocks. --package-mib 256 gives 256 << 20 = 268435456 bytes, which is
    // exactly 256 passes.
    for (std::uint64_t written = 0; written < options.package_bytes; written += block.size()) {
      // Changes eight bytes in every 4096, so 256 random values per block, and leaves the rest
      // zero. That makes the blocks differ at little cost, and SHA-256 does the same work whatever
      // the bytes are.
      for (std::size_t at = 0; at + 8 <= block.size(); at += 4096) {
        const std::uint64_t value = random();
        std::memcpy(block.data() + at, &value, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  boost::asio::io_context io;
  service::Application app(service::AppInfo{}, service::BoundaryConfig{TOKEN, {3000}});
  service::add_frame_routes(app);
  service::HttpServer server(io, app);
  // Port 0 lets the system pick a free port; server.port() reads it back below for the load.
  server.listen("127.0.0.1", 0);
  server.start();
  // Keeps io.run() from returning while no handler is pending. One thread runs the loop, so
  // anything that blocks it shows up in the health latencies.
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  const int port = server.port();
  const int pid = static_cast<int>(getpid());

  // Three seconds of the same load with no hashing, as the figure to compare the busy run with.
  const LoadResult idle = drive(pid, port, {"/api/health"}, false, options.connections, 3.0);
  std::printf("/api/health, loop idle: p50 %.3f ms, p99 %.3f ms, %.0f answers/s\n", idle.p50_ms, idle.p99_ms,
              idle.rate);

  // Alone first, to know how long the load must run beside it.
  auto started = Clock::now();
  (void)maintenance::sha256_file(package);
  const double alone_ms = ms_since(started);

  // The loop thread writes these two and the main thread reads them. hashed_ms is stored before
  // done, so whoever sees done as true also sees the final time.
  std::atomic<bool> done{false};
  std::atomic<double> hashed_ms{0};
  started = Clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::function<void()> work = [&package] { (void)maintenance::sha256_file(package); };
        // The coroutine waits here while the hash runs on a worker, and the loop goes on serving.
        // Its captures are references to locals, which stay valid because the function waits for
        // done before going on.
        co_await run_blocking(std::move(work));
        hashed_ms = ms_since(started);
        done = true;
      },
      boost::asio::detached);
  // The load lasts as long as the hash took alone: 2500 ms gives 2.5 s. Hashing beside the load
  // can take longer, hence the wait for done afterwards.
  const LoadResult busy = drive(pid, port, {"/api/health"}, false, options.connections, alone_ms / 1000.0);
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("%.0f MiB package hashed on a worker in %.0f ms (alone %.0f ms); /api/health meanwhile: p50 %.3f ms, "
              "p99 %.3f ms, %.0f answers/s, %ld failed\n",
              static_cast<double>(options.package_bytes) / (1 << 20), hashed_ms.load(), alone_ms, busy.p50_ms,
              busy.p99_ms, busy.rate, busy.failed);

  boost::asio::post(io, [&] { server.stop(); });
  guard.reset();
  io.stop();
  // The loop thread uses io and server, which are locals here, so it has to end before they are
  // destroyed. Destroying a std::thread that is still joinable would terminate the process.
  loop.join();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

// The measurements run one after the other, so neither disturbs the other's timings. No figure is
// held against a limit: status 0 says that both finished, not that they were fast.
int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  measure_export(options);
  measure_hashing(options);
  return 0;
}
