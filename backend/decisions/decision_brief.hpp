/*
 * Declares the value types a decision brief is built from, along with their JSON forms, their
 * checks and the texts of their enums. DecisionBrief holds its items by value in vectors and
 * optionals, so copying a brief copies the whole tree. Data comes in through the static
 * from_json() functions, which receive the reader and the path of the value being read, and goes
 * out through the to_json() overloads. validate() applies to a brief already held as a value, such
 * as one assembled in code. The contract-specific part is a variant, which extension_contract()
 * maps back to a contract id.
 */
#pragma once

// The structured decision brief a completed run is frozen into: a versioned,
// append-only record derived from the run without a model call.

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/validation.hpp"
#include "engine/run_values.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltrin {
// A forward declaration is enough because JsonReader appears below only as a reference parameter;
// code that calls from_json() needs the full type.
class JsonReader;
}

namespace veltrin::decisions {

using engine::OutputContractId;

// A default-constructed DecisionBrief has schema_version 1, not this value, so code that produces
// the current layout has to assign it explicitly.
inline constexpr int CURRENT_BRIEF_SCHEMA_VERSION = 2;
inline constexpr std::string_view BRIEF_GENERATION_REASON = "run_completed";

// These five enums are paired with the EnumText arrays at the end of this header, whose names
// stand in enumerator order. A new enumerator needs its text at the same position and a larger
// array size; leaving the array alone still compiles, but the new value then has no text.
enum class BriefStatus { proceed, conditional, no_decision };
enum class SeatSupport { unanimous, majority, contested };
enum class AssumptionBasis { user_input, model_inference, cited_unverified, outcome_verified };
enum class ActionStatus { pending, in_progress, done, cancelled };
enum class TriggerSeverity { informational, important, blocking };

// Every item below is strict: undeclared keys are refused when it is read.
struct DecisionReason {
  std::string id;
  std::string summary;
  std::vector<std::string> supporting_seat_ids;
  // One entry here is enough for build_decision_claims() to mark the claim made from this reason
  // as disputed, however many seats support it.
  std::vector<std::string> opposing_seat_ids;
  // build_decision_claims() appends these after the reason's own id in the claim's
  // related_entity_ids.
  std::vector<std::string> related_claim_ids;

  static DecisionReason from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  // Defaulted equality compares member by member, and the lists in order: supporting seats {a, b}
  // and {b, a} make two reasons unequal.
  friend bool operator==(const DecisionReason&, const DecisionReason&) = default;
};

struct RejectedAlternative {
  std::string option;
  std::string reason;

  static RejectedAlternative from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RejectedAlternative&, const RejectedAlternative&) = default;
};

struct IssuePosition {
  std::string seat_id;
  std::string position;

  static IssuePosition from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const IssuePosition&, const IssuePosition&) = default;
};

struct UnresolvedIssue {
  std::string id;
  std::string issue;
  bool blocking = false;
  // With two or more positions the claim derived from this issue counts as disputed; with one or
  // none it does not. Their number decides, as the position texts are not compared.
  std::vector<IssuePosition> positions;
  // An empty optional means that no method was given, which stays distinct from an empty text.
  std::optional<std::string> resolution_method;

  static UnresolvedIssue from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const UnresolvedIssue&, const UnresolvedIssue&) = default;
};

struct DecisionAssumption {
  std::string id;
  std::string claim;
  // An assumption whose basis is never set counts as inferred by the model, so it does not pass
  // for user input or a verified outcome by default.
  AssumptionBasis basis = AssumptionBasis::model_inference;
  std::optional<std::string> validation_method;
  std::optional<std::string> owner;
  std::optional<Timestamp> due_at;

  static DecisionAssumption from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DecisionAssumption&, const DecisionAssumption&) = default;
};

struct DecisionAction {
  std::string id;
  std::string action;
  std::optional<std::string> owner;
  std::optional<Timestamp> due_at;
  std::optional<std::string> success_criteria;
  ActionStatus status = ActionStatus::pending;

  static DecisionAction from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DecisionAction&, const DecisionAction&) = default;
};

struct ReopenTrigger {
  std::string id;
  std::string condition;
  std::optional<std::string> check_method;
  // The default is the middle level, so a trigger becomes blocking only when that is stated.
  TriggerSeverity severity = TriggerSeverity::important;

  static ReopenTrigger from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ReopenTrigger&, const ReopenTrigger&) = default;
};

struct MinorityReport {
  std::string summary;
  // Trimmed on read; unique, non-empty, at most 64 characters each.
  std::vector<std::string> seat_ids;
  std::vector<std::string> conditions_under_which_it_may_be_correct;

  static MinorityReport from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const MinorityReport&, const MinorityReport&) = default;
};

struct ProductValidationExperiment {
  std::string hypothesis;
  std::string method;
  std::string success_threshold;

  static ProductValidationExperiment from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ProductValidationExperiment&, const ProductValidationExperiment&) = default;
};

struct ArchitectureAlternative {
  std::string option;
  std::vector<std::string> tradeoffs;

  static ArchitectureAlternative from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ArchitectureAlternative&, const ArchitectureAlternative&) = default;
};

// The contract-specific part of a brief; its `contract` key selects the kind.
struct GeneralDecisionExtension {
  std::vector<std::string> decision_criteria;
  std::vector<std::string> key_tradeoffs;
  friend bool operator==(const GeneralDecisionExtension&, const GeneralDecisionExtension&) = default;
};

// Like the other extension structs, this one has no from_json() of its own, though the items
// nested in it do. Which struct to fill is known only once the `contract` key has been read, so
// reading starts at the variant level.
struct ProductReviewExtension {
  std::vector<std::string> target_users;
  std::string user_problem;
  std::string value_proposition;
  std::vector<std::string> failure_conditions;
  std::vector<ProductValidationExperiment> validation_experiments;
  std::vector<std::string> stop_conditions;
  friend bool operator==(const ProductReviewExtension&, const ProductReviewExtension&) = default;
};

struct TechnicalArchitectureExtension {
  std::vector<std::string> requirements;
  std::vector<std::string> constraints;
  std::string proposed_architecture;
  std::vector<ArchitectureAlternative> alternatives;
  std::vector<std::string> failure_modes;
  std::vector<std::string> migration_plan;
  std::vector<std::string> rollback_plan;
  std::vector<std::string> observability_requirements;
  friend bool operator==(const TechnicalArchitectureExtension&, const TechnicalArchitectureExtension&) = default;
};

struct ProfessionalDomainExtension {
  // The other extension structs have no such field because each stands for a single contract. This
  // struct is shared by three, so its type alone cannot tell them apart, and code that builds one
  // must set the id rather than rely on the default.
  OutputContractId contract = OutputContractId::medical_second_opinion;  // one of the three professional ids
  std::string scope;
  std::vector<std::string> verified_information;
  std::vector<std::string> unverified_information;
  std::vector<std::string> risk_factors;
  std::vector<std::string> professional_questions;
  std::string required_disclaimer;
  friend bool operator==(const ProfessionalDomainExtension&, const ProfessionalDomainExtension&) = default;
};

using ContractExtension = std::variant<GeneralDecisionExtension, ProductReviewExtension,
                                       TechnicalArchitectureExtension, ProfessionalDomainExtension>;

// The contract an extension belongs to.
OutputContractId extension_contract(const ContractExtension& extension);

struct DecisionBrief {
  std::string id;
  std::string run_id;
  int version = 1;
  // This numbers the layout of the record, whereas `version` numbers the brief itself; the two
  // change independently.
  int schema_version = 1;
  // The initializer runs at every construction, so a brief rebuilt from stored data gets the
  // current time until the stored value is assigned over it.
  Timestamp generated_at = utc_now();
  // The explicit conversion is required because std::string cannot be copy-initialized from a
  // string_view.
  std::string generation_reason = std::string(BRIEF_GENERATION_REASON);
  BriefStatus status = BriefStatus::conditional;
  std::string recommendation;
  SeatSupport support = SeatSupport::majority;
  std::vector<DecisionReason> decisive_reasons;
  std::vector<RejectedAlternative> rejected_alternatives;
  std::vector<UnresolvedIssue> unresolved;
  std::vector<DecisionAssumption> assumptions;
  std::vector<DecisionAction> actions;
  std::vector<std::string> stop_conditions;
  std::vector<ReopenTrigger> reopen_triggers;
  std::optional<MinorityReport> minority_report;
  std::vector<std::string> limitations;
  OutputContractId output_contract = OutputContractId::general_decision;
  // The extension implies a contract of its own besides output_contract, and the types do not stop
  // the two from differing. Code that changes one has to change the other; extension_contract()
  // gives the value to compare.
  std::optional<ContractExtension> contract_extension;

  // Strict; after the fields, the whole-brief rules are tested in order and
  // the first broken one is reported at the brief's own path.
  static DecisionBrief from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  // Equality includes id, version and generated_at, so two briefs with the same content that were
  // generated at different moments are unequal.
  friend bool operator==(const DecisionBrief&, const DecisionBrief&) = default;
};

// The JSON forms keep the fields in the order they are declared above, in
// answers and in the stored payload alike.
nlohmann::ordered_json to_json(const DecisionReason& value);
// ordered_json keeps insertion order, while plain nlohmann::json sorts object keys by name, so
// changing the return type would reorder the output. This header includes just the forward
// declarations of the library; a caller that uses the result needs the full nlohmann/json.hpp.
nlohmann::ordered_json to_json(const RejectedAlternative& value);
nlohmann::ordered_json to_json(const IssuePosition& value);
nlohmann::ordered_json to_json(const UnresolvedIssue& value);
nlohmann::ordered_json to_json(const DecisionAssumption& value);
nlohmann::ordered_json to_json(const DecisionAction& value);
nlohmann::ordered_json to_json(const ReopenTrigger& value);
nlohmann::ordered_json to_json(const MinorityReport& value);
nlohmann::ordered_json to_json(const ProductValidationExperiment& value);
nlohmann::ordered_json to_json(const ArchitectureAlternative& value);
// There is no overload here for a single extension struct. Passing one converts it implicitly to
// the variant and ends up in this function.
nlohmann::ordered_json to_json(const ContractExtension& value);
nlohmann::ordered_json to_json(const DecisionBrief& value);

// Throws ValidationError when a bound or a whole-brief rule is broken.
void validate(const DecisionBrief& value);

}  // namespace veltrin::decisions

namespace veltrin {

// The specializations are written in namespace veltrin, where EnumText lives, and must be visible
// before any code uses EnumText for these enums.
template <>
struct EnumText<decisions::BriefStatus> {
  static constexpr std::array<std::string_view, 3> names{"proceed", "conditional", "no_decision"};
};

template <>
struct EnumText<decisions::SeatSupport> {
  static constexpr std::array<std::string_view, 3> names{"unanimous", "majority", "contested"};
};

template <>
struct EnumText<decisions::AssumptionBasis> {
  // Position ties text to value: outcome_verified is the fourth enumerator, value 3, and its text
  // sits at index 3.
  static constexpr std::array<std::string_view, 4> names{"user_input", "model_inference", "cited_unverified",
                                                          "outcome_verified"};
};

template <>
struct EnumText<decisions::ActionStatus> {
  static constexpr std::array<std::string_view, 4> names{"pending", "in_progress", "done", "cancelled"};
};

template <>
struct EnumText<decisions::TriggerSeverity> {
  static constexpr std::array<std::string_view, 3> names{"informational", "important", "blocking"};
};

}  // namespace veltrin
