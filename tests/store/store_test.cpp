/*
 * Checks what Store::open does with the file it finds: none, an older schema, the current one, a
 * newer one, bytes that are no database, or a file locked by another writer. Files are built
 * through plain Database connections with the fixture's schema steps, then opened through Store
 * and judged by version, payloads, backups and raw bytes. An older file is backed up before it is
 * migrated, and a failed migration has to restore that backup. Connections sit in inner scopes
 * because closing the last one folds the write-ahead log into the main file, which the byte
 * comparisons rely on.
 */
#include "store/store.hpp"

#include "store/migrations.hpp"
#include "store/schema_backup.hpp"
#include "store_fixture.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace veltrin::store::testing {
namespace {

using namespace std::chrono_literals;

// The pair differs in structure_source: the first lacks it and may have it filled in by step 4,
// the second has its own value, which no migration may overwrite.
const std::string LACKING = R"({"id":"old","candidates":[{"seat":"析理"}]})";
const std::string HAVING = R"({"id":"new","candidates":[{"seat":"诘问","structure_source":"template"}]})";

class StoreOpenTest : public TempDirTest {
 protected:
  fs::path main_file() const { return dir() / "veltrin.sqlite3"; }
  fs::path backups() const { return dir() / "backups"; }

  // A file as a build of `version` left it, holding two runs.
  void make_file(int version) {
    // Closed on return, so the store under test meets a file that nobody holds open.
    sqlite::Database db(main_file());
    build_schema(db, version);
    insert_run(db, "old", LACKING);
    insert_run(db, "new", HAVING);
  }

  // Reads through a plain read-only connection, because Store::open would itself migrate the file
  // and change the answer.
  int version_on_disk() {
    sqlite::Database db(main_file(), sqlite::OpenMode::read_only);
    return schema_version(db);
  }

  // Lists SQLite's companion files that exist beside the database. A stale log next to a restored
  // file matters, since SQLite could apply it to the wrong contents.
  std::vector<fs::path> side_files() const {
    std::vector<fs::path> found;
    for (const char* side : {"-wal", "-shm", "-journal"}) {
      const fs::path file = main_file().string() + side;
      if (fs::exists(file)) found.push_back(file);
    }
    return found;
  }
};

TEST_F(StoreOpenTest, CreatesTheFolderAndACurrentDatabase) {
  const fs::path file = dir() / "a" / "b" / "veltrin.sqlite3";
  const auto store = Store::open(file);

  EXPECT_EQ(store->path(), file);
  EXPECT_EQ(store->checkpoint_path(), dir() / "a" / "b" / "veltrin.checkpoints.sqlite3");
  EXPECT_EQ(schema_version(store->db()), SCHEMA_VERSION);
  EXPECT_EQ(store->db().journal_mode(), "wal");
  // 1 = NORMAL: commits on the loop do not wait for the disk; the durable log
  // syncs them on its own thread before any write is acknowledged.
  EXPECT_EQ(query_int(store->db(), "PRAGMA synchronous"), 1);
  // 0 is the user_version of a newly created SQLite file, so it stands for "there was nothing
  // before".
  EXPECT_EQ(store->open_report().found_version, 0);
  EXPECT_EQ(store->open_report().reached_version, SCHEMA_VERSION);
  EXPECT_FALSE(store->open_report().backup.has_value());
  EXPECT_FALSE(fs::exists(dir() / "a" / "b" / "backups")) << "a new file has nothing to protect";
}

TEST_F(StoreOpenTest, MigratesAnOlderFileAfterOneOwnerOnlyBackup) {
  struct Case {
    int found;
    std::string old_run_after;  // the legacy default is filled in only when step 4 runs
  };
  // From 3, step 4 still lies ahead and fills in the default; from 9 it is long past, so the same
  // run must come through unchanged.
  const Case cases[] = {
      {3, R"({"id":"old","candidates":[{"seat":"析理","structure_source":"legacy_default"}]})"},
      {9, LACKING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    // Both cases use the same paths; leftovers of the first would spoil the count of exactly one
    // backup.
    fs::remove_all(backups());
    fs::remove(main_file());
    make_file(c.found);

    const auto store = Store::open(main_file());

    const std::vector<fs::path> backups_made = list_schema_backups(main_file());
    ASSERT_EQ(backups_made.size(), 1u);
    const fs::path& backup = backups_made.front();
    EXPECT_EQ(store->open_report().backup, backup);
    EXPECT_EQ(store->open_report().found_version, c.found);
    // For 3 the name starts "veltrin-schema-v3-to-v13-". The 13 is written out here, unlike
    // SCHEMA_VERSION elsewhere in the test, so a new schema version needs a change in this
    // pattern.
    EXPECT_TRUE(std::regex_match(
        backup.filename().string(),
        std::regex("veltrin-schema-v" + std::to_string(c.found) + "-to-v13-[0-9]{8}T[0-9]{12}Z\\.sqlite3")))
        << backup;
    // The mask keeps the nine permission bits, which must be exactly 0600: group and others get
    // nothing.
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    {
      // Old version and old payload together show that the copy was taken before the first step
      // ran.
      sqlite::Database copy(backup, sqlite::OpenMode::read_only);
      EXPECT_EQ(schema_version(copy), c.found);
      EXPECT_EQ(run_payload(copy, "old"), LACKING);
    }

    EXPECT_EQ(schema_version(store->db()), SCHEMA_VERSION);
    EXPECT_EQ(store->db().journal_mode(), "wal");
    EXPECT_EQ(run_payload(store->db(), "old"), c.old_run_after);
    EXPECT_EQ(run_payload(store->db(), "new"), HAVING);
    // Outcomes became deletable on the way (step 10).
    EXPECT_EQ(query_int(store->db(), "SELECT count(*) FROM sqlite_master WHERE name LIKE '%outcomes_no_delete'"), 0);
  }
}

TEST_F(StoreOpenTest, KeepsTheFiveNewestBackupsOverSevenMigrations) {
  make_file(9);
  std::vector<fs::path> made;
  for (int i = 0; i < 7; ++i) {
    {
      const auto store = Store::open(main_file());
      ASSERT_TRUE(store->open_report().backup.has_value());
      made.push_back(*store->open_report().backup);
      // Stamps the file back so that the next open migrates again. Steps 10 and up therefore run
      // over a file that already holds their results and have to cope with that.
      store->db().set_user_version(9);  // as if an older build had used the file since
    }
    std::this_thread::sleep_for(20ms);  // distinct modification times
  }
  // made runs from oldest to newest, so its last five in reverse are made[6] down to made[2]; the
  // first two must have been deleted.
  const std::vector<fs::path> expected(made.rbegin(), made.rbegin() + 5);
  EXPECT_EQ(list_schema_backups(main_file()), expected);
  // Counts every entry in the folder, so a stray temporary or side file would show as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 5);
}

TEST_F(StoreOpenTest, RefusesANewerSchemaAndLeavesTheFileUntouched) {
  {
    const auto store = Store::open(main_file());
    insert_run(store->db(), "r1", HAVING);
    // One above the supported 13, the smallest version that must be refused.
    store->db().set_user_version(14);
  }
  const std::string before = read_bytes(main_file());

  try {
    Store::open(main_file());
    ADD_FAILURE() << "a newer schema was opened";
  } catch (const MigrationError& error) {
    EXPECT_STREQ(error.what(), "数据库 schema v14 高于当前程序支持的 v13，请使用更新版本的 Veltrin。");
  }
  // The refusal has to come before anything is written: no backup, no changed byte, and no -wal or
  // -shm left from looking at the version.
  EXPECT_EQ(read_bytes(main_file()), before);
  EXPECT_FALSE(fs::exists(backups()));
  EXPECT_TRUE(side_files().empty());
}

TEST_F(StoreOpenTest, FailedMigrationPutsTheBackupBack) {
  struct Case {
    const char* name;
    int found;
    // Damages the otherwise sound file so that its migration starts and then fails.
    std::function<void(sqlite::Database&)> spoil;
    std::string message_part;
  };
  const Case cases[] = {
      {"stored run is not JSON", 3,
       [](sqlite::Database& db) { insert_run(db, "broken-run", "{not json"); }, "broken-run"},
      {"statement fails in step 12", 11,
       [](sqlite::Database& db) {
         // In WAL mode the restore must also deal with the -wal and -shm files, not just with the
         // main one.
         db.journal_mode_wal();
         // A view takes the name that step 12 wants to index, which SQLite refuses.
         db.exec("CREATE VIEW high_risk_evidence_records AS SELECT 1 AS run_id, 2 AS fact_id, 3 AS submitted_at");
       },
       "views may not be indexed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backups());
    fs::remove(main_file());
    make_file(c.found);
    {
      sqlite::Database db(main_file());
      c.spoil(db);
    }

    try {
      Store::open(main_file());
      // The cases fail in different layers, so the handler takes the common base class and
      // compares only the text.
      ADD_FAILURE() << "the migration succeeded";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
    }

    const std::vector<fs::path> backups_made = list_schema_backups(main_file());
    ASSERT_EQ(backups_made.size(), 1u);
    // Bytes and side files are compared before the checks below open the file again, as opening a
    // WAL database can create side files.
    EXPECT_EQ(read_bytes(main_file()), read_bytes(backups_made.front()));
    EXPECT_TRUE(side_files().empty());
    EXPECT_EQ(version_on_disk(), c.found);
    sqlite::Database db(main_file(), sqlite::OpenMode::read_only);
    // After a failure in step 4 this also shows that no half-finished fill-in of the default
    // stayed behind.
    EXPECT_EQ(run_payload(db, "old"), LACKING);
  }
}

TEST_F(StoreOpenTest, SqliteFailuresNameTheFileAndLeaveItAlone) {
  // No SQLite header, so the failure appears on reading the file, not on opening its path.
  const std::string garbage(4096, 'x');
  write_bytes(main_file(), garbage);
  try {
    Store::open(main_file());
    ADD_FAILURE() << "opened a file that is not a database";
  } catch (const sqlite::Error& error) {
    EXPECT_EQ(error.code(), SQLITE_NOTADB);
    const std::string what = error.what();
    EXPECT_NE(what.find("file is not a database"), std::string::npos) << what;
    EXPECT_NE(what.find(main_file().string()), std::string::npos) << what;
  }
  EXPECT_EQ(read_bytes(main_file()), garbage);
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(StoreOpenTest, OpeningTheCurrentVersionChangesNothing) {
  { Store::open(main_file()); }
  const std::string before = read_bytes(main_file());
  // The time is compared too, since rewriting identical bytes would escape the comparison of
  // contents.
  const auto modified = fs::last_write_time(main_file());
  {
    const auto store = Store::open(main_file());
    EXPECT_EQ(store->open_report().found_version, SCHEMA_VERSION);
    EXPECT_FALSE(store->open_report().backup.has_value());
  }
  EXPECT_EQ(read_bytes(main_file()), before);
  EXPECT_EQ(fs::last_write_time(main_file()), modified);
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(StoreOpenTest, AddsListingIndexesThatOlderBuildsOfTheSameVersionKeepCurrent) {
  make_file(SCHEMA_VERSION);
  const auto count_listing_indexes = [](sqlite::Database& db) {
    return query_int(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_runs_listing_%'");
  };
  {
    sqlite::Database older(main_file());
    // The schema steps alone do not create these indexes; Store::open adds them without raising
    // the version.
    EXPECT_EQ(count_listing_indexes(older), 0);
  }
  { Store::open(main_file()); }
  {
    // A build that knows nothing of the indexes still reads and writes the file.
    sqlite::Database older(main_file());
    // The unchanged version is what lets such a build go on accepting the file.
    EXPECT_EQ(schema_version(older), SCHEMA_VERSION);
    EXPECT_EQ(count_listing_indexes(older), 2);
    // SQLite maintains indexes itself on each write, so the writer needs no knowledge of them.
    older.exec(R"(INSERT OR REPLACE INTO runs (id, payload, created_at) VALUES ('old', '{"status":"queued"}', 't'))");
    EXPECT_EQ(query_texts(older, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  const auto store = Store::open(main_file());
  // INDEXED BY makes the query fail if the index cannot serve it, so the expression has to match
  // the indexed one. The result 1 is the row the older connection wrote.
  EXPECT_EQ(query_int(store->db(), "SELECT count(*) FROM runs INDEXED BY idx_runs_listing_status WHERE "
                                   "(CASE WHEN json_valid(payload) THEN json_extract(payload, '$.status') END) = "
                                   "'queued'"),
            1);
}

TEST_F(StoreOpenTest, WaitsForAnotherWriterInsteadOfFailing) {
  // At version 9 the open has to migrate, and so needs the write lock that the other connection
  // holds.
  make_file(9);
  sqlite::Database other(main_file());
  other.exec("BEGIN IMMEDIATE");
  // Gives the COMMIT on the thread time to wait as well; an Error escaping from a thread would end
  // the whole test program.
  other.busy_timeout(5000ms);
  std::thread release([&other] {
    std::this_thread::sleep_for(300ms);
    other.exec("COMMIT");
  });
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<Store> store;
  // Not an assertion that returns at once: the thread must be joined first, since destroying a
  // joinable std::thread terminates the program.
  EXPECT_NO_THROW(store = Store::open(main_file()));
  release.join();
  // The clock starts slightly after the thread does, so the bound stays below the full 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(schema_version(store->db()), SCHEMA_VERSION);
}

}  // namespace
}  // namespace veltrin::store::testing
