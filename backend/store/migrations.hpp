#pragma once

#include "store/migration_error.hpp"
#include "store/schema.hpp"

#include <span>
#include <string>

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::store {

struct MigrationResult {
  int found = 0;    // the version the database had
  int reached = 0;  // the version it has now
};

// The connection's schema version (user_version; 0 for a new file).
int schema_version(sqlite::Database& db);

// The refusal shown when the file was written by a newer program.
std::string newer_schema_message(int found);

// Brings the database to SCHEMA_VERSION inside one immediate transaction,
// setting user_version after every step, so a failure anywhere leaves the
// file at the version found. A newer database is refused untouched.
// Throws MigrationError for a newer schema, a missing step or an unreadable
// stored run, sqlite::Error when a statement fails.
MigrationResult apply_migrations(sqlite::Database& db,
                                 std::span<const MigrationStep> steps = migration_steps());

}  // namespace veltrin::store
