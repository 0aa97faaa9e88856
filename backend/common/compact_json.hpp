#pragma once

// Compact JSON text of a parsed value: no white space, object members in key
// order (an ordered value: in the order it holds them), non-ASCII characters
// as themselves, control characters, quotes and backslashes escaped, invalid
// UTF-8 replaced by U+FFFD. The text is byte for byte what nlohmann's
// `dump(-1, ' ', false, replace)` writes; stored payloads, fingerprints and
// hashes depend on that.
//
// Stored runs and events are mostly Chinese text, and the library checks
// UTF-8 one byte at a time through a table; a string that is valid UTF-8 with
// nothing to escape is copied here in one piece instead.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace veltrin {

void append_compact_json(std::string& out, const nlohmann::json& value);
// The same as a string: the form stored in payload columns.
std::string compact_json(const nlohmann::json& value);

// The same form for a value that keeps its members in the order they were
// put in: records whose JSON form fixes the order of its keys.
void append_compact_json(std::string& out, const nlohmann::ordered_json& value);
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace veltrin
