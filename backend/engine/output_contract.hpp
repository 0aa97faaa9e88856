#pragma once

// What the final answer of a run must cover. The catalogue is fixed and
// compiled in; the front end lists it for the contract picker.

#include "common/validation.hpp"
#include "engine/run_values.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

struct OutputContractDefinition {
  OutputContractId id = OutputContractId::general_decision;  // required
  std::string name;                      // required; 1 to 80 characters
  std::string description;               // required; 1 to 500 characters
  std::vector<std::string> input_checks;  // required; 1 to 20 facts the user should supply
  std::string prompt_hint;               // required; 1 to 500 characters
  std::string system_guidance;           // required; 1 to 4000 characters
  // Carried into the decision brief of professional contracts; at most 1000 characters.
  std::optional<std::string> required_disclaimer;
  bool requires_high_risk = false;

  // Strict: keys the record does not declare are refused.
  static OutputContractDefinition from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const OutputContractDefinition&, const OutputContractDefinition&) = default;
};

nlohmann::json to_json(const OutputContractDefinition& value);

// Every built-in contract, in the order the picker shows them.
std::span<const OutputContractDefinition> output_contracts();

const OutputContractDefinition& lookup_output_contract(OutputContractId id);

// Throws ValidationError "输出契约不存在：<id>" for an id outside the catalogue.
const OutputContractDefinition& lookup_output_contract(std::string_view id);

// Body of the contract list: every contract with all its fields.
nlohmann::json output_contracts_json();

}  // namespace veltrin::engine
