/*
 * Converts model assignments to and from JSON and applies their limits on the way in. Each
 * from_json wraps its object in an ObjectFields tied to the given reader and path, takes the
 * required fields itself and leaves the five common settings to read_settings. The to_json
 * overloads mirror this through write_settings without checking anything, and validate relies on
 * the reading rules.
 */
#include "providers/assignment_records.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::providers {

namespace {

constexpr int MIN_MAX_OUTPUT_TOKENS = 128;
constexpr int MAX_MAX_OUTPUT_TOKENS = 8000;
constexpr double MIN_TEMPERATURE = 0.0;
constexpr double MAX_TEMPERATURE = 2.0;
constexpr double MIN_TIMEOUT_SECONDS = 1.0;
constexpr double MAX_TIMEOUT_SECONDS = 180.0;

// The settings an assignment shares with its resolved form.
template <class Binding>
void read_settings(ObjectFields& f, Binding& v) {
  // Works for both record types because their setting members have the same names. A range is
  // checked only when f.optional reports that it read a value, so a setting left out keeps the
  // default from the struct.
  f.optional("protocol", v.protocol);
  f.optional("reasoning_effort", v.reasoning_effort);
  if (f.optional("max_output_tokens", v.max_output_tokens)) {
    check_range(f, "max_output_tokens", v.max_output_tokens, MIN_MAX_OUTPUT_TOKENS, MAX_MAX_OUTPUT_TOKENS);
  }
  if (f.optional("temperature", v.temperature)) {
    check_range(f, "temperature", v.temperature, MIN_TEMPERATURE, MAX_TEMPERATURE);
  }
  if (f.optional("timeout_seconds", v.timeout_seconds)) {
    check_range(f, "timeout_seconds", v.timeout_seconds, MIN_TIMEOUT_SECONDS, MAX_TIMEOUT_SECONDS);
  }
}

template <class Binding>
void write_settings(nlohmann::json& j, const Binding& v) {
  // These keys must match those in read_settings, because a record written here is read back
  // there.
  j["protocol"] = enum_json(v.protocol);
  j["reasoning_effort"] = enum_json(v.reasoning_effort);
  j["max_output_tokens"] = v.max_output_tokens;
  j["temperature"] = v.temperature;
  j["timeout_seconds"] = v.timeout_seconds;
}

}  // namespace

AgentModelAssignment AgentModelAssignment::from_json(const nlohmann::json& j, JsonReader& r,
                                                     const FieldPath& at) {
  AgentModelAssignment v;
  ObjectFields f(j, r, at);
  f.required("role", v.role);
  f.required("provider_id", v.provider_id);
  f.required("model", v.model);
  read_settings(f, v);
  return v;
}

nlohmann::json to_json(const AgentModelAssignment& v) {
  nlohmann::json j = {{"role", v.role}, {"provider_id", v.provider_id}, {"model", v.model}};
  write_settings(j, v);
  return j;
}

AgentAssignmentsConfig AgentAssignmentsConfig::from_json(const nlohmann::json& j, JsonReader& r,
                                                         const FieldPath& at) {
  AgentAssignmentsConfig v;
  ObjectFields f(j, r, at);
  // Must come before the optional read: a new record starts at CURRENT_ASSIGNMENT_SCHEMA_VERSION,
  // so an old configuration without the field would otherwise pass as a current one.
  v.schema_version = 1;  // a configuration saved before versions existed
  if (f.optional("schema_version", v.schema_version)) {
    check_range(f, "schema_version", v.schema_version, 1, CURRENT_ASSIGNMENT_SCHEMA_VERSION);
  }
  // The count is judged only when the seats were read, so a missing list is not also reported as
  // too short. Three seats give "too_short", five give "too_long".
  if (f.required("seats", v.seats) && v.seats.size() != ASSIGNMENT_SEAT_COUNT) {
    f.fail("seats", "必须恰好包含 " + std::to_string(ASSIGNMENT_SEAT_COUNT) + " 个席位",
           v.seats.size() < ASSIGNMENT_SEAT_COUNT ? "too_short" : "too_long");
  }
  // The finalizer's role is checked where the configuration is resolved, with
  // the message a user sees when a run or the saved assignments are refused.
  f.required("finalizer", v.finalizer);
  return v;
}

nlohmann::json to_json(const AgentAssignmentsConfig& v) {
  nlohmann::json seats = nlohmann::json::array();
  // Keeps the order of the vector, which matters because seats are identified by position as well
  // as by role.
  for (const AgentModelAssignment& seat : v.seats) seats.push_back(to_json(seat));
  return {{"schema_version", v.schema_version}, {"seats", std::move(seats)}, {"finalizer", to_json(v.finalizer)}};
}

ResolvedAgentAssignment ResolvedAgentAssignment::from_json(const nlohmann::json& j, JsonReader& r,
                                                           const FieldPath& at) {
  ResolvedAgentAssignment v;
  ObjectFields f(j, r, at);
  f.required("role", v.role);
  f.required("provider_id", v.provider_id);
  f.required("provider_name", v.provider_name);
  f.required("model", v.model);
  read_settings(f, v);
  // Only the outer shape is checked here; the fields inside the snapshot are not examined.
  if (f.required("provider_snapshot", v.provider_snapshot)) check_object(f, "provider_snapshot", v.provider_snapshot);
  return v;
}

nlohmann::json to_json(const ResolvedAgentAssignment& v) {
  nlohmann::json j = nlohmann::json::object();
  j["role"] = v.role;
  j["provider_id"] = v.provider_id;
  j["provider_name"] = v.provider_name;
  j["model"] = v.model;
  // Embeds the profile as nested JSON, the form from_json expects to find under this key.
  j["provider_snapshot"] = *v.provider_snapshot;
  write_settings(j, v);
  return j;
}

// The validate overloads state no limits themselves, so a rule belongs in from_json or
// read_settings, where it covers loaded records and those built in code.
void validate(const AgentModelAssignment& value) {
  validate_by_reading(value);
}

void validate(const AgentAssignmentsConfig& value) {
  validate_by_reading(value);
}

void validate(const ResolvedAgentAssignment& value) {
  validate_by_reading(value);
}

}  // namespace veltrin::providers
