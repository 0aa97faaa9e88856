#pragma once

// Binding seat assignments to provider profiles: the default configuration of
// a provider, the upgrade of old configurations, and the per-run snapshots
// that keep a run on the profile settings it started with.

#include "engine/run_values.hpp"
#include "providers/assignment_records.hpp"
#include "providers/provider_map.hpp"
#include "providers/provider_profile.hpp"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace veltrin::engine {

struct RunCreate;
struct RunRecord;

// The seat timeout that configurations of schema version 1 carried by
// default. Upgrading replaces exactly this value by the provider's timeout;
// any other value was chosen by the user and stays.
inline constexpr double LEGACY_ASSIGNMENT_TIMEOUT_SECONDS = 30;

// A configuration or request that cannot be bound to the provider map. The
// message is the user's text; run creation and the assignment route answer
// it as a refused input.
class AssignmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A seat's provider needs a key and none is available. Kept apart from
// AssignmentError: the input was valid, the machine lacks a secret, and the
// run must fail rather than quietly fall back to the demo backend.
class MissingCredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bindings of one run.
struct RunAssignments {
  std::vector<providers::ResolvedAgentAssignment> seats;  // four, in seat order
  providers::ResolvedAgentAssignment finalizer;
};

// Every seat and the finalizer on one provider, with `model` (empty: the
// provider's default model), the provider's protocol and timeout, and the
// mode's workflow tier as reasoning effort.
providers::AgentAssignmentsConfig default_assignment_config(const providers::ProviderMap& providers,
                                                            std::string_view provider_id, std::string_view model = {},
                                                            Mode mode = Mode::standard);

// A copy brought to the current schema version: assignments of an older
// version whose timeout is the legacy default take their provider's timeout.
providers::AgentAssignmentsConfig normalize_assignment_config(const providers::ProviderMap& providers,
                                                              const providers::AgentAssignmentsConfig& config);

// One assignment bound to its profile; the snapshot carries the assignment's
// protocol, effort, timeout and model.
providers::ResolvedAgentAssignment resolve_assignment(const providers::ProviderMap& providers,
                                                      const providers::AgentModelAssignment& assignment);

// Normalises the configuration, checks the seat order and the finalizer role,
// and resolves every assignment. Throws AssignmentError.
RunAssignments resolve_assignment_config(const providers::ProviderMap& providers,
                                         const providers::AgentAssignmentsConfig& config);

// The request's configuration, else the default one for its provider, model
// and mode, resolved. Throws AssignmentError.
RunAssignments resolve_run_assignments(const providers::ProviderMap& providers, const RunCreate& request);

// Fills in what a stored run lacks (all four seats when their count is wrong,
// the finalizer when missing) and upgrades legacy timeouts in the assignments
// and their snapshots before a run is resumed or summarised.
void complete_run_assignments(const providers::ProviderMap& providers, RunRecord& run);

// Throws MissingCredentialError naming the first assignment (seats in order,
// then the finalizer; only the finalizer when `finalizer_only`) whose
// snapshot requires a key that `has_credential` cannot find.
void check_credentials(const RunRecord& run, bool finalizer_only, const providers::CredentialLookup& has_credential);

// The profile a run's assignment was resolved against, as the run keeps it.
providers::ProviderProfile snapshot_profile(const providers::ResolvedAgentAssignment& assignment);

}  // namespace veltrin::engine
