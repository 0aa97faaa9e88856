/*
 * Builds databases at chosen schema versions, migrates them, and checks the version, the number of
 * schema objects and the stored payloads afterwards. The failing migrations must leave the version
 * and the objects as they were found. The last test needs no database: it feeds payload texts
 * straight to the function that adds the legacy structure source to candidates.
 */
#include "store/migrations.hpp"

#include "store/candidate_provenance.hpp"
#include "store_fixture.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veltrin::store::testing {
namespace {

class StoreMigrationTest : public TempDirTest {
 protected:
  StoreMigrationTest() : db_(dir() / "veltrin.sqlite3") {}

  // sqlite_master lists tables, indexes and views alike, so whatever a half-undone step leaves
  // behind changes this count.
  std::int64_t object_count() { return query_int(db_, "SELECT count(*) FROM sqlite_master"); }

  sqlite::Database db_;
};

TEST_F(StoreMigrationTest, RefusesANewerSchemaWithoutTouchingIt) {
  db_.exec("CREATE TABLE from_the_future (x)");
  // One above the supported v13, the smallest version that has to be refused.
  db_.set_user_version(14);
  try {
    apply_migrations(db_);
    ADD_FAILURE() << "a newer schema was accepted";
  } catch (const MigrationError& error) {
    EXPECT_STREQ(error.what(), "数据库 schema v14 高于当前程序支持的 v13，请使用更新版本的 Veltrin。");
  }
  EXPECT_EQ(schema_version(db_), 14);
  // The one object is the table made above; a single migration step taking effect would add more.
  EXPECT_EQ(object_count(), 1);
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(StoreMigrationTest, CurrentSchemaIsLeftAlone) {
  build_schema(db_, SCHEMA_VERSION);
  const std::int64_t objects = object_count();
  db_.exec("DROP INDEX idx_runs_created_at");  // would come back if step 13 ran again
  const MigrationResult result = apply_migrations(db_);
  EXPECT_EQ(result.found, SCHEMA_VERSION);
  EXPECT_EQ(result.reached, SCHEMA_VERSION);
  // One fewer than before: the dropped index stayed away, so no step ran on a database already at
  // the current version.
  EXPECT_EQ(object_count(), objects - 1);
}

TEST_F(StoreMigrationTest, MissingStepFailsAndUndoesTheStepsBeforeIt) {
  // Starting at 2 with step 7 left out means steps 3 to 6 are there to run before the gap is met.
  build_schema(db_, 2);
  std::vector<MigrationStep> steps;
  for (const MigrationStep& step : migration_steps()) {
    if (step.version != 7) steps.push_back(step);
  }
  const std::int64_t objects = object_count();
  try {
    apply_migrations(db_, steps);
    ADD_FAILURE() << "migrated without step 7";
  } catch (const MigrationError& error) {
    EXPECT_STREQ(error.what(), "缺少数据库迁移 v7");
  }
  // The version has to be 2 and not 6: the steps of one call are kept or undone together.
  EXPECT_EQ(schema_version(db_), 2);
  EXPECT_EQ(object_count(), objects) << "steps 3 to 6 must be rolled back";
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(StoreMigrationTest, FailingStatementLeavesTheVersionFound) {
  build_schema(db_, 11);
  // A view where step 12 expects its table: CREATE TABLE IF NOT EXISTS passes,
  // the index on it then fails.
  db_.exec("CREATE VIEW high_risk_evidence_records AS SELECT 1 AS run_id, 2 AS fact_id, 3 AS submitted_at");
  // Counted after the view is created, so the view belongs to the state that must survive.
  const std::int64_t objects = object_count();
  try {
    apply_migrations(db_);
    ADD_FAILURE() << "migrated over a conflicting object";
  } catch (const sqlite::Error& error) {
    // The message comes from SQLite, so a fragment is matched rather than the whole text.
    EXPECT_NE(std::string(error.what()).find("views may not be indexed"), std::string::npos) << error.what();
  }
  EXPECT_EQ(schema_version(db_), 11);
  EXPECT_EQ(object_count(), objects);
}

TEST_F(StoreMigrationTest, DataStepRunsOnlyWhenMigratingFromBeforeVersion4) {
  const std::string legacy = R"({"id":"a","candidates":[{"text":"x"}]})";
  const std::string marked = R"({"id":"a","candidates":[{"text":"x","structure_source":"legacy_default"}]})";
  struct Case {
    int from;
    std::string expected;
  };
  for (const Case& c : {Case{3, marked}, Case{0, marked}, Case{4, legacy}, Case{9, legacy}}) {
    SCOPED_TRACE(c.from);
    sqlite::Database db(dir() / ("from-" + std::to_string(c.from) + ".sqlite3"));
    // Version 0 has no tables to insert a run into, so that case builds version 1 and is stamped 0
    // below. Its migration then starts from 0 over tables that already exist.
    build_schema(db, std::max(c.from, 1));
    insert_run(db, "a", legacy);
    db.set_user_version(c.from);
    EXPECT_EQ(apply_migrations(db).found, c.from);
    EXPECT_EQ(run_payload(db, "a"), c.expected);
  }
}

TEST(StoreCandidateProvenanceTest, MarksOnlyCandidatesWithoutAStructureSource) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"one missing, one kept", R"({"id":"r","candidates":[{"a":1},{"a":2,"structure_source":"template"}]})",
       R"({"id":"r","candidates":[{"a":1,"structure_source":"legacy_default"},{"a":2,"structure_source":"template"}]})"},
      {"null source is a present key", R"({"candidates":[{"structure_source":null}]})", std::nullopt},
      {"non-object candidates skipped", R"({"candidates":["text",3,null,{}]})",
       R"({"candidates":["text",3,null,{"structure_source":"legacy_default"}]})"},
      {"rewritten compactly, key order kept", "{ \"z\" : 1 ,\n \"candidates\" : [ { \"b\" : 1, \"a\" : 2 } ] }",
       R"({"z":1,"candidates":[{"b":1,"a":2,"structure_source":"legacy_default"}]})"},
      {"non-ASCII written as itself", R"({"q":"\u6790\u7406","candidates":[{"seat":"观澜"}]})",
       R"({"q":"析理","candidates":[{"seat":"观澜","structure_source":"legacy_default"}]})"},
      {"all present", R"({"candidates":[{"structure_source":"x"}]})", std::nullopt},
      {"no candidates", R"({"id":"r"})", std::nullopt},
      {"empty candidates", R"({"candidates":[]})", std::nullopt},
      {"candidates not a list", R"({"candidates":{"a":{}}})", std::nullopt},
      {"candidates null", R"({"candidates":null})", std::nullopt},
      {"payload a list", R"([{"candidates":[{}]}])", std::nullopt},
      {"payload a string", R"("text")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_legacy_structure_source(c.payload), c.expected);
  }
  // Text that does not parse throws, which keeps it apart from the nullopt of a valid payload that
  // needs no change.
  EXPECT_THROW(with_legacy_structure_source("{not json"), nlohmann::json::parse_error);
  EXPECT_THROW(with_legacy_structure_source(""), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace veltrin::store::testing
