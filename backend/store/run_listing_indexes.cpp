/*
 * Creates the two run listing indexes where they are absent, building their SQL from the shared
 * expressions so that index and queries can spell them alike.
 */
#include "store/run_listing_indexes.hpp"

#include "store/sqlite.hpp"

#include <string>

namespace veltrin::store {

namespace {

bool index_exists(sqlite::Database& db, const char* name) {
  auto statement = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
  statement.bind(1, name);
  return statement.step();
}

}  // namespace

void ensure_run_listing_indexes(sqlite::Database& db) {
  const std::string definitions[][2] = {
      {RUN_ORDER_INDEX, std::string("ON runs (created_at, id, ") + RUN_QUESTION_EXPRESSION + ")"},
      {RUN_STATUS_INDEX, std::string("ON runs (") + RUN_STATUS_EXPRESSION + ", created_at, id, " +
                             RUN_QUESTION_EXPRESSION + ")"},
  };
  for (const auto& [name, definition] : definitions) {
    // Only the name is compared, so changing a definition under the same name leaves existing
    // files with the old index.
    if (index_exists(db, name.c_str())) continue;
    db.exec("CREATE INDEX IF NOT EXISTS " + name + " " + definition);
  }
}

}  // namespace veltrin::store
