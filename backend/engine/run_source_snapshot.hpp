#pragma once

// The frozen copy of a project source that a run carries: later edits or
// deletions of the source never reach it.

#include "common/enum_text.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>


namespace veltrin::engine {

enum class SourceKind { text, file, url };

struct RunSourceSnapshot {
  std::string id;
  SourceKind kind = SourceKind::text;
  std::string title;
  std::string content;
  std::string url;
  std::string filename;
  std::string sha256;

  friend bool operator==(const RunSourceSnapshot&, const RunSourceSnapshot&) = default;
};

nlohmann::json to_json(const RunSourceSnapshot& value);

// The text of a stored snapshot: `content`, or `excerpt` in older records.
std::string snapshot_content(const nlohmann::json& snapshot);

// The snapshot as written today: an older record's `excerpt` becomes `content`.
nlohmann::json current_snapshot_form(const nlohmann::json& snapshot);

}  // namespace veltrin::engine

namespace veltrin {

template <>
struct EnumText<engine::SourceKind> {
  static constexpr std::array<std::string_view, 3> names{"text", "file", "url"};
};

}  // namespace veltrin
