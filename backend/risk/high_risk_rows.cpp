/*
 * Moves high-risk cases, evidence, reviews, approvals and audit events between SQLite rows and
 * their records. Reads turn text columns into enums, times and JSON records, with stored_enum and
 * stored_time throwing on text they cannot interpret; writes use the matching text helpers. State
 * changes name the expected state in their WHERE clause, and the number of changed rows shows
 * whether the caller got there first. Statements come from the cache of the Database passed in,
 * and no transaction is opened here, so a caller whose writes must succeed together has to provide
 * one.
 */
#include "risk/high_risk_rows.hpp"

#include "common/hashing.hpp"
#include "common/json_record_reader.hpp"
#include "common/random.hpp"
#include "common/unicode_text.hpp"
#include "risk/high_risk_error.hpp"
#include "risk/high_risk_policy.hpp"
#include "store/sqlite.hpp"

#include <algorithm>
#include <array>

namespace veltrin::risk::rows {

namespace {

// Allow-list for audit metadata. A key missing from it is dropped without an error, so a new
// metadata field has to be added here, and the array size raised, before it shows up in the log.
constexpr std::array<std::string_view, 19> AUDIT_METADATA_KEYS = {
    "version",        "decision",          "risk_tier",          "expires_at",       "fact_count",
    "action_type",    "approval_id",       "evidence_id",        "reason_code",      "domain_count",
    "review_domain",  "reviewer_role",     "approval_count",     "evidence_count",   "medical_red_flag",
    "original_risk_tier", "verification_status", "missing_critical_count", "professional_review_id"};

// Both limits count code points and not bytes, so a cut does not split a multi-byte character.
constexpr std::size_t MAX_METADATA_TEXT = 256;
constexpr std::size_t MAX_AUDIT_ACTOR = 128;

// Reads a record back from its JSON column. Malformed JSON throws from parse, and read_record
// applies the record's own mapping, so stored text must keep satisfying that mapping when the
// record changes.
template <class Record>
Record parse_stored(const std::string& text) {
  return read_record<Record>(nlohmann::json::parse(text));
}

// An SQL NULL stays an empty optional, while text that is present but unreadable still throws
// through stored_time.
std::optional<Timestamp> optional_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return stored_time(*text);
}

std::optional<std::string> optional_time_text(const std::optional<Timestamp>& ts) {
  if (!ts) return std::nullopt;
  return time_text(*ts);
}

// Throws instead of falling back to a default, so that a row with an unknown name is not taken for
// a valid state such as the first enumerator.
template <TextEnum E>
E stored_enum(const std::string& text) {
  const auto parsed = parse_enum<E>(text);
  if (!parsed) throw std::runtime_error("stored high-risk value out of vocabulary: " + text);
  return *parsed;
}

std::optional<std::string> status_text(const std::optional<HighRiskRunStatus>& status) {
  if (!status) return std::nullopt;
  return std::string(enum_text(*status));
}

// The column numbers follow the SELECT list in read_case, so the two must change together.
// Evidence, reviews and assurance are not set here.
HighRiskRun case_from_row(sqlite::Statement& s) {
  HighRiskRun c;
  c.run_id = s.column_text(0);
  c.status = stored_enum<HighRiskRunStatus>(s.column_text(1));
  c.version = s.column_int64(2);
  c.risk_assessment = parse_stored<RiskAssessment>(s.column_text(3));
  const nlohmann::json facts = nlohmann::json::parse(s.column_text(4));
  // The facts are a bare list and not a record, so they are read through a reader of their own;
  // without throw_if_failed, problems the reader collected would pass unnoticed and a partly read
  // list would be returned.
  JsonReader reader;
  read_value(facts, c.required_facts, reader, FieldPath{std::string("facts_json")});
  reader.throw_if_failed();
  // NULL means that no decision has been prepared, which differs from a decision holding default
  // values.
  if (const auto decision = s.column_optional_text(5)) c.decision = parse_stored<HighRiskDecision>(*decision);
  c.requested_action_type = s.column_optional_text(6);
  c.requested_action_payload_hash = s.column_optional_text(7);
  c.report_hash = s.column_optional_text(8);
  c.requested_by = s.column_text(9);
  c.created_at = stored_time(s.column_text(10));
  c.updated_at = stored_time(s.column_text(11));
  return c;
}

// Writes the list form that case_from_row reads back from facts_json.
std::string facts_text(const std::vector<RequiredFact>& facts) { return compact_json(list_json(facts)); }

std::optional<std::string> decision_text(const std::optional<HighRiskDecision>& decision) {
  if (!decision) return std::nullopt;
  return compact_json(to_json(*decision));
}

// Shared by the approval queries and the insert. The order fixes the indexes 0 to 12 in
// approval_from_row and the order of the 13 bound values in insert_approval, so a new column has
// to be added in all three places.
constexpr const char* APPROVAL_COLUMNS =
    "approval_id, run_id, action_type, action_payload_hash, report_hash, requested_at, requested_by, status, "
    "decided_at, decided_by, decision_reason, expires_at, consumed_at";

// An approval that may still be decided, expire or be revoked. A consumed
// approval completed its case and stays as it was used.
#define OPEN_APPROVAL "status IN ('pending', 'approved') AND consumed_at IS NULL"

// Two column names differ from their fields: action_type fills requested_action_type, and
// report_hash fills decision_report_hash.
ApprovalRecord approval_from_row(sqlite::Statement& s) {
  ApprovalRecord a;
  a.approval_id = s.column_text(0);
  a.run_id = s.column_text(1);
  a.requested_action_type = s.column_text(2);
  a.requested_action_payload_hash = s.column_text(3);
  a.decision_report_hash = s.column_text(4);
  a.requested_at = stored_time(s.column_text(5));
  a.requested_by = s.column_text(6);
  a.status = stored_enum<ApprovalStatus>(s.column_text(7));
  a.decided_at = optional_time(s.column_optional_text(8));
  a.decided_by = s.column_optional_text(9);
  a.decision_reason = s.column_optional_text(10);
  a.expires_at = stored_time(s.column_text(11));
  a.consumed_at = optional_time(s.column_optional_text(12));
  return a;
}

// Shared query for lists of approvals. The condition is joined into the SQL text, so callers pass
// fixed text there and hand over the variable part as the argument to be bound.
std::vector<ApprovalRecord> approvals_where(sqlite::Database& db, const std::string& where,
                                            std::string_view argument) {
  std::vector<ApprovalRecord> approvals;
  sqlite::Statement& s =
      db.cached(std::string("SELECT ") + APPROVAL_COLUMNS + " FROM high_risk_approvals WHERE " + where);
  // An empty argument means that the condition has no placeholder, as in stale_approvals, where
  // binding parameter 1 would be out of range.
  if (!argument.empty()) s.bind(1, argument);
  while (s.step()) approvals.push_back(approval_from_row(s));
  s.reset();
  return approvals;
}

// Indexes follow the SELECT list in read_verification.
EvidenceVerificationRecord verification_from_row(sqlite::Statement& s) {
  EvidenceVerificationRecord v;
  v.verification_id = s.column_text(0);
  v.evidence_id = s.column_text(1);
  v.run_id = s.column_text(2);
  v.status = stored_enum<VerificationOutcome>(s.column_text(3));
  v.method = s.column_text(4);
  v.reviewer_id = s.column_text(5);
  v.reviewer_role = s.column_text(6);
  v.domain = s.column_text(7);
  v.note = s.column_text(8);
  v.verified_at = stored_time(s.column_text(9));
  return v;
}

}  // namespace

std::string time_text(Timestamp ts) { return format_iso(ts); }

// Tries the text as it stands and then once more with a zero offset added, so a time stored
// without an offset, such as 2024-05-01T10:00:00, can be read as UTC. Text that fails both tries
// throws.
Timestamp stored_time(std::string_view text) {
  if (auto parsed = parse_iso(text)) return *parsed;
  if (auto parsed = parse_iso(std::string(text) + "+00:00")) return *parsed;
  throw std::runtime_error("stored high-risk time is unreadable: " + std::string(text));
}

// --- cases -------------------------------------------------------------------

std::optional<HighRiskRun> read_case(sqlite::Database& db, std::string_view run_id) {
  // Yields nullopt when the case does not exist. The result has the stored columns only; the
  // caller still has to attach evidence, reviews and assurance.
  sqlite::Statement& s = db.cached(
      "SELECT run_id, status, version, assessment_json, facts_json, decision_json, action_type, "
      "action_payload_hash, report_hash, requested_by, created_at, updated_at FROM high_risk_runs WHERE run_id = ?");
  s.bind(1, run_id);
  std::optional<HighRiskRun> found;
  // The cached statement outlives this call, and SQLite refuses new bindings on a statement that
  // has been stepped but not reset. It is therefore reset before the exception travels on.
  try {
    if (s.step()) found = case_from_row(s);
  } catch (...) {
    s.reset();
    throw;
  }
  s.reset();
  return found;
}

bool case_exists(sqlite::Database& db, std::string_view run_id) { return read_case_status(db, run_id).has_value(); }

// Reads the status alone, without parsing the JSON columns. An empty result means that there is no
// such row or that its text is not a known status; unlike read_case, this does not throw in the
// second case.
std::optional<HighRiskRunStatus> read_case_status(sqlite::Database& db, std::string_view run_id) {
  sqlite::Statement& s = db.cached("SELECT status FROM high_risk_runs WHERE run_id = ?");
  s.bind(1, run_id);
  std::optional<HighRiskRunStatus> status;
  if (s.step()) status = parse_enum<HighRiskRunStatus>(s.column_text(0));
  s.reset();
  return status;
}

// Writes the version and both times as the caller set them. Empty optionals go in as NULL and come
// back as empty optionals.
void insert_case(sqlite::Database& db, const HighRiskRun& c) {
  db.cached(
        "INSERT INTO high_risk_runs (run_id, status, version, assessment_json, facts_json, decision_json, "
        "action_type, action_payload_hash, report_hash, requested_by, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind_all(c.run_id, std::string(enum_text(c.status)), c.version, compact_json(to_json(c.risk_assessment)),
                facts_text(c.required_facts), decision_text(c.decision), c.requested_action_type,
                c.requested_action_payload_hash, c.report_hash, c.requested_by, time_text(c.created_at),
                time_text(c.updated_at))
      .execute();
}

// Saves the case if nobody else has saved it since it was read. With version 3 read, the update
// writes 4 where the row still says 3; if another caller has already made it 4, no row matches and
// this throws. The caller's object carries the new version and time on success, so it can be
// stored again. created_at is not among the updated columns.
void store_case(sqlite::Database& db, HighRiskRun& c, Timestamp now) {
  const std::int64_t read_version = c.version;
  c.version = read_version + 1;
  c.updated_at = now;
  db.cached(
        "UPDATE high_risk_runs SET status = ?, version = ?, assessment_json = ?, facts_json = ?, decision_json = ?, "
        "action_type = ?, action_payload_hash = ?, report_hash = ?, requested_by = ?, updated_at = ? "
        "WHERE run_id = ? AND version = ?")
      .bind_all(std::string(enum_text(c.status)), c.version, compact_json(to_json(c.risk_assessment)),
                facts_text(c.required_facts), decision_text(c.decision), c.requested_action_type,
                c.requested_action_payload_hash, c.report_hash, c.requested_by, time_text(c.updated_at), c.run_id,
                read_version)
      .execute();
  // A run_id with no row also changes nothing and gives the same conflict error.
  if (db.changes() != 1) {
    // Puts the number that was read back into the caller's object, since the row was not written
    // under the new one.
    c.version = read_version;
    throw HighRiskError(409, "HIGH_RISK_STATE_CONFLICT", "高风险状态已被其他操作更新，请刷新后重试。");
  }
}

// --- evidence ----------------------------------------------------------------

std::vector<EvidenceRecord> read_evidence(sqlite::Database& db, std::string_view run_id, Timestamp now) {
  std::vector<EvidenceRecord> evidence;
  // The subquery picks the verification with the highest sequence for each piece of evidence: with
  // verified at 4 and conflicting at 9, row 9 is joined and the evidence reads as conflicting. The
  // LEFT JOIN keeps evidence that has no verification yet, with NULL in the last four columns.
  sqlite::Statement& s = db.cached(
      "SELECT e.evidence_id, e.run_id, e.fact_id, e.fact_value_hash, e.domain, e.source_type, e.source_title, "
      "e.source_ref, e.source_version, e.source_timestamp, e.expires_at, e.content_sha256, e.submitted_by, "
      "e.submitted_at, v.status, v.method, v.reviewer_id, v.verified_at "
      "FROM high_risk_evidence_records e "
      "LEFT JOIN high_risk_evidence_verifications v ON v.sequence = ("
      "  SELECT MAX(sequence) FROM high_risk_evidence_verifications WHERE evidence_id = e.evidence_id) "
      "WHERE e.run_id = ? ORDER BY e.submitted_at, e.evidence_id");
  s.bind(1, run_id);
  try {
    while (s.step()) {
      EvidenceRecord e;
      e.evidence_id = s.column_text(0);
      e.run_id = s.column_text(1);
      e.fact_id = s.column_text(2);
      e.fact_value_hash = s.column_text(3);
      e.domain = s.column_text(4);
      e.source_type = stored_enum<EvidenceSourceType>(s.column_text(5));
      e.source_title = s.column_text(6);
      e.source_ref = s.column_text(7);
      e.source_version = s.column_optional_text(8);
      e.source_timestamp = stored_time(s.column_text(9));
      e.expires_at = optional_time(s.column_optional_text(10));
      e.content_sha256 = s.column_optional_text(11);
      e.submitted_by = s.column_text(12);
      e.submitted_at = stored_time(s.column_text(13));
      // A NULL status means that nothing was joined, so the record keeps its default of pending
      // and empty reviewer fields.
      if (const auto status = s.column_optional_text(14)) {
        // The column was written from a VerificationOutcome but is parsed as the wider
        // VerificationStatus, so the outcome names must exist in both.
        e.verification_status = stored_enum<VerificationStatus>(*status);
        e.verification_method = s.column_optional_text(15);
        e.verified_by = s.column_optional_text(16);
        e.verified_at = optional_time(s.column_optional_text(17));
      }
      // Runs after the joined status is set so that expiry wins over it: evidence once verified
      // reads as expired when its time has passed. The row itself is not changed, and the result
      // depends on the now passed in.
      if (!evidence_is_current(e.expires_at, now)) e.verification_status = VerificationStatus::expired;
      evidence.push_back(std::move(e));
    }
  } catch (...) {
    s.reset();
    throw;
  }
  s.reset();
  // Stored times differ in their fraction digits, so order by the times themselves.
  std::stable_sort(evidence.begin(), evidence.end(), [](const EvidenceRecord& a, const EvidenceRecord& b) {
    if (a.submitted_at != b.submitted_at) return a.submitted_at < b.submitted_at;
    // The id settles equal times, so the same rows come back in the same order on each call.
    return a.evidence_id < b.evidence_id;
  });
  return evidence;
}

// The verification fields of the record are not written; a new verdict goes in through
// insert_verification.
void insert_evidence(sqlite::Database& db, const EvidenceRecord& e) {
  db.cached(
        "INSERT INTO high_risk_evidence_records (evidence_id, run_id, fact_id, fact_value_hash, domain, source_type, "
        "source_title, source_ref, source_version, source_timestamp, expires_at, content_sha256, submitted_by, "
        "submitted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind_all(e.evidence_id, e.run_id, e.fact_id, e.fact_value_hash, e.domain,
                std::string(enum_text(e.source_type)), e.source_title, e.source_ref, e.source_version,
                time_text(e.source_timestamp), optional_time_text(e.expires_at), e.content_sha256, e.submitted_by,
                time_text(e.submitted_at))
      .execute();
}

// Adds a row and leaves earlier verdicts in place. The sequence is not listed, so the table
// assigns it, and read_evidence relies on it to find the newest.
void insert_verification(sqlite::Database& db, const EvidenceVerificationRecord& v) {
  db.cached(
        "INSERT INTO high_risk_evidence_verifications (verification_id, evidence_id, run_id, status, method, "
        "reviewer_id, reviewer_role, domain, note, verified_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind_all(v.verification_id, v.evidence_id, v.run_id, std::string(enum_text(v.status)), v.method,
                v.reviewer_id, v.reviewer_role, v.domain, v.note, time_text(v.verified_at))
      .execute();
}

// Both ids must match, so a verification that belongs to another case gives nullopt, just like an
// unknown id.
std::optional<EvidenceVerificationRecord> read_verification(sqlite::Database& db, std::string_view run_id,
                                                            std::string_view verification_id) {
  sqlite::Statement& s = db.cached(
      "SELECT verification_id, evidence_id, run_id, status, method, reviewer_id, reviewer_role, domain, note, "
      "verified_at FROM high_risk_evidence_verifications WHERE run_id = ? AND verification_id = ?");
  s.bind(1, run_id).bind(2, verification_id);
  std::optional<EvidenceVerificationRecord> found;
  if (s.step()) found = verification_from_row(s);
  s.reset();
  return found;
}

// --- professional reviews ----------------------------------------------------

std::vector<ProfessionalReviewRecord> read_reviews(sqlite::Database& db, std::string_view run_id) {
  std::vector<ProfessionalReviewRecord> reviews;
  // Ordered by insertion sequence and not by reviewed_at, so the last element is the review added
  // last. Expired reviews are included, and judging them is left to the caller.
  sqlite::Statement& s = db.cached(
      "SELECT review_id, run_id, reviewer_id, reviewer_role, domain, scope, attestation, decision, "
      "evidence_snapshot_hash, report_hash, reviewed_at, expires_at FROM high_risk_professional_reviews "
      "WHERE run_id = ? ORDER BY sequence");
  s.bind(1, run_id);
  try {
    while (s.step()) {
      ProfessionalReviewRecord r;
      r.review_id = s.column_text(0);
      r.run_id = s.column_text(1);
      r.reviewer_id = s.column_text(2);
      r.reviewer_role = s.column_text(3);
      r.domain = s.column_text(4);
      r.scope = s.column_text(5);
      r.attestation = s.column_text(6);
      r.decision = stored_enum<ProfessionalReviewDecision>(s.column_text(7));
      r.evidence_snapshot_hash = s.column_text(8);
      r.report_hash = s.column_text(9);
      r.reviewed_at = stored_time(s.column_text(10));
      r.expires_at = stored_time(s.column_text(11));
      reviews.push_back(std::move(r));
    }
  } catch (...) {
    s.reset();
    throw;
  }
  s.reset();
  return reviews;
}

// Reviews are added as new rows, so an earlier review of the same domain stays readable beside the
// new one.
void insert_review(sqlite::Database& db, const ProfessionalReviewRecord& r) {
  db.cached(
        "INSERT INTO high_risk_professional_reviews (review_id, run_id, reviewer_id, reviewer_role, domain, scope, "
        "attestation, decision, evidence_snapshot_hash, report_hash, reviewed_at, expires_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind_all(r.review_id, r.run_id, r.reviewer_id, r.reviewer_role, r.domain, r.scope, r.attestation,
                std::string(enum_text(r.decision)), r.evidence_snapshot_hash, r.report_hash,
                time_text(r.reviewed_at), time_text(r.expires_at))
      .execute();
}

// --- approvals ---------------------------------------------------------------

std::optional<ApprovalRecord> read_approval(sqlite::Database& db, std::string_view run_id,
                                            std::string_view approval_id) {
  // The run_id is part of the condition, so an approval id from a different case is not found.
  sqlite::Statement& s = db.cached(std::string("SELECT ") + APPROVAL_COLUMNS +
                                   " FROM high_risk_approvals WHERE run_id = ? AND approval_id = ?");
  s.bind(1, run_id).bind(2, approval_id);
  std::optional<ApprovalRecord> found;
  if (s.step()) found = approval_from_row(s);
  s.reset();
  return found;
}

// Takes approvals in whatever state, closed ones included, and returns the one requested last, or
// nullopt for a case that has none.
std::optional<ApprovalRecord> latest_approval(sqlite::Database& db, std::string_view run_id) {
  std::vector<ApprovalRecord> all = approvals_where(db, "run_id = ?", run_id);
  if (all.empty()) return std::nullopt;
  return *std::max_element(all.begin(), all.end(), [](const ApprovalRecord& a, const ApprovalRecord& b) {
    // Compares parsed times and not the stored text, whose fraction digits can differ in length.
    return a.requested_at < b.requested_at;
  });
}

std::vector<ApprovalRecord> open_approvals(sqlite::Database& db, std::string_view run_id) {
  // The macro is joined to its neighbours as adjacent string literals at compile time, so the
  // spaces inside the quotes are needed.
  return approvals_where(db, "run_id = ? AND " OPEN_APPROVAL " ORDER BY requested_at", run_id);
}

// Finds open approvals of all cases whose time has run out. It changes nothing;
// expire_approval_row then closes them one by one and checks again that each is still open.
std::vector<ApprovalRecord> stale_approvals(sqlite::Database& db, Timestamp now) {
  std::vector<ApprovalRecord> stale;
  for (ApprovalRecord& approval : approvals_where(db, OPEN_APPROVAL " ORDER BY requested_at", "")) {
    // The end time itself counts as expired: an approval that ends at 10:30 is stale at 10:30
    // exactly. The test is done here on parsed times and not in SQL on text.
    if (approval.expires_at <= now) stale.push_back(std::move(approval));
  }
  return stale;
}

// The bound values must stay in the order of APPROVAL_COLUMNS, as the SQL names no columns of its
// own.
void insert_approval(sqlite::Database& db, const ApprovalRecord& a) {
  db.cached(std::string("INSERT INTO high_risk_approvals (") + APPROVAL_COLUMNS +
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind_all(a.approval_id, a.run_id, a.requested_action_type, a.requested_action_payload_hash,
                a.decision_report_hash, time_text(a.requested_at), a.requested_by,
                std::string(enum_text(a.status)), optional_time_text(a.decided_at), a.decided_by, a.decision_reason,
                time_text(a.expires_at), optional_time_text(a.consumed_at))
      .execute();
}

// Moves an approval from one status to another if it is still in the first. When two callers both
// try to leave pending, one approving and one rejecting, the first changes a row and gets true;
// the second finds no pending row, gets false and leaves the first decision as it was.
bool decide_approval_row(sqlite::Database& db, std::string_view approval_id, ApprovalStatus from, ApprovalStatus to,
                         Timestamp decided_at, const std::optional<std::string>& decided_by,
                         const std::optional<std::string>& reason) {
  db.cached(
        "UPDATE high_risk_approvals SET status = ?, decided_at = ?, decided_by = ?, decision_reason = ? "
        "WHERE approval_id = ? AND status = ?")
      .bind_all(std::string(enum_text(to)), time_text(decided_at), decided_by, reason, approval_id,
                std::string(enum_text(from)))
      .execute();
  return db.changes() == 1;
}

// Checks again that the approval is open, because it may have been decided, revoked or consumed
// since stale_approvals listed it; false then means that nothing was changed. decided_at takes the
// time of expiry, while decided_by and decision_reason keep what an earlier approval wrote.
bool expire_approval_row(sqlite::Database& db, std::string_view approval_id, Timestamp now) {
  db.cached(
        "UPDATE high_risk_approvals SET status = 'expired', decided_at = ? "
        "WHERE approval_id = ? AND " OPEN_APPROVAL)
      .bind_all(time_text(now), approval_id)
      .execute();
  return db.changes() == 1;
}

// Closes pending and approved approvals of a case in one statement, replacing an earlier decider
// and reason with the revoking actor and theirs. Returns how many were closed, and 0 is a normal
// result for a case with none open.
int revoke_open_approvals(sqlite::Database& db, std::string_view run_id, const std::string& actor,
                          const std::string& reason, Timestamp now) {
  db.cached(
        "UPDATE high_risk_approvals SET status = 'revoked', decided_at = ?, decided_by = ?, decision_reason = ? "
        "WHERE run_id = ? AND " OPEN_APPROVAL)
      .bind_all(time_text(now), actor, reason, run_id)
      .execute();
  return db.changes();
}

// Marks an approval as used, once. The test for an empty consumed_at and the write happen in the
// same statement, so of two callers one gets true and the other false. The status stays approved,
// and a caller must not carry out the action on false.
bool consume_approval_row(sqlite::Database& db, std::string_view approval_id, Timestamp now) {
  db.cached(
        "UPDATE high_risk_approvals SET consumed_at = ? "
        "WHERE approval_id = ? AND status = 'approved' AND consumed_at IS NULL")
      .bind_all(time_text(now), approval_id)
      .execute();
  return db.changes() == 1;
}

// --- audit -------------------------------------------------------------------

nlohmann::json filter_audit_metadata(const nlohmann::json& metadata) {
  // Returns an object in every case, so metadata of another kind is stored as an empty object. For
  // instance, {"decision": "approved", "note": "x", "risk_tier": ["high"]} becomes {"decision":
  // "approved"}: note is not on the list, and an array is not a plain value.
  nlohmann::json kept = nlohmann::json::object();
  if (!metadata.is_object()) return kept;
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    if (std::find(AUDIT_METADATA_KEYS.begin(), AUDIT_METADATA_KEYS.end(), it.key()) == AUDIT_METADATA_KEYS.end()) {
      continue;
    }
    const nlohmann::json& value = it.value();
    // Plain values are copied unchanged. Arrays and objects match neither branch and are dropped
    // even under a permitted key, which keeps nested data out of the log.
    if (value.is_boolean() || value.is_number() || value.is_null()) {
      kept[it.key()] = value;
    } else if (value.is_string()) {
      kept[it.key()] = std::string(code_point_prefix(value.get_ref<const std::string&>(), MAX_METADATA_TEXT));
    }
  }
  return kept;
}

// Adds one event to the history of a case. It shares no transaction with the change it describes
// unless the caller has opened one around both.
void append_audit(sqlite::Database& db, const AuditEntry& entry, Timestamp now) {
  std::optional<std::string> actor;
  if (entry.actor_id) actor = std::string(code_point_prefix(*entry.actor_id, MAX_AUDIT_ACTOR));
  // The three model columns are written as NULL, and the policy version is the one compiled in,
  // not one taken from the entry. The sequence is left to the table. Metadata passes through the
  // filter at this point, so callers need not filter it first.
  db.cached(
        "INSERT INTO high_risk_audit_events (event_id, run_id, event_type, occurred_at, actor_type, actor_id, "
        "previous_status, new_status, policy_version, model_provider, model_name, prompt_template_version, "
        "request_hash, response_hash, metadata_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, ?, ?, ?)")
      .bind_all(random_uuid(), entry.run_id, entry.event_type, time_text(now),
                std::string(enum_text(entry.actor_type)), actor, status_text(entry.previous_status),
                status_text(entry.new_status), std::string(POLICY_VERSION), entry.request_hash, entry.response_hash,
                canonical_json(filter_audit_metadata(entry.metadata)))
      .execute();
}

std::vector<AuditEvent> read_audit(sqlite::Database& db, std::string_view run_id) {
  std::vector<AuditEvent> events;
  // Column order matches the indexes below, beginning with the sequence, which also gives the
  // order of the result.
  sqlite::Statement& s = db.cached(
      "SELECT sequence, event_id, run_id, event_type, occurred_at, actor_type, actor_id, previous_status, "
      "new_status, policy_version, model_provider, model_name, prompt_template_version, request_hash, "
      "response_hash, metadata_json FROM high_risk_audit_events WHERE run_id = ? ORDER BY sequence");
  s.bind(1, run_id);
  try {
    while (s.step()) {
      AuditEvent e;
      e.sequence = s.column_int64(0);
      e.event_id = s.column_text(1);
      e.run_id = s.column_text(2);
      e.event_type = s.column_text(3);
      e.occurred_at = stored_time(s.column_text(4));
      e.actor_type = stored_enum<ActorType>(s.column_text(5));
      e.actor_id = s.column_optional_text(6);
      e.previous_status = s.column_optional_text(7);
      e.new_status = s.column_optional_text(8);
      e.policy_version = s.column_optional_text(9);
      e.model_provider = s.column_optional_text(10);
      e.model_name = s.column_optional_text(11);
      e.prompt_template_version = s.column_optional_text(12);
      e.request_hash = s.column_optional_text(13);
      e.response_hash = s.column_optional_text(14);
      // The column must hold valid JSON; parse throws otherwise, and the catch block resets the
      // statement first.
      e.metadata = nlohmann::json::parse(s.column_text(15));
      events.push_back(std::move(e));
    }
  } catch (...) {
    s.reset();
    throw;
  }
  s.reset();
  return events;
}

nlohmann::json read_public_audit(sqlite::Database& db, std::string_view run_id) {
  // Starts as an array so that a case without events gives an empty list and not null.
  nlohmann::json events = nlohmann::json::array();
  // Actor ids, hashes, model fields and metadata are left out of the query itself, so they are not
  // loaded at all on this path.
  sqlite::Statement& s = db.cached(
      "SELECT event_id, sequence, run_id, event_type, occurred_at, actor_type, previous_status, new_status "
      "FROM high_risk_audit_events WHERE run_id = ? ORDER BY sequence");
  s.bind(1, run_id);
  // A missing status becomes an explicit JSON null, so the key is present in each event.
  const auto optional_text = [&](int column) {
    const std::optional<std::string> text = s.column_optional_text(column);
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  try {
    while (s.step()) {
      // Times are written by this module in their one ISO form, so they pass through as stored.
      events.push_back({{"event_id", s.column_text(0)},
                        {"sequence", s.column_int64(1)},
                        {"run_id", s.column_text(2)},
                        {"event_type", s.column_text(3)},
                        {"occurred_at", s.column_text(4)},
                        {"actor_type", s.column_text(5)},
                        {"previous_status", optional_text(6)},
                        {"new_status", optional_text(7)}});
    }
  } catch (...) {
    s.reset();
    throw;
  }
  s.reset();
  return events;
}

}  // namespace veltrin::risk::rows
