/*
 * Holds the SQLite schema as numbered steps, each a list of statements in the order they depend on
 * each other: a table comes before its indexes and triggers. Later steps build on earlier ones;
 * step 10 drops triggers that step 9 made, and step 13 indexes a table from step 1. STEPS ties
 * each list to its version number, and `migration_steps` hands out the whole sequence as a view.
 * IF NOT EXISTS lets a statement meet an object that is already there, but it then leaves that
 * object as it is, so a changed column needs a new step and not an edit of an old one.
 */
#include "store/schema.hpp"

#include "store/candidate_provenance.hpp"

#include <array>

namespace veltrin::store {

namespace {

// Foreign keys are never switched on: the REFERENCES clauses document the
// relations, and run deletion removes dependent rows itself.

constexpr std::string_view STEP_1[] = {
    R"sql(CREATE TABLE IF NOT EXISTS runs (
    id TEXT PRIMARY KEY,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS provider_profiles (
    id TEXT PRIMARY KEY,
    payload TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    payload TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS project_sources (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_project_sources_project
    ON project_sources (project_id, created_at))sql",
};

// AUTOINCREMENT never gives a sequence out twice, even after the newest rows were deleted, so a
// reader's cursor cannot skip a new event that took an old number. The numbers are shared by all
// runs: if run A gets 1 and 3 while run B gets 2, A's events after cursor 1 start at 3, and the
// gap is no loss. The index finds one run's events after a cursor, already in order.
constexpr std::string_view STEP_2[] = {
    R"sql(CREATE TABLE IF NOT EXISTS run_events (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_run_events_run_sequence
    ON run_events (run_id, sequence))sql",
};

// The key is the pair, so the same operation_key may appear in two scopes, while a second insert
// of the same pair is refused. That refusal lets the insert itself decide which of two equal
// requests came first. response_json may be NULL, so a row can exist before there is a response to
// keep. The index finds rows by age without reading the table.
constexpr std::string_view STEP_3[] = {
    R"sql(CREATE TABLE IF NOT EXISTS idempotent_operations (
    scope TEXT NOT NULL,
    operation_key TEXT NOT NULL,
    request_hash TEXT NOT NULL,
    status TEXT NOT NULL,
    response_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (scope, operation_key)
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_idempotent_operations_updated
    ON idempotent_operations (updated_at))sql",
};

// high_risk_runs holds one row per run that may be updated in place, with the decision, action and
// report columns NULL until they are known. high_risk_approvals allows many rows per run, and its
// index narrows by run, then status, then expiry. The audit table only grows: its triggers fire
// for each row touched, so an UPDATE or DELETE that matches a row fails and its statement is
// undone, while one that matches nothing succeeds. A repeated event_id is refused as well.
constexpr std::string_view STEP_5[] = {
    R"sql(CREATE TABLE IF NOT EXISTS high_risk_runs (
    run_id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    version INTEGER NOT NULL,
    assessment_json TEXT NOT NULL,
    facts_json TEXT NOT NULL,
    decision_json TEXT,
    action_type TEXT,
    action_payload_hash TEXT,
    report_hash TEXT,
    requested_by TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_high_risk_runs_status_updated
    ON high_risk_runs (status, updated_at))sql",
    R"sql(CREATE TABLE IF NOT EXISTS high_risk_approvals (
    approval_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    action_type TEXT NOT NULL,
    action_payload_hash TEXT NOT NULL,
    report_hash TEXT NOT NULL,
    requested_at TEXT NOT NULL,
    requested_by TEXT NOT NULL,
    status TEXT NOT NULL,
    decided_at TEXT,
    decided_by TEXT,
    decision_reason TEXT,
    expires_at TEXT NOT NULL,
    consumed_at TEXT
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_high_risk_approvals_run_status
    ON high_risk_approvals (run_id, status, expires_at))sql",
    R"sql(CREATE TABLE IF NOT EXISTS high_risk_audit_events (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id TEXT NOT NULL UNIQUE,
    run_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    actor_type TEXT NOT NULL,
    actor_id TEXT,
    previous_status TEXT,
    new_status TEXT,
    policy_version TEXT,
    model_provider TEXT,
    model_name TEXT,
    prompt_template_version TEXT,
    request_hash TEXT,
    response_hash TEXT,
    metadata_json TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_high_risk_audit_run_sequence
    ON high_risk_audit_events (run_id, sequence))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS high_risk_audit_no_update
BEFORE UPDATE ON high_risk_audit_events
BEGIN
    SELECT RAISE(ABORT, 'high-risk audit events are append-only');
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS high_risk_audit_no_delete
BEFORE DELETE ON high_risk_audit_events
BEGIN
    SELECT RAISE(ABORT, 'high-risk audit events are append-only');
END)sql",
};

// A changed brief has to be a new row with another version, since updates abort and UNIQUE refuses
// a version the run already has: after 1 and 2, a second 2 fails and 3 is accepted. The descending
// index puts a run's highest version first, so the latest brief is its first entry. There is no
// trigger against deletes, which leaves run deletion able to remove these rows.
constexpr std::string_view STEP_6[] = {
    R"sql(CREATE TABLE IF NOT EXISTS decision_briefs (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES runs(id),
    version INTEGER NOT NULL,
    schema_version INTEGER NOT NULL,
    payload_json TEXT NOT NULL,
    generation_reason TEXT NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (run_id, version)
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_decision_briefs_run_version
    ON decision_briefs (run_id, version DESC))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS decision_briefs_no_update
BEFORE UPDATE ON decision_briefs
BEGIN
    SELECT RAISE(ABORT, 'decision briefs are append-only');
END)sql",
};

// UNIQUE on child_run_id gives a child at most one parent, while a parent may have many children,
// listed by the index in order of creation. The lineage cannot be altered once written, but the
// row can be deleted with its run.
constexpr std::string_view STEP_7[] = {
    R"sql(CREATE TABLE IF NOT EXISTS run_forks (
    id TEXT PRIMARY KEY,
    parent_run_id TEXT NOT NULL REFERENCES runs(id),
    child_run_id TEXT NOT NULL UNIQUE REFERENCES runs(id),
    checkpoint TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_run_forks_parent_created
    ON run_forks (parent_run_id, created_at))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS run_forks_no_update
BEFORE UPDATE ON run_forks
BEGIN
    SELECT RAISE(ABORT, 'run forks are append-only');
END)sql",
};

// UNIQUE on proposal_id lets a proposal become at most one memory; a second insert for it fails.
// Proposals, memories and snapshots refuse updates but not deletes. memory_actions refuses both,
// so whatever happens later to a proposal or memory can only be added there as a further row, and
// those rows stay when the proposal or memory goes. Each action may name a proposal, a memory or
// both, hence two indexes, and sequence keeps the order even when created_at is equal. A run has
// at most one snapshot, as run_id is its key.
constexpr std::string_view STEP_8[] = {
    R"sql(CREATE TABLE IF NOT EXISTS memory_proposals (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    source_run_id TEXT NOT NULL REFERENCES runs(id),
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_memory_proposals_run_created
    ON memory_proposals (source_run_id, created_at))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS memory_proposals_no_update
BEFORE UPDATE ON memory_proposals
BEGIN
    SELECT RAISE(ABORT, 'memory proposals are append-only');
END)sql",
    R"sql(CREATE TABLE IF NOT EXISTS project_memories (
    id TEXT PRIMARY KEY,
    workspace_id TEXT NOT NULL,
    source_run_id TEXT NOT NULL REFERENCES runs(id),
    proposal_id TEXT NOT NULL UNIQUE REFERENCES memory_proposals(id),
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_project_memories_workspace_created
    ON project_memories (workspace_id, created_at))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS project_memories_no_update
BEFORE UPDATE ON project_memories
BEGIN
    SELECT RAISE(ABORT, 'approved memories are append-only');
END)sql",
    R"sql(CREATE TABLE IF NOT EXISTS memory_actions (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    workspace_id TEXT NOT NULL,
    proposal_id TEXT,
    memory_id TEXT,
    action TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_memory_actions_proposal_sequence
    ON memory_actions (proposal_id, sequence))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_memory_actions_memory_sequence
    ON memory_actions (memory_id, sequence))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS memory_actions_no_update
BEFORE UPDATE ON memory_actions
BEGIN
    SELECT RAISE(ABORT, 'memory actions are append-only');
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS memory_actions_no_delete
BEFORE DELETE ON memory_actions
BEGIN
    SELECT RAISE(ABORT, 'memory actions are append-only');
END)sql",
    R"sql(CREATE TABLE IF NOT EXISTS run_memory_snapshots (
    run_id TEXT PRIMARY KEY REFERENCES runs(id),
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS run_memory_snapshots_no_update
BEFORE UPDATE ON run_memory_snapshots
BEGIN
    SELECT RAISE(ABORT, 'run memory snapshots are immutable');
END)sql",
};

// A run has at most one readiness override, but any number of claims and outcomes. Outcomes are
// numbered by sequence, so several for the same run or claim keep their order even with equal
// timestamps. claim_outcomes repeats the run_id of its claim, which lets a run's rows be found or
// deleted through their own index without going through decision_claims. The two no_delete
// triggers made here last only until step 10, so running this step again without step 10 would
// bring them back and block deletion.
constexpr std::string_view STEP_9[] = {
    R"sql(CREATE TABLE IF NOT EXISTS readiness_overrides (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL UNIQUE REFERENCES runs(id),
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS readiness_overrides_no_update
BEFORE UPDATE ON readiness_overrides
BEGIN
    SELECT RAISE(ABORT, 'readiness overrides are append-only');
END)sql",
    R"sql(CREATE TABLE IF NOT EXISTS decision_claims (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL REFERENCES runs(id),
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_decision_claims_run_created
    ON decision_claims (run_id, created_at))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS decision_claims_no_update
BEFORE UPDATE ON decision_claims
BEGIN
    SELECT RAISE(ABORT, 'decision claims are append-only');
END)sql",
    R"sql(CREATE TABLE IF NOT EXISTS decision_outcomes (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    run_id TEXT NOT NULL REFERENCES runs(id),
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_decision_outcomes_run_sequence
    ON decision_outcomes (run_id, sequence))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS decision_outcomes_no_update
BEFORE UPDATE ON decision_outcomes
BEGIN
    SELECT RAISE(ABORT, 'decision outcomes are append-only');
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS decision_outcomes_no_delete
BEFORE DELETE ON decision_outcomes
BEGIN
    SELECT RAISE(ABORT, 'decision outcomes are append-only');
END)sql",
    R"sql(CREATE TABLE IF NOT EXISTS claim_outcomes (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    claim_id TEXT NOT NULL REFERENCES decision_claims(id),
    run_id TEXT NOT NULL REFERENCES runs(id),
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_claim_outcomes_claim_sequence
    ON claim_outcomes (claim_id, sequence))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_claim_outcomes_run_sequence
    ON claim_outcomes (run_id, sequence))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS claim_outcomes_no_update
BEFORE UPDATE ON claim_outcomes
BEGIN
    SELECT RAISE(ABORT, 'claim outcomes are append-only');
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS claim_outcomes_no_delete
BEFORE DELETE ON claim_outcomes
BEGIN
    SELECT RAISE(ABORT, 'claim outcomes are append-only');
END)sql",
};

// Run deletion has to be able to remove outcomes and claim outcomes.
constexpr std::string_view STEP_10[] = {
    "DROP TRIGGER IF EXISTS decision_outcomes_no_delete",
    "DROP TRIGGER IF EXISTS claim_outcomes_no_delete",
};

// All three tables refuse updates and deletes, so a verdict never changes the evidence row it is
// about: a verification is a row of its own that names the evidence_id. Evidence checked twice,
// say as sequence 4 and 9, keeps both rows, and the index on (evidence_id, sequence) reads them in
// that order. A professional review cannot be stored without the hashes of the evidence snapshot
// and of the report, so it stays tied to the content it was given for. A DELETE that reaches any
// of these rows aborts as long as the triggers exist.
constexpr std::string_view STEP_12[] = {
    R"sql(CREATE TABLE IF NOT EXISTS high_risk_evidence_records (
    evidence_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    fact_id TEXT NOT NULL,
    fact_value_hash TEXT NOT NULL,
    domain TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_title TEXT NOT NULL,
    source_ref TEXT NOT NULL,
    source_version TEXT,
    source_timestamp TEXT NOT NULL,
    expires_at TEXT,
    content_sha256 TEXT,
    submitted_by TEXT NOT NULL,
    submitted_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_high_risk_evidence_run_fact
    ON high_risk_evidence_records (run_id, fact_id, submitted_at))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS high_risk_evidence_no_update
BEFORE UPDATE ON high_risk_evidence_records
BEGIN
    SELECT RAISE(ABORT, 'high-risk evidence records are append-only');
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS high_risk_evidence_no_delete
BEFORE DELETE ON high_risk_evidence_records
BEGIN
    SELECT RAISE(ABORT, 'high-risk evidence records are append-only');
END)sql",
    R"sql(CREATE TABLE IF NOT EXISTS high_risk_evidence_verifications (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    verification_id TEXT NOT NULL UNIQUE,
    evidence_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    status TEXT NOT NULL,
    method TEXT NOT NULL,
    reviewer_id TEXT NOT NULL,
    reviewer_role TEXT NOT NULL,
    domain TEXT NOT NULL,
    note TEXT NOT NULL,
    verified_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_high_risk_evidence_verification
    ON high_risk_evidence_verifications (evidence_id, sequence))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_high_risk_evidence_verification_run
    ON high_risk_evidence_verifications (run_id, sequence))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS high_risk_evidence_verification_no_update
BEFORE UPDATE ON high_risk_evidence_verifications
BEGIN
    SELECT RAISE(ABORT, 'high-risk evidence verifications are append-only');
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS high_risk_evidence_verification_no_delete
BEFORE DELETE ON high_risk_evidence_verifications
BEGIN
    SELECT RAISE(ABORT, 'high-risk evidence verifications are append-only');
END)sql",
    R"sql(CREATE TABLE IF NOT EXISTS high_risk_professional_reviews (
    sequence INTEGER PRIMARY KEY AUTOINCREMENT,
    review_id TEXT NOT NULL UNIQUE,
    run_id TEXT NOT NULL,
    reviewer_id TEXT NOT NULL,
    reviewer_role TEXT NOT NULL,
    domain TEXT NOT NULL,
    scope TEXT NOT NULL,
    attestation TEXT NOT NULL,
    decision TEXT NOT NULL,
    evidence_snapshot_hash TEXT NOT NULL,
    report_hash TEXT NOT NULL,
    reviewed_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
))sql",
    R"sql(CREATE INDEX IF NOT EXISTS idx_high_risk_professional_review_run
    ON high_risk_professional_reviews (run_id, sequence))sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS high_risk_professional_review_no_update
BEFORE UPDATE ON high_risk_professional_reviews
BEGIN
    SELECT RAISE(ABORT, 'high-risk professional reviews are append-only');
END)sql",
    R"sql(CREATE TRIGGER IF NOT EXISTS high_risk_professional_review_no_delete
BEFORE DELETE ON high_risk_professional_reviews
BEGIN
    SELECT RAISE(ABORT, 'high-risk professional reviews are append-only');
END)sql",
};

// Lets a newest-first listing read rows in index order and stop after a page, instead of sorting
// the whole table. It orders by created_at alone, so runs with the same timestamp need a further
// sort key if their order matters.
constexpr std::string_view STEP_13[] = {
    "CREATE INDEX IF NOT EXISTS idx_runs_created_at ON runs (created_at DESC)",
};

// Entries stand in ascending order without gaps, so version n is at index n - 1: step 4 is
// STEPS[3]. Step 4 has no SQL and does its work through a function; step 11 has neither but keeps
// its place, since dropping it would shift the later ones. The array size is SCHEMA_VERSION, so a
// step added without raising it does not compile, while raising it without adding a step leaves an
// empty entry at the end.
const std::array<MigrationStep, SCHEMA_VERSION> STEPS = {{
    {1, STEP_1},
    {2, STEP_2},
    {3, STEP_3},
    {4, {}, mark_legacy_candidate_structure},
    {5, STEP_5},
    {6, STEP_6},
    {7, STEP_7},
    {8, STEP_8},
    {9, STEP_9},
    {10, STEP_10},
    {11, {}},  // only raises the version number
    {12, STEP_12},
    {13, STEP_13},
}};

}  // namespace

// The span copies nothing; it points at static data that lives as long as the program, so callers
// may keep it.
std::span<const MigrationStep> migration_steps() { return STEPS; }

}  // namespace veltrin::store
