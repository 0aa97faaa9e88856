/*
 * Checks the life of the copy made before a schema upgrade: how it is named, recognised, created,
 * pruned and restored. The file name ties the parts together, since it links a backup to its
 * database and lets listing and pruning pass over foreign files. Age is judged by modification
 * time and not by the name. The tests work on real files, some of them plain bytes where no
 * database is needed and others real databases read back through SQLite.
 */
#include "store/schema_backup.hpp"

#include "common/clock.hpp"
#include "store_fixture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace veltrin::store::testing {
namespace {

using namespace std::chrono_literals;

class StoreBackupTest : public TempDirTest {
 protected:
  fs::path main_file() const { return dir() / "veltrin.sqlite3"; }
  fs::path backups() const { return dir() / "backups"; }

  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::vector<std::string> backup_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(backups())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StoreBackupTest, NameCarriesBothVersionsAndACompactUtcTime) {
  using namespace std::chrono;
  // The time is written without separators and with six digits of microseconds: 8 h, 15 min, 30 s
  // and 123456 us become T081530123456Z.
  const Timestamp at = sys_days{2026y / March / 1} + 8h + 15min + 30s + 123456us;
  EXPECT_EQ(schema_backup_name("/d/veltrin.sqlite3", 9, at),
            "veltrin-schema-v9-to-v13-20260301T081530123456Z.sqlite3");
  // A zero fraction still prints all six digits. The stem comes from the database, but its .db
  // ending gives way to .sqlite3.
  EXPECT_EQ(schema_backup_name("/d/other.db", 0, sys_days{2026y / March / 1}),
            "other-schema-v0-to-v13-20260301T000000000000Z.sqlite3");
}

TEST_F(StoreBackupTest, RecognisesOnlyThisDatabasesBackups) {
  struct Case {
    const char* name;
    bool expected;
  };
  // The fixed pieces decide, not the versions: the text between them may be empty or not a number.
  // A name without "-" and more text after the target version is refused, as is anything following
  // .sqlite3.
  const Case cases[] = {
      {"veltrin-schema-v9-to-v13-20260301T081530123456Z.sqlite3", true},
      {"veltrin-schema-v-to-v-.sqlite3", true},
      {"veltrin-schema-vX-to-v13-by-hand.sqlite3", true},
      {"veltrin-schema-v9-to-v13.sqlite3", false},
      {"veltrin-schema-v9-v13-20260301T081530123456Z.sqlite3", false},
      {"veltrin-schema-v9-to-v13-20260301T081530123456Z.sqlite3-journal", false},
      {"veltrin-schema-v9-to-v13-20260301T081530123456Z.db", false},
      {"other-schema-v9-to-v13-20260301T081530123456Z.sqlite3", false},
      {"veltrin.checkpoints-schema-v9-to-v13-20260301T081530123456Z.sqlite3", false},
      {"veltrin.sqlite3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_schema_backup_of(main_file(), c.name), c.expected) << c.name;
}

TEST_F(StoreBackupTest, PruneKeepsTheNewestByModificationTime) {
  fs::create_directories(backups());
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> by_age;  // newest first
  for (int i = 0; i < 7; ++i) {
    // The names sort the other way round, so only the times can give the right answer.
    const std::string name = "veltrin-schema-v" + std::to_string(i) + "-to-v13-2026010" + std::to_string(i) +
                             "T000000000000Z.sqlite3";
    write_bytes(backups() / name, "x");
    // File i is i hours old, so v0 is the newest and v6 the oldest.
    fs::last_write_time(backups() / name, now - std::chrono::hours(i));
    by_age.push_back(name);
  }
  const std::string foreign = "other-schema-v1-to-v13-20200101T000000000000Z.sqlite3";
  write_bytes(backups() / foreign, "x");
  // Older than all the real backups, so it would be the first to go if pruning counted foreign
  // files.
  fs::last_write_time(backups() / foreign, now - std::chrono::hours(100));
  write_bytes(backups() / "notes.txt", "x");

  std::vector<fs::path> expected_listing;
  for (const auto& name : by_age) expected_listing.push_back(backups() / name);
  EXPECT_EQ(list_schema_backups(main_file()), expected_listing);

  prune_schema_backups(main_file());
  // Five of this database's backups stay, v0 to v4, while v5 and v6 are removed. The two unrelated
  // files don't count towards the five.
  std::vector<std::string> expected(by_age.begin(), by_age.begin() + 5);
  expected.push_back(foreign);
  expected.push_back("notes.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(backup_names(), expected);
}

TEST_F(StoreBackupTest, BackupIsACompleteOwnerOnlyCopy) {
  // Under this mask a new file would normally be readable by everyone, so the owner-only mode
  // checked below has to be set on purpose. The mask belongs to the whole process and is put back
  // afterwards.
  const mode_t saved_mask = ::umask(022);
  sqlite::Database db(main_file());
  build_schema(db, 9);
  insert_run(db, "r1", R"({"q":"析理"})");

  const fs::path backup = create_schema_backup(db, main_file(), 9);
  ::umask(saved_mask);

  EXPECT_EQ(backup.parent_path(), backups());
  EXPECT_TRUE(backup.filename().string().starts_with("veltrin-schema-v9-to-v13-")) << backup;
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  sqlite::Database copy(backup, sqlite::OpenMode::read_only);
  EXPECT_EQ(query_texts(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // The copy keeps the version it was taken at, not the one the upgrade aims for.
  EXPECT_EQ(copy.user_version(), 9);
  EXPECT_EQ(run_payload(copy, "r1"), R"({"q":"析理"})");
}

TEST_F(StoreBackupTest, RestorePutsBackBytesTimesAndModeAndKeepsTheBackup) {
  fs::create_directories(backups());
  const fs::path backup = backups() / "veltrin-schema-v3-to-v13-20260301T081530123456Z.sqlite3";
  write_bytes(backup, "backup bytes");
  // This mode differs from the owner-only one of a fresh backup, so the check below shows that it
  // is copied and not set anew.
  fs::permissions(backup, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto backup_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(backup, backup_time);

  write_bytes(main_file(), "half migrated");
  // The log and its index belong to the database being replaced. If they stayed, SQLite could
  // apply old pages to the restored file.
  write_bytes(dir() / "veltrin.sqlite3-wal", "wal");
  write_bytes(dir() / "veltrin.sqlite3-shm", "shm");

  restore_schema_backup(backup, main_file());

  EXPECT_EQ(read_bytes(main_file()), "backup bytes");
  EXPECT_EQ(fs::status(main_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::last_write_time(main_file()), backup_time);
  EXPECT_FALSE(fs::exists(dir() / "veltrin.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(dir() / "veltrin.sqlite3-shm"));
  // The backup is copied and not moved, so the restore can be repeated.
  EXPECT_EQ(read_bytes(backup), "backup bytes");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"backups", "veltrin.sqlite3"})) << "no staging file may be left";
}

}  // namespace
}  // namespace veltrin::store::testing
