#pragma once

#include "store/durable_log.hpp"
#include "store/event_sequence_reserve.hpp"
#include "store/sqlite.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace veltrin::store {

// What opening found and did, for the start-up log.
struct OpenReport {
  int found_version = 0;
  int reached_version = 0;
  std::optional<std::filesystem::path> backup;  // taken before migrating an existing file
};

// The one connection to the main database, through which all persistence goes.
class Store {
 public:
  // Prepares the folder, opens the file and brings its schema to
  // SCHEMA_VERSION, backing an existing older file up first and putting the
  // backup back if the migration fails. Throws MigrationError (newer schema,
  // missing step, unreadable run), sqlite::Error or a file-system error; the
  // file is left as it was found.
  static std::unique_ptr<Store> open(const std::filesystem::path& file);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& checkpoint_path() const noexcept { return checkpoint_path_; }
  const OpenReport& open_report() const noexcept { return open_report_; }

  sqlite::Database& db() noexcept { return db_; }
  // Makes the connection's commits durable off the event loop.
  DurableLog& durable_log() noexcept { return *durable_log_; }
  EventSequenceReserve& event_sequences() noexcept { return *event_sequences_; }

 private:
  Store(std::filesystem::path path, sqlite::Database db, OpenReport report);

  std::filesystem::path path_;
  std::filesystem::path checkpoint_path_;
  sqlite::Database db_;
  OpenReport open_report_;
  // Declared after the connection: it stops (syncing what is pending) before the connection closes.
  std::unique_ptr<DurableLog> durable_log_;
  std::unique_ptr<EventSequenceReserve> event_sequences_;
};

}  // namespace veltrin::store
