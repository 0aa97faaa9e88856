/*
 * Exercises the SQLite wrapper against real database files: binding and reading values, error
 * codes, the statement cache, transactions, backup and the write-ahead log. A test opens a
 * Database on a file in its own temporary folder, changes it through exec, prepare or cached, and
 * reads the result back. Where visibility or durability matters, the check goes through a second
 * connection, a raw sqlite3 handle or a child process, because the writing connection also sees
 * its own uncommitted work. Statements and transactions depend on their Database, so they are
 * declared after it and destroyed before it.
 */
#include "store/sqlite.hpp"

#include "store_fixture.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrin::store::testing {
namespace {

using sqlite::Database;
using sqlite::Error;
using sqlite::Statement;
using sqlite::Transaction;

class StoreSqliteTest : public TempDirTest {
 protected:
  // The folder is private to the test, so the fixed name cannot collide; SQLite puts its log
  // beside it as t.sqlite3-wal.
  fs::path file() const { return dir() / "t.sqlite3"; }
};

TEST_F(StoreSqliteTest, BindsAndReadsBackEveryValueKind) {
  Database db(file());
  db.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, e TEXT, n TEXT, o TEXT, b BLOB)");
  // The length is given because construction from a plain literal would stop at the NUL: two
  // characters of 3 bytes each, the NUL and "tail" make 6 + 1 + 4 = 11.
  const std::string text_with_nul = std::string("析理\0tail", 11);
  const std::byte blob[] = {std::byte{0x00}, std::byte{0xff}, std::byte{0x10}};
  // bind_all fills parameters 1 to 6 in order, which leaves 7 for the blob. The default
  // string_view has a null data pointer, which SQLite's own text binding would turn into NULL, so
  // it checks that the wrapper keeps it as empty text.
  db.prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)")
      .bind_all(std::numeric_limits<std::int64_t>::max(), 2.5, text_with_nul, std::string_view(), nullptr,
                std::optional<std::string>("set"))
      .bind_blob(7, blob)
      .execute();
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);

  // The eighth column lets SQLite itself say whether e is NULL, since a text read of "" alone
  // would not settle it.
  Statement row = db.prepare("SELECT i, r, s, e, n, o, b, e IS NULL FROM t");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_count(), 8);
  EXPECT_EQ(row.column_int64(0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row.column_double(1), 2.5);
  EXPECT_EQ(row.column_text(2), text_with_nul);
  EXPECT_EQ(row.column_text(3), "");
  EXPECT_EQ(row.column_int64(7), 0) << "an empty string must be bound as text, not NULL";
  EXPECT_TRUE(row.column_is_null(4));
  EXPECT_EQ(row.column_optional_text(4), std::nullopt);
  EXPECT_EQ(row.column_optional_text(5), "set");
  EXPECT_EQ(row.column_blob(6), std::vector<std::byte>(std::begin(blob), std::end(blob)));
  EXPECT_FALSE(row.step());

  // A string without NUL goes in with its terminator: the same text for
  // SQLite's own functions, and an empty one is still text.
  Statement plain = db.prepare("SELECT ?1, length(?1), json_extract(?2, '$.k'), typeof(?3), length(?3)");
  // ?1 occurs twice in the statement but is one parameter, so three values are enough.
  plain.bind_all(std::string("析理 text"), std::string(R"({"k":"值"})"), std::string());
  ASSERT_TRUE(plain.step());
  EXPECT_EQ(plain.column_text(0), "析理 text");
  // SQLite counts characters, not bytes, and stops at a NUL: 2 + 1 + 4 = 7. A terminator counted
  // into the value would not show here, but would in the comparison of the text above.
  EXPECT_EQ(plain.column_int64(1), 7);
  EXPECT_EQ(plain.column_text(2), "值");
  EXPECT_EQ(plain.column_text(3), "text");
  EXPECT_EQ(plain.column_int64(4), 0);
}

TEST_F(StoreSqliteTest, ErrorsCarrySqliteCodesAndMessage) {
  Database db(file());
  db.exec(R"sql(
    CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT);
    CREATE TRIGGER t_no_update BEFORE UPDATE ON t BEGIN SELECT RAISE(ABORT, 'rows of t are fixed'); END;
    INSERT INTO t VALUES ('a', 'x');
  )sql");

  struct Case {
    const char* sql;
    int code;
    // SQLite keeps the primary code in the low byte of the extended one: SQLITE_CONSTRAINT_TRIGGER
    // is 19 + 7 * 256 = 1811. Plain errors carry the same number in both.
    int extended_code;
    const char* message;  // what() must contain it
  };
  const Case cases[] = {
      {"UPDATE t SET v = 'y'", SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_TRIGGER, "rows of t are fixed"},
      {"INSERT INTO t VALUES ('a', 'z')", SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_PRIMARYKEY,
       "UNIQUE constraint failed: t.id"},
      {"SELEC 1", SQLITE_ERROR, SQLITE_ERROR, "syntax error"},
      {"SELECT * FROM missing", SQLITE_ERROR, SQLITE_ERROR, "no such table: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    try {
      // Compiling and running share one try: the syntax error and the missing table fail while
      // preparing, the two constraints only when the statement runs.
      db.prepare(c.sql).execute();
      ADD_FAILURE() << "expected a failure";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.extended_code(), c.extended_code);
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  // The trigger's text is the whole message, so it can be shown as it stands.
  try {
    db.exec("UPDATE t SET v = 'y'");
    ADD_FAILURE() << "expected a failure";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "rows of t are fixed");
    EXPECT_TRUE(error.is_constraint());
  }
  // Still 'x' and still one row: neither the refused updates nor the duplicate insert left
  // anything behind.
  EXPECT_EQ(query_texts(db, "SELECT v FROM t"), std::vector<std::string>{"x"});
  EXPECT_FALSE(db.in_transaction()) << "a failed statement must not leave a transaction open";
}

TEST_F(StoreSqliteTest, PrepareRefusesTextWithSeveralStatements) {
  Database db(file());
  // A closing semicolon and white space do not count as a second statement.
  EXPECT_NO_THROW(db.prepare("SELECT 1;  \n"));
  EXPECT_THROW(db.prepare("CREATE TABLE a (x); DROP TABLE a"), Error);
  // Blank text compiles to no statement at all, which must be an error rather than an empty
  // Statement.
  EXPECT_THROW(db.prepare("  "), Error);
  // No table exists, so the refused text did not get its first half executed either.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_master"), 0);
}

TEST_F(StoreSqliteTest, CachedStatementIsOneObjectHandedOutRewound) {
  Database db(file());
  db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  Statement& first = db.cached("SELECT v, ? FROM t ORDER BY v");
  // The 42 is there to be forgotten: it must not reach the next user of the same text.
  first.bind(1, 42);
  ASSERT_TRUE(first.step());
  EXPECT_EQ(first.column_int64(0), 1);

  // Left mid-iteration with a parameter bound; the next user starts afresh.
  Statement& again = db.cached("SELECT v, ? FROM t ORDER BY v");
  // Same text, same object: asking again also rewinds whoever still holds the earlier reference,
  // so a cached statement must not be requested again while its rows are being read.
  EXPECT_EQ(&again, &first);
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.column_int64(0), 1);
  // An unbound parameter reads as NULL, so this shows that the bindings were cleared and not just
  // the position reset.
  EXPECT_TRUE(again.column_is_null(1));

  Statement& other = db.cached("SELECT count(*) FROM t");
  EXPECT_NE(&other, &first);
}

TEST_F(StoreSqliteTest, TransactionRollsBackWhenAnExceptionLeavesTheScope) {
  Database db(file());
  db.exec("CREATE TABLE t (v INTEGER)");
  EXPECT_THROW(
      {
        Transaction transaction(db);
        db.exec("INSERT INTO t VALUES (1)");
        db.exec("INSERT INTO t VALUES (2)");
        throw std::runtime_error("midway");
      },
      std::runtime_error);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM t"), 0);

  {
    Transaction transaction(db);
    db.exec("INSERT INTO t VALUES (3)");
    transaction.commit();
  }
  // A second connection sees committed rows only. The count is 1, the row with 3, as 1 and 2 went
  // with the rollback.
  Database reader(file(), sqlite::OpenMode::read_only);
  EXPECT_EQ(query_int(reader, "SELECT count(*) FROM t"), 1);
}

TEST_F(StoreSqliteTest, TransactionTakesTheWriteLockAtOnce) {
  Database db(file());
  db.exec("CREATE TABLE t (v INTEGER)");
  Database other(file());
  // Without a wait the lock conflict comes back at once as SQLITE_BUSY instead of stalling the
  // test.
  other.busy_timeout(std::chrono::milliseconds(0));

  Transaction transaction(db);
  // No write has happened yet; an immediate transaction still excludes writers.
  try {
    other.exec("INSERT INTO t VALUES (1)");
    ADD_FAILURE() << "another connection could write inside the transaction";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), SQLITE_BUSY);
  }
  // SQLite does not nest BEGIN, so a second Transaction on the same connection must fail in its
  // constructor.
  EXPECT_THROW(Transaction nested(db), Error);
}

TEST_F(StoreSqliteTest, BackupCopiesCommittedStateIncludingTheWriteAheadLog) {
  Database db(file());
  db.journal_mode_wal();
  EXPECT_EQ(db.journal_mode(), "wal");
  db.exec("PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('观澜')");
  // Guards the test's premise: with automatic checkpoints off, the row is still in the log, and a
  // plain copy of the main file would lack it.
  ASSERT_GT(fs::file_size(dir() / "t.sqlite3-wal"), 0u);

  db.backup_to(dir() / "copy.sqlite3");
  Database copy(dir() / "copy.sqlite3", sqlite::OpenMode::read_only);
  EXPECT_EQ(query_texts(copy, "SELECT v FROM t"), std::vector<std::string>{"观澜"});
}

// Log writes are gathered until a commit's last frame; another connection
// (here one on SQLite's own VFS) must see every commit at once, big ones and
// ones that spill before their commit included, and never a rolled-back one.
TEST_F(StoreSqliteTest, CommitsThroughTheGatheredLogAreSeenAtOnceByOtherConnections) {
  Database db(file());
  db.journal_mode_wal();
  // As the store runs it: a commit does not sync, so nothing but the commit
  // itself puts its frames into the file.
  db.exec("PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
  // Sums the table up as rows/bytes/key-weighted first characters; one row with key 1 and 100
  // times 'z' gives "1/100/122". The statement is finalized on each call, as an open one would
  // hold its old snapshot and hide later commits.
  const auto seen = [&] {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(other, "SELECT count(*), total(length(v)), total(k * unicode(v)) FROM t", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    std::string row = std::to_string(sqlite3_column_int64(statement, 0)) + "/" +
                      std::to_string(sqlite3_column_int64(statement, 1)) + "/" +
                      std::to_string(sqlite3_column_int64(statement, 2));
    sqlite3_finalize(statement);
    return row;
  };
  // The same summary through the writing connection. total() yields a floating-point number, so
  // the casts keep ".0" out of the text and let it match seen().
  const auto mine = [&] {
    return query_texts(db, "SELECT count(*) || '/' || CAST(total(length(v)) AS INTEGER) || '/' || "
                           "CAST(total(k * unicode(v)) AS INTEGER) FROM t")
        .front();
  };
  struct Case {
    const char* name;
    int rows;
    int size;
    int cache_pages;  // a small cache spills frames before the commit
    bool commit;
  };
  // 300 rows of 20000 bytes are 6 MB and the rolled-back 200 are 4 MB, both far beyond 20 pages
  // even at SQLite's largest page size, so frames must reach the log before the transaction ends.
  const Case cases[] = {
      {"one small row", 1, 100, 2000, true},
      {"a commit larger than one write", 40, 9000, 2000, true},
      {"a commit that spills before it ends", 300, 20000, 20, true},
      {"a rolled-back transaction", 200, 20000, 20, false},
      {"small again", 3, 10, 2000, true},
  };
  // First unused key. It goes 1, 2, 42, 342, stays there over the rollback, and ends at 345.
  int next_key = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec("PRAGMA cache_size = " + std::to_string(c.cache_pages));
    {
      Transaction transaction(db);
      const auto insert_row = [&](int key, const std::string& value) {
        // OR REPLACE lets the second pass write keys that the first has already inserted. The
        // cached statement is fetched anew for each row, which rewinds it.
        auto& insert = db.cached("INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)");
        insert.bind_all(key, value);
        insert.execute();
      };
      for (int i = 0; i < c.rows; ++i) {
        insert_row(next_key + i, std::string(static_cast<std::size_t>(c.size), static_cast<char>('a' + i % 26)));
      }
      // Rows written twice in one transaction: their frames are rewritten.
      for (int i = 0; i < c.rows; i += 7) {
        insert_row(next_key + i, std::string(static_cast<std::size_t>(c.size), 'z'));
      }
      // Without the commit, leaving the block rolls back, and the summary must equal that of the
      // case before.
      if (c.commit) transaction.commit();
    }
    if (c.commit) next_key += c.rows;
    const std::string other_sees = seen();
    EXPECT_EQ(other_sees, mine());
  }
  // Agreement alone would also hold if both connections lost the same rows, so the count is
  // pinned: 345 - 1 = 344, which is 1 + 40 + 300 + 3.
  EXPECT_EQ(seen().substr(0, seen().find('/')), std::to_string(next_key - 1));
  sqlite3_close(other);
}

TEST_F(StoreSqliteTest, EveryCommitIsInTheFileWhenTheProcessEndsWithoutClosing) {
  {
    Database db(file());
    db.journal_mode_wal();
    db.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
  }
  // The connection above is closed by now, because SQLite connections must not be carried across a
  // fork. Parent and child each open their own afterwards.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Database db(file());
    // WAL mode is stored in the file, so the child need not set it again; these two settings
    // belong to the connection and must be repeated.
    db.exec("PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0");
    for (int i = 1; i <= 30; ++i) {
      Transaction transaction(db);
      auto& insert = db.cached("INSERT INTO t (k, v) VALUES (?, ?)");
      // Each third row is large, so commits of very different sizes follow one another: 10 rows of
      // 150000 bytes and 20 of 500.
      insert.bind_all(i, std::string(static_cast<std::size_t>(i % 3 == 0 ? 150000 : 500), 'x'));
      insert.execute();
      transaction.commit();
    }
    // An open, never committed transaction that spilled part of its log.
    db.exec("PRAGMA cache_size = 10; BEGIN");
    // Had these copies survived, the count would be 60 and the largest key 1030.
    db.exec("INSERT INTO t (k, v) SELECT k + 1000, v FROM t");
    // Skips destructors and exit handlers, so the connection is not closed and no closing
    // checkpoint can finish the log.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The first connection after such an end rebuilds the log's index from the frames it finds, up
  // to the last valid commit.
  Database db(file());
  EXPECT_EQ(query_texts(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Expected is "30/30/1510000": all commits, and nothing of the open transaction.
  EXPECT_EQ(query_texts(db, "SELECT count(*) || '/' || max(k) || '/' || sum(length(v)) FROM t"),
            std::vector<std::string>{"30/30/" + std::to_string(10 * 150000 + 20 * 500)});
}

TEST_F(StoreSqliteTest, OpenFailuresNameTheFileAndReadOnlyUriRefusesWrites) {
  // SQLite creates a missing file but not a missing folder.
  const fs::path unreachable = dir() / "missing" / "t.sqlite3";
  try {
    Database db(unreachable);
    ADD_FAILURE() << "opened a file in a missing folder";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), SQLITE_CANTOPEN);
    EXPECT_NE(std::string(error.what()).find(unreachable.string()), std::string::npos) << error.what();
  }

  { Database(file()).exec("CREATE TABLE t (v INTEGER)"); }
  // The file is created beforehand, since a read-only open cannot create it.
  Database read_only = Database::open_uri("file:" + file().string() + "?mode=ro", sqlite::OpenMode::read_only);
  EXPECT_EQ(query_int(read_only, "SELECT count(*) FROM t"), 0);
  try {
    read_only.exec("INSERT INTO t VALUES (1)");
    ADD_FAILURE() << "wrote through a read-only connection";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), SQLITE_READONLY);
  }
}

TEST_F(StoreSqliteTest, ClosedConnectionRefusesUse) {
  Database db(file());
  db.close();
  // Closing twice is allowed; the second call must have no effect.
  db.close();
  EXPECT_FALSE(db.is_open());
  // Use after closing must raise the wrapper's Error instead of handing a closed handle to SQLite.
  EXPECT_THROW(db.exec("SELECT 1"), Error);
  EXPECT_THROW(db.prepare("SELECT 1"), Error);
}

}  // namespace
}  // namespace veltrin::store::testing
