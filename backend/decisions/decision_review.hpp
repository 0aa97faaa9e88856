#pragma once

// What the user records after a decision was taken: the choice, the
// expectation, how it turned out and how each seat's view held up.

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
class JsonReader;
}

namespace veltrin::decisions {

enum class ReviewSeat { analyst, challenger, builder, observer };
enum class SeatOutcomeStatus { pending, supported, mixed, contradicted };
enum class OutcomeStatus { pending, successful, partial, unsuccessful, unclear };

inline constexpr std::string_view DUPLICATE_SEAT_OUTCOME = "每个席位只能记录一次回访结果";

struct SeatOutcomeReview {
  ReviewSeat role = ReviewSeat::analyst;
  SeatOutcomeStatus status = SeatOutcomeStatus::pending;
  std::string note;  // at most 1000 characters

  static SeatOutcomeReview from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const SeatOutcomeReview&, const SeatOutcomeReview&) = default;
};

// The body of a review save; also the whole of a stored review but its time.
struct DecisionReviewUpdate {
  std::string selected_decision;            // 1 to 6000
  std::string expected_result;              // 1 to 6000
  std::optional<std::string> review_date;   // calendar date YYYY-MM-DD
  std::string actual_result;                // at most 6000
  OutcomeStatus outcome_status = OutcomeStatus::pending;
  std::vector<SeatOutcomeReview> seat_outcomes;  // at most 4, each role once

  // Strict.
  static DecisionReviewUpdate from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DecisionReviewUpdate&, const DecisionReviewUpdate&) = default;
};

struct DecisionReview : DecisionReviewUpdate {
  Timestamp updated_at = utc_now();

  static DecisionReview from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DecisionReview&, const DecisionReview&) = default;
};

nlohmann::json to_json(const SeatOutcomeReview& value);
nlohmann::json to_json(const DecisionReviewUpdate& value);
nlohmann::json to_json(const DecisionReview& value);

}  // namespace veltrin::decisions

namespace veltrin {

template <>
struct EnumText<decisions::ReviewSeat> {
  static constexpr std::array<std::string_view, 4> names{"analyst", "challenger", "builder", "observer"};
};

template <>
struct EnumText<decisions::SeatOutcomeStatus> {
  static constexpr std::array<std::string_view, 4> names{"pending", "supported", "mixed", "contradicted"};
};

template <>
struct EnumText<decisions::OutcomeStatus> {
  static constexpr std::array<std::string_view, 5> names{"pending", "successful", "partial", "unsuccessful",
                                                          "unclear"};
};

}  // namespace veltrin
