/*
 * Drives the provider profile and assignment config storage against the database the fixture
 * supplies through db(). Most content goes through the save functions and is read back with the
 * load functions. Content the save path would not write is planted with insert_raw, which puts a
 * payload straight into a table row. The loads are expected to pass over such content without
 * throwing: a bad profile row is skipped, a bad config reads as absent.
 */
#include "providers/provider_store.hpp"

#include "common/validation.hpp"
#include "providers/provider_catalog.hpp"
#include "providers/provider_db_fixture.hpp"
#include "providers/provider_restore.hpp"
#include "providers/provider_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace veltrin::providers {
namespace {

using store::testing::query_int;
using testing::relay;
using ProviderStoreTest = testing::ProviderDbTest;

// Keeps the order of the input, so comparing the ids checks which rows survived and also their
// sequence.
std::vector<std::string> ids_of(const std::vector<ProviderProfile>& profiles) {
  std::vector<std::string> ids;
  for (const ProviderProfile& p : profiles) ids.push_back(p.id);
  return ids;
}

TEST_F(ProviderStoreTest, SavesReplacesAndDeletesProfiles) {
  EXPECT_TRUE(load_providers(db()).empty());
  const ProviderProfile a = relay("relay-a");
  ProviderProfile b = relay("relay-b");
  save_provider(db(), a);
  save_provider(db(), b);
  EXPECT_EQ(load_providers(db()), (std::vector<ProviderProfile>{a, b}));

  ProviderProfile a_changed = a;
  a_changed.display_name = "改名";
  a_changed.credential_saved = true;
  save_provider(db(), a_changed);
  // Saving under an existing id replaces the profile and also moves it to the end: {a, b} becomes
  // {b, a_changed}.
  EXPECT_EQ(load_providers(db()), (std::vector<ProviderProfile>{b, a_changed}));

  delete_provider(db(), "relay-b");
  // Deleting an id that has no row is a no-op, so callers need not check for it first.
  EXPECT_NO_THROW(delete_provider(db(), "never-saved"));
  EXPECT_EQ(load_providers(db()), (std::vector<ProviderProfile>{a_changed}));
}

TEST_F(ProviderStoreTest, RefusesToSaveAProfileThatWouldNotReadBack) {
  ProviderProfile broken = relay("relay-a");
  broken.timeout_seconds = 0;
  EXPECT_THROW(save_provider(db(), broken), ValidationError);
  // The count reads the table directly, because load_providers skips bad rows and would look empty
  // even if the broken profile had been written.
  EXPECT_EQ(query_int(db().db(), "SELECT COUNT(*) FROM provider_profiles"), 0);
}

TEST_F(ProviderStoreTest, SkipsRowsThatDoNotReadAsProfiles) {
  insert_raw("provider_profiles", "text", "not json");
  // The valid row sits between broken ones, so a load that gave up at the first bad row would lose
  // it.
  save_provider(db(), relay("relay-a"));
  insert_raw("provider_profiles", "list", "[1, 2]");
  // A well-formed object that lacks provider_type, so parsing succeeds and the missing field is
  // what rejects it.
  insert_raw("provider_profiles", "partial", R"({"id": "partial", "display_name": "缺类型"})");
  insert_raw("provider_profiles", "bad-timeout",
             R"({"id": "bad-timeout", "display_name": "x", "provider_type": "mock", "timeout_seconds": 999})");
  // Three fields are enough for a row to load, and an unknown key such as "future" is ignored.
  insert_raw("provider_profiles", "minimal",
             R"({"id": "minimal", "display_name": "最少字段", "provider_type": "openai_compatible", "future": 1})");
  EXPECT_EQ(ids_of(load_providers(db())), (std::vector<std::string>{"relay-a", "minimal"}));
}

TEST_F(ProviderStoreTest, SavesAndReplacesTheAssignmentConfig) {
  EXPECT_EQ(load_assignment_config(db()), std::nullopt);
  const AgentAssignmentsConfig first = assignment_config_on(builtin_providers(), "mock");
  save_assignment_config(db(), first);
  EXPECT_EQ(load_assignment_config(db()), first);

  AgentAssignmentsConfig second = first;
  second.seats[1].temperature = 0.9;
  second.finalizer.max_output_tokens = 4000;
  save_assignment_config(db(), second);
  EXPECT_EQ(load_assignment_config(db()), second);
  // The config lives under one settings key, so a second save must replace the row and not add
  // another.
  EXPECT_EQ(query_int(db().db(), "SELECT COUNT(*) FROM app_settings WHERE key = 'agent_assignments'"), 1);
}

TEST_F(ProviderStoreTest, ReadsAConfigWithoutVersionAsVersionOne) {
  nlohmann::json payload = to_json(assignment_config_on(builtin_providers(), "mock"));
  payload.erase("schema_version");
  insert_raw("app_settings", "agent_assignments", payload.dump());
  const std::optional<AgentAssignmentsConfig> config = load_assignment_config(db());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->schema_version, 1);
}

TEST_F(ProviderStoreTest, TreatsAnUnreadableConfigAsAbsent) {
  const nlohmann::json valid = to_json(assignment_config_on(builtin_providers(), "mock"));
  nlohmann::json three_seats = valid;
  // Drops the fourth seat, observer, leaving analyst, challenger and builder. A config short of a
  // seat is rejected whole.
  three_seats["seats"].erase(3);
  nlohmann::json future_version = valid;
  future_version["schema_version"] = 3;
  nlohmann::json wrong_type = valid;
  wrong_type["finalizer"]["temperature"] = "warm";
  // The first five payloads fail as text or by overall shape; the last three are valid configs
  // with a single change each.
  const std::string payloads[] = {"", "not json", "[1, 2]", "null", "{}",
                                  three_seats.dump(), future_version.dump(), wrong_type.dump()};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    insert_raw("app_settings", "agent_assignments", payload);
    EXPECT_EQ(load_assignment_config(db()), std::nullopt);
  }
}

}  // namespace
}  // namespace veltrin::providers
