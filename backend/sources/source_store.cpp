/*
 * Stores projects and their sources as JSON payloads in two SQLite tables, with the columns needed
 * for lookup and ordering beside them. Writes build and check the payload first, then run their
 * statements in a transaction that takes effect at commit. Reads go through read_all, which turns
 * rows into records and skips those that no longer parse. Source counts are not kept in the
 * payload but counted from project_sources when a project is read.
 */
#include "sources/source_store.hpp"

#include "common/compact_json.hpp"
#include "common/json_record_reader.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/store_logger.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::sources {

namespace {

// Gives nullopt with a warning for a damaged payload, so the caller can go on to the next row.
template <JsonRecord T>
std::optional<T> read_row(std::string_view table, const std::string& id, const std::string& payload) {
  // With exceptions off, malformed JSON yields a discarded value, and the failure is then picked
  // up through the reader.
  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  JsonReader reader;
  T value = T::from_json(j, reader, FieldPath{});
  if (reader.failed()) {
    store::store_logger()->warn("跳过无法读取的{}记录 id={}", table, id);
    return std::nullopt;
  }
  return value;
}

// A record that would not read back is never written.
template <JsonRecord T>
std::string checked_payload(const T& value) {
  nlohmann::json j = to_json(value);
  // Called for its check alone; the record it returns is dropped.
  read_record<T>(j);
  return compact_json(j);
}

// Every row of a bound statement (id, payload, ...) that reads, each given
// the rest of its row by `fill`.
template <JsonRecord T, class Fill>
std::vector<T> read_all(sqlite::Statement& select, std::string_view table, Fill fill) {
  // The caller binds the parameters first and selects id and payload as columns 0 and 1. `fill`
  // runs while the row is still current, so it can read column 2 onwards.
  std::vector<T> records;
  while (select.step()) {
    if (auto record = read_row<T>(table, select.column_text(0), select.column_text(1))) {
      fill(*record, select);
      records.push_back(std::move(*record));
    }
  }
  // The statement is cached and shared by later calls, so it is reset as soon as the rows are used
  // up.
  select.reset();
  return records;
}

}  // namespace

// A row that exists but does not read gives nullopt, just like a missing one; only the logged
// warning tells them apart.
template <class T>
std::optional<T> SourceStore::read_one(std::string_view sql, std::string_view id, std::string_view table) {
  auto& select = store_.db().cached(sql);
  select.bind(1, id);
  std::vector<T> found = read_all<T>(select, table, [](T&, sqlite::Statement&) {});
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// The counts are zeroed in a copy, so a stale number from the caller never reaches the payload. A
// project read back through this class therefore has run_count 0, and source_count is filled in
// anew.
void SourceStore::save_project(const ProjectRecord& project) {
  ProjectRecord stored = project;
  stored.source_count = 0;
  stored.run_count = 0;
  const std::string payload = checked_payload(stored);
  sqlite::Transaction transaction(store_.db());
  store_.db()
      .cached("INSERT OR REPLACE INTO projects (id, payload, created_at) VALUES (?, ?, ?)")
      .bind_all(project.id, payload, format_iso(project.created_at))
      .execute();
  transaction.commit();
}

std::optional<ProjectRecord> SourceStore::get_project(std::string_view project_id) {
  std::optional<ProjectRecord> project =
      read_one<ProjectRecord>("SELECT id, payload FROM projects WHERE id = ?", project_id, "资料空间");
  if (project) project->source_count = count_sources(project->id);
  return project;
}

// Counts inside the query, which saves one count_sources call per project. The id breaks ties
// between equal creation times, so the order is stable.
std::vector<ProjectRecord> SourceStore::list_projects() {
  auto& select = store_.db().cached(
      "SELECT p.id, p.payload, (SELECT COUNT(*) FROM project_sources s WHERE s.project_id = p.id) "
      "FROM projects p ORDER BY p.created_at DESC, p.id DESC");
  return read_all<ProjectRecord>(select, "资料空间", [](ProjectRecord& project, sqlite::Statement& row) {
    project.source_count = row.column_int64(2);
  });
}

// The result tells whether the project row itself was removed.
bool SourceStore::delete_project(std::string_view project_id) {
  sqlite::Transaction transaction(store_.db());
  store_.db().cached("DELETE FROM project_sources WHERE project_id = ?").bind(1, project_id).execute();
  store_.db().cached("DELETE FROM projects WHERE id = ?").bind(1, project_id).execute();
  // changes() covers only the latest statement, so the projects delete must come last and be read
  // at once: with five sources and one project it gives 1, not 6.
  const bool deleted = store_.db().changes() > 0;
  transaction.commit();
  return deleted;
}

// project_id is a column as well as part of the payload, because listing, counting and deleting
// filter on it.
void SourceStore::save_source(const ProjectSource& source) {
  const std::string payload = checked_payload(source);
  sqlite::Transaction transaction(store_.db());
  store_.db()
      .cached("INSERT OR REPLACE INTO project_sources (id, project_id, payload, created_at) VALUES (?, ?, ?, ?)")
      .bind_all(source.id, source.project_id, payload, format_iso(source.created_at))
      .execute();
  transaction.commit();
}

std::optional<ProjectSource> SourceStore::get_source(std::string_view source_id) {
  return read_one<ProjectSource>("SELECT id, payload FROM project_sources WHERE id = ?", source_id, "资料");
}

std::vector<ProjectSource> SourceStore::list_sources(std::string_view project_id) {
  auto& select = store_.db().cached(
      "SELECT id, payload FROM project_sources WHERE project_id = ? ORDER BY created_at DESC, id DESC");
  select.bind(1, project_id);
  return read_all<ProjectSource>(select, "资料", [](ProjectSource&, sqlite::Statement&) {});
}

// Both ids are in the condition, so a source of another project is left alone and the result is
// false.
bool SourceStore::delete_source(std::string_view project_id, std::string_view source_id) {
  sqlite::Transaction transaction(store_.db());
  store_.db()
      .cached("DELETE FROM project_sources WHERE id = ? AND project_id = ?")
      .bind_all(source_id, project_id)
      .execute();
  const bool deleted = store_.db().changes() > 0;
  transaction.commit();
  return deleted;
}

std::int64_t SourceStore::count_sources(std::string_view project_id) {
  auto& select = store_.db().cached("SELECT COUNT(*) FROM project_sources WHERE project_id = ?");
  select.bind(1, project_id);
  // An unknown project has no matching rows and so counts as 0.
  const std::int64_t count = select.step() ? select.column_int64(0) : 0;
  select.reset();
  return count;
}

}  // namespace veltrin::sources
