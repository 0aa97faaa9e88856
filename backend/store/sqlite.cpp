/*
 * Wraps SQLite's C handles in objects that release them and turns failing result codes into Error
 * exceptions. Database owns the connection and compiles SQL: prepare() hands the statement to the
 * caller, while cached() keeps it in the connection and finds it again by its text. A statement is
 * bound, stepped, read by column and reset before its next use. Transaction runs BEGIN and COMMIT
 * through that cache and rolls back in its destructor if commit() was not reached or failed. Error
 * details live in the connection, so they are read before another call can replace them.
 */
#include "store/sqlite.hpp"

#include "store/wal_write_vfs.hpp"

#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <utility>

namespace veltrin::sqlite {

namespace {

// Call this straight after the failing SQLite call, since the connection keeps just the latest
// error.
[[noreturn]] void throw_last_error(sqlite3* db) {
  throw Error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// For mistakes detected by this layer itself, where the connection holds no matching error to
// report.
[[noreturn]] void throw_misuse(const std::string& message) { throw Error(SQLITE_MISUSE, message); }

// Judges the text left after the first statement: " ;\n" passes, but an SQL comment after the
// closing semicolon counts as more text.
bool only_separators(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::read_write_create:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::read_write:
      return SQLITE_OPEN_READWRITE;
    case OpenMode::read_only:
      return SQLITE_OPEN_READONLY;
  }
  // Reached only by a value outside the enum, which then gets the least permissive mode.
  return SQLITE_OPEN_READONLY;
}

}  // namespace

// ---------------------------------------------------------------- Error

Error::Error(int extended_code, const std::string& message)
    : std::runtime_error(message), extended_code_(extended_code) {}

// code() keeps the low byte, so the extended variants match too: SQLITE_CONSTRAINT_UNIQUE is 2067,
// and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
bool Error::is_constraint() const noexcept { return code() == SQLITE_CONSTRAINT; }

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far would leak if it were overwritten. Finalizing a null handle does
    // nothing, so a moved-from target works as well.
    sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(handle_); }

// Here and in the other overloads the connection for the error is looked up from the statement.
// SQLite refuses to bind to a statement that was stepped and not yet reset, and that surfaces as
// an Error.
Statement& Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(handle_, index) != SQLITE_OK) throw_last_error(sqlite3_db_handle(handle_));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(handle_, index, value) != SQLITE_OK) {
    throw_last_error(sqlite3_db_handle(handle_));
  }
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (sqlite3_bind_double(handle_, index, value) != SQLITE_OK) {
    throw_last_error(sqlite3_db_handle(handle_));
  }
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // An empty view may carry a null data pointer, which SQLite would bind as NULL.
  const char* data = value.empty() ? "" : value.data();
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the viewed text may go away after this
  // call.
  if (sqlite3_bind_text64(handle_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    throw_last_error(sqlite3_db_handle(handle_));
  }
  return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
  // A length of -1 below means "up to the first NUL", so a three-byte "a\0b" would be bound as
  // "a". Such text, and text too long for an int, goes through the overload that passes an
  // explicit size.
  if (value.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      std::memchr(value.data(), 0, value.size()) != nullptr) {
    return bind(index, std::string_view(value));
  }
  if (sqlite3_bind_text(handle_, index, value.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
    throw_last_error(sqlite3_db_handle(handle_));
  }
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // An empty span may hold a null pointer, which would be bound as NULL; a zero-length zeroblob
  // keeps the value an empty blob.
  const int rc = bytes.empty() ? sqlite3_bind_zeroblob(handle_, index, 0)
                               : sqlite3_bind_blob64(handle_, index, bytes.data(), bytes.size(),
                                                     SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw_last_error(sqlite3_db_handle(handle_));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(handle_);
  // Copies code and message before the reset below, which is another call on the same connection.
  Error error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  // A failed statement stays halted until reset; rewinding now lets it end
  // its implicit transaction straight away.
  sqlite3_reset(handle_);
  throw error;
}

// Leaves the statement at its end without rewinding it; a caller that reuses it must call reset().
void Statement::execute() {
  while (step()) {
  }
}

int Statement::column_count() const { return sqlite3_column_count(handle_); }

// Ask this before reading the column as another type, because SQLite leaves the reported type
// undefined after a conversion.
bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(handle_, index) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(handle_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(handle_, index); }

// The text is fetched before its size, so the size is that of the converted UTF-8 text. The
// explicit length keeps embedded NULs. NULL comes back as an empty string; column_optional_text
// tells the two apart.
std::string Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, index));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(handle_, index)));
}

// Makes no copy, so reading the same column as another type may also invalidate the view.
std::string_view Statement::column_text_view(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle_, index));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(handle_, index)));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

std::vector<std::byte> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(handle_, index));
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty vector.
  if (data == nullptr) return {};
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle_, index));
  return std::vector<std::byte>(data, data + size);
}

// sqlite3_reset keeps the bound values, so they are cleared separately; a parameter left unbound
// in the next run is then NULL, not the previous value. The result of the reset is ignored because
// it repeats the error of the last step.
void Statement::reset() noexcept {
  sqlite3_reset(handle_);
  sqlite3_clear_bindings(handle_);
}

std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(handle_);
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// ---------------------------------------------------------------- Database

Database::Database(const std::filesystem::path& file, OpenMode mode)
    : Database(file.string(), open_flags(mode)) {}

Database Database::open_uri(const std::string& uri, OpenMode mode) {
  // The flag makes SQLite read the target as a URI with its query parameters instead of as a plain
  // path.
  return Database(uri, open_flags(mode) | SQLITE_OPEN_URI);
}

Database::Database(const std::string& target, int flags) {
  sqlite3* db = nullptr;
  // Both ways of opening end here, and so does the target of backup_to, so they share the full
  // mutex and the VFS from wal_write_vfs().
  const int rc = sqlite3_open_v2(target.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, wal_write_vfs());
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails, and it holds the details. The
    // handle is null when it could not be allocated, and then only rc is left to describe the
    // failure.
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The destructor does not run for a constructor that throws, so the handle is released by
    // hand, after its message was copied.
    sqlite3_close_v2(db);
    throw Error(code, message + ": " + target);
  }
  sqlite3_extended_result_codes(db, 1);
  handle_ = db;
}

Database::Database(Database&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    // The map holds statements by pointer, so references given out by cached() stay valid and now
    // belong to this object.
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() noexcept {
  cache_.clear();
  // close_v2 defers the release while statements outside the cache are alive
  // instead of failing.
  sqlite3_close_v2(handle_);
  // checked_handle() and the Transaction destructor take a null handle to mean closed.
  handle_ = nullptr;
}

sqlite3* Database::checked_handle() const {
  if (handle_ == nullptr) throw_misuse("database connection is closed");
  return handle_;
}

void Database::exec(std::string_view sql) {
  sqlite3* db = checked_handle();
  // sqlite3_exec needs a terminated string, which a view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  // Statements run in order up to the first failure; outside a transaction, the ones before it
  // stay in effect.
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    // SQLite allocated the message, so it is freed here after being copied.
    sqlite3_free(message);
    throw Error(sqlite3_extended_errcode(db), what);
  }
}

Statement Database::prepare(std::string_view sql) {
  sqlite3* db = checked_handle();
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &handle, &tail) != SQLITE_OK) {
    throw_last_error(db);
  }
  // Takes ownership before the checks below, so their exceptions still finalize the handle.
  Statement statement(handle);
  // Empty or comment-only text compiles without an error but yields no statement.
  if (handle == nullptr) throw_misuse("no SQL statement in: " + std::string(sql));
  // For "SELECT 1; SELECT 2" the first statement takes 9 characters, and the remaining " SELECT 2"
  // is rejected.
  const auto consumed = static_cast<std::size_t>(tail - sql.data());
  if (!only_separators(sql.substr(consumed))) {
    throw_misuse("more than one SQL statement in: " + std::string(sql));
  }
  return statement;
}

Statement& Database::cached(std::string_view sql) {
  if (const auto found = cache_.find(sql); found != cache_.end()) {
    // The same text gives the same Statement, so asking again while an earlier use is still
    // reading rows rewinds that use.
    found->second->reset();
    return *found->second;
  }
  // Compiled before the map is touched, so SQL that fails leaves no entry behind.
  auto statement = std::make_unique<Statement>(prepare(sql));
  Statement& ref = *statement;
  cache_.emplace(std::string(sql), std::move(statement));
  return ref;
}

int Database::user_version() {
  Statement statement = prepare("PRAGMA user_version");
  statement.step();
  return static_cast<int>(statement.column_int64(0));
}

void Database::set_user_version(int version) {
  exec("PRAGMA user_version = " + std::to_string(version));
}

// A timeout of zero or less turns waiting off, so a locked database fails at once.
void Database::busy_timeout(std::chrono::milliseconds timeout) {
  sqlite3* db = checked_handle();
  if (sqlite3_busy_timeout(db, static_cast<int>(timeout.count())) != SQLITE_OK) throw_last_error(db);
}

void Database::journal_mode_wal() {
  Statement statement = prepare("PRAGMA journal_mode = WAL");
  statement.step();
  const std::string mode = statement.column_text(0);
  if (mode != "wal") throw Error(SQLITE_ERROR, "journal mode stayed " + mode + " instead of wal");
}

std::string Database::journal_mode() {
  Statement statement = prepare("PRAGMA journal_mode");
  statement.step();
  return statement.column_text(0);
}

// Covers the latest completed INSERT, UPDATE or DELETE on the whole connection, so when threads
// share it, another one's write can change the answer.
int Database::changes() const { return sqlite3_changes(checked_handle()); }

std::int64_t Database::total_changes() const { return sqlite3_total_changes64(checked_handle()); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(checked_handle()); }

// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK, so zero means a transaction is
// open.
bool Database::in_transaction() const { return sqlite3_get_autocommit(checked_handle()) == 0; }

// Views do not count, and the name is compared case-sensitively.
bool Database::has_table(std::string_view name) {
  Statement statement = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  statement.bind(1, name);
  return statement.step();
}

void Database::backup_to(const std::filesystem::path& destination) {
  sqlite3* source = checked_handle();
  Database target(destination, OpenMode::read_write_create);
  sqlite3_backup* backup = sqlite3_backup_init(target.handle_, "main", source, "main");
  // SQLite records backup errors in the destination connection, so the message is read from there.
  if (backup == nullptr) throw_last_error(target.handle_);
  // -1 copies all pages in a single step.
  const int step_rc = sqlite3_backup_step(backup, -1);
  const int finish_rc = sqlite3_backup_finish(backup);
  // Both codes matter: a step stopped by a busy or locked database does not make finish fail.
  // Finish runs either way, as it frees the backup object.
  if (step_rc != SQLITE_DONE || finish_rc != SQLITE_OK) throw_last_error(target.handle_);
  target.close();
}

// ---------------------------------------------------------------- Transaction

// Prepared once per connection: saves begin and commit many times a second.
Transaction::Transaction(Database& db) : db_(db) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up here and not halfway
  // through the work. BEGIN does not nest, so a second Transaction on the same connection throws.
  Statement& begin = db_.cached("BEGIN IMMEDIATE");
  begin.execute();
  begin.reset();
}

Transaction::~Transaction() {
  if (committed_ || db_.handle() == nullptr) return;
  // Some failures (a full disk, an interrupt) already end the transaction;
  // a second ROLLBACK would only report that.
  if (sqlite3_get_autocommit(db_.handle()) == 0) {
    // Calls SQLite directly and ignores the result, because exec() could throw out of a
    // destructor.
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  Statement& statement = db_.cached("COMMIT");
  statement.execute();
  statement.reset();
  // Set last, so when COMMIT throws, the destructor still rolls back a transaction that remains
  // open.
  committed_ = true;
}

}  // namespace veltrin::sqlite
