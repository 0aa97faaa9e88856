/*
 * Declares the value types for critiques, verification tasks and results, revised answers and
 * judge scores, with their JSON and validation functions. The records refer to each other by plain
 * string ids: candidate_id ties a critique, a revision and a score to one candidate, and task_id
 * ties a result to its task. The member initialisers double as the values of optional keys missing
 * from stored JSON, so changing one changes how old data loads. The tables at the end give the
 * enums their text form.
 */
#pragma once

// Records of an earlier review pipeline. Stored runs that carry them must
// still load; this engine never creates them.

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
// A declaration is enough because the reader is passed by reference here.
class JsonReader;
}

namespace veltrin::engine {

// The order must match the EnumText table below, which is indexed by position.
enum class Level { low, medium, high };

// Adding or moving an enumerator means changing the name table below in step.
enum class VerificationStatus {
  verified,
  partially_verified,
  contradicted,
  unverifiable,
  not_required,
  tool_failed,
};

// The "required" remarks describe reading from JSON; a record built in code can leave those
// members at their initial values.
struct Critique {
  std::string candidate_id;          // required
  Level severity = Level::medium;    // required
  std::string issue_type;            // required
  std::string issue;                 // required
  std::string affected_claim;
  std::string suggested_check;
  std::string possible_counterexample;
  double confidence = 0.7;  // 0 to 1

  static Critique from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  // Compares member by member, with confidence compared exactly and without a tolerance.
  friend bool operator==(const Critique&, const Critique&) = default;
};

struct VerificationTask {
  std::string task_id;  // required
  std::string claim;    // required
  std::string method;   // required
  Level priority = Level::medium;

  static VerificationTask from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const VerificationTask&, const VerificationTask&) = default;
};

struct VerificationResult {
  std::string task_id;                                        // required
  std::string claim;                                          // required
  VerificationStatus status = VerificationStatus::unverifiable;  // required
  std::string evidence_summary;                               // required
  std::vector<std::string> sources;
  std::string tool = "deterministic_review";
  // Evaluated anew for each constructed record, so two default results made at different moments
  // can differ.
  Timestamp checked_at = utc_now();
  double confidence = 0.6;  // 0 to 1
  std::vector<std::string> limitations;
  // No value means no error was recorded, which differs from an empty error text.
  std::optional<std::string> error;

  static VerificationResult from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const VerificationResult&, const VerificationResult&) = default;
};

struct RevisedAnswer {
  std::string candidate_id;    // required
  std::string revised_answer;  // required
  std::vector<std::string> accepted_critiques;
  std::vector<std::string> rejected_critiques;
  std::vector<std::string> rejection_reasons;
  std::vector<std::string> corrected_claims;
  std::vector<std::string> remaining_uncertainties;
  std::vector<std::string> final_sources;

  static RevisedAnswer from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RevisedAnswer&, const RevisedAnswer&) = default;
};

struct JudgeScore {
  std::string candidate_id;  // required
  // All six scores are required.
  double evidence_score = 0;
  double reasoning_score = 0;
  double coverage_score = 0;
  double risk_score = 0;
  double clarity_score = 0;
  // Stored beside its parts as an independent value; nothing here keeps it in step when a part
  // changes.
  double weighted_total = 0;
  std::vector<std::string> disqualifying_issues;
  std::string explanation;  // required

  static JudgeScore from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const JudgeScore&, const JudgeScore&) = default;
};

nlohmann::json to_json(const Critique& value);
nlohmann::json to_json(const VerificationTask& value);
nlohmann::json to_json(const VerificationResult& value);
nlohmann::json to_json(const RevisedAnswer& value);
nlohmann::json to_json(const JudgeScore& value);

void validate(const Critique& value);
void validate(const VerificationTask& value);
void validate(const VerificationResult& value);
void validate(const RevisedAnswer& value);
void validate(const JudgeScore& value);

}  // namespace veltrin::engine

namespace veltrin {

// Position decides the meaning: Level::high has value 2 and so takes names[2], "high". The texts
// appear in stored runs, so changing one would stop older records from matching.
template <>
struct EnumText<engine::Level> {
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
};

// The same positional rule holds: unverifiable has value 3 and takes names[3].
template <>
struct EnumText<engine::VerificationStatus> {
  static constexpr std::array<std::string_view, 6> names{
      "verified", "partially_verified", "contradicted", "unverifiable", "not_required", "tool_failed"};
};

}  // namespace veltrin
