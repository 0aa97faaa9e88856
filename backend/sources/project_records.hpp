#pragma once

// Projects of the material space (资料空间) and their sources: pasted text,
// fetched web pages and uploaded files, each kept as cleaned text.

#include "common/clock.hpp"
#include "common/validation.hpp"
#include "engine/run_source_snapshot.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace veltrin {
class JsonReader;
}

namespace veltrin::sources {

using engine::RunSourceSnapshot;
using engine::SourceKind;

inline constexpr std::size_t MAX_PROJECT_NAME = 80;
inline constexpr std::size_t MAX_PROJECT_DESCRIPTION = 500;
inline constexpr std::size_t MAX_PROJECT_INSTRUCTIONS = 4000;
inline constexpr std::size_t MAX_SOURCE_TITLE = 160;
inline constexpr std::size_t MAX_SOURCE_TEXT = 200000;

struct ProjectRecord {
  std::string id;
  std::string name;
  std::string description;
  std::string instructions;
  Timestamp created_at = utc_now();
  Timestamp updated_at = utc_now();
  // Counted when the project is read; never kept up to date in storage.
  std::int64_t source_count = 0;
  std::int64_t run_count = 0;

  static ProjectRecord from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct ProjectCreate {
  std::string name;
  std::string description;
  std::string instructions;

  static ProjectCreate from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// Only the fields present change; a field present with null is refused, so a
// stored project always holds text in all three.
struct ProjectPatch {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> instructions;

  static ProjectPatch from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct SourceTextCreate {
  std::string title;
  std::string content;

  static SourceTextCreate from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct SourceURLCreate {
  std::string url;
  std::string title;

  static SourceURLCreate from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

struct ProjectSource {
  std::string id;
  std::string project_id;
  SourceKind kind = SourceKind::text;
  std::string title;
  std::string content;
  std::string url;       // the final address after redirects (web pages)
  std::string filename;  // the uploaded name (files)
  std::string media_type = "text/plain";
  std::int64_t size_bytes = 0;
  std::string sha256;
  Timestamp created_at = utc_now();

  static ProjectSource from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

nlohmann::json to_json(const ProjectRecord& value);
nlohmann::json to_json(const ProjectSource& value);

// The copy a run keeps of a source.
RunSourceSnapshot snapshot_of(const ProjectSource& source);

}  // namespace veltrin::sources
