/*
 * Reads, checks and writes decision reviews and their outcomes per seat. An update and a stored
 * review share the same fields, so both go through read_update_fields() and update_json(); the
 * stored review adds only updated_at. Each from_json() closes with the check for unknown keys,
 * after all of its own fields have been read.
 */
#include "decisions/decision_review.hpp"

#include "common/json_record_reader.hpp"

#include <set>

namespace veltrin::decisions {

namespace {

// Accepts a DecisionReview as well, through its base class. It leaves reject_unknown() to the
// caller, because a stored review still has updated_at to read and would otherwise be refused for
// that key.
void read_update_fields(ObjectFields& f, DecisionReviewUpdate& v) {
  if (f.required("selected_decision", v.selected_decision)) check_length(f, "selected_decision", v.selected_decision, 1, 6000);
  if (f.required("expected_result", v.expected_result)) check_length(f, "expected_result", v.expected_result, 1, 6000);
  // The optional is tested before it is dereferenced, so a review without a date skips the
  // calendar check.
  if (f.optional("review_date", v.review_date) && v.review_date && !is_calendar_date(*v.review_date)) {
    f.fail("review_date", "应为有效日期（YYYY-MM-DD）", "date_parsing");
  }
  if (f.optional("actual_result", v.actual_result)) check_max_length(f, "actual_result", v.actual_result, 6000);
  f.optional("outcome_status", v.outcome_status);
  if (f.optional("seat_outcomes", v.seat_outcomes)) {
    check_max_items(f, "seat_outcomes", v.seat_outcomes.size(), 4);
    std::set<ReviewSeat> roles;
    for (const SeatOutcomeReview& outcome : v.seat_outcomes) {
      // insert() reports false for a role already seen. The loop stops at the first repeat, so a
      // list with several duplicates gives one error.
      if (!roles.insert(outcome.role).second) {
        f.fail("seat_outcomes", std::string(DUPLICATE_SEAT_OUTCOME));
        break;
      }
    }
  }
}

nlohmann::json update_json(const DecisionReviewUpdate& v) {
  return {{"selected_decision", v.selected_decision},
          {"expected_result", v.expected_result},
          {"review_date", optional_json(v.review_date)},
          {"actual_result", v.actual_result},
          {"outcome_status", enum_json(v.outcome_status)},
          {"seat_outcomes", list_json(v.seat_outcomes)}};
}

}  // namespace

SeatOutcomeReview SeatOutcomeReview::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  SeatOutcomeReview v;
  ObjectFields f(j, r, at);
  f.required("role", v.role);
  f.optional("status", v.status);
  if (f.optional("note", v.note)) check_max_length(f, "note", v.note, 1000);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const SeatOutcomeReview& v) {
  return {{"role", enum_json(v.role)}, {"status", enum_json(v.status)}, {"note", v.note}};
}

DecisionReviewUpdate DecisionReviewUpdate::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionReviewUpdate v;
  ObjectFields f(j, r, at);
  read_update_fields(f, v);
  // updated_at is not a declared field of an update, so input that tries to set it is refused
  // here.
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const DecisionReviewUpdate& v) { return update_json(v); }

DecisionReview DecisionReview::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionReview v;
  ObjectFields f(j, r, at);
  read_update_fields(f, v);
  f.optional("updated_at", v.updated_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const DecisionReview& v) {
  // Starting from the shared fields keeps both JSON forms in step: a field added to update_json()
  // appears in each.
  nlohmann::json j = update_json(v);
  j["updated_at"] = format_iso(v.updated_at);
  return j;
}

}  // namespace veltrin::decisions
