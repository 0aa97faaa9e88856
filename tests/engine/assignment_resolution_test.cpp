/*
 * Follows seat assignments from a default configuration through the schema upgrade and resolution
 * against a provider map to a run record that is completed and checked for credentials. A
 * configuration holds four seats in a fixed order and a finalizer. Resolving it stores a snapshot
 * of the provider's profile in each assignment, and the credential check works from the run and
 * these snapshots without the map. Failures are compared by their full message, so display names
 * and wording are part of the expected results.
 */
#include "engine/assignment_resolution.hpp"

#include "engine/run_create.hpp"
#include "engine/run_record.hpp"
#include "providers/provider_catalog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace veltrin::engine {
namespace {

using namespace providers;

// The order matters as much as the names: resolving a configuration whose seats stand in another
// order fails.
const std::vector<std::string> SEAT_ROLES = {"analyst", "challenger", "builder", "observer"};

// The catalog with a slow relay whose timeout differs from the legacy 30 s.
ProviderMap test_providers() {
  // Each call builds a new map, so a test can edit or erase providers without affecting another.
  ProviderMap providers = builtin_providers();
  ProviderProfile relay;
  relay.id = "relay";
  relay.display_name = "慢速中转";
  relay.provider_type = ProviderType::openai_compatible;
  relay.protocol_mode = ProtocolMode::responses;
  relay.base_url = "https://relay.example/v1";
  relay.default_model = "relay-large";
  relay.timeout_seconds = 120;
  providers.insert_or_assign(relay);
  return providers;
}

// Passes only if the callable throws AssignmentError with exactly this message. An exception of
// another type leaves the helper and fails the test in GoogleTest. ADD_FAILURE does not return
// from the test, so the caller's later checks still run.
template <class F>
void expect_assignment_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no failure, expected " << message;
  } catch (const AssignmentError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Keeps the seat order, so one comparison with SEAT_ROLES checks count, names and order together.
// The overload below does the same for resolved seats.
std::vector<std::string> roles_of(const std::vector<AgentModelAssignment>& seats) {
  std::vector<std::string> roles;
  for (const AgentModelAssignment& seat : seats) roles.push_back(seat.role);
  return roles;
}

std::vector<std::string> roles_of(const std::vector<ResolvedAgentAssignment>& seats) {
  std::vector<std::string> roles;
  for (const ResolvedAgentAssignment& seat : seats) roles.push_back(seat.role);
  return roles;
}

TEST(DefaultAssignmentConfig, PutsEverySeatOnTheProviderWithTheModesTier) {
  struct Case {
    engine::Mode mode;
    ReasoningEffort effort;
  };
  const ProviderMap providers = test_providers();
  for (const Case& c : {Case{engine::Mode::quick, ReasoningEffort::low},
                        Case{engine::Mode::standard, ReasoningEffort::high},
                        Case{engine::Mode::rigorous, ReasoningEffort::ultra}}) {
    SCOPED_TRACE(std::string(enum_text(c.mode)));
    // The empty model makes the configuration take the profile's default, relay-large. Protocol
    // and timeout come from the profile too, while the effort comes from the mode.
    const AgentAssignmentsConfig config = default_assignment_config(providers, "relay", "", c.mode);
    EXPECT_EQ(config.schema_version, CURRENT_ASSIGNMENT_SCHEMA_VERSION);
    EXPECT_EQ(roles_of(config.seats), SEAT_ROLES);
    EXPECT_EQ(config.finalizer.role, "finalizer");
    // The finalizer joins a copy of the seats, so one loop holds all five assignments to the same
    // values and config itself stays valid for validate below.
    std::vector<AgentModelAssignment> all = config.seats;
    all.push_back(config.finalizer);
    for (const AgentModelAssignment& a : all) {
      EXPECT_EQ(a.provider_id, "relay");
      EXPECT_EQ(a.model, "relay-large");
      EXPECT_EQ(a.protocol, ProtocolMode::responses);
      EXPECT_EQ(a.reasoning_effort, c.effort);
      EXPECT_EQ(a.timeout_seconds, 120);
      EXPECT_EQ(a.max_output_tokens, 1200);
      EXPECT_EQ(a.temperature, 0.2);
    }
    EXPECT_NO_THROW(validate(config));
  }
}

TEST(DefaultAssignmentConfig, PrefersTheGivenModelAndDefaultsToStandard) {
  const AgentAssignmentsConfig config = default_assignment_config(test_providers(), "deepseek", "deepseek-reasoner");
  EXPECT_EQ(config.seats[2].model, "deepseek-reasoner");
  EXPECT_EQ(config.finalizer.model, "deepseek-reasoner");
  EXPECT_EQ(config.seats[0].reasoning_effort, ReasoningEffort::high);
  EXPECT_EQ(config.seats[0].protocol, ProtocolMode::chat_completions);
}

TEST(DefaultAssignmentConfig, RefusesUnknownProvidersAndMissingModels) {
  const ProviderMap providers = test_providers();
  // An unknown provider has no profile to name it, so the message carries the id. The two cases
  // after it have a profile without a default model, and there the message carries the display
  // name.
  expect_assignment_error([&] { default_assignment_config(providers, "gone"); }, "Provider 不存在：gone");
  expect_assignment_error([&] { default_assignment_config(providers, "ccswitch"); }, "Provider CC Switch 尚未配置模型");
  expect_assignment_error([&] { default_assignment_config(providers, "siliconflow", ""); },
                          "Provider 硅基流动 尚未配置模型");
  // The provider refused above is accepted once the caller names a model.
  EXPECT_EQ(default_assignment_config(providers, "ccswitch", "gpt-5").seats[0].model, "gpt-5");
}

// Builds a valid relay configuration, then marks it as schema 1 and overwrites the 120 seconds
// taken from the profile. The two timeouts are separate so that a test can give the finalizer a
// value the upgrade must leave alone.
AgentAssignmentsConfig legacy_config(double seat_timeout, double finalizer_timeout) {
  AgentAssignmentsConfig config = default_assignment_config(test_providers(), "relay", "relay-large");
  config.schema_version = 1;
  for (AgentModelAssignment& seat : config.seats) seat.timeout_seconds = seat_timeout;
  config.finalizer.timeout_seconds = finalizer_timeout;
  return config;
}

TEST(NormalizeAssignmentConfig, ReplacesOnlyTheLegacyTimeoutOfOldConfigurations) {
  const ProviderMap providers = test_providers();
  // Only a timeout of exactly 30 counts as the legacy value. Seats 0 and 2 go from 30 to the
  // relay's 120, while 29.5 and 45 stay as they are. Seat 3 also has 30, but its provider cannot
  // be looked up, so it keeps the value and the upgrade does not throw.
  AgentAssignmentsConfig old = legacy_config(30, 45);
  old.seats[1].timeout_seconds = 29.5;
  old.seats[3].provider_id = "deleted";

  const AgentAssignmentsConfig normalized = normalize_assignment_config(providers, old);
  EXPECT_EQ(normalized.schema_version, 2);
  EXPECT_EQ(normalized.seats[0].timeout_seconds, 120);
  EXPECT_EQ(normalized.seats[1].timeout_seconds, 29.5);
  EXPECT_EQ(normalized.seats[2].timeout_seconds, 120);
  EXPECT_EQ(normalized.seats[3].timeout_seconds, 30);  // its provider is gone
  EXPECT_EQ(normalized.finalizer.timeout_seconds, 45);
  EXPECT_EQ(old.schema_version, 1);  // the input is left alone
  EXPECT_EQ(old.seats[0].timeout_seconds, 30);

  // Under schema 2 a timeout of 30 is taken as chosen, so it stays although the relay's profile
  // says 120. The version number alone separates this case from the one above.
  AgentAssignmentsConfig current = legacy_config(30, 30);
  current.schema_version = 2;
  const AgentAssignmentsConfig kept = normalize_assignment_config(providers, current);
  EXPECT_EQ(kept.seats[0].timeout_seconds, 30);
  EXPECT_EQ(kept.finalizer.timeout_seconds, 30);
}

TEST(ResolveAssignment, SnapshotsTheProfileWithTheSeatsSettings) {
  const ProviderMap providers = test_providers();
  AgentModelAssignment a;
  a.role = "builder";
  a.provider_id = "openai";
  a.model = "gpt-4.1";
  a.protocol = ProtocolMode::chat_completions;
  a.reasoning_effort = ReasoningEffort::xhigh;
  a.max_output_tokens = 4000;
  a.temperature = 0.7;
  a.timeout_seconds = 75;

  const ResolvedAgentAssignment r = resolve_assignment(providers, a);
  EXPECT_EQ(r.role, "builder");
  EXPECT_EQ(r.provider_id, "openai");
  EXPECT_EQ(r.provider_name, "OpenAI");
  EXPECT_EQ(r.model, "gpt-4.1");
  EXPECT_EQ(r.protocol, ProtocolMode::chat_completions);
  EXPECT_EQ(r.reasoning_effort, ReasoningEffort::xhigh);
  EXPECT_EQ(r.max_output_tokens, 4000);
  EXPECT_EQ(r.temperature, 0.7);
  EXPECT_EQ(r.timeout_seconds, 75);

  // The snapshot is the profile with four fields replaced by the seat's: protocol, effort, timeout
  // and model, the last stored as default_model. The output limit and temperature are kept only in
  // the resolved assignment. snapshot_profile must turn the JSON back into an equal profile.
  ProviderProfile expected = providers.at("openai");
  expected.protocol_mode = ProtocolMode::chat_completions;
  expected.reasoning_effort = ReasoningEffort::xhigh;
  expected.timeout_seconds = 75;
  expected.default_model = "gpt-4.1";
  EXPECT_EQ(*r.provider_snapshot, to_json(expected));
  EXPECT_EQ(snapshot_profile(r), expected);
  EXPECT_NO_THROW(validate(r));
}

// Resolutions of one profile share its snapshot: a run that writes into its
// copy (as a lowered reasoning effort does) changes no other run's, and a
// profile edited since gives the edited snapshot.
TEST(ResolveAssignment, SharedSnapshotsStayApartOnceWrittenAndFollowAnEditedProfile) {
  ProviderMap providers = test_providers();
  AgentModelAssignment a;
  a.role = "analyst";
  a.provider_id = "relay";
  ResolvedAgentAssignment first = resolve_assignment(providers, a);
  const ResolvedAgentAssignment second = resolve_assignment(providers, a);
  // This is a copy of the JSON, taken before the write below. A reference into second would change
  // along with it if the write leaked, and the comparison would still pass.
  const nlohmann::json original = *second.provider_snapshot;
  EXPECT_EQ(first, second);

  (*first.provider_snapshot)["reasoning_effort"] = "low";
  EXPECT_EQ(*second.provider_snapshot, original);
  // Resolving again after the write must give the unchanged values, so a snapshot kept for reuse
  // may not be the object that first wrote into.
  EXPECT_EQ(*resolve_assignment(providers, a).provider_snapshot, original);

  ProviderProfile edited = providers.at("relay");
  edited.display_name = "慢速中转（新）";
  // The edited profile has the same id and so replaces the entry. The next resolution has to
  // notice the new content, not just the id, while second keeps the name it was resolved with.
  providers.insert_or_assign(edited);
  const ResolvedAgentAssignment after_edit = resolve_assignment(providers, a);
  EXPECT_EQ(after_edit.provider_snapshot->at("display_name"), "慢速中转（新）");
  EXPECT_EQ(*second.provider_snapshot, original);
}

// No model is set on the assignment. The profile's default must therefore appear both in the
// resolved model and in the snapshot, since the two are meant to agree.
TEST(ResolveAssignment, FallsBackToTheProvidersDefaultModel) {
  AgentModelAssignment a;
  a.role = "analyst";
  a.provider_id = "kimi";
  const ResolvedAgentAssignment r = resolve_assignment(test_providers(), a);
  EXPECT_EQ(r.model, "moonshot-v1-8k");
  EXPECT_EQ(r.provider_snapshot->at("default_model"), "moonshot-v1-8k");
}

TEST(ResolveAssignmentConfig, RefusesConfigurationsThatCannotBeBound) {
  const ProviderMap providers = test_providers();
  const AgentAssignmentsConfig good = default_assignment_config(providers, "mock");
  // Each case makes one change to a fresh copy of a valid configuration. The lambdas capture
  // nothing, which is what lets them convert to the plain function pointer.
  struct Case {
    const char* name;
    void (*change)(AgentAssignmentsConfig&);
    std::string message;
  };
  const Case cases[] = {
      {"unknown seat provider", [](AgentAssignmentsConfig& c) { c.seats[2].provider_id = "gone"; },
       "Provider 不存在：gone"},
      {"unknown finalizer provider", [](AgentAssignmentsConfig& c) { c.finalizer.provider_id = "old-relay"; },
       "Provider 不存在：old-relay"},
      {"no model anywhere",
       [](AgentAssignmentsConfig& c) {
         c.seats[1].provider_id = "siliconflow";
         // The seat still carries the model that the default configuration took from mock. Without
         // clearing it, the seat would have a model and the case would not fail as expected.
         c.seats[1].model = "";
       },
       "Provider 硅基流动 尚未配置模型"},
      {"swapped seats", [](AgentAssignmentsConfig& c) { std::swap(c.seats[0], c.seats[1]); },
       "四席配置顺序必须为 analyst、challenger、builder、observer"},
      {"three seats", [](AgentAssignmentsConfig& c) { c.seats.pop_back(); },
       "四席配置顺序必须为 analyst、challenger、builder、observer"},
      {"five seats", [](AgentAssignmentsConfig& c) { c.seats.push_back(c.seats.back()); },
       "四席配置顺序必须为 analyst、challenger、builder、observer"},
      {"finalizer in a seat", [](AgentAssignmentsConfig& c) { c.seats[3].role = "finalizer"; },
       "四席配置顺序必须为 analyst、challenger、builder、observer"},
      {"wrong finalizer role", [](AgentAssignmentsConfig& c) { c.finalizer.role = "observer"; },
       "总结席角色必须为 finalizer"},
      {"order before providers",
       [](AgentAssignmentsConfig& c) {
         // This seat has two faults, an unknown provider and a wrong role. The expected message is
         // about the order, so the seat order has to be checked before any provider is looked up.
         c.seats[0].provider_id = "gone";
         c.seats[0].role = "builder";
       },
       "四席配置顺序必须为 analyst、challenger、builder、observer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentAssignmentsConfig config = good;
    c.change(config);
    expect_assignment_error([&] { resolve_assignment_config(providers, config); }, c.message);
  }
}

// The request carries no assignment_config, so seats and finalizer are built from its provider,
// model and mode. Quick mode gives low effort, and the model comes from the profile until the
// request names one.
TEST(ResolveRunAssignments, BuildsTheDefaultConfigurationFromTheRequest) {
  engine::RunCreate request;
  request.provider_id = "deepseek";
  request.mode = engine::Mode::quick;
  const RunAssignments resolved = resolve_run_assignments(test_providers(), request);
  EXPECT_EQ(roles_of(resolved.seats), SEAT_ROLES);
  for (const ResolvedAgentAssignment& seat : resolved.seats) {
    EXPECT_EQ(seat.provider_name, "DeepSeek");
    EXPECT_EQ(seat.model, "deepseek-chat");
    EXPECT_EQ(seat.reasoning_effort, ReasoningEffort::low);
  }
  EXPECT_EQ(resolved.finalizer.role, "finalizer");

  request.model = "deepseek-reasoner";
  EXPECT_EQ(resolve_run_assignments(test_providers(), request).finalizer.model, "deepseek-reasoner");

  request.provider_id = "gone";
  expect_assignment_error([&] { resolve_run_assignments(test_providers(), request); }, "Provider 不存在：gone");
}

TEST(ResolveRunAssignments, UsesAndUpgradesTheRequestsConfiguration) {
  engine::RunCreate request;
  request.provider_id = "gone";  // not consulted when a configuration is given
  // Schema 1 with 30 seconds throughout makes the upgrade visible: assignments on the relay end at
  // 120.
  request.assignment_config = legacy_config(30, 30);
  request.assignment_config->seats[0].provider_id = "mock";
  // legacy_config filled in relay-large for every seat. Clearing it lets seat 0 take the default
  // model of mock, its new provider.
  request.assignment_config->seats[0].model = "";

  const RunAssignments resolved = resolve_run_assignments(test_providers(), request);
  EXPECT_EQ(resolved.seats[0].provider_id, "mock");
  EXPECT_EQ(resolved.seats[0].model, "veltrin-mock");
  EXPECT_EQ(resolved.seats[0].timeout_seconds, 30);  // mock's own timeout
  EXPECT_EQ(resolved.seats[1].timeout_seconds, 120);
  // The snapshot has the new timeout as well, so the upgrade must take effect before the profile
  // is captured. Otherwise the assignment would say 120 and its snapshot 30.
  EXPECT_EQ(resolved.seats[1].provider_snapshot->at("timeout_seconds"), 120);
  EXPECT_EQ(resolved.finalizer.timeout_seconds, 120);
}

// The record starts without seats or finalizer, and each test adds the part it wants kept. It has
// the current schema version, so timeouts are not upgraded unless a test lowers that version.
engine::RunRecord run_on(const std::string& provider_id, const std::string& model, engine::Mode mode) {
  engine::RunRecord run;
  run.id = "run-1";
  run.question = "应该选择方案A还是方案B";
  run.provider_id = provider_id;
  run.model = model;
  run.mode = mode;
  run.assignment_schema_version = CURRENT_ASSIGNMENT_SCHEMA_VERSION;
  return run;
}

TEST(CompleteRunAssignments, ReplacesAWrongSeatCountWithDefaultSeats) {
  const ProviderMap providers = test_providers();
  engine::RunRecord run = run_on("relay", "", engine::Mode::rigorous);
  const RunAssignments original = resolve_assignment_config(providers, default_assignment_config(providers, "mock"));
  // Three of four seats are an incomplete set. The remaining three are not topped up: all four are
  // rebuilt on the run's own provider, and rigorous mode gives them ultra effort. The finalizer on
  // mock is present and so stays untouched.
  run.seat_assignments.assign(original.seats.begin(), original.seats.begin() + 3);
  run.finalizer_assignment = original.finalizer;

  complete_run_assignments(providers, run);
  ASSERT_EQ(roles_of(run.seat_assignments), SEAT_ROLES);
  for (const ResolvedAgentAssignment& seat : run.seat_assignments) {
    EXPECT_EQ(seat.provider_id, "relay");
    EXPECT_EQ(seat.model, "relay-large");
    EXPECT_EQ(seat.reasoning_effort, ReasoningEffort::ultra);
  }
  EXPECT_EQ(run.finalizer_assignment, original.finalizer);
}

// The seats run on mock while the run names deepseek, which shows where each part comes from.
// Existing seats are kept as they are, and the new finalizer takes its provider, model and effort
// from the run's own fields.
TEST(CompleteRunAssignments, AddsAMissingFinalizerAndKeepsTheSeats) {
  const ProviderMap providers = test_providers();
  engine::RunRecord run = run_on("deepseek", "deepseek-reasoner", engine::Mode::quick);
  const RunAssignments original = resolve_assignment_config(providers, default_assignment_config(providers, "mock"));
  run.seat_assignments = original.seats;

  complete_run_assignments(providers, run);
  EXPECT_EQ(run.seat_assignments, original.seats);
  ASSERT_TRUE(run.finalizer_assignment.has_value());
  EXPECT_EQ(run.finalizer_assignment->role, "finalizer");
  EXPECT_EQ(run.finalizer_assignment->provider_id, "deepseek");
  EXPECT_EQ(run.finalizer_assignment->model, "deepseek-reasoner");
  EXPECT_EQ(run.finalizer_assignment->reasoning_effort, ReasoningEffort::low);
}

TEST(CompleteRunAssignments, LeavesCompleteRunsOnDeletedProvidersAlone) {
  const ProviderMap providers = test_providers();
  engine::RunRecord run = run_on("relay", "relay-large", engine::Mode::standard);
  const RunAssignments original = resolve_assignment_config(providers, default_assignment_config(providers, "relay"));
  run.seat_assignments = original.seats;
  run.finalizer_assignment = original.finalizer;

  // A run that has all its assignments at the current schema needs no provider lookup, so a
  // deleted provider does not matter. Once the finalizer is missing, a default must be built from
  // the run's provider, and the same map then causes a failure.
  ProviderMap without_relay = providers;
  without_relay.erase("relay");
  complete_run_assignments(without_relay, run);
  EXPECT_EQ(run.seat_assignments, original.seats);
  EXPECT_EQ(run.finalizer_assignment, original.finalizer);

  engine::RunRecord incomplete = run;
  incomplete.finalizer_assignment.reset();
  expect_assignment_error([&] { complete_run_assignments(without_relay, incomplete); }, "Provider 不存在：relay");
}

TEST(CompleteRunAssignments, UpgradesLegacyTimeoutsInAssignmentsAndSnapshots) {
  const ProviderMap providers = test_providers();
  // Produces resolved assignments whose timeouts and snapshots both still hold the old values: 30
  // seconds, except 60 for seat 2.
  const RunAssignments legacy = resolve_assignment_config(providers, [] {
    AgentAssignmentsConfig c = legacy_config(30, 30);
    c.schema_version = 2;  // resolve without upgrading, as an old release stored it
    c.seats[2].timeout_seconds = 60;
    return c;
  }());

  engine::RunRecord old_run = run_on("relay", "relay-large", engine::Mode::standard);
  // Lowering the version is what triggers the upgrade. Values of 30 become 120 in the assignment
  // and in its snapshot, 60 stays in both, and the run is then marked as schema 2.
  old_run.assignment_schema_version = 1;
  old_run.seat_assignments = legacy.seats;
  old_run.finalizer_assignment = legacy.finalizer;
  complete_run_assignments(providers, old_run);
  EXPECT_EQ(old_run.assignment_schema_version, 2);
  EXPECT_EQ(old_run.seat_assignments[0].timeout_seconds, 120);
  EXPECT_EQ(old_run.seat_assignments[0].provider_snapshot->at("timeout_seconds"), 120);
  EXPECT_EQ(old_run.seat_assignments[2].timeout_seconds, 60);
  EXPECT_EQ(old_run.seat_assignments[2].provider_snapshot->at("timeout_seconds"), 60);
  EXPECT_EQ(old_run.finalizer_assignment->timeout_seconds, 120);
  EXPECT_EQ(old_run.finalizer_assignment->provider_snapshot->at("timeout_seconds"), 120);

  // The old seats go back into a run already marked as schema 2. Their 30 seconds now stay, so
  // completing a run a second time does not overwrite a timeout chosen later.
  engine::RunRecord current_run = old_run;
  current_run.assignment_schema_version = 2;
  current_run.seat_assignments = legacy.seats;
  complete_run_assignments(providers, current_run);
  EXPECT_EQ(current_run.seat_assignments[0].timeout_seconds, 30);
}

// Puts all four seats on one provider and the finalizer on another, each with its provider's
// default model. This lets the credential tests see which of the two groups was checked.
engine::RunRecord run_with(const ProviderMap& providers, const std::string& seat_provider,
                           const std::string& finalizer_provider) {
  engine::RunRecord run = run_on(seat_provider, "", engine::Mode::standard);
  AgentAssignmentsConfig config = default_assignment_config(providers, seat_provider);
  config.finalizer = default_assignment_config(providers, finalizer_provider).finalizer;
  const RunAssignments resolved = resolve_assignment_config(providers, config);
  run.seat_assignments = resolved.seats;
  run.finalizer_assignment = resolved.finalizer;
  return run;
}

TEST(CheckCredentials, RefusesAProviderThatNeedsAMissingKey) {
  const ProviderMap providers = test_providers();
  // The seats on deepseek need a key and the finalizer on mock does not. With false as the second
  // argument the seats are checked and the call throws. With true they are left out, so the same
  // run passes without any key.
  const engine::RunRecord run = run_with(providers, "deepseek", "mock");
  const auto no_keys = [](const ProviderProfile&) { return false; };

  try {
    check_credentials(run, false, no_keys);
    FAIL() << "accepted";
  } catch (const MissingCredentialError& e) {
    EXPECT_EQ(std::string(e.what()), "DeepSeek 的凭据缺失，未回退到 Mock。请补充 API Key 后重试。");
  }
  EXPECT_NO_THROW(check_credentials(run, true, no_keys));  // the finalizer runs on the demo backend
  EXPECT_NO_THROW(check_credentials(run, false, [](const ProviderProfile&) { return true; }));
}

TEST(CheckCredentials, ChecksTheFinalizerAgainstItsSnapshot) {
  const ProviderMap providers = test_providers();
  const engine::RunRecord run = run_with(providers, "mock", "openai");
  std::vector<std::string> asked;
  // Records each profile it is asked about and reports its key as missing. The single entry
  // expected below shows that seats on mock cause no lookup, and that the profile passed in
  // carries the finalizer's model.
  const auto lookup = [&](const ProviderProfile& profile) {
    asked.push_back(profile.id + ":" + profile.default_model);
    return false;
  };
  EXPECT_THROW(check_credentials(run, true, lookup), MissingCredentialError);
  EXPECT_EQ(asked, std::vector<std::string>{"openai:gpt-4.1-mini"});

  // Only this run's snapshot is changed to need no key, while the provider map keeps its own
  // setting. The check then passes although the lookup still reports a missing key, so the
  // snapshot decides.
  engine::RunRecord keyless = run;
  (*keyless.finalizer_assignment->provider_snapshot)["requires_api_key"] = false;
  EXPECT_NO_THROW(check_credentials(keyless, false, lookup));
}

}  // namespace
}  // namespace veltrin::engine
