#pragma once

#include "common/compact_json.hpp"  // compact_json, long reached through this header

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace veltrin {

// Lower-case hexadecimal SHA-256 of raw bytes.
std::string sha256_hex(std::string_view bytes);

// The one canonical JSON form: sorted keys, no white space, non-ASCII characters
// as themselves. Fingerprints and content hashes are taken over this text.
std::string canonical_json(const nlohmann::json& value);

std::string canonical_hash(const nlohmann::json& value);

// Equality that takes as long for every pair of the same length, so a
// mismatch position cannot be learnt by timing.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace veltrin
