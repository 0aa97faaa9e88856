#pragma once

#include "common/enum_text.hpp"
#include "common/validation.hpp"
#include "engine/usage.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

// Where a candidate's structured lists came from. Candidates stored before
// the field existed read as "legacy_default".
enum class StructureSource { agent_output, postprocessed, manual, legacy_default, none };

inline constexpr std::string_view STRUCTURE_SOURCE_NONE_REQUIRES_EMPTY =
    "structure_source=none requires all structured Candidate fields to be empty";

// One seat's answer; a run keeps at most one per seat.
struct CandidateAnswer {
  std::string candidate_id;  // required; "candidate-" followed by the seat id
  std::string answer;        // required; the full answer text as returned
  StructureSource structure_source = StructureSource::none;  // required
  // With structure_source "none" all six lists stay empty.
  std::vector<std::string> key_reasons;
  std::vector<std::string> assumptions;
  std::vector<std::string> claims_to_verify;
  std::vector<std::string> uncertainties;
  std::vector<std::string> risks;
  std::vector<std::string> proposed_sources;
  std::string model;     // required
  std::string provider;  // required; provider display name
  UsageSummary usage;
  std::string status = "completed";
  std::optional<std::string> anonymous_label;  // shown instead of the provider

  static CandidateAnswer from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const CandidateAnswer&, const CandidateAnswer&) = default;
};

nlohmann::json to_json(const CandidateAnswer& value);
void validate(const CandidateAnswer& value);

}  // namespace veltrin::engine

namespace veltrin {

template <>
struct EnumText<engine::StructureSource> {
  static constexpr std::array<std::string_view, 5> names{"agent_output", "postprocessed", "manual",
                                                          "legacy_default", "none"};
};

}  // namespace veltrin
