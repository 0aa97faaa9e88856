// Power cuts at random points of a busy back end. The whole back end runs in
// this process on a disk that remembers what was synced (support/
// power_cut_disk): concurrent mock runs with their event streams, control
// requests, idempotent creations, a high-risk case, a bulk writer that drives
// the log through its checkpoints, and a start that migrates an older file.
// At many points a snapshot keeps what a power cut there would leave; each is
// then opened the way a start opens it and must hold every write a client had
// been answered, never number a new event with a number a client saw, pass
// SQLite's integrity check and bring every run to a state a run may rest in.
//
// By default about 300 cuts within VELTRIN_POWER_CUT_SECONDS (25); with
// VELTRIN_POWER_CUTS=N about N cuts, however long they take.
// VELTRIN_POWER_CUT_SEED picks other points.

#include "engine/orchestrator.hpp"
#include "engine/run_event.hpp"
#include "service/backend.hpp"
#include "service/http_stream.hpp"
#include "store/durable_log.hpp"
#include "store/run_store.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/power_cut_disk.hpp"
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using nlohmann::json;
using veltrin::service::Backend;
using veltrin::service::Request;
using veltrin::service::Response;
using veltrin::testing::PowerCutDisk;
using veltrin::testing::PowerCutSnapshot;

constexpr const char* DATABASE = "veltrin.sqlite3";
constexpr const char* ACTOR = "power-cut-requester";

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

// What a client was shown: an answered write, or an event a stream delivered.
struct Observation {
  enum class Kind { created, interjected, cancelled, delete_sent, deleted, facts_stated, event_seen, event_synced };
  Kind kind;
  std::string run_id;
  std::string detail;  // the interjection's marker, the idempotency key, the event id
  std::int64_t sequence = 0;
  std::string answer;  // the body the creation was answered with
  json request;        // what was sent, for a replay
};

net::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<Response> send(Backend* backend, Request request) {
  co_return co_await backend->app().handle(request);
}

Request post(const std::string& target, const json& body,
             std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  return veltrin::testing::api_request("POST", target, body.dump(), headers);
}

template <class Done>
void run_until(net::io_context& io, Done done) {
  while (!done() && io.run_one() > 0) {
  }
}

bool answered(const Response& response) { return response.status >= 200 && response.status < 300; }

// The parts of a stream's blocks a client keeps: their numbers and event ids.
struct SeenEvent {
  std::int64_t sequence;
  std::string event_id;
};

std::vector<SeenEvent> parse_blocks(std::string_view text) {
  std::vector<SeenEvent> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\n\n", at);
    const std::string_view block = text.substr(at, end == std::string_view::npos ? text.size() - at : end - at);
    at = end == std::string_view::npos ? text.size() : end + 2;
    if (block.rfind("id: ", 0) != 0) continue;
    const std::size_t data = block.find("\ndata: ");
    if (data == std::string_view::npos) continue;
    const json event = json::parse(block.substr(data + 7));
    out.push_back({std::stoll(std::string(block.substr(4, block.find('\n') - 4))), event.value("event_id", "")});
  }
  return out;
}

class SeeingWriter final : public veltrin::service::StreamWriter {
 public:
  SeeingWriter(PowerCutDisk& disk, std::vector<Observation>& seen, std::string run_id)
      : disk_(disk), seen_(seen), run_id_(std::move(run_id)) {}
  net::awaitable<bool> write(std::string_view data) override {
    see(data);
    co_return true;
  }
  void see(std::string_view data) {
    for (const SeenEvent& event : parse_blocks(data)) {
      disk_.observe([&] {
        seen_.push_back({Observation::Kind::event_seen, run_id_, event.event_id, event.sequence, {}, {}});
      });
    }
  }

 private:
  PowerCutDisk& disk_;
  std::vector<Observation>& seen_;
  std::string run_id_;
};

// One life of the back end up to its stop, while snapshots are taken.
class Workload {
 public:
  Workload(Backend& backend, PowerCutDisk& disk, std::vector<Observation>& seen, std::uint64_t seed)
      : backend_(backend), disk_(disk), seen_(seen), random_(seed), seed_(seed) {}

  net::awaitable<void> run(int clients, int bulk_events, std::size_t bulk_bytes) {
    bulk_bytes_ = bulk_bytes;
    co_await backend_.app().run_startup_hooks();
    auto executor = co_await net::this_coro::executor;
    int remaining = clients + 1;
    auto done = std::make_shared<net::steady_timer>(executor, std::chrono::steady_clock::time_point::max());
    const auto finish = [&remaining, done](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          ADD_FAILURE() << "a client failed: " << error.what();
        }
      }
      if (--remaining == 0) done->cancel();
    };
    for (int i = 0; i < clients; ++i) net::co_spawn(executor, client(i, i == 0), finish);
    net::co_spawn(executor, bulk(bulk_events), finish);
    boost::system::error_code ignored;
    co_await done->async_wait(net::redirect_error(net::use_awaitable, ignored));
  }

 private:
  std::chrono::milliseconds some_ms(int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random_));
  }

  void observe(Observation observation) {
    disk_.observe([&] { seen_.push_back(std::move(observation)); });
  }

  net::awaitable<void> follow(std::string run_id) {
    Response response = co_await send(&backend_, veltrin::testing::api_request("GET", "/api/runs/" + run_id + "/events"));
    if (!response.stream) co_return;
    SeeingWriter writer(disk_, seen_, run_id);
    for (const std::string& piece : response.stream->opening()) writer.see(piece);
    co_await response.stream->run(writer);
  }

  net::awaitable<void> client(int index, bool high_risk) {
    co_await pause_for(some_ms(0, 60));
    json body = {{"question", "我们团队下季度应该优先做哪件事？（第" + std::to_string(index) + "问）"},
                 {"auto_summarize", random_() % 3 == 0}};
    const std::string key = "cut-" + std::to_string(seed_) + "-" + std::to_string(index);
    const bool keyed = random_() % 2 == 0;
    if (high_risk) {
      body = {{"question", "我父亲在服用二甲双胍，医生建议调整剂量，是否应该换药？"}, {"high_risk", true}};
    }
    Request create = keyed ? post("/api/runs", body, {{"Idempotency-Key", key}, {"X-Veltrin-Actor", ACTOR}})
                           : post("/api/runs", body, {{"X-Veltrin-Actor", ACTOR}});
    const Response created = co_await send(&backend_, std::move(create));
    if (!answered(created)) {
      ADD_FAILURE() << "creating a run was refused: " << created.status << " " << created.body;
      co_return;
    }
    const std::string run_id = json::parse(created.body).at("id").get<std::string>();
    observe(Observation{Observation::Kind::created, run_id, keyed ? key : "", 0, created.body, body});
    net::co_spawn(co_await net::this_coro::executor, follow(run_id), net::detached);

    if (high_risk) {
      co_await pause_for(some_ms(0, 200));
      const Response read = co_await send(&backend_, veltrin::testing::api_request("GET", "/api/high-risk/runs/" + run_id));
      if (read.status != 200) co_return;
      json facts = json::array();
      // A local: a range over a member of the parsed temporary would outlive it.
      const json case_record = json::parse(read.body);
      for (const json& fact : case_record.at("required_facts")) {
        json stated = fact;
        stated["value"] = "已核实：" + fact.at("fact_id").get<std::string>() + "-" + std::to_string(seed_);
        facts.push_back(stated);
      }
      json facts_body = json::object();
      facts_body["facts"] = facts;
      Request put_facts = veltrin::testing::api_request("PUT", "/api/high-risk/runs/" + run_id + "/facts",
                                                        facts_body.dump(), {{"X-Veltrin-Actor", ACTOR}});
      const Response put = co_await send(&backend_, std::move(put_facts));
      if (answered(put)) observe({Observation::Kind::facts_stated, run_id, "", 0, {}, facts});
      co_return;
    }

    for (int step = 0; step < 4; ++step) {
      co_await pause_for(some_ms(50, 450));
      const auto choice = random_() % 10;
      const std::string base = "/api/runs/" + run_id;
      if (choice < 5) {
        const std::string marker = "补充" + std::to_string(seed_) + "-" + std::to_string(index) + "-" + std::to_string(step);
        json words = json::object();
        words["action"] = "interject";
        words["message"] = marker;
        Request interject = post(base + "/interject", words);
        const Response r = co_await send(&backend_, std::move(interject));
        // A run that takes no words at this point answers with itself unchanged.
        if (answered(r) && r.body.find(marker) != std::string::npos) {
          observe({Observation::Kind::interjected, run_id, marker, 0, {}, {}});
        }
      } else if (choice < 7) {
        Request summarize = post(base + "/summarize", json::object());
        (void)co_await send(&backend_, std::move(summarize));
      } else if (choice < 9) {
        Request cancel = post(base + "/cancel", json::object());
        const Response r = co_await send(&backend_, std::move(cancel));
        // A run that has ended answers with itself as it is.
        if (answered(r) && json::parse(r.body).value("status", "") == "cancelled") {
          observe({Observation::Kind::cancelled, run_id, "", 0, {}, {}});
          co_return;
        }
      } else {
        // From here the deletion may reach the disk before its answer.
        observe({Observation::Kind::delete_sent, run_id, "", 0, {}, {}});
        Request remove = veltrin::testing::api_request("DELETE", base);
        const Response r = co_await send(&backend_, std::move(remove));
        if (answered(r)) {
          observe({Observation::Kind::deleted, run_id, "", 0, {}, {}});
          co_return;
        }
      }
    }
  }

  // Many small acknowledged commits, through the store as the engine makes
  // them: the log grows past the size at which it is checkpointed.
  net::awaitable<void> bulk(int events) {
    const std::string run_id = "bulk-" + std::to_string(seed_);
    const std::string padding(bulk_bytes_, 'x');
    for (int i = 0; i < events; ++i) {
      veltrin::engine::RunEvent event;
      event.event_id = "bulk-" + std::to_string(seed_) + "-" + std::to_string(i);
      event.run_id = run_id;
      event.type = "agent_turn_completed";
      event.stage = "discussion";
      event.message = "批量";
      event.progress = 10;
      event.data = json{{"padding", padding}, {"i", i}};
      const veltrin::engine::RunEvent published = backend_.runs().publish(event);
      co_await backend_.store().durable_log().sync();
      observe({Observation::Kind::event_synced, run_id, event.event_id, published.sequence, {}, {}});
      if (i % 8 == 0) co_await pause_for(std::chrono::milliseconds(1));
    }
  }

  Backend& backend_;
  PowerCutDisk& disk_;
  std::vector<Observation>& seen_;
  std::mt19937_64 random_;
  std::uint64_t seed_;
  std::size_t bulk_bytes_ = 0;
};

std::vector<std::string> texts(veltrin::sqlite::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  auto statement = db.prepare(sql);
  while (statement.step()) out.push_back(statement.column_text(0));
  return out;
}

const std::set<std::string>& resting_statuses() {
  static const std::set<std::string> statuses = {"completed", "cancelled", "failed", "stopped", "awaiting_final_input"};
  return statuses;
}

// One snapshot, opened as the next start would open it.
class Reopened {
 public:
  Reopened(const PowerCutSnapshot& snapshot, const fs::path& from, const fs::path& to,
           const std::vector<Observation>& seen, std::string label)
      : snapshot_(snapshot), seen_(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(snapshot.observations)),
        dir_(to), label_(std::move(label)) {
    PowerCutDisk::materialize(snapshot, from, to);
    // The file as the cut left it, to look at when a check fails.
    if (std::getenv("VELTRIN_POWER_CUT_KEEP") != nullptr) PowerCutDisk::materialize(snapshot, from, to.string() + "-as-cut");
  }

  // Opens the back end on `io` and checks the file as found.
  bool open(net::io_context& io) {
    SCOPED_TRACE(label_);
    try {
      backend_ = Backend::assemble({dir_ / DATABASE, dir_, io.get_executor()});
    } catch (const std::exception& error) {
      ADD_FAILURE() << label_ << ": the start failed: " << error.what();
      return false;
    }
    auto& db = backend_->store().db();
    EXPECT_EQ(texts(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << label_;
    const fs::path checkpoints = backend_->store().checkpoint_path();
    if (fs::exists(checkpoints)) {
      veltrin::sqlite::Database other(checkpoints);
      EXPECT_EQ(texts(other, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << label_ << " (checkpoints)";
    }
    auto statement = db.prepare("SELECT sequence, json_extract(payload, '$.event_id') FROM run_events");
    while (statement.step()) stored_at_open_[statement.column_int64(0)] = statement.column_text(1);
    for (const Observation& seen : seen_) {
      if (seen.kind != Observation::Kind::event_seen && seen.kind != Observation::Kind::event_synced) continue;
      max_seen_ = std::max(max_seen_, seen.sequence);
      const auto found = stored_at_open_.find(seen.sequence);
      if (found != stored_at_open_.end()) {
        EXPECT_EQ(found->second, seen.detail) << label_ << ": event " << seen.sequence << " is another event now";
      } else if (seen.kind == Observation::Kind::event_synced) {
        // The log had reported it on the disk.
        ADD_FAILURE() << label_ << ": synced event " << seen.sequence << " (" << seen.detail << ") is lost";
      }
    }
    return true;
  }

  net::awaitable<void> check() {
    co_await backend_->app().run_startup_hooks();
    co_await check_acknowledged();
    co_await let_runs_rest();
    check_event_numbers();
    co_await backend_->app().run_shutdown_hooks();
  }

  void close() {
    if (backend_) backend_->store().durable_log().release_loop();
  }

 private:
  net::awaitable<json> read_run(const std::string& run_id, int& status) {
    const Response response = co_await send(backend_.get(), veltrin::testing::api_request("GET", "/api/runs/" + run_id));
    status = response.status;
    co_return response.status == 200 ? json::parse(response.body) : json();
  }

  net::awaitable<void> check_acknowledged() {
    SCOPED_TRACE(label_);
    std::map<std::string, const Observation*> creations;
    std::set<std::string> deleted, cancelled, deleting;
    std::map<std::string, std::vector<std::string>> markers;
    std::map<std::string, json> facts;
    for (const Observation& seen : seen_) {
      switch (seen.kind) {
        case Observation::Kind::created: creations[seen.run_id] = &seen; break;
        case Observation::Kind::delete_sent: deleting.insert(seen.run_id); break;
        case Observation::Kind::deleted: deleted.insert(seen.run_id); break;
        case Observation::Kind::cancelled: cancelled.insert(seen.run_id); break;
        case Observation::Kind::interjected: markers[seen.run_id].push_back(seen.detail); break;
        case Observation::Kind::facts_stated: facts[seen.run_id] = seen.request; break;
        case Observation::Kind::event_seen:
        case Observation::Kind::event_synced: break;
      }
    }
    for (const auto& [run_id, creation] : creations) {
      int status = 0;
      const json run = co_await read_run(run_id, status);
      if (deleted.count(run_id) != 0) {
        EXPECT_EQ(status, 404) << label_ << ": deleted run " << run_id << " is back";
        continue;
      }
      // A deletion under way may be on the disk already, whole or not at all.
      if (deleting.count(run_id) != 0 && status == 404) continue;
      if (status != 200) {
        ADD_FAILURE() << label_ << ": acknowledged run " << run_id << " reads as " << status;
        continue;
      }
      runs_.push_back(run_id);
      if (creation->request.value("high_risk", false)) high_risk_runs_.insert(run_id);
      if (cancelled.count(run_id) != 0) {
        EXPECT_EQ(run.at("status"), "cancelled") << label_ << ": run " << run_id;
      }
      const std::string text = run.dump();
      for (const std::string& marker : markers[run_id]) {
        EXPECT_NE(text.find(marker), std::string::npos) << label_ << ": interjection " << marker << " is lost: "
                                                        << describe(run);
      }
      if (auto stated = facts.find(run_id); stated != facts.end()) {
        const Response read = co_await send(backend_.get(),
                                            veltrin::testing::api_request("GET", "/api/high-risk/runs/" + run_id));
        const std::string body = read.body;
        for (const json& fact : stated->second) {
          EXPECT_NE(body.find(fact.at("value").get<std::string>()), std::string::npos)
              << label_ << ": stated fact " << fact.at("fact_id") << " is lost";
        }
      }
      if (!creation->detail.empty()) {
        // The same creation again is answered as it was the first time.
        Request again = post("/api/runs", creation->request,
                             {{"Idempotency-Key", creation->detail}, {"X-Veltrin-Actor", ACTOR}});
        const Response replay = co_await send(backend_.get(), std::move(again));
        EXPECT_TRUE(answered(replay)) << label_ << ": replay " << replay.status << " " << replay.body;
        if (answered(replay)) {
          EXPECT_EQ(json::parse(replay.body).at("id"), run_id) << label_ << ": the key made a second run";
        }
      }
    }
  }

  // Resumed runs go on with the mock seats until they wait for their user or
  // end; none may be left queued or running, and none may read as corrupt.
  net::awaitable<void> let_runs_rest() {
    SCOPED_TRACE(label_);
    // Generous: a batch of back ends shares one loop on a machine that may be busy.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const std::string& run_id : runs_) {
      for (;;) {
        int status = 0;
        const json run = co_await read_run(run_id, status);
        if (status != 200) {
          ADD_FAILURE() << label_ << ": run " << run_id << " reads as " << status;
          break;
        }
        const std::string state = run.at("status").get<std::string>();
        const bool high_risk = high_risk_runs_.count(run_id) != 0;
        // A high-risk run waits for its reviewers; recovery leaves it alone.
        if (high_risk || resting_statuses().count(state) != 0) {
          if (!high_risk) check_turns(run);
          break;
        }
        // A run that is not at rest must have been resumed.
        if (!backend_->orchestrator().is_live(run_id)) {
          ADD_FAILURE() << label_ << ": run " << run_id << " was left " << state << " and not resumed: " << describe(run);
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << label_ << ": run " << run_id << " is still " << state << " after recovery: "
                        << describe(run);
          break;
        }
        co_await pause_for(std::chrono::milliseconds(50));
      }
    }
  }

  std::string describe(const json& run) {
    json brief = json::object();
    for (const char* key : {"status", "recoverable", "awaiting_user", "current_speaker_index", "checkpoint_count",
                            "error", "auto_summarize"}) {
      if (run.contains(key)) brief[key] = run.at(key);
    }
    brief["turns"] = run.value("discussion_turns", json::array()).size();
    std::string events;
    auto statement = backend_->store().db().prepare(
        "SELECT sequence, json_extract(payload, '$.type') FROM run_events WHERE run_id = ? ORDER BY sequence");
    statement.bind(1, run.at("id").get<std::string>());
    while (statement.step()) events += std::to_string(statement.column_int64(0)) + ":" + statement.column_text(1) + " ";
    return brief.dump() + " events " + events;
  }

  // A run that finished its round holds one turn of each seat, in order.
  void check_turns(const json& run) {
    const std::string status = run.at("status").get<std::string>();
    if (status != "awaiting_final_input" && status != "completed") return;
    std::vector<std::string> speakers;
    for (const json& turn : run.value("discussion_turns", json::array())) {
      if (turn.at("speaker_type") == "user") continue;
      speakers.push_back(turn.at("speaker_id").get<std::string>());
    }
    std::map<std::string, int> count;
    for (const std::string& speaker : speakers) ++count[speaker];
    EXPECT_EQ(count.size(), 4u) << label_ << ": run " << run.at("id") << " lacks a seat: "
                                << run.at("discussion_turns").dump();
    for (const auto& [speaker, n] : count) {
      EXPECT_EQ(n, count.begin()->second) << label_ << ": run " << run.at("id") << " has seat " << speaker
                                          << " " << n << " times: " << run.at("discussion_turns").dump();
    }
  }

  void check_event_numbers() {
    auto statement = backend_->store().db().prepare("SELECT sequence FROM run_events");
    while (statement.step()) {
      const std::int64_t sequence = statement.column_int64(0);
      if (stored_at_open_.count(sequence) != 0) continue;
      EXPECT_GT(sequence, max_seen_) << label_ << ": a new event took number " << sequence
                                     << ", which a client had already seen";
    }
  }

  const PowerCutSnapshot& snapshot_;
  std::vector<Observation> seen_;
  fs::path dir_;
  std::string label_;
  std::unique_ptr<Backend> backend_;
  std::map<std::int64_t, std::string> stored_at_open_;
  std::int64_t max_seen_ = 0;
  std::vector<std::string> runs_;
  std::set<std::string> high_risk_runs_;
};

class PowerCutTest : public ::testing::Test {
 protected:
  PowerCutTest() : disk_(PowerCutDisk::install()) {
    ::setenv("VELTRIN_INTERNAL_API_TOKEN", veltrin::testing::TEST_TOKEN.c_str(), 1);
    // Memory when the machine offers it: the cuts write out many copies of the files.
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    root_ = base / ("veltrin-power-cut-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~PowerCutTest() override {
    disk_.stop_following();
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  // Runs one life of the back end on `dir` and returns its snapshots with
  // what the clients saw.
  std::vector<PowerCutSnapshot> live(const fs::path& dir, std::uint64_t seed, std::size_t cuts, int clients,
                                     int bulk_events, std::size_t bulk_bytes, std::vector<Observation>& seen) {
    std::mt19937_64 random(seed);
    // The points are spread over the operations the last life of its kind made.
    std::vector<std::uint64_t> points;
    std::uint64_t& expected = expected_operations_[{bulk_events, bulk_bytes}];
    if (expected == 0) expected = 400 + 2 * static_cast<std::uint64_t>(bulk_events);
    for (std::size_t i = 0; i < cuts; ++i) points.push_back(1 + random() % expected);
    // A start that migrates does its backup and migration in its first operations.
    if (fs::exists(dir / DATABASE)) {
      for (std::size_t i = 0; i < cuts / 8; ++i) points[i] = 1 + random() % 150;
    }
    disk_.follow(dir, points, seed);
    // Runs the file already holds were on the disk before this life began.
    if (fs::exists(dir / DATABASE)) {
      veltrin::sqlite::Database carried(dir / DATABASE);
      const std::vector<std::string> high_risk = texts(carried, "SELECT run_id FROM high_risk_runs");
      for (const std::string& id : texts(carried, "SELECT id FROM runs")) {
        json request = {{"high_risk", std::find(high_risk.begin(), high_risk.end(), id) != high_risk.end()}};
        disk_.observe([&] { seen.push_back({Observation::Kind::created, id, "", 0, {}, request}); });
      }
    }
    {
      std::unique_ptr<Backend> backend;
      net::io_context io(1);
      backend = Backend::assemble({dir / DATABASE, dir, io.get_executor()});
      Workload workload(*backend, disk_, seen, seed);
      bool finished = false;
      net::co_spawn(io, workload.run(clients, bulk_events, bulk_bytes), [&](std::exception_ptr failure) {
        if (failure) ADD_FAILURE() << "the workload failed";
        finished = true;
      });
      run_until(io, [&] { return finished; });
      // A cut while all is quiet, then a clean stop with cuts inside it too.
      disk_.snapshot_now();
      bool stopped = false;
      net::co_spawn(io, backend->app().run_shutdown_hooks(), [&](std::exception_ptr) { stopped = true; });
      run_until(io, [&] { return stopped; });
      io.stop();
      backend->store().durable_log().release_loop();
      operations_ += disk_.operations();
      expected = std::max<std::uint64_t>(100, disk_.operations());
      checkpoints_ += backend->store().durable_log().checkpoints_done();
    }
    std::vector<PowerCutSnapshot> snapshots = disk_.take_snapshots();
    disk_.stop_following();
    return snapshots;
  }

  // Opens every snapshot, a batch at a time on one loop, and checks it.
  void check_all(const std::vector<PowerCutSnapshot>& snapshots, const fs::path& from,
                 const std::vector<Observation>& seen, const std::string& name, std::size_t BATCH) {
    for (std::size_t first = 0; first < snapshots.size(); first += BATCH) {
      // Declared before the loop: coroutine frames go with the loop, before
      // the back ends they refer to.
      std::vector<std::unique_ptr<Reopened>> batch;
      {
      net::io_context io(1);
      for (std::size_t i = first; i < std::min(snapshots.size(), first + BATCH); ++i) {
        const std::string label = name + " cut " + std::to_string(i) + " at operation " +
                                  std::to_string(snapshots[i].at_operation) +
                                  (snapshots[i].kept_unsynced ? " (kept unsynced writes)" : "");
        batch.push_back(std::make_unique<Reopened>(snapshots[i], from, root_ / (name + "-cut-" + std::to_string(i)),
                                                   seen, label));
        if (!batch.back()->open(io)) batch.pop_back();
      }
      std::size_t remaining = batch.size();
      for (auto& reopened : batch) {
        net::co_spawn(io, reopened->check(), [&remaining](std::exception_ptr failure) {
          if (failure) {
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& error) {
              ADD_FAILURE() << "a check failed: " << error.what();
            }
          }
          --remaining;
        });
      }
      run_until(io, [&] { return remaining == 0; });
      io.stop();
      for (auto& reopened : batch) reopened->close();
      }
      batch.clear();
      // What passed is not needed any more; a failure keeps its files.
      if (!HasFailure()) {
        for (std::size_t i = first; i < std::min(snapshots.size(), first + BATCH); ++i) {
          fs::remove_all(root_ / (name + "-cut-" + std::to_string(i)));
        }
      }
      cuts_ += std::min(snapshots.size(), first + BATCH) - first;
    }
  }

  PowerCutDisk& disk_;
  fs::path root_;
  std::size_t cuts_ = 0;
  std::uint64_t operations_ = 0;
  // By the size of a life's bulk writer: what the last such life made.
  std::map<std::pair<int, std::size_t>, std::uint64_t> expected_operations_;
  std::uint64_t checkpoints_ = 0;
  double lives_seconds_ = 0;
};

}  // namespace

// The harness itself: a commit the log synced survives a cut, one it did not
// sync is gone, so the checks below can fail.
TEST_F(PowerCutTest, OnlyWhatTheLogSyncedSurvivesACut) {
  const fs::path dir = root_ / "harness";
  fs::create_directories(dir);
  disk_.follow(dir, {}, 1, false);
  std::int64_t synced = 0;
  std::int64_t unsynced = 0;
  {
    auto store = veltrin::store::Store::open(dir / DATABASE);
    veltrin::store::RunStore runs(*store);
    veltrin::engine::RunEvent event;
    event.event_id = "synced";
    event.run_id = "r";
    event.type = "agent_turn_completed";
    event.stage = "discussion";
    event.message = "m";
    synced = runs.publish(event).sequence;
    store->durable_log().sync_blocking();
    event.event_id = "unsynced";
    unsynced = runs.publish(event).sequence;
    // Cut before the clean stop would sync it.
    disk_.snapshot_now();
  }
  std::vector<PowerCutSnapshot> snapshots = disk_.take_snapshots();
  disk_.stop_following();
  ASSERT_EQ(snapshots.size(), 1u);
  PowerCutDisk::materialize(snapshots[0], dir, root_ / "harness-cut");
  auto reopened = veltrin::store::Store::open(root_ / "harness-cut" / DATABASE);
  const auto ids = texts(reopened->db(), "SELECT json_extract(payload, '$.event_id') FROM run_events ORDER BY sequence");
  EXPECT_EQ(ids, std::vector<std::string>{"synced"});
  EXPECT_FALSE(snapshots[0].kept_unsynced);
  EXPECT_LT(synced, unsynced);
}

namespace {

// Creates a run as a client does and waits until `announced` seats were
// called (5: the discussion is done): their turns are committed, and nothing
// has synced them since the creation's answer.
net::awaitable<void> run_to_seat(Backend* backend, PowerCutDisk* disk, std::vector<Observation>* seen, int wanted) {
  co_await backend->app().run_startup_hooks();
  const json body = {{"question", "我们团队下季度应该优先做哪件事？"}};
  Request create = post("/api/runs", body);
  const Response created = co_await send(backend, std::move(create));
  const std::string run_id = json::parse(created.body).at("id").get<std::string>();
  disk->observe([&] { seen->push_back({Observation::Kind::created, run_id, "", 0, created.body, body}); });
  for (int i = 0; i < 500; ++i) {
    int announced = 0;
    for (const auto& event : backend->runs().list_events(run_id)) {
      announced += event.type == "agent_turn_started" || event.type == "awaiting_final_input";
    }
    if (announced >= wanted) co_return;
    co_await pause_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the run never got to step " << wanted;
}

}  // namespace

// The workflow's checkpoints are not synced with the runs: a cut can keep
// checkpoints written after turns (up to the end of the discussion) and lose
// the turns. The run resumes from what its record holds, so no seat is
// skipped and the run does not stay running for good.
TEST_F(PowerCutTest, ACheckpointThatOutlivesItsTurnsSkipsNoSeat) {
  for (const int wanted : {3, 5}) {
  SCOPED_TRACE(wanted);
  const fs::path dir = root_ / ("ahead-" + std::to_string(wanted));
  fs::create_directories(dir);
  disk_.follow(dir, {}, 5);
  std::vector<Observation> seen;
  {
    std::unique_ptr<Backend> backend;
    net::io_context io(1);
    backend = Backend::assemble({dir / DATABASE, dir, io.get_executor()});
    bool done = false;
    net::co_spawn(io, run_to_seat(backend.get(), &disk_, &seen, wanted), [&](std::exception_ptr) { done = true; });
    run_until(io, [&] { return done; });
    disk_.snapshot_now([](const fs::path& file, std::size_t unsynced) -> std::size_t {
      return file.filename().string().find(".checkpoints.") != std::string::npos ? unsynced : 0;
    });
    bool stopped = false;
    net::co_spawn(io, backend->app().run_shutdown_hooks(), [&](std::exception_ptr) { stopped = true; });
    run_until(io, [&] { return stopped; });
    io.stop();
    backend->store().durable_log().release_loop();
  }
  const std::vector<PowerCutSnapshot> snapshots = disk_.take_snapshots();
  disk_.stop_following();
  ASSERT_EQ(snapshots.size(), 1u);
  ASSERT_TRUE(snapshots[0].kept_unsynced);
  check_all(snapshots, dir, seen, "checkpoint ahead of step " + std::to_string(wanted), 1);
  }
  EXPECT_FALSE(HasFailure());
}

TEST_F(PowerCutTest, AcknowledgedWritesSurviveCutsAtRandomPoints) {
  // In the suite: about 300 cuts within about 25 s; a longer run names its count.
  const bool counted = std::getenv("VELTRIN_POWER_CUTS") != nullptr;
  const std::uint64_t wanted = env_number("VELTRIN_POWER_CUTS", 300);
  const double budget = counted ? 0.0 : static_cast<double>(env_number("VELTRIN_POWER_CUT_SECONDS", 25));
  const std::uint64_t seed = env_number("VELTRIN_POWER_CUT_SEED", 20261218);
  const auto started = std::chrono::steady_clock::now();
  std::mt19937_64 random(seed);
  std::uint64_t life = 0;
  fs::path previous;
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  // One life of each kind at least: plain, long, migrating.
  while (life < 3 || (cuts_ < wanted && (budget == 0.0 || elapsed() < budget))) {
    const std::uint64_t life_seed = random();
    const fs::path dir = root_ / ("life-" + std::to_string(life));
    fs::create_directories(dir);
    std::string name = "life " + std::to_string(life) + " (seed " + std::to_string(life_seed) + ")";
    // Every third life starts on the file the one before left, marked as
    // written by an older build, so the start migrates it.
    if (life % 3 == 2 && !previous.empty()) {
      fs::copy_file(previous / DATABASE, dir / DATABASE);
      {
        veltrin::sqlite::Database older(dir / DATABASE);
        older.set_user_version(9);
      }
      name += " migrating";
    }
    std::vector<Observation> seen;
    const auto life_started = std::chrono::steady_clock::now();
    // Every third life, from the second on, writes enough for the log to be
    // checkpointed and started over while the back end runs; the first of
    // three has no bulk writer, so the runs' commits wait long for a sync.
    const bool long_life = life % 3 == 1;
    if (long_life) name += " long";
    // A long life's files are large to write out: fewer cuts there.
    const std::size_t cuts = std::max<std::uint64_t>(10, std::min<std::uint64_t>(long_life ? 40 : 130, wanted - std::min(wanted, cuts_)));
    const std::vector<PowerCutSnapshot> snapshots =
        live(dir, life_seed, cuts, 3, long_life ? 450 : (life % 3 == 0 ? 0 : 300), long_life ? 40000 : 12000, seen);
    const auto checking = std::chrono::steady_clock::now();
    check_all(snapshots, dir, seen, name, long_life ? 10 : 50);
    lives_seconds_ += std::chrono::duration<double>(checking - life_started).count();
    previous = dir;
    ++life;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("power cuts (seed %llu): %zu over %llu lives, %llu disk operations, %llu log checkpoints, %.1f s (%.1f s of it the lives)\n",
              static_cast<unsigned long long>(seed), cuts_,
              static_cast<unsigned long long>(life), static_cast<unsigned long long>(operations_),
              static_cast<unsigned long long>(checkpoints_), seconds, lives_seconds_);
}
