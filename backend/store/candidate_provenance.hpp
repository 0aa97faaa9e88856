#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::store {

// Candidates stored before their structure source was recorded are marked as
// produced by the legacy default structure.
inline constexpr std::string_view LEGACY_STRUCTURE_SOURCE = "legacy_default";

// The run payload with "structure_source" added to every candidate object
// that lacks it, as compact JSON; nullopt when nothing had to change.
// Throws nlohmann::json::parse_error when `payload` is not JSON.
std::optional<std::string> with_legacy_structure_source(std::string_view payload);

// Data step of schema version 4: rewrites every stored run that needs it.
// Throws MigrationError naming the run whose payload is not JSON.
void mark_legacy_candidate_structure(sqlite::Database& db);

}  // namespace veltrin::store
