#include "providers/provider_store.hpp"

#include "common/validation.hpp"
#include "providers/assignment_resolution.hpp"
#include "providers/provider_catalog.hpp"
#include "providers/provider_restore.hpp"
#include "providers/provider_startup.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"
#include "provider_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::providers {
namespace {

using store::testing::query_int;

class ProviderStoreTest : public store::testing::TempDirTest {
 protected:
  ProviderStoreTest() : store_(store::Store::open(dir() / "veltrin.sqlite3")) {}

  store::Store& db() { return *store_; }

  void insert_raw(const char* table, const std::string& key, const std::string& payload) {
    const std::string key_column = std::string(table) == "app_settings" ? "key" : "id";
    store_->db()
        .prepare("INSERT OR REPLACE INTO " + std::string(table) + " (" + key_column + ", payload) VALUES (?, ?)")
        .bind_all(key, payload)
        .execute();
  }

 private:
  std::unique_ptr<store::Store> store_;
};

ProviderProfile relay(const std::string& id, double timeout = 120) {
  ProviderProfile p;
  p.id = id;
  p.display_name = "中转 " + id;
  p.provider_type = ProviderType::openai_compatible;
  p.protocol_mode = ProtocolMode::responses;
  p.base_url = "https://relay.example/v1";
  p.default_model = "relay-large";
  p.available_models = {"relay-large", "relay-small"};
  p.model_source = ModelSource::provider;
  p.timeout_seconds = timeout;
  p.last_health_check = utc_now();
  return p;
}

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
  EXPECT_EQ(load_providers(db()), (std::vector<ProviderProfile>{b, a_changed}));

  delete_provider(db(), "relay-b");
  EXPECT_NO_THROW(delete_provider(db(), "never-saved"));
  EXPECT_EQ(load_providers(db()), (std::vector<ProviderProfile>{a_changed}));
}

TEST_F(ProviderStoreTest, RefusesToSaveAProfileThatWouldNotReadBack) {
  ProviderProfile broken = relay("relay-a");
  broken.timeout_seconds = 0;
  EXPECT_THROW(save_provider(db(), broken), ValidationError);
  EXPECT_EQ(query_int(db().db(), "SELECT COUNT(*) FROM provider_profiles"), 0);
}

TEST_F(ProviderStoreTest, SkipsRowsThatDoNotReadAsProfiles) {
  insert_raw("provider_profiles", "text", "not json");
  save_provider(db(), relay("relay-a"));
  insert_raw("provider_profiles", "list", "[1, 2]");
  insert_raw("provider_profiles", "partial", R"({"id": "partial", "display_name": "缺类型"})");
  insert_raw("provider_profiles", "bad-timeout",
             R"({"id": "bad-timeout", "display_name": "x", "provider_type": "mock", "timeout_seconds": 999})");
  insert_raw("provider_profiles", "minimal",
             R"({"id": "minimal", "display_name": "最少字段", "provider_type": "openai_compatible", "future": 1})");
  EXPECT_EQ(ids_of(load_providers(db())), (std::vector<std::string>{"relay-a", "minimal"}));
}

TEST_F(ProviderStoreTest, SavesAndReplacesTheAssignmentConfig) {
  EXPECT_EQ(load_assignment_config(db()), std::nullopt);
  const AgentAssignmentsConfig first = default_assignment_config(builtin_providers(), "mock");
  save_assignment_config(db(), first);
  EXPECT_EQ(load_assignment_config(db()), first);

  AgentAssignmentsConfig second = first;
  second.seats[1].temperature = 0.9;
  second.finalizer.max_output_tokens = 4000;
  save_assignment_config(db(), second);
  EXPECT_EQ(load_assignment_config(db()), second);
  EXPECT_EQ(query_int(db().db(), "SELECT COUNT(*) FROM app_settings WHERE key = 'agent_assignments'"), 1);
}

TEST_F(ProviderStoreTest, ReadsAConfigWithoutVersionAsVersionOne) {
  nlohmann::json payload = to_json(default_assignment_config(builtin_providers(), "mock"));
  payload.erase("schema_version");
  insert_raw("app_settings", "agent_assignments", payload.dump());
  const std::optional<AgentAssignmentsConfig> config = load_assignment_config(db());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->schema_version, 1);
}

TEST_F(ProviderStoreTest, TreatsAnUnreadableConfigAsAbsent) {
  const nlohmann::json valid = to_json(default_assignment_config(builtin_providers(), "mock"));
  nlohmann::json three_seats = valid;
  three_seats["seats"].erase(3);
  nlohmann::json future_version = valid;
  future_version["schema_version"] = 3;
  nlohmann::json wrong_type = valid;
  wrong_type["finalizer"]["temperature"] = "warm";
  const std::string payloads[] = {"", "not json", "[1, 2]", "null", "{}",
                                  three_seats.dump(), future_version.dump(), wrong_type.dump()};
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    insert_raw("app_settings", "agent_assignments", payload);
    EXPECT_EQ(load_assignment_config(db()), std::nullopt);
  }
}

TEST_F(ProviderStoreTest, StartsFromTheCatalogOnAFreshDatabase) {
  const ProviderStartup startup = restore_providers_at_startup(db());
  EXPECT_EQ(startup.active_provider_id, "mock");
  ProviderMap expected = builtin_providers();
  select_active_profile(expected);
  EXPECT_EQ(without_times(startup.providers), without_times(expected));
  EXPECT_EQ(startup.assignments, default_assignment_config(expected, "mock", "veltrin-mock"));
  EXPECT_FALSE(startup.persist_assignments);
  // Start-up only reads.
  EXPECT_EQ(query_int(db().db(), "SELECT COUNT(*) FROM provider_profiles"), 0);
  EXPECT_EQ(query_int(db().db(), "SELECT COUNT(*) FROM app_settings"), 0);
}

TEST_F(ProviderStoreTest, StartsWithTheSavedActiveProfileAndItsDefaultSeats) {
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

TEST_F(ProviderStoreTest, UpgradesALegacyConfigAndMarksItForSaving) {
  save_provider(db(), relay("relay-a", 120));
  ProviderMap providers = restore_provider_profiles(load_providers(db()));
  nlohmann::json legacy = to_json(default_assignment_config(providers, "relay-a"));
  legacy.erase("schema_version");
  for (nlohmann::json& seat : legacy["seats"]) seat["timeout_seconds"] = 30;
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

TEST_F(ProviderStoreTest, KeepsACurrentSavedConfigWithoutSavingIt) {
  save_provider(db(), relay("relay-a"));
  AgentAssignmentsConfig saved = default_assignment_config(restore_provider_profiles(load_providers(db())), "relay-a");
  saved.seats[0].model = "relay-small";
  saved.seats[0].timeout_seconds = 30;
  save_assignment_config(db(), saved);

  const ProviderStartup startup = restore_providers_at_startup(db());
  EXPECT_EQ(startup.assignments, saved);
  EXPECT_FALSE(startup.persist_assignments);
}

TEST_F(ProviderStoreTest, FallsBackToTheDefaultWhenTheSavedConfigNoLongerFits) {
  save_provider(db(), relay("relay-a"));
  const ProviderMap with_relay = restore_provider_profiles(load_providers(db()));
  struct Case {
    const char* name;
    nlohmann::json payload;
  };
  nlohmann::json deleted_provider = to_json(default_assignment_config(with_relay, "relay-a"));
  deleted_provider["seats"][1]["provider_id"] = "deleted-relay";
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
    insert_raw("app_settings", "agent_assignments", c.payload.dump());
    const ProviderStartup startup = restore_providers_at_startup(db());
    EXPECT_EQ(startup.active_provider_id, "mock");
    EXPECT_EQ(startup.assignments, default_assignment_config(startup.providers, "mock", "veltrin-mock"));
    EXPECT_FALSE(startup.persist_assignments);
  }
}

}  // namespace
}  // namespace veltrin::providers
