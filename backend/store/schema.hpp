#pragma once

#include <span>
#include <string_view>

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::store {

// The schema version (SQLite's user_version) this program reads and writes.
inline constexpr int SCHEMA_VERSION = 13;

// Brings a database from version - 1 to version: DDL statements run in order,
// then the optional data step that rewrites stored rows.
struct MigrationStep {
  int version = 0;
  std::span<const std::string_view> statements;
  void (*data_step)(sqlite::Database&) = nullptr;
};

// Steps 1..SCHEMA_VERSION in order. Every statement tolerates objects that an
// older build already created.
std::span<const MigrationStep> migration_steps();

}  // namespace veltrin::store
