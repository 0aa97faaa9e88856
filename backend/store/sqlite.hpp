#pragma once

// A thin RAII layer over the SQLite C API: a connection, prepared statements,
// immediate transactions and one error type. Rows are read by position.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace veltrin::sqlite {

// A failure reported by SQLite. what() carries SQLite's own message, so the
// text of a trigger's RAISE(ABORT, ...) reaches the caller unchanged.
class Error : public std::runtime_error {
 public:
  Error(int extended_code, const std::string& message);

  // The primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...).
  int code() const noexcept { return extended_code_ & 0xff; }
  // The extended result code (SQLITE_CONSTRAINT_TRIGGER, SQLITE_CONSTRAINT_UNIQUE, ...).
  int extended_code() const noexcept { return extended_code_; }

  bool is_constraint() const noexcept;

 private:
  int extended_code_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in SQL.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  // Bound with its terminator when it holds no NUL: SQLite then never copies
  // the text again to end it (JSON functions in queries read it that way).
  Statement& bind(int index, const std::string& value);
  Statement& bind_blob(int index, std::span<const std::byte> bytes);

  template <std::integral T>
    requires(!std::same_as<T, std::int64_t>)
  Statement& bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }

  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds the arguments to parameters 1..N in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row; false once the statement is done.
  bool step();

  // Steps through to the end, for statements whose rows do not matter.
  void execute();

  // Columns are numbered from 0.
  int column_count() const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  // Valid until the statement steps, resets or is destroyed.
  std::string_view column_text_view(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  std::vector<std::byte> column_blob(int index) const;

  // Rewinds the statement and clears its parameters for the next use.
  void reset() noexcept;

  std::string_view sql() const;

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* handle) noexcept : handle_(handle) {}

  sqlite3_stmt* handle_ = nullptr;
};

enum class OpenMode { read_write_create, read_write, read_only };

class Database {
 public:
  // Opens (and with read_write_create creates) a database file. The
  // connection is serialized, so it may be used from any thread.
  explicit Database(const std::filesystem::path& file, OpenMode mode = OpenMode::read_write_create);

  // Opens a "file:...?mode=ro" style URI.
  static Database open_uri(const std::string& uri, OpenMode mode);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Finalizes the cached statements and releases the connection; further use
  // throws. Safe to call more than once.
  void close() noexcept;
  bool is_open() const noexcept { return handle_ != nullptr; }

  // Runs one or more statements that take no parameters.
  void exec(std::string_view sql);

  // Compiles exactly one statement.
  Statement prepare(std::string_view sql);

  // A compiled statement kept for the life of the connection, rewound and
  // cleared. Meant for SQL text fixed in the program, which hot paths run
  // again and again; the reference stays valid until close().
  Statement& cached(std::string_view sql);

  int user_version();
  void set_user_version(int version);

  void busy_timeout(std::chrono::milliseconds timeout);

  // Switches to write-ahead logging; throws if SQLite keeps another mode.
  void journal_mode_wal();
  std::string journal_mode();

  int changes() const;
  // Rows changed through this connection since it opened.
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // Whether the schema has a table of that name.
  bool has_table(std::string_view name);

  // Copies the whole database into a new file with SQLite's online backup and
  // closes that file again.
  void backup_to(const std::filesystem::path& destination);

  sqlite3* handle() const { return handle_; }

 private:
  Database(const std::string& target, int flags);
  sqlite3* checked_handle() const;

  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept {
      return std::hash<std::string_view>{}(sql);
    }
  };

  sqlite3* handle_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>, SqlHash, std::equal_to<>> cache_;
};

// BEGIN IMMEDIATE on construction; rolls back on destruction unless
// commit() succeeded, so an exception leaving the scope undoes every write.
class Transaction {
 public:
  explicit Transaction(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();

 private:
  Database& db_;
  bool committed_ = false;
};

}  // namespace veltrin::sqlite
