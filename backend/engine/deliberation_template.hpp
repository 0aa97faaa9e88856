#pragma once

// The framing of a discussion: guidance for every seat, optional duties per
// seat and, for the professional domains, the obligation to run under
// high-risk control with the matching output contract. The catalogue is
// fixed and compiled in.

#include "common/validation.hpp"
#include "engine/run_values.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

struct DeliberationTemplate {
  std::string id;               // required; a run's `template_id`
  std::string name;             // required; stored in the run as `template_name`
  std::string description;      // required; one line for the picker
  std::string prompt_hint;      // required; placeholder of the question box
  std::string system_guidance;  // required; goes to every seat and the summary seat
  std::map<std::string, std::string> seat_guidance;  // seat id to that seat's duty
  // The contract a high-risk template must be used with.
  OutputContractId default_output_contract = OutputContractId::general_decision;
  bool requires_high_risk = false;

  // Keys the record does not declare are ignored.
  static DeliberationTemplate from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const DeliberationTemplate&, const DeliberationTemplate&) = default;
};

nlohmann::json to_json(const DeliberationTemplate& value);

// Every built-in template, in the order the picker shows them.
std::span<const DeliberationTemplate> deliberation_templates();

// The template with this id; an unknown id gets "open_discussion", so a run
// always has a framing.
const DeliberationTemplate& lookup_template(std::string_view id);

// Body of the template list: every template with all its fields.
nlohmann::json deliberation_templates_json();

}  // namespace veltrin::engine
