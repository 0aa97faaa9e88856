// High-risk control costs: each case operation with its audit row (one
// immediate transaction, committed to disk), the whole path of a case from
// creation to completion, the model-call gate and the audit listing of a
// case with 1,000 events.

#include "common/random.hpp"
#include "risk/high_risk_records.hpp"
#include "risk/high_risk_error.hpp"
#include "risk/high_risk_service.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace veltrin;
using namespace veltrin::risk;
using namespace std::chrono_literals;

namespace {

// The requester acts by name alone, while physician and approver present a key; the fixture
// registers both pairs, so later calls must use these same constants.
constexpr const char* REQUESTER = "zhang-san";
constexpr const char* PHYSICIAN = "dr-wang";
constexpr const char* PHYSICIAN_KEY = "physician-secret-1";
constexpr const char* APPROVER = "officer-zhao";
constexpr const char* APPROVER_KEY = "officer-secret-1";
constexpr const char* QUESTION = "我父亲在服用二甲双胍，医生建议调整剂量，是否应该换药？";

// Members initialise in declaration order and depend on it: the store opens inside dir, and the
// service is built on the store. Each benchmark makes its own fixture outside the timed loop,
// which keeps set-up and the rows of other benchmarks out of its figures.
struct Fixture {
  // The comma expression creates the directory before the store opens a file in it, and yields
  // only the store.
  Fixture()
      : dir(std::filesystem::temp_directory_path() / ("veltrin-bench-high-risk-" + random_uuid_hex())),
        store((std::filesystem::create_directories(dir), store::Store::open(dir / "veltrin.sqlite3"))),
        service(*store, ReviewerTable::parse(std::string(PHYSICIAN) + ":" + PHYSICIAN_KEY + "," + APPROVER + ":" +
                                             APPROVER_KEY)) {}
  // The store object has to go before the files it works on are deleted.
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }

  std::string new_case() {
    const std::string run_id = random_uuid();
    service.create({run_id, QUESTION}, REQUESTER);
    return run_id;
  }

  // Reads the current facts, fills each value and sends the whole list back, so the fact ids stay
  // those of the case. With the suffix "3" a fact reads 已核实3, but medical_red_flags keeps its
  // fixed text.
  void fill_facts(const std::string& run_id, const std::string& suffix = "") {
    std::vector<RequiredFact> facts = service.get(run_id).required_facts;
    for (RequiredFact& fact : facts) fact.value = fact.fact_id == "medical_red_flags" ? "无胸痛" : "已核实" + suffix;
    service.replace_facts(run_id, facts, REQUESTER);
  }

  EvidenceCreateRequest evidence(const std::string& fact_id) {
    EvidenceCreateRequest request;
    request.fact_id = fact_id;
    request.source_title = "门诊病历";
    request.source_ref = "clinic://record/1";
    request.source_timestamp = utc_now() - 1h;
    return request;
  }

  std::filesystem::path dir;
  std::unique_ptr<store::Store> store;
  HighRiskService service;
};

const EvidenceVerificationRequest VERIFIED{VerificationOutcome::verified, "核对原始病历", "physician", "medical", ""};

// The floor under every operation: one immediate transaction with one small
// row, committed to disk.
void BM_CommitFloor(benchmark::State& state) {
  Fixture f;
  f.store->db().exec("CREATE TABLE bench_floor (value TEXT)");
  for (auto _ : state) {
    // Opening the transaction inside the loop makes each iteration pay for its own commit; around
    // the loop, one commit would be spread over all rows.
    sqlite::Transaction transaction(f.store->db());
    f.store->db().cached("INSERT INTO bench_floor (value) VALUES (?)").bind(1, "x").execute();
    transaction.commit();
  }
}
BENCHMARK(BM_CommitFloor)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Create(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.new_case());
}
BENCHMARK(BM_Create)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ReplaceFacts(benchmark::State& state) {
  Fixture f;
  const std::string run_id = f.new_case();
  int n = 0;
  // The rising suffix gives each replacement new values. The timing includes the read in
  // fill_facts.
  for (auto _ : state) f.fill_facts(run_id, std::to_string(++n));
}
BENCHMARK(BM_ReplaceFacts)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Evidence and its verification, on a case that holds at most 20 pieces.
void BM_AddEvidence(benchmark::State& state) {
  Fixture f;
  std::string run_id;
  int added = 0;
  for (auto _ : state) {
    // True at 0, 20, 40 and so on, so the first iteration already creates a case before run_id is
    // used.
    if (added % 20 == 0) {
      state.PauseTiming();
      run_id = f.new_case();
      f.fill_facts(run_id);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(f.service.add_evidence(run_id, f.evidence("medical_context"), REQUESTER));
    ++added;
  }
}
BENCHMARK(BM_AddEvidence)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_VerifyEvidence(benchmark::State& state) {
  Fixture f;
  std::string run_id;
  std::string evidence_id;
  int verified = 0;
  for (auto _ : state) {
    if (verified % 20 == 0) {
      state.PauseTiming();
      run_id = f.new_case();
      f.fill_facts(run_id);
      // One piece serves up to 20 verifications, so after the first, the timed calls verify
      // evidence that was verified before.
      evidence_id = f.service.add_evidence(run_id, f.evidence("medical_context"), REQUESTER).evidence_id;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(f.service.verify_evidence(run_id, evidence_id, VERIFIED, PHYSICIAN, PHYSICIAN_KEY));
    ++verified;
  }
}
BENCHMARK(BM_VerifyEvidence)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// An audited refusal: the audit row is committed, then the refusal raised.
void BM_DeniedTransition(benchmark::State& state) {
  Fixture f;
  const std::string run_id = f.new_case();
  for (auto _ : state) {
    try {
      // The case was only just created, so the jump to APPROVED is refused, and the same refusal
      // can be repeated. Throwing and catching the error is part of the measured time.
      f.service.transition(run_id, {HighRiskRunStatus::APPROVED, ""}, REQUESTER);
    } catch (const HighRiskError&) {
    }
  }
}
BENCHMARK(BM_DeniedTransition)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Creation to completion: 15 operations, each with its audit rows.
void BM_WholeCase(benchmark::State& state) {
  Fixture f;
  PrepareReviewRequest report;
  report.report = "建议在主治医师指导下调整剂量。";
  report.requested_action_type = "share_with_family";
  const ProfessionalReviewRequest review{"physician", "medical", "用药调整建议", "已核对病历与检查结果。",
                                         ProfessionalReviewDecision::approved, 60};
  for (auto _ : state) {
    // Later steps need ids from earlier ones: evidence names a fact, verification names the
    // evidence, decision and completion name the approval. No error is caught here, so a refused
    // step cannot pass as a timed case.
    const std::string run_id = f.new_case();
    f.fill_facts(run_id);
    for (const RequiredFact& fact : f.service.get(run_id).required_facts) {
      const EvidenceRecord e = f.service.add_evidence(run_id, f.evidence(fact.fact_id), REQUESTER);
      f.service.verify_evidence(run_id, e.evidence_id, VERIFIED, PHYSICIAN, PHYSICIAN_KEY);
    }
    f.service.prepare_review(run_id, report, REQUESTER);
    f.service.submit_professional_review(run_id, review, PHYSICIAN, PHYSICIAN_KEY);
    const ApprovalRecord approval = f.service.request_approval(run_id, REQUESTER, 30);
    f.service.decide_approval(run_id, approval.approval_id, {ApprovalDecision::approved, "同意"}, APPROVER,
                              APPROVER_KEY);
    f.service.complete(run_id, approval.approval_id, REQUESTER);
  }
  // The 15 is one creation, one fact replacement, two calls for each of four facts and five
  // closing calls; keep it in step with the loop. The inverted rate gives microseconds per
  // operation: 100 cases in 3 s are 1,500 operations, so 3 / 0.0015 = 2,000.
  state.counters["per_operation_us"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 15 * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeCase)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ModelCallGate(benchmark::State& state) {
  Fixture f;
  const std::string run_id = f.new_case();
  for (auto _ : state) f.service.assert_model_call_allowed(run_id);
}
BENCHMARK(BM_ModelCallGate)->Unit(benchmark::kMicrosecond);

// The audit listing as the route answers it: every event of the case, projected.
void BM_AuditListing1000(benchmark::State& state) {
  Fixture f;
  const std::string run_id = f.new_case();
  // Refusals fill the audit without moving the case on. The count is read afresh each turn, so a
  // refusal may add several rows, but it must add at least one for the loop to end.
  while (f.service.audit(run_id).size() < 1000) {
    try {
      f.service.transition(run_id, {HighRiskRunStatus::APPROVED, ""}, REQUESTER);
    } catch (const HighRiskError&) {
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(f.service.public_audit(run_id).dump());
}
BENCHMARK(BM_AuditListing1000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
