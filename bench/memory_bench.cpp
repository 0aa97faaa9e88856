// Decision memory at library size: listing 10,000 memories and previewing a
// selection of 20 (store reads and the answer's JSON text, as the routes make
// them), and what selecting 20 memories adds to starting a run.

#include "common/compact_json.hpp"
#include "common/random.hpp"
#include "decisions/memory_store.hpp"
#include "engine/orchestrator.hpp"
#include "instant_mock.hpp"
#include "providers/mock_provider.hpp"
#include "providers/provider_catalog.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace veltrin;

namespace {

constexpr int LIBRARY_SIZE = 10000;

// A store with `count` approved memories, one proposal set of 20 per run, and
// every tenth memory disabled.
struct Library {
  explicit Library(int count)
      : dir(std::filesystem::temp_directory_path() / ("veltrin-memory-bench-" + random_uuid_hex())),
        store(store::Store::open(dir / "veltrin.sqlite3")),
        runs(*store),
        memory(*store) {
    while (made < count) add_run(count);
  }

  // A run with 20 proposals, approved up to `until` memories in all; every
  // tenth one disabled.
  void add_run(int until) {
    engine::RunRecord run;
    run.id = random_uuid();
    run.question = "我们团队应该如何安排下季度的工作重点？";
    run.provider_id = "mock";
    run.model = "veltrin-mock";
    run.status = engine::RunStatus::completed;
    runs.save_run(run);
    std::vector<decisions::MemoryProposal> proposals;
    for (int i = 0; i < 20; ++i) {
      decisions::MemoryProposal proposal;
      proposal.source_run_id = run.id;
      proposal.type = static_cast<decisions::MemoryType>(i % 5);
      proposal.content = "先在一个小团队试点新平台，验证稳定后再推广；第 " + std::to_string(made + i) + " 条经验。";
      proposal.rationale = "结构化简报中的后续行动";
      proposal.related_entity_ids = {"action-" + std::to_string(i)};
      proposal.created_at += std::chrono::microseconds(i);
      proposals.push_back(std::move(proposal));
    }
    for (const auto& proposal : memory.create_memory_proposals(proposals)) {
      if (made >= until) break;
      const std::string id = memory.approve_memory_proposal(proposal.id, {}).memory.id;
      if (made % 10 == 9) {
        memory.set_memory_action(id, decisions::MemoryActionType::disabled);
      } else {
        active.push_back(id);
      }
      ++made;
    }
  }

  void add_one() { add_run(made + 1); }

  ~Library() { std::filesystem::remove_all(dir); }

  std::vector<std::string> selection(std::size_t count) const {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(active[(i * 397) % active.size()]);
    return ids;
  }

  std::filesystem::path dir;
  std::unique_ptr<store::Store> store;
  store::RunStore runs;
  decisions::MemoryStore memory;
  std::vector<std::string> active;
  int made = 0;
};

Library& library() {
  static Library shared(LIBRARY_SIZE);
  return shared;
}

// The listing route's answer. `Arg(0)`: a back end that has listed before
// (each memory was read then) and nothing changed; `Arg(1)`: one memory was
// approved and one disabled since; `Arg(2)`: the first listing of a process.
void BM_ListTenThousandMemories(benchmark::State& state) {
  Library& lib = library();
  (void)lib.memory.list_memories_text();
  for (auto _ : state) {
    if (state.range(0) == 1) {
      state.PauseTiming();
      lib.memory.set_memory_action(lib.active.back(), decisions::MemoryActionType::disabled);
      lib.active.pop_back();
      lib.add_one();
      state.ResumeTiming();
    }
    if (state.range(0) == 2) {
      decisions::MemoryStore first(*lib.store);
      benchmark::DoNotOptimize(first.list_memories_text());
    } else {
      benchmark::DoNotOptimize(lib.memory.list_memories_text());
    }
  }
}
BENCHMARK(BM_ListTenThousandMemories)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PreviewTwentyOfTenThousand(benchmark::State& state) {
  Library& lib = library();
  const std::vector<std::string> ids = lib.selection(20);
  for (auto _ : state) {
    const decisions::MemoryPreview preview = lib.memory.preview_memories(ids);
    if (!preview.excluded_memory_ids.empty()) state.SkipWithError("a selected memory was excluded");
    benchmark::DoNotOptimize(compact_json(decisions::to_json(preview)));
  }
}
BENCHMARK(BM_PreviewTwentyOfTenThousand)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

using bench::InstantMock;

// Run creation as a request makes it (admission, the stored run with its
// first event and, with a selection, its snapshot row), with 0 or 20
// memories selected; the seats' work runs outside the timing.
void BM_StartRunWithMemories(benchmark::State& state) {
  Library& lib = library();
  providers::ProviderMap providers = providers::builtin_providers();
  boost::asio::io_context io;
  engine::OrchestratorOptions options;
  options.checkpoint_path = lib.store->checkpoint_path();
  options.build_backend = [](const nlohmann::json&) { return std::make_shared<InstantMock>(); };
  engine::Orchestrator orchestrator(io.get_executor(), lib.runs, providers, std::move(options));
  engine::RunCreate request;
  request.question = "我们团队应该如何安排下季度的工作重点？";
  request.selected_memory_ids = lib.selection(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const engine::RunRecord run = orchestrator.start(request);
    benchmark::DoNotOptimize(run.id);
    state.PauseTiming();
    io.run();
    io.restart();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartRunWithMemories)
    ->Arg(0)
    ->Arg(20)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
