#pragma once

// The `projects` and `project_sources` tables: one row per project and per
// source, each holding the record's JSON. Counts of sources are made when a
// project is read; counts of runs belong to the run store.

#include "sources/project_records.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::store {
class Store;
}

namespace veltrin::sources {

class SourceStore {
 public:
  explicit SourceStore(store::Store& store) : store_(store) {}

  // Inserts the row, or replaces the row with the same id.
  void save_project(const ProjectRecord& project);
  // With `source_count` filled in; nullopt when there is no such project.
  std::optional<ProjectRecord> get_project(std::string_view project_id);
  // Newest first, each with `source_count`. A row that no longer reads is
  // skipped with a warning: one damaged row must not hide the others.
  std::vector<ProjectRecord> list_projects();
  // The project with all its sources, in one commit; runs keep their copies.
  bool delete_project(std::string_view project_id);

  void save_source(const ProjectSource& source);
  std::optional<ProjectSource> get_source(std::string_view source_id);
  // The project's sources, newest first.
  std::vector<ProjectSource> list_sources(std::string_view project_id);
  // Only when the source belongs to that project.
  bool delete_source(std::string_view project_id, std::string_view source_id);

 private:
  std::int64_t count_sources(std::string_view project_id);
  // The record of the row a one-parameter query finds, if it reads.
  template <class T>
  std::optional<T> read_one(std::string_view sql, std::string_view id, std::string_view table);

  store::Store& store_;
};

}  // namespace veltrin::sources
