/*
 * Adds the legacy structure source to stored run payloads that lack it. One function rewrites a
 * single payload in memory and reports whether anything changed; the other feeds it each row of
 * the runs table, gathers the changed payloads and then writes them back by rowid. A payload that
 * fails to parse ends the step before the first UPDATE.
 */
#include "store/candidate_provenance.hpp"

#include "store/migration_error.hpp"
#include "store/sqlite.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace veltrin::store {

std::optional<std::string> with_legacy_structure_source(std::string_view payload) {
  // Insertion order is kept so the rewrite only adds keys and leaves the rest
  // of the stored record as it was written.
  nlohmann::ordered_json run = nlohmann::ordered_json::parse(payload);
  if (!run.is_object()) return std::nullopt;
  const auto candidates = run.find("candidates");
  if (candidates == run.end() || !candidates->is_array()) return std::nullopt;
  bool changed = false;
  for (auto& candidate : *candidates) {
    // Only a missing key counts: a candidate whose "structure_source" is present, even as null,
    // keeps it, and array entries that are not objects are passed over.
    if (candidate.is_object() && !candidate.contains("structure_source")) {
      candidate["structure_source"] = LEGACY_STRUCTURE_SOURCE;
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return run.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void mark_legacy_candidate_structure(sqlite::Database& db) {
  // Collected first, so no row changes while the SELECT is still walking the same table.
  std::vector<std::pair<std::int64_t, std::string>> rewrites;
  sqlite::Statement rows = db.prepare("SELECT rowid, id, payload FROM runs ORDER BY rowid");
  while (rows.step()) {
    try {
      if (auto rewritten = with_legacy_structure_source(rows.column_text(2))) {
        rewrites.emplace_back(rows.column_int64(0), std::move(*rewritten));
      }
    } catch (const nlohmann::json::parse_error& error) {
      throw MigrationError(
          fmt::format("数据库迁移 v4 失败：运行 {} 的记录不是有效的 JSON（{}）", rows.column_text(1),
                      error.what()));
    }
  }
  sqlite::Statement update = db.prepare("UPDATE runs SET payload = ? WHERE rowid = ?");
  for (const auto& [rowid, payload] : rewrites) {
    update.bind_all(payload, rowid).execute();
    update.reset();
  }
}

}  // namespace veltrin::store
