#pragma once

#include "common/enum_text.hpp"
#include "common/json_value.hpp"
#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::providers {

// Version 1 marks configurations saved before seat timeouts followed the
// provider's own timeout; such configurations are normalised when a run starts.
inline constexpr int CURRENT_ASSIGNMENT_SCHEMA_VERSION = 2;
inline constexpr std::size_t ASSIGNMENT_SEAT_COUNT = 4;
inline constexpr std::string_view FINALIZER_ROLE = "finalizer";

// Which API style a client speaks to an OpenAI-compatible service.
enum class ProtocolMode { auto_detect, responses, chat_completions };

enum class ReasoningEffort { low, medium, high, xhigh, max, ultra };

// One seat's binding to a provider and model.
struct AgentModelAssignment {
  std::string role;         // required
  std::string provider_id;  // required
  std::string model;        // required
  ProtocolMode protocol = ProtocolMode::auto_detect;
  ReasoningEffort reasoning_effort = ReasoningEffort::medium;
  int max_output_tokens = 1200;  // 128 to 8000
  double temperature = 0.2;      // 0 to 2
  double timeout_seconds = 30;   // 1 to 180

  static AgentModelAssignment from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const AgentModelAssignment&, const AgentModelAssignment&) = default;
};

// The bindings of all seats. Read from JSON, an object without
// `schema_version` is a configuration saved before versions existed: version 1.
struct AgentAssignmentsConfig {
  int schema_version = CURRENT_ASSIGNMENT_SCHEMA_VERSION;  // 1 to CURRENT_ASSIGNMENT_SCHEMA_VERSION
  std::vector<AgentModelAssignment> seats;                 // required, exactly four, in seat order
  AgentModelAssignment finalizer;                          // required, role "finalizer"

  static AgentAssignmentsConfig from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const AgentAssignmentsConfig&, const AgentAssignmentsConfig&) = default;
};

// An assignment bound to a concrete provider profile for one run; the run
// keeps the profile as it was when the run started.
struct ResolvedAgentAssignment {
  std::string role;           // required
  std::string provider_id;    // required
  std::string provider_name;  // required
  std::string model;          // required
  ProtocolMode protocol = ProtocolMode::auto_detect;
  ReasoningEffort reasoning_effort = ReasoningEffort::medium;
  int max_output_tokens = 1200;  // 128 to 8000
  double temperature = 0.2;      // 0 to 2
  double timeout_seconds = 30;   // 1 to 180
  // Full JSON form of the provider profile at resolution time (required object).
  JsonValue provider_snapshot = JsonValue::object();

  static ResolvedAgentAssignment from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ResolvedAgentAssignment&, const ResolvedAgentAssignment&) = default;
};

nlohmann::json to_json(const AgentModelAssignment& value);
nlohmann::json to_json(const AgentAssignmentsConfig& value);
nlohmann::json to_json(const ResolvedAgentAssignment& value);

// Throw ValidationError (with field paths) when a record built in code breaks
// a rule that reading it back would enforce.
void validate(const AgentModelAssignment& value);
void validate(const AgentAssignmentsConfig& value);
void validate(const ResolvedAgentAssignment& value);

}  // namespace veltrin::providers

namespace veltrin {

template <>
struct EnumText<providers::ProtocolMode> {
  static constexpr std::array<std::string_view, 3> names{"auto", "responses", "chat_completions"};
};

template <>
struct EnumText<providers::ReasoningEffort> {
  static constexpr std::array<std::string_view, 6> names{"low", "medium", "high", "xhigh", "max", "ultra"};
};

}  // namespace veltrin
