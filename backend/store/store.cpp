#include "store/store.hpp"

#include "store/data_dir.hpp"
#include "store/migrations.hpp"
#include "store/schema_backup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

namespace veltrin::store {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

bool has_content(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return !error && size > 0;
}

// SQLite's own text ("file is not a database") does not say which file.
sqlite::Error with_file(const sqlite::Error& error, const fs::path& file) {
  return sqlite::Error(error.extended_code(),
                       fmt::format("无法打开或迁移数据库 {}：{}", file.string(), error.what()));
}

MigrationResult migrate_with_backup(sqlite::Database& db, const fs::path& file, bool existed,
                                    std::optional<fs::path>& backup) {
  const int found = schema_version(db);
  if (existed && found < SCHEMA_VERSION) backup = create_schema_backup(db, file, found);
  return apply_migrations(db);
}

[[noreturn]] void rethrow_after_restore(const std::optional<fs::path>& backup, const fs::path& file) {
  std::exception_ptr failure = std::current_exception();
  if (backup) {
    try {
      restore_schema_backup(*backup, file);
    } catch (const std::exception& restore_error) {
      std::string reason;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        reason = error.what();
      } catch (...) {
        reason = "unknown error";
      }
      throw MigrationError(fmt::format("{}；恢复备份 {} 失败：{}", reason, backup->string(),
                                       restore_error.what()));
    }
  }
  try {
    std::rethrow_exception(failure);
  } catch (const sqlite::Error& error) {
    throw with_file(error, file);
  }
}

}  // namespace

Store::Store(fs::path path, sqlite::Database db, OpenReport report)
    : path_(std::move(path)),
      checkpoint_path_(checkpoint_path_for(path_)),
      db_(std::move(db)),
      open_report_(std::move(report)) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::open(const fs::path& file) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  const bool existed = has_content(file);

  std::optional<sqlite::Database> db;
  try {
    db.emplace(file, sqlite::OpenMode::read_write_create);
    db->busy_timeout(BUSY_TIMEOUT);
  } catch (const sqlite::Error& error) {
    throw with_file(error, file);
  }

  OpenReport report;
  try {
    const MigrationResult result = migrate_with_backup(*db, file, existed, report.backup);
    report.found_version = result.found;
    report.reached_version = result.reached;
  } catch (...) {
    // The file must be released before the backup can be put in its place.
    db->close();
    rethrow_after_restore(report.backup, file);
  }

  try {
    db->journal_mode_wal();
    db->busy_timeout(BUSY_TIMEOUT);
  } catch (const sqlite::Error& error) {
    throw with_file(error, file);
  }
  return std::unique_ptr<Store>(new Store(file, std::move(*db), std::move(report)));
}

}  // namespace veltrin::store
