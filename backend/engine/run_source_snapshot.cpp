/*
 * Writes a run's source copy as JSON and reads back stored copies whose text may sit under either
 * of two keys.
 */
#include "engine/run_source_snapshot.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::engine {

nlohmann::json to_json(const RunSourceSnapshot& v) {
  return {{"id", v.id},   {"kind", enum_json(v.kind)},   {"title", v.title}, {"content", v.content},
          {"url", v.url}, {"filename", v.filename}, {"sha256", v.sha256}};
}

std::string snapshot_content(const nlohmann::json& snapshot) {
  if (!snapshot.is_object()) return {};
  // `content` is tried first; a key whose value is not a string is passed over, and no usable text
  // gives the empty string.
  for (const char* key : {"content", "excerpt"}) {
    const auto found = snapshot.find(key);
    if (found != snapshot.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

nlohmann::json current_snapshot_form(const nlohmann::json& snapshot) {
  // With `content` present the snapshot is returned as it is, so an `excerpt` beside it is neither
  // moved nor erased.
  if (!snapshot.is_object() || snapshot.contains("content") || !snapshot.contains("excerpt")) return snapshot;
  nlohmann::json current = snapshot;
  current["content"] = std::move(current["excerpt"]);
  current.erase("excerpt");
  return current;
}

}  // namespace veltrin::engine
