/*
 * Pins down the finished schema: which tables, indexes and triggers exist, which changes each
 * guarded table refuses, and how keys and numbering behave. The fixture opens a Store, which
 * brings a new file to the current version, and the tests then send plain SQL to its connection.
 * One parameterised test takes a table through insert, update and delete, and compares full row
 * dumps to see whether a refused change left anything altered. Many inserts name runs that don't
 * exist, which works because foreign keys are not enforced on this connection.
 */
#include "store/schema.hpp"

#include "store/migrations.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace veltrin::store::testing {
namespace {

using sqlite::Error;

// Each test gets its own new database file, so row counts and sequence numbers start from nothing.
class StoreSchemaTest : public TempDirTest {
 protected:
  StoreSchemaTest() : store_(Store::open(dir() / "veltrin.sqlite3")) {}

  sqlite::Database& db() { return store_->db(); }

  // Every row of a table, every column as text, to see that nothing changed.
  std::vector<std::string> rows_of(const std::string& table) {
    // The table name becomes part of the SQL text, because a name can't be bound as a parameter.
    // Sorting by rowid gives two dumps of the same rows the same order.
    std::vector<std::string> rows;
    sqlite::Statement statement = db().prepare("SELECT * FROM " + table + " ORDER BY rowid");
    while (statement.step()) {
      std::string row;
      for (int i = 0; i < statement.column_count(); ++i) {
        // NULL gets a marker of its own, so a change between NULL and empty text shows up in the
        // comparison.
        row += statement.column_is_null(i) ? "<null>" : statement.column_text(i);
        row += '|';
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Leaves out the objects SQLite creates itself, such as sqlite_sequence and the automatic
  // indexes, which no migration step names. A set is returned because creation order doesn't
  // matter.
  std::set<std::string> names_of(const std::string& type) {
    const auto names = query_texts(
        db(), "SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name NOT LIKE 'sqlite_%'");
    return {names.begin(), names.end()};
  }

  std::unique_ptr<Store> store_;
};

TEST_F(StoreSchemaTest, NewFileStartsAtVersionZeroAndEndsWithTheWholeSchema) {
  // Opened as a bare Database and not through Store, so no migration runs and the version stays at
  // 0.
  sqlite::Database fresh(dir() / "fresh.sqlite3");
  EXPECT_EQ(schema_version(fresh), 0);
  EXPECT_EQ(schema_version(db()), SCHEMA_VERSION);
  // The literal makes a version change fail here until someone updates it, and with it the lists
  // of objects below.
  EXPECT_EQ(SCHEMA_VERSION, 13);

  // Whole sets are compared, so a table nobody listed fails the test just as a missing one does.
  EXPECT_EQ(names_of("table"),
            (std::set<std::string>{
                "runs", "provider_profiles", "app_settings", "projects", "project_sources", "run_events",
                "idempotent_operations", "high_risk_runs", "high_risk_approvals", "high_risk_audit_events",
                "decision_briefs", "run_forks", "memory_proposals", "project_memories", "memory_actions",
                "run_memory_snapshots", "readiness_overrides", "decision_claims", "decision_outcomes",
                "claim_outcomes", "high_risk_evidence_records", "high_risk_evidence_verifications",
                "high_risk_professional_reviews",
                // Beside the numbered schema: the durable reservation of event
                // numbers and the patches of runs saved a little at a time.
                "event_sequence_reserve", "run_payload_patches"}));
  EXPECT_EQ(names_of("index"),
            (std::set<std::string>{
                "idx_project_sources_project", "idx_run_events_run_sequence",
                "idx_idempotent_operations_updated", "idx_high_risk_runs_status_updated",
                "idx_high_risk_approvals_run_status", "idx_high_risk_audit_run_sequence",
                "idx_decision_briefs_run_version", "idx_run_forks_parent_created",
                "idx_memory_proposals_run_created", "idx_project_memories_workspace_created",
                "idx_memory_actions_proposal_sequence", "idx_memory_actions_memory_sequence",
                "idx_decision_claims_run_created", "idx_decision_outcomes_run_sequence",
                "idx_claim_outcomes_claim_sequence", "idx_claim_outcomes_run_sequence",
                "idx_high_risk_evidence_run_fact", "idx_high_risk_evidence_verification",
                "idx_high_risk_evidence_verification_run", "idx_high_risk_professional_review_run",
                "idx_runs_created_at",
                // Beside the numbered schema: the listing indexes.
                "idx_runs_listing_order", "idx_runs_listing_status"}));
  // The outcome delete guards of step 9 are gone since step 10.
  EXPECT_EQ(names_of("trigger"),
            (std::set<std::string>{
                "high_risk_audit_no_update", "high_risk_audit_no_delete", "decision_briefs_no_update",
                "run_forks_no_update", "memory_proposals_no_update", "project_memories_no_update",
                "memory_actions_no_update", "memory_actions_no_delete", "run_memory_snapshots_no_update",
                "readiness_overrides_no_update", "decision_claims_no_update", "decision_outcomes_no_update",
                "claim_outcomes_no_update", "high_risk_evidence_no_update", "high_risk_evidence_no_delete",
                "high_risk_evidence_verification_no_update", "high_risk_evidence_verification_no_delete",
                "high_risk_professional_review_no_update", "high_risk_professional_review_no_delete"}));
  // References in the schema are declarations only. The guard cases and the delete test below
  // depend on this being off.
  EXPECT_EQ(query_int(db(), "PRAGMA foreign_keys"), 0);
}

// One table with a statement that fills it and the answers expected to an update and a delete. An
// empty refusal means the change must succeed; otherwise it holds the exact error message.
struct GuardCase {
  const char* table;
  const char* insert;
  const char* column;  // a column the update tries to change
  std::optional<std::string> update_refusal;
  std::optional<std::string> delete_refusal;
};

// GoogleTest calls this by name when it prints a parameter. Without it a failure would show the
// raw bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.table; }

// Joins the open store of the base fixture with a table case, so each case runs against a database
// of its own.
class StoreRowGuardTest : public StoreSchemaTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(StoreRowGuardTest, InsertIsAllowedAndChangesFollowTheTable) {
  const GuardCase& c = GetParam();
  const std::string table = c.table;
  // Stops the test on failure, because the later steps mean nothing without a row. SQLite triggers
  // fire once per affected row, so an empty table would let even a forbidden update pass.
  ASSERT_NO_THROW(db().exec(c.insert));
  const std::vector<std::string> inserted = rows_of(table);
  ASSERT_EQ(inserted.size(), 1u);

  // No WHERE clause is needed, since the table holds exactly one row.
  const std::string update = "UPDATE " + table + " SET " + c.column + " = 'changed'";
  if (c.update_refusal) {
    try {
      db().exec(update);
      ADD_FAILURE() << "update of " << table << " was allowed";
    } catch (const Error& error) {
      // The extended code separates a refusal raised by a trigger from other constraint errors,
      // such as a missing value or a duplicate key.
      EXPECT_EQ(error.extended_code(), SQLITE_CONSTRAINT_TRIGGER);
      EXPECT_EQ(error.what(), *c.update_refusal);
    }
    // The refused statement must leave the row as it was, in every column and not only the one it
    // named.
    EXPECT_EQ(rows_of(table), inserted);
  } else {
    // The column must take any text, so a CHECK on its values would fail here. For runs this even
    // stores a payload that isn't JSON.
    db().exec(update);
    EXPECT_EQ(db().changes(), 1);
    EXPECT_NE(rows_of(table), inserted);
  }

  // Runs after the update, so for a table that allows updates it removes the row that was just
  // changed.
  const std::string remove = "DELETE FROM " + table;
  if (c.delete_refusal) {
    try {
      db().exec(remove);
      ADD_FAILURE() << "delete from " << table << " was allowed";
    } catch (const Error& error) {
      EXPECT_EQ(error.extended_code(), SQLITE_CONSTRAINT_TRIGGER);
      EXPECT_EQ(error.what(), *c.delete_refusal);
    }
    EXPECT_EQ(rows_of(table), inserted);
  } else {
    db().exec(remove);
    EXPECT_TRUE(rows_of(table).empty());
  }
}

// These five tables give the same message for an update and a delete. The texts are compared in
// full, so a changed wording in a trigger has to be changed here too.
const std::string AUDIT = "high-risk audit events are append-only";
const std::string ACTIONS = "memory actions are append-only";
const std::string EVIDENCE = "high-risk evidence records are append-only";
const std::string VERIFICATIONS = "high-risk evidence verifications are append-only";
const std::string REVIEWS = "high-risk professional reviews are append-only";

// Five tables refuse both changes, nine refuse only updates and five accept both. That makes 5 x 2
// + 9 = 19 guards, the number of triggers listed in the schema test above. A new guarded table
// needs a case here as well as its names there. The table name becomes part of the test name, so a
// table can appear only once.
INSTANTIATE_TEST_SUITE_P(
    EveryGuardedTable, StoreRowGuardTest,
    ::testing::Values(
        // Neither updated nor deleted.
        GuardCase{"high_risk_audit_events",
                  "INSERT INTO high_risk_audit_events (event_id, run_id, event_type, occurred_at, actor_type, "
                  "metadata_json) VALUES ('e1', 'r1', 'case_created', 't', 'system', '{}')",
                  "event_type", AUDIT, AUDIT},
        GuardCase{"memory_actions",
                  "INSERT INTO memory_actions (id, workspace_id, proposal_id, action, payload_json, created_at) "
                  "VALUES ('a1', 'w1', 'p1', 'approve', '{}', 't')",
                  "action", ACTIONS, ACTIONS},
        GuardCase{"high_risk_evidence_records",
                  "INSERT INTO high_risk_evidence_records (evidence_id, run_id, fact_id, fact_value_hash, "
                  "domain, source_type, source_title, source_ref, source_timestamp, submitted_by, "
                  "submitted_at) VALUES ('ev1', 'r1', 'f1', 'h', 'medical', 'doc', 'title', 'ref', 't', "
                  "'u', 't')",
                  "source_title", EVIDENCE, EVIDENCE},
        GuardCase{"high_risk_evidence_verifications",
                  "INSERT INTO high_risk_evidence_verifications (verification_id, evidence_id, run_id, "
                  "status, method, reviewer_id, reviewer_role, domain, note, verified_at) VALUES ('v1', "
                  "'ev1', 'r1', 'verified', 'manual', 'rv', 'doctor', 'medical', 'ok', 't')",
                  "status", VERIFICATIONS, VERIFICATIONS},
        GuardCase{"high_risk_professional_reviews",
                  "INSERT INTO high_risk_professional_reviews (review_id, run_id, reviewer_id, reviewer_role, "
                  "domain, scope, attestation, decision, evidence_snapshot_hash, report_hash, reviewed_at, "
                  "expires_at) VALUES ('pr1', 'r1', 'rv', 'doctor', 'medical', 's', 'a', 'approve', 'h', "
                  "'h', 't', 't')",
                  "decision", REVIEWS, REVIEWS},
        // Deleted (with their run) but never updated.
        GuardCase{"decision_briefs",
                  "INSERT INTO decision_briefs (id, run_id, version, schema_version, payload_json, "
                  "generation_reason, created_at) VALUES ('b1', 'r1', 1, 1, '{}', 'final', 't')",
                  "payload_json", "decision briefs are append-only", std::nullopt},
        GuardCase{"run_forks",
                  "INSERT INTO run_forks (id, parent_run_id, child_run_id, checkpoint, payload_json, "
                  "created_at) VALUES ('f1', 'r1', 'r2', 'c', '{}', 't')",
                  "checkpoint", "run forks are append-only", std::nullopt},
        GuardCase{"memory_proposals",
                  "INSERT INTO memory_proposals (id, workspace_id, source_run_id, payload_json, created_at) "
                  "VALUES ('p1', 'w1', 'r1', '{}', 't')",
                  "payload_json", "memory proposals are append-only", std::nullopt},
        GuardCase{"project_memories",
                  "INSERT INTO project_memories (id, workspace_id, source_run_id, proposal_id, payload_json, "
                  "created_at) VALUES ('m1', 'w1', 'r1', 'p1', '{}', 't')",
                  "payload_json", "approved memories are append-only", std::nullopt},
        GuardCase{"run_memory_snapshots",
                  "INSERT INTO run_memory_snapshots (run_id, payload_json, created_at) VALUES ('r1', '[]', "
                  "'t')",
                  "payload_json", "run memory snapshots are immutable", std::nullopt},
        GuardCase{"readiness_overrides",
                  "INSERT INTO readiness_overrides (id, run_id, payload_json, created_at) VALUES ('o1', "
                  "'r1', '{}', 't')",
                  "payload_json", "readiness overrides are append-only", std::nullopt},
        GuardCase{"decision_claims",
                  "INSERT INTO decision_claims (id, run_id, payload_json, created_at) VALUES ('c1', 'r1', "
                  "'{}', 't')",
                  "payload_json", "decision claims are append-only", std::nullopt},
        GuardCase{"decision_outcomes",
                  "INSERT INTO decision_outcomes (id, run_id, payload_json, created_at) VALUES ('do1', 'r1', "
                  "'{}', 't')",
                  "payload_json", "decision outcomes are append-only", std::nullopt},
        GuardCase{"claim_outcomes",
                  "INSERT INTO claim_outcomes (id, claim_id, run_id, payload_json, created_at) VALUES "
                  "('co1', 'c1', 'r1', '{}', 't')",
                  "payload_json", "claim outcomes are append-only", std::nullopt},
        // Updated in place.
        GuardCase{"runs", "INSERT INTO runs (id, payload, created_at) VALUES ('r1', '{}', 't')", "payload",
                  std::nullopt, std::nullopt},
        GuardCase{"run_events", "INSERT INTO run_events (run_id, payload, created_at) VALUES ('r1', '{}', 't')",
                  "payload", std::nullopt, std::nullopt},
        GuardCase{"high_risk_runs",
                  "INSERT INTO high_risk_runs (run_id, status, version, assessment_json, facts_json, "
                  "requested_by, created_at, updated_at) VALUES ('r1', 'draft', 1, '{}', '[]', 'u', 't', 't')",
                  "status", std::nullopt, std::nullopt},
        GuardCase{"high_risk_approvals",
                  "INSERT INTO high_risk_approvals (approval_id, run_id, action_type, action_payload_hash, "
                  "report_hash, requested_at, requested_by, status, expires_at) VALUES ('ap1', 'r1', "
                  "'final', 'h', 'h', 't', 'u', 'pending', 't')",
                  "status", std::nullopt, std::nullopt},
        GuardCase{"idempotent_operations",
                  "INSERT INTO idempotent_operations (scope, operation_key, request_hash, status, "
                  "created_at, updated_at) VALUES ('s', 'k', 'h', 'in_progress', 't', 't')",
                  "status", std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.table); });

TEST_F(StoreSchemaTest, BriefVersionIsUniqueWithinARun) {
  // Only the id, run and version vary, so nothing else can cause the clash.
  const std::string insert =
      "INSERT INTO decision_briefs (id, run_id, version, schema_version, payload_json, generation_reason, "
      "created_at) VALUES (?, ?, ?, 1, '{}', 'final', 't')";
  db().prepare(insert).bind_all("b1", "r1", 1).execute();
  // b2 shares the run but not the version, and b3 shares the version but not the run. Both are
  // accepted, so it is the pair that must be unique.
  db().prepare(insert).bind_all("b2", "r1", 2).execute();
  db().prepare(insert).bind_all("b3", "r2", 1).execute();
  try {
    // The id b4 is new, so only the pair (r1, 1) can collide.
    db().prepare(insert).bind_all("b4", "r1", 1).execute();
    ADD_FAILURE() << "a second brief version 1 of r1 was stored";
  } catch (const Error& error) {
    // A clash on the primary key has a different extended code, so this confirms that the unique
    // rule on run and version answered.
    EXPECT_EQ(error.extended_code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  // The three accepted briefs remain and the refused one left no row.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM decision_briefs"), 3);
}

TEST_F(StoreSchemaTest, DeletingARunIgnoresTheDeclaredReferences) {
  // r1 is referred to by its brief, fork, proposal, memory, claim and claim outcome, and r2 by the
  // fork as its child. With references enforced, the deletes below would fail or take these rows
  // along.
  db().exec(R"sql(
    INSERT INTO runs (id, payload, created_at) VALUES ('r1', '{}', 't'), ('r2', '{}', 't');
    INSERT INTO decision_briefs (id, run_id, version, schema_version, payload_json, generation_reason, created_at)
      VALUES ('b1', 'r1', 1, 1, '{}', 'final', 't');
    INSERT INTO run_forks (id, parent_run_id, child_run_id, checkpoint, payload_json, created_at)
      VALUES ('f1', 'r1', 'r2', 'c', '{}', 't');
    INSERT INTO memory_proposals (id, workspace_id, source_run_id, payload_json, created_at)
      VALUES ('p1', 'w', 'r1', '{}', 't');
    INSERT INTO project_memories (id, workspace_id, source_run_id, proposal_id, payload_json, created_at)
      VALUES ('m1', 'w', 'r1', 'p1', '{}', 't');
    INSERT INTO decision_claims (id, run_id, payload_json, created_at) VALUES ('c1', 'r1', '{}', 't');
    INSERT INTO claim_outcomes (id, claim_id, run_id, payload_json, created_at) VALUES ('co1', 'c1', 'r1', '{}', 't');
  )sql");
  db().exec("DELETE FROM runs WHERE id = 'r1'");
  // changes() counts only rows the statement deleted itself and would not include cascaded ones.
  // The counts at the end are therefore needed to show that dependents survived.
  EXPECT_EQ(db().changes(), 1);
  db().exec("DELETE FROM runs WHERE id = 'r2'");
  EXPECT_EQ(db().changes(), 1);
  // Nothing cascades: dependent rows are removed by whoever deletes the run.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM decision_briefs"), 1);
  // The memory points both to the deleted run and to a proposal, and it still stays.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM project_memories"), 1);
}

TEST_F(StoreSchemaTest, SequenceNumbersAreNeverReused) {
  const std::string insert = "INSERT INTO run_events (run_id, payload, created_at) VALUES ('r1', '{}', 't')";
  db().exec(insert);
  db().exec(insert);
  // Removes numbers 1 and 2. An ordinary rowid table would start again at 1 once empty, whereas
  // AUTOINCREMENT remembers the highest number used, so the next row gets 3.
  db().exec("DELETE FROM run_events");
  db().exec(insert);
  EXPECT_EQ(db().last_insert_rowid(), 3);
}

TEST_F(StoreSchemaTest, StepsAcceptObjectsThatAlreadyExist) {
  // Counts the entries of every kind, SQLite's own included, so a duplicate or an object left
  // behind by a step changes the number.
  const auto count_objects = [&] { return query_int(db(), "SELECT count(*) FROM sqlite_master"); };
  const std::int64_t before = count_objects();
  // Only the recorded version goes back to 0 while the objects stay, so each step runs again over
  // a finished schema. A CREATE that can't cope with an existing object would throw here.
  db().set_user_version(0);
  const MigrationResult result = apply_migrations(db());
  // The result reports the version read before the first step, which is the 0 just set, and the
  // version reached at the end.
  EXPECT_EQ(result.found, 0);
  EXPECT_EQ(result.reached, SCHEMA_VERSION);
  // The count matches only if the steps undo their own temporary objects again, such as the
  // outcome delete guards that belong to step 9 and are gone after step 10.
  EXPECT_EQ(count_objects(), before);
}

}  // namespace
}  // namespace veltrin::store::testing
