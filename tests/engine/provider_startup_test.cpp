/*
 * Exercises restore_providers_at_startup against a test database. Each test stores provider
 * profiles, an assignment config, both or neither, calls it once per scenario, and compares the
 * returned active provider, assignments and persist_assignments flag with values built by the same
 * default_assignment_config helper. Saved assignments are kept, upgraded or replaced by defaults,
 * and the flag is expected to be true only for the upgrade. The call itself must leave the
 * database as it found it, so the caller decides about saving.
 */
#include "engine/provider_startup.hpp"

#include "engine/assignment_resolution.hpp"
#include "providers/provider_catalog.hpp"
#include "providers/provider_db_fixture.hpp"
#include "providers/provider_restore.hpp"
#include "providers/provider_store.hpp"
#include "providers/provider_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace veltrin::engine {
namespace {

using namespace providers;
using providers::testing::relay;
using store::testing::query_int;
using ProviderStartupTest = providers::testing::ProviderDbTest;

TEST_F(ProviderStartupTest, StartsFromTheCatalogOnAFreshDatabase) {
  const ProviderStartup startup = restore_providers_at_startup(db());
  EXPECT_EQ(startup.active_provider_id, "mock");
  // The expected map needs select_active_profile as well, since the restored one already carries
  // the active flags that start-up sets.
  ProviderMap expected = builtin_providers();
  select_active_profile(expected);
  EXPECT_EQ(without_times(startup.providers), without_times(expected));
  EXPECT_EQ(startup.assignments, default_assignment_config(expected, "mock", "veltrin-mock"));
  EXPECT_FALSE(startup.persist_assignments);
  // Start-up only reads.
  EXPECT_EQ(query_int(db().db(), "SELECT COUNT(*) FROM provider_profiles"), 0);
  EXPECT_EQ(query_int(db().db(), "SELECT COUNT(*) FROM app_settings"), 0);
}

TEST_F(ProviderStartupTest, StartsWithTheSavedActiveProfileAndItsDefaultSeats) {
  // The timeout of 75 is passed so that the finalizer check below can show that default seats take
  // their timeout from the chosen profile.
  ProviderProfile chosen = relay("relay-a", 75);
  chosen.is_active = true;
  save_provider(db(), chosen);
  const ProviderStartup startup = restore_providers_at_startup(db());
  EXPECT_EQ(startup.active_provider_id, "relay-a");
  // The catalog's CC Switch is marked too; the first active profile with a
  // model wins without any flag changing.
  EXPECT_TRUE(startup.providers.at("ccswitch").is_active);
  EXPECT_EQ(startup.assignments, default_assignment_config(startup.providers, "relay-a", "relay-large"));
  EXPECT_EQ(startup.assignments.finalizer.timeout_seconds, 75);
  EXPECT_FALSE(startup.persist_assignments);
}

TEST_F(ProviderStartupTest, UpgradesALegacyConfigAndMarksItForSaving) {
  save_provider(db(), relay("relay-a", 120));
  ProviderMap providers = restore_provider_profiles(load_providers(db()));
  nlohmann::json legacy = to_json(default_assignment_config(providers, "relay-a"));
  // Without schema_version the stored config counts as version 1, which is what triggers the
  // upgrade.
  legacy.erase("schema_version");
  for (nlohmann::json& seat : legacy["seats"]) seat["timeout_seconds"] = 30;
  // In a legacy config 30 is replaced by the provider's own timeout, here 120, while another value
  // is kept: 30, 30, 45, 30 becomes 120, 120, 45, 120.
  legacy["seats"][2]["timeout_seconds"] = 45;  // chosen by the user
  legacy["finalizer"]["timeout_seconds"] = 30;
  insert_raw("app_settings", "agent_assignments", legacy.dump());

  const ProviderStartup startup = restore_providers_at_startup(db());
  EXPECT_EQ(startup.assignments.schema_version, CURRENT_ASSIGNMENT_SCHEMA_VERSION);
  std::vector<double> timeouts;
  for (const AgentModelAssignment& seat : startup.assignments.seats) timeouts.push_back(seat.timeout_seconds);
  EXPECT_EQ(timeouts, (std::vector<double>{120, 120, 45, 120}));
  EXPECT_EQ(startup.assignments.finalizer.timeout_seconds, 120);
  EXPECT_EQ(startup.assignments.finalizer.provider_id, "relay-a");
  EXPECT_TRUE(startup.persist_assignments);
  // Saving is left to the start-up hook.
  EXPECT_EQ(load_assignment_config(db())->schema_version, 1);
}

TEST_F(ProviderStartupTest, KeepsACurrentSavedConfigWithoutSavingIt) {
  save_provider(db(), relay("relay-a"));
  AgentAssignmentsConfig saved = default_assignment_config(restore_provider_profiles(load_providers(db())), "relay-a");
  saved.seats[0].model = "relay-small";
  // With the current schema version, 30 is a deliberate choice and must survive; the same value in
  // a legacy config would be raised.
  saved.seats[0].timeout_seconds = 30;
  save_assignment_config(db(), saved);

  const ProviderStartup startup = restore_providers_at_startup(db());
  EXPECT_EQ(startup.assignments, saved);
  EXPECT_FALSE(startup.persist_assignments);
}

// One seat or finalizer that doesn't fit discards the whole config. The defaults come from the
// active provider, mock, and not from relay-a, which is saved but not marked active.
TEST_F(ProviderStartupTest, FallsBackToTheDefaultWhenTheSavedConfigNoLongerFits) {
  save_provider(db(), relay("relay-a"));
  const ProviderMap with_relay = restore_provider_profiles(load_providers(db()));
  struct Case {
    const char* name;
    nlohmann::json payload;
  };
  nlohmann::json deleted_provider = to_json(default_assignment_config(with_relay, "relay-a"));
  deleted_provider["seats"][1]["provider_id"] = "deleted-relay";
  // This makes the false persist_assignments below meaningful: a fallback must not overwrite the
  // user's stored config, even when that config is legacy.
  deleted_provider.erase("schema_version");  // an old one, which would otherwise be saved
  nlohmann::json unverified = to_json(default_assignment_config(with_relay, "relay-a"));
  unverified["finalizer"]["provider_id"] = "kimi";
  unverified["finalizer"]["model"] = "kimi-k3";
  const Case cases[] = {
      {"a seat on a deleted provider", deleted_provider},
      {"the finalizer on an unverified legacy model", unverified},
      {"not a configuration", nlohmann::json{{"seats", "none"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database and one settings key, so each payload has to take the place of
    // the previous one.
    insert_raw("app_settings", "agent_assignments", c.payload.dump());
    const ProviderStartup startup = restore_providers_at_startup(db());
    EXPECT_EQ(startup.active_provider_id, "mock");
    EXPECT_EQ(startup.assignments, default_assignment_config(startup.providers, "mock", "veltrin-mock"));
    EXPECT_FALSE(startup.persist_assignments);
  }
}

}  // namespace
}  // namespace veltrin::engine
