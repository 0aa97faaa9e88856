/*
 * Raises a database's schema version by running the missing steps in ascending order within one
 * transaction. The version stored in the file decides where to start, and each step records its
 * own number when done.
 */
#include "store/migrations.hpp"

#include "store/sqlite.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace veltrin::store {

namespace {

const MigrationStep& step_for(std::span<const MigrationStep> steps, int target) {
  const auto found = std::find_if(steps.begin(), steps.end(),
                                  [target](const MigrationStep& step) { return step.version == target; });
  if (found == steps.end()) throw MigrationError(fmt::format("缺少数据库迁移 v{}", target));
  return *found;
}

void run_step(sqlite::Database& db, const MigrationStep& step) {
  for (const std::string_view sql : step.statements) db.prepare(sql).execute();
  // The data step runs after the statements, so it can rely on the tables and columns they made.
  if (step.data_step != nullptr) step.data_step(db);
  db.set_user_version(step.version);
}

}  // namespace

int schema_version(sqlite::Database& db) { return db.user_version(); }

std::string newer_schema_message(int found) {
  return fmt::format("数据库 schema v{} 高于当前程序支持的 v{}，请使用更新版本的 Veltrin。", found,
                     SCHEMA_VERSION);
}

MigrationResult apply_migrations(sqlite::Database& db, std::span<const MigrationStep> steps) {
  const int found = schema_version(db);
  if (found > SCHEMA_VERSION) throw MigrationError(newer_schema_message(found));
  if (found == SCHEMA_VERSION) return {found, found};

  sqlite::Transaction transaction(db);
  // Found at v3 with v5 supported, this runs 4 and then 5; a gap in `steps` throws before the
  // commit.
  for (int target = found + 1; target <= SCHEMA_VERSION; ++target) {
    run_step(db, step_for(steps, target));
  }
  transaction.commit();
  return {found, SCHEMA_VERSION};
}

}  // namespace veltrin::store
