/*
 * Converts projects and their sources between JSON and structs, checking lengths on the way in.
 * Each from_json wraps the object in an ObjectFields, reads field by field and checks a length
 * only when the read returns true. The request types finish with reject_unknown, so a misspelt key
 * is reported; the two full records make no such call. A field added to a full record has to go
 * into both its from_json and its to_json to survive a round trip.
 */
#include "sources/project_records.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::sources {

namespace {

// Tells the client to leave out a field it does not want to change instead of sending null.
constexpr std::string_view PATCH_NULL_MESSAGE = "不能为 null；不修改的字段请省略";

// Shared by ProjectRecord and ProjectCreate so that both keep the same limits. A name needs at
// least 1 character and at most 80; the other two texts have only an upper limit and may be empty.
void read_project_text(ObjectFields& f, std::string& name, std::string& description, std::string& instructions,
                       bool name_required) {
  if (name_required ? f.required("name", name) : f.optional("name", name)) {
    check_length(f, "name", name, 1, MAX_PROJECT_NAME);
  }
  if (f.optional("description", description)) check_max_length(f, "description", description, MAX_PROJECT_DESCRIPTION);
  if (f.optional("instructions", instructions)) {
    check_max_length(f, "instructions", instructions, MAX_PROJECT_INSTRUCTIONS);
  }
}

}  // namespace

ProjectRecord ProjectRecord::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProjectRecord v;
  ObjectFields f(j, r, at);
  f.required("id", v.id);
  // The creation limits apply here as well, so lowering one would also affect existing projects
  // when they are read back.
  read_project_text(f, v.name, v.description, v.instructions, true);
  f.optional("created_at", v.created_at);
  f.optional("updated_at", v.updated_at);
  f.optional("source_count", v.source_count);
  f.optional("run_count", v.run_count);
  return v;
}

ProjectCreate ProjectCreate::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProjectCreate v;
  ObjectFields f(j, r, at);
  read_project_text(f, v.name, v.description, v.instructions, true);
  f.reject_unknown();
  return v;
}

ProjectPatch ProjectPatch::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProjectPatch v;
  ObjectFields f(j, r, at);
  // The dereference relies on read_present returning true only when a value is in place. With
  // `{"name": "A"}` only the name is checked and the other two optionals stay empty.
  if (read_present(f, PATCH_NULL_MESSAGE, "name", v.name)) check_length(f, "name", *v.name, 1, MAX_PROJECT_NAME);
  if (read_present(f, PATCH_NULL_MESSAGE, "description", v.description)) {
    check_max_length(f, "description", *v.description, MAX_PROJECT_DESCRIPTION);
  }
  if (read_present(f, PATCH_NULL_MESSAGE, "instructions", v.instructions)) {
    check_max_length(f, "instructions", *v.instructions, MAX_PROJECT_INSTRUCTIONS);
  }
  // Without this, a patch with a mistyped key would pass as one that changes nothing.
  f.reject_unknown();
  return v;
}

// Both fields are required and must not be empty, unlike the title in SourceURLCreate.
SourceTextCreate SourceTextCreate::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  SourceTextCreate v;
  ObjectFields f(j, r, at);
  if (f.required("title", v.title)) check_length(f, "title", v.title, 1, MAX_SOURCE_TITLE);
  if (f.required("content", v.content)) check_length(f, "content", v.content, 1, MAX_SOURCE_TEXT);
  f.reject_unknown();
  return v;
}

SourceURLCreate SourceURLCreate::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  SourceURLCreate v;
  ObjectFields f(j, r, at);
  if (f.required("url", v.url)) check_length(f, "url", v.url, 8, 2048);
  if (f.optional("title", v.title)) check_max_length(f, "title", v.title, MAX_SOURCE_TITLE);
  f.reject_unknown();
  return v;
}

// Four fields are required and no length is checked, so a source whose title exceeds
// MAX_SOURCE_TITLE can still be read.
ProjectSource ProjectSource::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ProjectSource v;
  ObjectFields f(j, r, at);
  f.required("id", v.id);
  f.required("project_id", v.project_id);
  f.required("kind", v.kind);
  f.required("title", v.title);
  f.optional("content", v.content);
  f.optional("url", v.url);
  f.optional("filename", v.filename);
  f.optional("media_type", v.media_type);
  f.optional("size_bytes", v.size_bytes);
  f.optional("sha256", v.sha256);
  f.optional("created_at", v.created_at);
  return v;
}

// Writes the same eight keys that ProjectRecord::from_json reads, including the two counts.
nlohmann::json to_json(const ProjectRecord& v) {
  return {{"id", v.id},
          {"name", v.name},
          {"description", v.description},
          {"instructions", v.instructions},
          {"created_at", timestamp_json(v.created_at)},
          {"updated_at", timestamp_json(v.updated_at)},
          {"source_count", v.source_count},
          {"run_count", v.run_count}};
}

nlohmann::json to_json(const ProjectSource& v) {
  // `kind` and `created_at` go through helpers because they are not plain JSON values; the other
  // fields are written as they are.
  return {{"id", v.id},
          {"project_id", v.project_id},
          {"kind", enum_json(v.kind)},
          {"title", v.title},
          {"content", v.content},
          {"url", v.url},
          {"filename", v.filename},
          {"media_type", v.media_type},
          {"size_bytes", v.size_bytes},
          {"sha256", v.sha256},
          {"created_at", timestamp_json(v.created_at)}};
}

RunSourceSnapshot snapshot_of(const ProjectSource& source) {
  // The values are matched by position, so their order must follow the members of
  // RunSourceSnapshot; two swapped strings would still compile. The project id, media type, size
  // and creation time are not carried over.
  return RunSourceSnapshot{source.id,  source.kind,     source.title, source.content,
                           source.url, source.filename, source.sha256};
}

}  // namespace veltrin::sources
