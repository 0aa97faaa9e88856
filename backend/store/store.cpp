#include "store/store.hpp"

#include "store/data_dir.hpp"
#include "store/migrations.hpp"
#include "store/event_sequence_reserve.hpp"
#include "store/run_payload_patches.hpp"
#include "store/run_listing_indexes.hpp"
#include "store/schema_backup.hpp"

#include <fmt/format.h>

#include <chrono>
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

// SQLite's text for a file it could open ("file is not a database") does
// not say which file.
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

// Puts the pre-migration backup (if one was taken) back in place of the
// half-migrated file. A failing restore is reported together with the
// failure that made it necessary, since the user then has to act.
void restore_after_failure(const std::optional<fs::path>& backup, const fs::path& file,
                           const char* failure) {
  if (!backup) return;
  try {
    restore_schema_backup(*backup, file);
  } catch (const std::exception& restore_error) {
    throw MigrationError(fmt::format("{}；恢复备份 {} 失败：{}", failure, backup->string(),
                                     restore_error.what()));
  }
}

}  // namespace

Store::Store(fs::path path, sqlite::Database db, OpenReport report)
    : path_(std::move(path)),
      checkpoint_path_(checkpoint_path_for(path_)),
      db_(std::move(db)),
      open_report_(std::move(report)),
      durable_log_(std::make_unique<DurableLog>()) {
  durable_log_->attach_main(db_, path_);
  event_sequences_ = std::make_unique<EventSequenceReserve>(db_, *durable_log_);
}

Store::~Store() { event_sequences_->release(); }

std::unique_ptr<Store> Store::open(const fs::path& file) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  const bool existed = has_content(file);

  sqlite::Database db(file, sqlite::OpenMode::read_write_create);  // its failure names the file

  OpenReport report;
  try {
    db.busy_timeout(BUSY_TIMEOUT);
    const MigrationResult result = migrate_with_backup(db, file, existed, report.backup);
    report.found_version = result.found;
    report.reached_version = result.reached;
  } catch (const sqlite::Error& error) {
    // The file must be released before the backup can be put in its place.
    db.close();
    restore_after_failure(report.backup, file, error.what());
    throw with_file(error, file);
  } catch (const std::exception& error) {
    db.close();
    restore_after_failure(report.backup, file, error.what());
    throw;
  }

  try {
    db.journal_mode_wal();
    // Commits on the loop do not wait for the disk: the durable log (attached
    // below) syncs the write-ahead log on its own thread, and every answer to a
    // write waits for that sync, so an acknowledged commit survives a power cut.
    db.busy_timeout(BUSY_TIMEOUT);
    ensure_run_listing_indexes(db);
    restore_event_sequence_reserve(db);
    ensure_run_payload_patches(db);
    // Patches are left behind only by a stop that did not fold them in.
    settle_run_payload_patches(db);
  } catch (const sqlite::Error& error) {
    throw with_file(error, file);
  }
  return std::unique_ptr<Store>(new Store(file, std::move(db), std::move(report)));
}

}  // namespace veltrin::store
