// Engine and store costs: one publish (save run + append event + wake
// waiters), an interjection on a run with a long discussion and its
// answer's text, listing runs newest first, the engine's own overhead in a
// four-seat run whose backend answers at once (to the final input, and with
// auto-summary to completion), deriving a brief with its claims, and
// exporting a 50-turn run.

#include "common/random.hpp"
#include "decisions/brief_builder.hpp"
#include "decisions/decision_claims.hpp"
#include "decisions/report_export.hpp"
#include "engine/orchestrator.hpp"
#include "instant_mock.hpp"
#include "providers/mock_provider.hpp"
#include "providers/provider_catalog.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <filesystem>

using namespace veltrin;

namespace {

// Gives each benchmark a database of its own in a randomly named folder. The members' order
// matters: `store` opens a file under `dir`, and `runs` is built on `store`.
struct TempStore {
  TempStore()
      : dir(std::filesystem::temp_directory_path() / ("veltrin-bench-" + random_uuid_hex())),
        store(store::Store::open(dir / "veltrin.sqlite3")),
        runs(*store) {}
  ~TempStore() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::unique_ptr<store::Store> store;
  store::RunStore runs;
};

// A small run with four turns of 300 characters each. Both timestamps are the same, so a caller
// controls its place in a listing through `created`.
engine::RunRecord sample_run(const std::string& id, Timestamp created) {
  engine::RunRecord run;
  run.id = id;
  run.question = "我们团队应该如何安排下季度的工作重点？";
  run.provider_id = "mock";
  run.model = "veltrin-mock";
  run.created_at = created;
  run.updated_at = created;
  for (int i = 0; i < 4; ++i) {
    engine::DiscussionTurn turn;
    turn.id = random_uuid();
    turn.speaker_id = "analyst";
    turn.speaker_name = "析理";
    turn.content = std::string(300, 'x');
    run.discussion_turns.push_back(turn);
  }
  return run;
}

// Only the event id changes from call to call, so events for one run have the same size.
engine::RunEvent sample_event(const std::string& run_id) {
  engine::RunEvent event;
  event.event_id = random_uuid();
  event.run_id = run_id;
  event.type = "agent_turn_completed";
  event.stage = "discussion";
  event.message = "析理发言完毕";
  event.progress = 34;
  return event;
}

// One run id is used throughout, so events pile up on a single run while the time is taken.
// Building the event and its random id is part of the measured time.
void BM_Publish(benchmark::State& state) {
  TempStore temp;
  engine::RunRecord run = sample_run("run-1", utc_now());
  for (auto _ : state) {
    run.updated_at = utc_now();
    temp.runs.save_run(run);
    benchmark::DoNotOptimize(temp.runs.publish(sample_event(run.id)));
  }
}
// The benchmark is repeated five times and only the summary figures, such as mean and deviation,
// are printed.
BENCHMARK(BM_Publish)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// One interjection on a run that already has a long discussion: its turn
// is appended and the run saved with its event, as the engine does. The
// discussion grows by one turn per iteration from the given length.
void BM_InterjectionOnALongRun(benchmark::State& state) {
  TempStore temp;
  engine::RunRecord run = sample_run("run-long", utc_now());
  // Drops the sample's four turns so that the discussion starts at exactly the length given as the
  // argument.
  run.discussion_turns.clear();
  const auto turn = [](int n) {
    engine::DiscussionTurn t;
    t.id = random_uuid();
    t.speaker_type = engine::SpeakerType::user;
    t.speaker_id = "user";
    t.speaker_name = "你";
    t.role_label = "最终补充";
    t.content = "补充第 " + std::to_string(n) + " 条：预算只有去年的一半";
    return t;
  };
  for (int i = 0; i < state.range(0); ++i) run.discussion_turns.push_back(turn(i));
  // Saved once before timing, so the first measured save already finds the run with its long
  // discussion.
  temp.runs.save_run(run);
  int n = 0;
  for (auto _ : state) {
    run.discussion_turns.push_back(turn(++n));
    run.updated_at = utc_now();
    benchmark::DoNotOptimize(temp.runs.save_and_publish(run, sample_event(run.id)));
  }
}
// The iteration count is fixed because each iteration lengthens the discussion: from 10 turns it
// ends at 310, from 1000 at 1300. Left to the library, the count and thus the final length would
// vary with speed.
BENCHMARK(BM_InterjectionOnALongRun)->Arg(10)->Arg(300)->Arg(1000)->Iterations(300)->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)->ReportAggregatesOnly(true);

// The answer to that interjection: the whole run's text, from a run saved a
// moment ago.
void BM_AnswerTextOfALongRun(benchmark::State& state) {
  TempStore temp;
  engine::RunRecord run = sample_run("run-long", utc_now());
  // These come on top of the sample's four, so the argument 300 gives 304 turns. They are copies
  // of the first and share its id.
  for (int i = 0; i < state.range(0); ++i) run.discussion_turns.push_back(run.discussion_turns[0]);
  temp.runs.save_run(run);
  for (auto _ : state) benchmark::DoNotOptimize(temp.runs.run_text(run));
}
BENCHMARK(BM_AnswerTextOfALongRun)->Arg(300)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// Fills the store with 1000 runs and 20,000 events before timing, then asks for one page of 50, so
// the figure shows what a short listing costs in a well-filled database.
void BM_ListRunsNewestFirst(benchmark::State& state) {
  TempStore temp;
  const Timestamp base = utc_now();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "run-" + std::to_string(i);
    // Creation times lie one second apart, which makes the order unambiguous: run-999 is the
    // newest.
    temp.runs.save_run(sample_run(id, base + std::chrono::seconds(i)));
    for (int e = 0; e < 20; ++e) temp.runs.publish(sample_event(id));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(temp.runs.list_runs({.limit = 50}));
  }
}
BENCHMARK(BM_ListRunsNewestFirst)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

using bench::InstantMock;

// The backend answers at once, so what remains is the time the engine and store spend on a run.
// Each iteration starts a new run in the same store, which therefore grows during the measurement.
void BM_FourSeatRunEngineOverhead(benchmark::State& state) {
  TempStore temp;
  providers::ProviderMap providers = providers::builtin_providers();
  boost::asio::io_context io;
  engine::OrchestratorOptions options;
  options.checkpoint_path = temp.store->checkpoint_path();
  // The settings passed in are ignored; whatever backend is asked for is the instant one.
  options.build_backend = [](const nlohmann::json&) { return std::make_shared<InstantMock>(); };
  // Declared after the io_context, providers and store it is given, so it is destroyed before
  // them.
  engine::Orchestrator orchestrator(io.get_executor(), temp.runs, providers, std::move(options));
  engine::RunCreate request;
  request.question = "我们团队应该如何安排下季度的工作重点？";
  for (auto _ : state) {
    const engine::RunRecord run = orchestrator.start(request);
    // Works through the run's handlers on this thread and returns when none are left. That leaves
    // the io_context stopped, and without restart() the next iteration's run() would return at
    // once.
    io.run();
    io.restart();
    // Reads the run back from the store, because `run` is only the record as it was at the start.
    // The check keeps a run that stopped early from passing as a fast one; its lookup is part of
    // the measured time.
    if (temp.runs.get_run(run.id)->status != engine::RunStatus::awaiting_final_input) {
      state.SkipWithError("run did not reach awaiting_final_input");
    }
  }
}
BENCHMARK(BM_FourSeatRunEngineOverhead)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);


// The same setup as the four-seat benchmark, but the request asks for the summary up front, so the
// run must go on to completion instead of pausing for final input. The difference between the two
// figures is roughly the cost of that last stretch.
void BM_AutoSummaryRunToCompletedEngineOverhead(benchmark::State& state) {
  TempStore temp;
  providers::ProviderMap providers = providers::builtin_providers();
  boost::asio::io_context io;
  engine::OrchestratorOptions options;
  options.checkpoint_path = temp.store->checkpoint_path();
  options.build_backend = [](const nlohmann::json&) { return std::make_shared<InstantMock>(); };
  engine::Orchestrator orchestrator(io.get_executor(), temp.runs, providers, std::move(options));
  engine::RunCreate request;
  request.question = "我们团队应该如何安排下季度的工作重点？";
  request.auto_summarize = true;
  for (auto _ : state) {
    const engine::RunRecord run = orchestrator.start(request);
    io.run();
    io.restart();
    if (temp.runs.get_run(run.id)->status != engine::RunStatus::completed) {
      state.SkipWithError("run did not complete");
    }
  }
}
BENCHMARK(BM_AutoSummaryRunToCompletedEngineOverhead)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A finished run of `turns` agent turns with stances, sources and a long answer.
engine::RunRecord finished_run(int turns) {
  static const char* SEATS[] = {"analyst", "challenger", "builder", "observer"};
  // Picked by i % 4, except for the third seat: turn 2 alone gets the rebuttal, and turns 6, 10
  // and so on take entry 1, partial agreement.
  static const char* STANCES[] = {"", "表态：部分认同。", "表态：反驳。", "表态：认同。"};
  engine::RunRecord run = sample_run("run-finished", utc_now());
  // Replaces the sample's turns, so that `turns` is the exact number.
  run.discussion_turns.clear();
  for (int i = 0; i < turns; ++i) {
    engine::DiscussionTurn turn;
    turn.id = random_uuid();
    turn.speaker_id = SEATS[i % 4];
    turn.speaker_name = "席位";
    turn.role_label = "角色";
    turn.provider_name = "本地演示";
    turn.model = "veltrin-mock";
    // One seat opposes once; a minority report holds at most 6000 characters.
    std::string content = i == 2 ? "表态：反驳。" : STANCES[i % 4 == 2 ? 1 : i % 4];
    // Twelve sentences a turn, each with angle brackets, which HTML output has to escape, and a
    // link.
    for (int s = 0; s < 12; ++s) content += "这是第" + std::to_string(i) + "轮的一句论证<含标记>，引用 https://example.com/" + std::to_string(s) + " 。";
    turn.content = content;
    run.discussion_turns.push_back(std::move(turn));
  }
  engine::FinalDecision decision;
  for (int s = 0; s < 30; ++s) decision.final_answer += "综合结论第" + std::to_string(s) + "句，给出可执行步骤和边界。\n";
  decision.key_reasons = {"先确认目标与约束", "按可逆步骤推进", "保留回退条件"};
  decision.unverified_claims = {"模型共识尚未经过外部事实核验"};
  decision.disagreements = {"预算是否足够", "上线时间"};
  decision.risks_and_limitations = {"模型共识不等于事实验证；关键结论仍需使用第一方资料或可复现测试核对。"};
  run.final_decision = decision;
  run.status = engine::RunStatus::completed;
  // Three sources of 2000 characters, so that the run carries source text as well as discussion.
  for (int s = 0; s < 3; ++s) {
    run.source_snapshots.emplace_back(nlohmann::json{
        {"title", "资料" + std::to_string(s)}, {"url", "https://example.com/s"}, {"sha256", "ab"}, {"content", std::string(2000, 'x')}});
  }
  return run;
}

// Four turns give one per seat, including the rebuttal at turn 2. The run is built once, outside
// the loop, while the brief is derived anew each time because the claims are made from it.
void BM_BriefAndClaimsFourSeats(benchmark::State& state) {
  const engine::RunRecord run = finished_run(4);
  for (auto _ : state) {
    const decisions::DecisionBrief brief = decisions::build_decision_brief(run);
    benchmark::DoNotOptimize(decisions::build_decision_claims(brief));
  }
}
BENCHMARK(BM_BriefAndClaimsFourSeats)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// One template for both formats, so that they render identical input; the branch is chosen at
// compile time and costs nothing in the loop.
template <bool Html>
void BM_Export50Turns(benchmark::State& state) {
  const engine::RunRecord run = finished_run(50);
  const decisions::DecisionBrief brief = decisions::build_decision_brief(run);
  std::vector<decisions::DecisionClaimView> claims;
  for (decisions::DecisionClaim& claim : decisions::build_decision_claims(brief)) {
    decisions::DecisionClaimView view;
    // Copied before the claim is moved into the view on the next line; after the move
    // `claim.basis` could be empty.
    view.current_basis = claim.basis;
    view.claim = std::move(claim);
    claims.push_back(std::move(view));
  }
  // Brief and claims are ready by now, so only the rendering is timed.
  for (auto _ : state) {
    if constexpr (Html) {
      benchmark::DoNotOptimize(decisions::run_html(run, std::nullopt, brief, claims));
    } else {
      benchmark::DoNotOptimize(decisions::run_markdown(run, std::nullopt, brief, claims));
    }
  }
}
// The explicit name replaces the template's spelling in the results, so a filter on the command
// line can pick out one format.
BENCHMARK(BM_Export50Turns<false>)->Name("BM_ExportMarkdown50Turns")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Export50Turns<true>)->Name("BM_ExportHtml50Turns")->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

// Expands to a main function that reads the library's command-line flags and runs the benchmarks
// registered above.
BENCHMARK_MAIN();
