/*
 * Binds each seat and the finalizer to a provider profile and stores a JSON snapshot of that
 * profile in the assignment. A new run takes the request's configuration or a default one, has its
 * old timeouts upgraded and its roles checked, and is then resolved seat by seat. A stored run is
 * repaired in place by complete_run_assignments. check_credentials reads the snapshots, not the
 * provider map, and passes over a missing finalizer, so an incomplete run has to be completed
 * before it is checked.
 */
#include "engine/assignment_resolution.hpp"

#include "common/json_record_reader.hpp"
#include "engine/run_create.hpp"
#include "engine/run_record.hpp"
#include "engine/seats.hpp"
#include "engine/workflow_tier.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace veltrin::engine {

using providers::AgentAssignmentsConfig;
using providers::AgentModelAssignment;
using providers::CredentialLookup;
using providers::ProviderMap;
using providers::ProviderProfile;
using providers::ResolvedAgentAssignment;

namespace {

constexpr std::string_view SEAT_ORDER_MESSAGE = "四席配置顺序必须为 analyst、challenger、builder、observer";
constexpr std::string_view FINALIZER_ROLE_MESSAGE = "总结席角色必须为 finalizer";

// Turns a failed lookup into the user's error. The result refers to the map's own profile, so
// callers copy it before changing anything.
const ProviderProfile& require_provider(const ProviderMap& providers, std::string_view provider_id) {
  const ProviderProfile* provider = providers.find(provider_id);
  if (provider == nullptr) throw AssignmentError("Provider 不存在：" + std::string(provider_id));
  return *provider;
}

// The model a seat uses: its own, else the provider's default.
std::string require_model(const ProviderProfile& provider, std::string_view model) {
  if (!model.empty()) return std::string(model);
  if (!provider.default_model.empty()) return provider.default_model;
  throw AssignmentError("Provider " + provider.display_name + " 尚未配置模型");
}

// A legacy-default timeout follows the provider's current timeout, in the
// assignment and, for resolved ones, in the snapshot the run keeps.
template <class Binding>
bool upgrade_legacy_timeout(const ProviderMap& providers, Binding& binding) {
  // An unknown provider leaves the timeout as it is instead of throwing. With a provider timeout
  // of 120, a stored 30 becomes 120 and a 45 stays 45. The result tells upgrade_resolved whether
  // the snapshot has to follow.
  const ProviderProfile* provider = providers.find(binding.provider_id);
  if (provider == nullptr || binding.timeout_seconds != LEGACY_ASSIGNMENT_TIMEOUT_SECONDS) return false;
  binding.timeout_seconds = provider->timeout_seconds;
  return true;
}

void upgrade_resolved(const ProviderMap& providers, ResolvedAgentAssignment& assignment) {
  // The guard matters because indexing by key throws on JSON that is neither an object nor null.
  if (upgrade_legacy_timeout(providers, assignment) && assignment.provider_snapshot.is_object()) {
    (*assignment.provider_snapshot)["timeout_seconds"] = assignment.timeout_seconds;
  }
}

void check_one(const ResolvedAgentAssignment& assignment, const CredentialLookup& has_credential) {
  // The key requirement comes from the snapshot, so a later change to the provider does not alter
  // it for this run. The lookup is called only for profiles that need a key.
  const ProviderProfile profile = snapshot_profile(assignment);
  if (profile.requires_api_key && !has_credential(profile)) {
    throw MissingCredentialError(assignment.provider_name + " 的凭据缺失，未回退到 Mock。请补充 API Key 后重试。");
  }
}

// The JSON snapshot of a profile as a seat resolves it. Every run of a
// configuration resolves the same few, so one snapshot per distinct profile
// is built and shared by the assignments that name it (a JsonValue shares
// its value until a copy is written). Per thread, most recent first.
JsonValue snapshot_json(const ProviderProfile& snapshot) {
  struct Built {
    ProviderProfile profile;
    JsonValue json;
  };
  constexpr std::size_t KEPT = 8;
  // Each thread has its own list, so no lock is needed.
  thread_local std::vector<Built> built;
  for (std::size_t i = 0; i < built.size(); ++i) {
    // The whole profile is compared, so two seats that differ only in timeout or effort get
    // separate snapshots.
    if (!(built[i].profile == snapshot)) continue;
    // Moves the match to the front and shifts the ones before it back by one: with i = 2, A B C D
    // becomes C A B D.
    std::rotate(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(i),
                built.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return built.front().json;
  }
  // The last entry is the one unused for longest. Dropping it before the insert keeps the list at
  // eight or fewer.
  if (built.size() >= KEPT) built.pop_back();
  built.insert(built.begin(), Built{snapshot, JsonValue(to_json(snapshot))});
  return built.front().json;
}

}  // namespace

AgentAssignmentsConfig default_assignment_config(const ProviderMap& providers, std::string_view provider_id,
                                                 std::string_view model, engine::Mode mode) {
  const ProviderProfile& provider = require_provider(providers, provider_id);
  // Settled once before any seat is built, so all seats share one model and a provider without a
  // model fails here.
  const std::string chosen_model = require_model(provider, model);
  const auto assignment = [&](std::string_view role) {
    AgentModelAssignment a;
    a.role = role;
    a.provider_id = provider.id;
    a.model = chosen_model;
    a.protocol = provider.protocol_mode;
    a.reasoning_effort = engine::workflow_effort(mode);
    a.timeout_seconds = provider.timeout_seconds;
    return a;
  };
  AgentAssignmentsConfig config;
  config.schema_version = CURRENT_ASSIGNMENT_SCHEMA_VERSION;
  // Walking PARTICIPANTS gives the seats the order that resolve_assignment_config insists on.
  for (const engine::Seat& seat : engine::PARTICIPANTS) config.seats.push_back(assignment(seat.id));
  config.finalizer = assignment(FINALIZER_ROLE);
  return config;
}

AgentAssignmentsConfig normalize_assignment_config(const ProviderMap& providers, const AgentAssignmentsConfig& config) {
  AgentAssignmentsConfig normalized = config;
  // Only older versions are upgraded. In a current configuration a timeout of 30 is a deliberate
  // choice and is kept.
  if (normalized.schema_version < CURRENT_ASSIGNMENT_SCHEMA_VERSION) {
    for (AgentModelAssignment& seat : normalized.seats) upgrade_legacy_timeout(providers, seat);
    upgrade_legacy_timeout(providers, normalized.finalizer);
  }
  normalized.schema_version = CURRENT_ASSIGNMENT_SCHEMA_VERSION;
  return normalized;
}

ResolvedAgentAssignment resolve_assignment(const ProviderMap& providers, const AgentModelAssignment& assignment) {
  const ProviderProfile& provider = require_provider(providers, assignment.provider_id);
  const std::string model = require_model(provider, assignment.model);

  // The overrides go into a copy, so the provider map keeps its own settings for other runs.
  ProviderProfile snapshot = provider;
  snapshot.protocol_mode = assignment.protocol;
  snapshot.reasoning_effort = assignment.reasoning_effort;
  snapshot.timeout_seconds = assignment.timeout_seconds;
  // The chosen model replaces the default, so a profile read back from the snapshot names the
  // model this run uses.
  snapshot.default_model = model;

  ResolvedAgentAssignment resolved;
  resolved.role = assignment.role;
  resolved.provider_id = provider.id;
  resolved.provider_name = provider.display_name;
  resolved.model = model;
  resolved.protocol = assignment.protocol;
  resolved.reasoning_effort = assignment.reasoning_effort;
  resolved.max_output_tokens = assignment.max_output_tokens;
  resolved.temperature = assignment.temperature;
  resolved.timeout_seconds = assignment.timeout_seconds;
  resolved.provider_snapshot = snapshot_json(snapshot);
  return resolved;
}

RunAssignments resolve_assignment_config(const ProviderMap& providers, const AgentAssignmentsConfig& config) {
  const AgentAssignmentsConfig normalized = normalize_assignment_config(providers, config);
  // The size is compared first and the loop stops at the first mismatch, so PARTICIPANTS is never
  // indexed past its end.
  bool in_seat_order = normalized.seats.size() == engine::PARTICIPANTS.size();
  for (std::size_t i = 0; in_seat_order && i < normalized.seats.size(); ++i) {
    in_seat_order = normalized.seats[i].role == engine::PARTICIPANTS[i].id;
  }
  // Roles are checked before any seat is resolved, so a wrong order is reported ahead of an
  // unknown provider.
  if (!in_seat_order) throw AssignmentError(std::string(SEAT_ORDER_MESSAGE));
  if (normalized.finalizer.role != FINALIZER_ROLE) throw AssignmentError(std::string(FINALIZER_ROLE_MESSAGE));

  RunAssignments resolved;
  for (const AgentModelAssignment& seat : normalized.seats)
    resolved.seats.push_back(resolve_assignment(providers, seat));
  resolved.finalizer = resolve_assignment(providers, normalized.finalizer);
  return resolved;
}

RunAssignments resolve_run_assignments(const ProviderMap& providers, const engine::RunCreate& request) {
  // A configuration in the request wins outright; the provider, model and mode beside it are then
  // not consulted here.
  if (request.assignment_config) return resolve_assignment_config(providers, *request.assignment_config);
  return resolve_assignment_config(
      providers, default_assignment_config(providers, request.provider_id, request.model.value_or(""), request.mode));
}

void complete_run_assignments(const ProviderMap& providers, engine::RunRecord& run) {
  const bool seats_incomplete = run.seat_assignments.size() != engine::PARTICIPANTS.size();
  const bool finalizer_missing = !run.finalizer_assignment.has_value();
  if (seats_incomplete || finalizer_missing) {
    // Built only when something is lacking, because it throws for an unknown provider. A complete
    // run whose provider has since been removed therefore still gets through.
    const AgentAssignmentsConfig defaults = default_assignment_config(providers, run.provider_id, run.model, run.mode);
    if (seats_incomplete) {
      // A wrong count replaces the whole set: a run with three seats loses those three bindings
      // and gets four default ones.
      run.seat_assignments.clear();
      for (const AgentModelAssignment& seat : defaults.seats) {
        run.seat_assignments.push_back(resolve_assignment(providers, seat));
      }
    }
    if (finalizer_missing) run.finalizer_assignment = resolve_assignment(providers, defaults.finalizer);
  }
  // Seats just filled in already carry their provider's timeout, so this pass changes only
  // bindings that were stored with the run.
  if (run.assignment_schema_version < CURRENT_ASSIGNMENT_SCHEMA_VERSION) {
    for (ResolvedAgentAssignment& seat : run.seat_assignments) upgrade_resolved(providers, seat);
    if (run.finalizer_assignment) upgrade_resolved(providers, *run.finalizer_assignment);
  }
  // Stamping the version keeps a second call from upgrading again, so a timeout of 30 set later
  // stays.
  run.assignment_schema_version = CURRENT_ASSIGNMENT_SCHEMA_VERSION;
}

void check_credentials(const engine::RunRecord& run, bool finalizer_only, const CredentialLookup& has_credential) {
  // The finalizer is checked in both modes; the flag only leaves out the seats.
  if (!finalizer_only) {
    for (const ResolvedAgentAssignment& seat : run.seat_assignments) check_one(seat, has_credential);
  }
  if (run.finalizer_assignment) check_one(*run.finalizer_assignment, has_credential);
}

// Parsed afresh on every call. A snapshot that does not read as a profile surfaces as the
// ValidationError of read_record.
ProviderProfile snapshot_profile(const ResolvedAgentAssignment& assignment) {
  return read_record<ProviderProfile>(*assignment.provider_snapshot);
}

}  // namespace veltrin::engine
