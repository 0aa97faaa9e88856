/*
 * Stores and reads back decision briefs, claims, outcome records and run forks as rows whose
 * payload_json holds the full record, with a few values repeated in columns for lookup and
 * ordering. Reads that return records rebuild them from the payload through parse_row. The writes
 * each open a transaction, look at what is already stored, and only then insert. Claims have to be
 * stored before an outcome is appended, because verdicts are worked out at that moment from the
 * claims present; list_decision_claims later lays the newest verdict over each claim. Fork rows
 * are only read here.
 */
#include "decisions/decision_store.hpp"

#include "common/hashing.hpp"
#include "common/json_reader.hpp"
#include "common/unicode_text.hpp"
#include "decisions/stored_row.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace veltrin::decisions {

namespace {

// Counted in code points, not bytes. Joined notes can run well past it: four notes of 1000 with
// three separators make 4003, of which the first 1000 are kept.
constexpr std::size_t MAX_CLAIM_OUTCOME_NOTE = 1000;

// Binds the shared row parser to DecisionStoreError, so callers here name only the record type and
// its label.
template <class Record>
Record parse_row(std::string_view what, std::string_view id, const std::string& payload) {
  return parse_stored_row<Record, DecisionStoreError>(what, id, payload);
}

// Only these two keys are dropped; everything else to_json writes still counts. A brief rebuilt
// with a new id and time equals the stored one, while a change in any other written field makes
// them differ.
nlohmann::json without_identity(const DecisionBrief& brief) {
  nlohmann::json j = to_json(brief);
  j.erase("id");
  j.erase("generated_at");
  return j;
}

bool run_row_exists(sqlite::Database& db, std::string_view run_id) {
  auto& select = db.cached("SELECT 1 FROM runs WHERE id = ?");
  select.bind(1, run_id);
  const bool found = select.step();
  // The cached statement is used again by later calls, so it must not stay open on its row: SQLite
  // refuses new bindings on a statement that has been stepped and not reset.
  select.reset();
  return found;
}

// Claims can share a created_at, so id breaks the tie and repeated reads give the same order.
std::vector<DecisionClaim> stored_claims(sqlite::Database& db, std::string_view run_id) {
  auto select = db.prepare("SELECT id, payload_json FROM decision_claims WHERE run_id = ? ORDER BY created_at, id");
  select.bind(1, run_id);
  std::vector<DecisionClaim> claims;
  while (select.step()) {
    claims.push_back(parse_row<DecisionClaim>("决策主张", select.column_text(0), select.column_text(1)));
  }
  return claims;
}

// The sql must select id and payload_json in that order and take a single parameter, the run id,
// which callers match against either the child or the parent column.
std::vector<RunFork> forks_where(sqlite::Database& db, const char* sql, std::string_view run_id) {
  auto select = db.prepare(sql);
  select.bind(1, run_id);
  std::vector<RunFork> forks;
  while (select.step()) forks.push_back(parse_row<RunFork>("分叉记录", select.column_text(0), select.column_text(1)));
  return forks;
}

}  // namespace

bool DecisionStore::run_exists(std::string_view run_id) { return run_row_exists(store_.db(), run_id); }

// The lookup by run and version leads to one of three ends: an equal brief is answered from the
// store, a different one throws, and a free version goes on to the insert. The transaction opens
// before the lookup so that the check and the insert belong together.
DecisionBrief DecisionStore::create_decision_brief(const DecisionBrief& brief) {
  validate(brief);
  auto& db = store_.db();
  sqlite::Transaction transaction(db);
  auto existing = db.prepare("SELECT id, payload_json FROM decision_briefs WHERE run_id = ? AND version = ?");
  existing.bind_all(brief.run_id, brief.version);
  if (existing.step()) {
    DecisionBrief stored = parse_row<DecisionBrief>("决策简报", existing.column_text(0), existing.column_text(1));
    if (without_identity(stored) != without_identity(brief)) {
      throw DecisionStoreError("DecisionBrief version already exists with different content");
    }
    transaction.commit();
    // The stored brief is returned rather than the argument, so a repeated save reports the id and
    // time that were saved first.
    return stored;
  }
  if (!run_row_exists(db, brief.run_id)) throw DecisionStoreError("DecisionBrief requires an existing Run");
  auto insert = db.prepare(
      "INSERT INTO decision_briefs (id, run_id, version, schema_version, payload_json, generation_reason, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  // The columns and the payload are filled from the same brief, which keeps the version used for
  // lookup equal to the one inside the record.
  insert.bind_all(brief.id, brief.run_id, brief.version, brief.schema_version, compact_json(to_json(brief)),
                  brief.generation_reason, format_iso(brief.generated_at));
  insert.execute();
  transaction.commit();
  return brief;
}

std::optional<DecisionBrief> DecisionStore::get_decision_brief(std::string_view run_id) {
  auto select = store_.db().prepare(
      "SELECT id, payload_json FROM decision_briefs WHERE run_id = ? ORDER BY version DESC LIMIT 1");
  select.bind(1, run_id);
  if (!select.step()) return std::nullopt;
  return parse_row<DecisionBrief>("决策简报", select.column_text(0), select.column_text(1));
}

std::vector<DecisionClaim> DecisionStore::create_decision_claims(const std::vector<DecisionClaim>& claims) {
  // Taking front() below needs at least one claim.
  if (claims.empty()) return {};
  const std::string& run_id = claims.front().run_id;
  // Checked before the transaction opens, so a mixed set is refused with nothing written.
  for (const DecisionClaim& claim : claims) {
    if (claim.run_id != run_id) throw DecisionStoreError("decision claims must share one Run");
  }
  auto& db = store_.db();
  sqlite::Transaction transaction(db);
  auto count = db.prepare("SELECT COUNT(*) FROM decision_claims WHERE run_id = ?");
  count.bind(1, run_id);
  count.step();
  // One stored claim settles the run: the new set is dropped without being compared, unlike
  // briefs, where different content throws. With 3 claims stored, a call that brings 5 returns the
  // 3.
  if (count.column_int64(0) > 0) {
    std::vector<DecisionClaim> stored = stored_claims(db, run_id);
    transaction.commit();
    return stored;
  }
  auto insert = db.prepare("INSERT INTO decision_claims (id, run_id, payload_json, created_at) VALUES (?, ?, ?, ?)");
  for (const DecisionClaim& claim : claims) {
    insert.bind_all(claim.id, claim.run_id, compact_json(to_json(claim)), format_iso(claim.created_at));
    insert.execute();
    // Needed before the next round can bind new values to the same statement.
    insert.reset();
  }
  transaction.commit();
  return claims;
}

std::vector<DecisionClaimView> DecisionStore::list_decision_claims(std::string_view run_id) {
  auto& db = store_.db();
  std::vector<DecisionClaim> claims = stored_claims(db, run_id);
  std::map<std::string, ClaimOutcome, std::less<>> latest;
  auto outcomes = db.prepare("SELECT id, payload_json FROM claim_outcomes WHERE run_id = ? ORDER BY sequence");
  outcomes.bind(1, run_id);
  while (outcomes.step()) {
    ClaimOutcome outcome = parse_row<ClaimOutcome>("主张回访结果", outcomes.column_text(0), outcomes.column_text(1));
    // Copied out first, because the record it belongs to is moved in the same call.
    std::string claim_id = outcome.claim_id;
    // Rows arrive in rising sequence, so a later outcome replaces an earlier one and the map ends
    // with the newest per claim.
    latest.insert_or_assign(std::move(claim_id), std::move(outcome));
  }
  std::vector<DecisionClaimView> views;
  views.reserve(claims.size());
  for (DecisionClaim& claim : claims) {
    DecisionClaimView view;
    // A claim without an outcome keeps its original basis. Otherwise the newest result decides,
    // and anything but supported reads as contradicted.
    view.current_basis = claim.basis;
    if (const auto it = latest.find(claim.id); it != latest.end()) {
      view.latest_outcome = it->second;
      view.current_basis = it->second.result == ClaimResult::supported ? ClaimBasis::outcome_supported
                                                                       : ClaimBasis::outcome_contradicted;
    }
    // Moved last, since the id and basis are read from the claim above.
    view.claim = std::move(claim);
    views.push_back(std::move(view));
  }
  return views;
}

DecisionOutcomeRecord DecisionStore::append_decision_outcome(const DecisionOutcomeRecord& record) {
  auto& db = store_.db();
  sqlite::Transaction transaction(db);
  if (!run_row_exists(db, record.run_id)) throw DecisionStoreError("Run 不存在");
  auto insert = db.prepare("INSERT INTO decision_outcomes (id, run_id, payload_json, created_at) VALUES (?, ?, ?, ?)");
  insert.bind_all(record.id, record.run_id, compact_json(to_json(record)), format_iso(record.created_at));
  insert.execute();

  // Holds pointers into record.review, which outlives the map. If a role occurs twice, emplace
  // keeps the first entry.
  std::map<std::string, const SeatOutcomeReview*, std::less<>> by_role;
  for (const SeatOutcomeReview& outcome : record.review.seat_outcomes) {
    by_role.emplace(std::string(enum_text(outcome.role)), &outcome);
  }
  auto insert_outcome = db.prepare(
      "INSERT INTO claim_outcomes (id, claim_id, run_id, payload_json, created_at) VALUES (?, ?, ?, ?, ?)");
  for (const DecisionClaim& claim : stored_claims(db, record.run_id)) {
    std::vector<const SeatOutcomeReview*> collected;
    // Seats are collected in the claim's own order, which is also the order of the joined notes.
    // Seats the review doesn't mention are passed over, and a claim left with none gets no
    // verdict.
    for (const std::string& seat : claim.source_seat_ids) {
      if (const auto it = by_role.find(seat); it != by_role.end()) collected.push_back(it->second);
    }
    if (collected.empty()) continue;
    std::optional<ClaimResult> result;
    const auto has = [&](SeatOutcomeStatus status) {
      return std::any_of(collected.begin(), collected.end(), [&](const auto* o) { return o->status == status; });
    };
    const bool all_supported = std::all_of(collected.begin(), collected.end(),
                                           [](const auto* o) { return o->status == SeatOutcomeStatus::supported; });
    // One contradicted seat outweighs the others; support needs every collected seat. Supported
    // with contradicted gives contradicted, two supported give supported, and supported with mixed
    // or pending gives no row, so an earlier verdict stays the newest.
    if (has(SeatOutcomeStatus::contradicted)) {
      result = ClaimResult::contradicted;
    } else if (all_supported) {
      result = ClaimResult::supported;
    }
    if (!result) continue;
    ClaimOutcome outcome;
    outcome.claim_id = claim.id;
    outcome.run_id = record.run_id;
    outcome.review_id = record.id;
    outcome.result = *result;
    // Notes come from all collected seats, not only those that decided the result. Blank ones are
    // skipped so that no separator stands alone.
    for (const SeatOutcomeReview* seat : collected) {
      if (seat->note.empty()) continue;
      if (!outcome.note.empty()) outcome.note += "；";
      outcome.note += seat->note;
    }
    outcome.note = std::string(code_point_prefix(outcome.note, MAX_CLAIM_OUTCOME_NOTE));
    insert_outcome.bind_all(outcome.id, outcome.claim_id, outcome.run_id, compact_json(to_json(outcome)),
                            format_iso(outcome.created_at));
    insert_outcome.execute();
    insert_outcome.reset();
  }
  transaction.commit();
  return record;
}

std::vector<DecisionOutcomeRecord> DecisionStore::list_decision_outcomes(std::string_view run_id) {
  auto select = store_.db().prepare("SELECT id, payload_json FROM decision_outcomes WHERE run_id = ? ORDER BY sequence");
  select.bind(1, run_id);
  std::vector<DecisionOutcomeRecord> records;
  while (select.step()) {
    records.push_back(parse_row<DecisionOutcomeRecord>("决策回访", select.column_text(0), select.column_text(1)));
  }
  return records;
}

std::optional<DecisionReview> DecisionStore::latest_decision_review(std::string_view run_id) {
  // Ordered by sequence and not created_at, so the last appended record wins even when times are
  // equal.
  auto select = store_.db().prepare(
      "SELECT id, payload_json FROM decision_outcomes WHERE run_id = ? ORDER BY sequence DESC LIMIT 1");
  select.bind(1, run_id);
  if (!select.step()) return std::nullopt;
  return parse_row<DecisionOutcomeRecord>("决策回访", select.column_text(0), select.column_text(1)).review;
}

std::optional<RunFork> DecisionStore::get_run_fork(std::string_view child_run_id) {
  std::vector<RunFork> forks =
      forks_where(store_.db(), "SELECT id, payload_json FROM run_forks WHERE child_run_id = ?", child_run_id);
  if (forks.empty()) return std::nullopt;
  return std::move(forks.front());
}

std::vector<RunFork> DecisionStore::list_run_forks(std::string_view parent_run_id) {
  return forks_where(store_.db(), "SELECT id, payload_json FROM run_forks WHERE parent_run_id = ? ORDER BY created_at, id",
                     parent_run_id);
}

// Joins both directions: the fork that made this run, if there is one, and the forks made from it.
RunForkLineage DecisionStore::get_run_lineage(std::string_view run_id) {
  return RunForkLineage{get_run_fork(run_id), list_run_forks(run_id)};
}

// Breadth-first search over all fork rows, loaded afresh on each call. Edges are entered both
// ways, so two children of one parent are related through it: from the first child up to the
// parent, then down to the second.
bool DecisionStore::runs_are_related(std::string_view left, std::string_view right) {
  if (left == right) return true;
  std::map<std::string, std::vector<std::string>, std::less<>> edges;
  auto select = store_.db().prepare("SELECT parent_run_id, child_run_id FROM run_forks");
  while (select.step()) {
    std::string parent = select.column_text(0);
    std::string child = select.column_text(1);
    edges[parent].push_back(child);
    // The parent is moved only here, after it has served as key and been copied.
    edges[child].push_back(std::move(parent));
  }
  std::set<std::string, std::less<>> seen{std::string(left)};
  std::deque<std::string> queue{std::string(left)};
  while (!queue.empty()) {
    const std::string current = std::move(queue.front());
    queue.pop_front();
    const auto it = edges.find(current);
    if (it == edges.end()) continue;
    for (const std::string& next : it->second) {
      if (next == right) return true;
      // Queueing a run only on its first sighting keeps the search finite, as each edge can be
      // walked back.
      if (seen.insert(next).second) queue.push_back(next);
    }
  }
  return false;
}

}  // namespace veltrin::decisions
