#pragma once

// A brief's statements as individually trackable claims, the outcome records
// of decision reviews, and the verdicts reviews pass on to claims.

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/random.hpp"
#include "common/validation.hpp"
#include "decisions/decision_brief.hpp"
#include "decisions/decision_review.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::decisions {

inline constexpr std::size_t MAX_CLAIMS_PER_RUN = 50;
inline constexpr std::string_view DISPUTE_SUMMARY = "至少一个席位明确反对或保留意见。";

enum class ClaimBasis {
  user_provided,
  model_inference,
  cited_unverified,
  seat_disputed,
  outcome_supported,
  outcome_contradicted,
};

enum class CitationProvider { user, model };
enum class ClaimResult { supported, contradicted };

struct ClaimCitation {
  std::string url;
  CitationProvider provided_by = CitationProvider::model;
  bool externally_checked = false;  // never true: nothing is checked outside

  static ClaimCitation from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ClaimCitation&, const ClaimCitation&) = default;
};

struct DecisionClaim {
  std::string id = "claim-" + random_uuid();
  std::string run_id;
  std::string text;  // 1 to 4000
  ClaimBasis basis = ClaimBasis::model_inference;
  std::vector<std::string> source_seat_ids;     // seat roles, at most 20
  std::vector<std::string> related_entity_ids;  // brief item ids, at most 30
  std::optional<ClaimCitation> citation;
  std::optional<std::string> dispute_summary;  // at most 2000
  Timestamp created_at = utc_now();

  static DecisionClaim from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DecisionClaim&, const DecisionClaim&) = default;
};

struct ClaimOutcome {
  std::string id = "claim-outcome-" + random_uuid();
  std::string claim_id;
  std::string run_id;
  std::string review_id;  // the outcome record that produced it
  ClaimResult result = ClaimResult::supported;
  std::string note;  // at most 1000
  Timestamp created_at = utc_now();

  static ClaimOutcome from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ClaimOutcome&, const ClaimOutcome&) = default;
};

struct DecisionClaimView {
  DecisionClaim claim;
  ClaimBasis current_basis = ClaimBasis::model_inference;
  std::optional<ClaimOutcome> latest_outcome;

  static DecisionClaimView from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DecisionClaimView&, const DecisionClaimView&) = default;
};

// One saved decision review; every save appends one.
struct DecisionOutcomeRecord {
  std::string id = "decision-outcome-" + random_uuid();
  std::string run_id;
  DecisionReview review;
  Timestamp created_at = utc_now();

  static DecisionOutcomeRecord from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DecisionOutcomeRecord&, const DecisionOutcomeRecord&) = default;
};

nlohmann::json to_json(const ClaimCitation& value);
nlohmann::json to_json(const DecisionClaim& value);
nlohmann::json to_json(const ClaimOutcome& value);
nlohmann::json to_json(const DecisionClaimView& value);
nlohmann::json to_json(const DecisionOutcomeRecord& value);

// The claims of a brief: its decisive reasons, assumptions and unresolved
// issues, at most 50. A consensus among seats never makes a claim verified.
// Claims are stamped one microsecond apart so their stored order is the
// order they were derived in.
std::vector<DecisionClaim> build_decision_claims(const DecisionBrief& brief);

// The first web address in a text: "http://" or "https://" followed by
// characters other than white space and ")", "]", "}", ">".
std::optional<std::string> first_url(std::string_view text);

}  // namespace veltrin::decisions

namespace veltrin {

template <>
struct EnumText<decisions::ClaimBasis> {
  static constexpr std::array<std::string_view, 6> names{"user_provided",  "model_inference",   "cited_unverified",
                                                          "seat_disputed",  "outcome_supported", "outcome_contradicted"};
};

template <>
struct EnumText<decisions::CitationProvider> {
  static constexpr std::array<std::string_view, 2> names{"user", "model"};
};

template <>
struct EnumText<decisions::ClaimResult> {
  static constexpr std::array<std::string_view, 2> names{"supported", "contradicted"};
};

}  // namespace veltrin
