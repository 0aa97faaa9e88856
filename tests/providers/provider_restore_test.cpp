/*
 * Checks how saved profiles are merged with the built-in catalog, how one profile is made active,
 * and when a seat configuration can still be used. Restoring walks from saved profiles to a map
 * that starts with the catalog and ends with the user's own entries. Selection then works on such
 * a map and may rewrite its active flags. One question runs through restoring and seat checking:
 * whether a model with a legacy name is vouched for by a list from a source that counts.
 */
#include "providers/provider_restore.hpp"

#include "providers/provider_catalog.hpp"
#include "provider_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrin::providers {
namespace {

std::vector<std::string> ids_of(const ProviderMap& providers) {
  std::vector<std::string> ids;
  for (const ProviderProfile& profile : providers) ids.push_back(profile.id);
  return ids;
}

// Returns a copy, so a test can alter it as a "saved" profile and still compare with an unaltered
// one.
ProviderProfile catalog_profile(const std::string& id) { return builtin_providers().at(id); }

// A user's own profile with no model list or source set. An empty model stands for a profile that
// cannot be used yet, which the selection tests rely on.
ProviderProfile custom_profile(const std::string& id, const std::string& model = "relay-large") {
  ProviderProfile p;
  p.id = id;
  p.display_name = "中转 " + id;
  p.provider_type = ProviderType::openai_compatible;
  p.base_url = "https://relay.example/v1";
  p.default_model = model;
  return p;
}

// An ordinary name passes without any list. A legacy name passes only if the list contains it and
// the source counts: the service itself, or CC Switch history on a ccswitch_local profile. So
// kimi-k3 passes with a provider list of {"kimi-k3"} and fails with {"kimi-k2"}, and gpt-5.6-sol
// fails when the same history sits on an openai_compatible profile.
TEST(ModelIsVerified, DistrustsLegacyNamesTheServiceDidNotList) {
  struct Case {
    const char* name;
    ProviderType type;
    std::vector<std::string> models;
    ModelSource source;
    std::string model;
    bool verified;
  };
  const Case cases[] = {
      {"ordinary name, unlisted", ProviderType::openai_compatible, {}, ModelSource::none, "deepseek-chat", true},
      {"legacy name, recommended list", ProviderType::openai_compatible, {"deepseek-v4-pro"},
       ModelSource::recommended, "deepseek-v4-pro", false},
      {"legacy name, saved list", ProviderType::openai_compatible, {"glm-5.1"}, ModelSource::saved, "glm-5.1", false},
      {"legacy name, listed by the service", ProviderType::openai_compatible, {"kimi-k3"}, ModelSource::provider,
       "kimi-k3", true},
      {"legacy name, service listed others", ProviderType::openai_compatible, {"kimi-k2"}, ModelSource::provider,
       "kimi-k3", false},
      {"legacy name, CC Switch history", ProviderType::ccswitch_local, {"gpt-5.6-sol"},
       ModelSource::ccswitch_history, "gpt-5.6-sol", true},
      {"legacy name, history on another type", ProviderType::openai_compatible, {"gpt-5.6-sol"},
       ModelSource::ccswitch_history, "gpt-5.6-sol", false},
      {"legacy name, CC Switch built-in list", ProviderType::ccswitch_local, {"deepseek-v4-flash"},
       ModelSource::built_in, "deepseek-v4-flash", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderProfile p = custom_profile("relay");
    p.provider_type = c.type;
    p.available_models = c.models;
    p.model_source = c.source;
    EXPECT_EQ(model_is_verified(p, c.model), c.verified);
  }
}

TEST(RestoreProviderProfiles, WithoutSavedProfilesIsTheCatalog) {
  // With nothing saved the result is the full catalog and not an empty map, so a first start
  // already has profiles to choose from.
  EXPECT_EQ(without_times(restore_provider_profiles({})), without_times(builtin_providers()));
}

// The saved default is a legacy name in every case, so it survives only if the saved list came
// from the service and contains it. With the recommended list it is present but the source does
// not count, and with {"deepseek-chat"} the source counts but the name is absent.
TEST(RestoreProviderProfiles, ReplacesAnUnverifiedDefaultModelUnlessTheServiceListedIt) {
  const ProviderProfile catalog = catalog_profile("deepseek");
  struct Case {
    const char* name;
    ModelSource source;
    std::vector<std::string> models;
    bool kept;
  };
  const Case cases[] = {
      {"recommended list", ModelSource::recommended, {"deepseek-v4-pro", "deepseek-chat"}, false},
      {"listed by the service", ModelSource::provider, {"deepseek-v4-pro", "deepseek-chat"}, true},
      {"service listed others", ModelSource::provider, {"deepseek-chat"}, false},
      // An empty list takes the catalog's first, and the catalog never lists it.
      {"no list", ModelSource::provider, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderProfile saved = catalog;
    saved.default_model = "deepseek-v4-pro";
    saved.available_models = c.models;
    saved.model_source = c.source;
    saved.timeout_seconds = 90;
    const ProviderProfile restored = restore_provider_profiles({saved}).at("deepseek");
    // Default model, list and source stand or fall together. Putting back the default alone would
    // leave it beside the list that failed to vouch for the old one.
    if (c.kept) {
      EXPECT_EQ(restored.default_model, "deepseek-v4-pro");
      EXPECT_EQ(restored.available_models, c.models);
      EXPECT_EQ(restored.model_source, ModelSource::provider);
    } else {
      EXPECT_EQ(restored.default_model, catalog.default_model);
      EXPECT_EQ(restored.available_models, catalog.available_models);
      EXPECT_EQ(restored.model_source, catalog.model_source);
    }
    // Losing the model does not cost the user the other settings: the saved 90 seconds remain in
    // both outcomes.
    EXPECT_EQ(restored.timeout_seconds, 90);
  }
}

// History counts as a source for the CC Switch profile, so neither the model nor the source falls
// back to the catalog.
TEST(RestoreProviderProfiles, KeepsAVerifiedCcSwitchModelFromItsHistory) {
  ProviderProfile saved = catalog_profile("ccswitch");
  saved.default_model = "kimi-k2.7-code";
  saved.available_models = {"kimi-k2.7-code", "glm-4-plus"};
  saved.model_source = ModelSource::ccswitch_history;
  const ProviderProfile restored = restore_provider_profiles({saved}).at("ccswitch");
  EXPECT_EQ(restored.default_model, "kimi-k2.7-code");
  EXPECT_EQ(restored.model_source, ModelSource::ccswitch_history);
}

// For a built-in profile, the texts, links, preset and key rules come from the catalog, so a new
// release can correct them. The price is that a name the user gave it is lost. Connection
// settings, the enabled flag, the saved-credential flag and the last error stay as saved. When a
// field is added to the profile, decide which group it belongs to and extend the matching half.
TEST(RestoreProviderProfiles, TakesCatalogTextsAndKeepsTheUsersSettings) {
  const ProviderProfile catalog = catalog_profile("kimi");
  ProviderProfile saved = catalog;
  saved.display_name = "我的 Kimi";
  saved.preset_id = "old-preset";
  saved.description = "旧说明";
  saved.key_url = "https://old.example/keys";
  saved.docs_url = "https://old.example/docs";
  saved.supports_api_key = false;
  saved.requires_api_key = false;
  saved.timeout_seconds = 150;
  saved.max_retries = 3;
  saved.base_url = "https://proxy.example/v1";
  saved.protocol_mode = ProtocolMode::responses;
  saved.credential_saved = true;
  saved.enabled = false;
  saved.last_error = "上次失败";

  const ProviderProfile restored = restore_provider_profiles({saved}).at("kimi");
  EXPECT_EQ(restored.display_name, catalog.display_name);
  EXPECT_EQ(restored.preset_id, catalog.preset_id);
  EXPECT_EQ(restored.description, catalog.description);
  EXPECT_EQ(restored.key_url, catalog.key_url);
  EXPECT_EQ(restored.docs_url, catalog.docs_url);
  EXPECT_EQ(restored.supports_api_key, catalog.supports_api_key);
  // Saved as false above and true again here, so an old record cannot switch off the need for a
  // key.
  EXPECT_TRUE(restored.requires_api_key);

  EXPECT_EQ(restored.timeout_seconds, 150);
  EXPECT_EQ(restored.max_retries, 3);
  EXPECT_EQ(restored.base_url.str(), "https://proxy.example/v1");
  EXPECT_EQ(restored.protocol_mode, ProtocolMode::responses);
  EXPECT_TRUE(restored.credential_saved);
  EXPECT_FALSE(restored.enabled);
  EXPECT_EQ(restored.last_error, "上次失败");
}

// The reference and the model list fall back separately, so an empty list does not touch the
// user's own reference. Absent and empty references are treated alike. The source follows the
// list: an empty list takes the catalog's source even though the saved one said provider, and a
// filled list with source none becomes saved.
TEST(RestoreProviderProfiles, KeyReferenceAndModelListFallBackToTheCatalog) {
  const ProviderProfile catalog = catalog_profile("zhipu");
  struct Case {
    const char* name;
    std::optional<std::string> reference;
    std::vector<std::string> models;
    ModelSource source;
    std::optional<std::string> expected_reference;
    std::vector<std::string> expected_models;
    ModelSource expected_source;
  };
  const Case cases[] = {
      {"own reference and list kept", "MY_GLM_KEY", {"glm-4-air"}, ModelSource::provider, "MY_GLM_KEY",
       {"glm-4-air"}, ModelSource::provider},
      {"no reference takes the catalog's", std::nullopt, {"glm-4-air"}, ModelSource::provider,
       catalog.api_key_reference, {"glm-4-air"}, ModelSource::provider},
      {"empty reference takes the catalog's", "", {"glm-4-air"}, ModelSource::provider, catalog.api_key_reference,
       {"glm-4-air"}, ModelSource::provider},
      {"empty list takes the catalog's list and source", "MY_GLM_KEY", {}, ModelSource::provider, "MY_GLM_KEY",
       catalog.available_models, catalog.model_source},
      {"list without source becomes saved", "MY_GLM_KEY", {"glm-4-air"}, ModelSource::none, "MY_GLM_KEY",
       {"glm-4-air"}, ModelSource::saved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderProfile saved = catalog;
    saved.api_key_reference = c.reference;
    saved.available_models = c.models;
    saved.model_source = c.source;
    const ProviderProfile restored = restore_provider_profiles({saved}).at("zhipu");
    EXPECT_EQ(restored.api_key_reference, c.expected_reference);
    EXPECT_EQ(restored.available_models, c.expected_models);
    EXPECT_EQ(restored.model_source, c.expected_source);
    // The saved default is the catalog's in every case, and replacing or keeping the list does not
    // disturb it.
    EXPECT_EQ(restored.default_model, catalog.default_model);
  }
}

// The demo is the exception to keeping user settings: its timeout and active flag are dropped
// along with the name and model.
TEST(RestoreProviderProfiles, IgnoresASavedDemoProfile) {
  ProviderProfile saved = catalog_profile("mock");
  saved.display_name = "改过的演示";
  saved.default_model = "other-mock";
  saved.timeout_seconds = 5;
  saved.is_active = true;
  EXPECT_EQ(without_times(restore_provider_profiles({saved}).at("mock")), without_times(catalog_profile("mock")));
}

// Saved built-in profiles update their catalog place and do not move. From relay-b, openai,
// relay-a, ccswitch the result is all catalog ids in catalog order, then relay-b and relay-a,
// which keep their order among themselves and are not sorted.
TEST(RestoreProviderProfiles, AppendsCustomProfilesInTheOrderGiven) {
  ProviderProfile openai = catalog_profile("openai");
  openai.timeout_seconds = 45;
  const ProviderMap restored = restore_provider_profiles(
      {custom_profile("relay-b"), openai, custom_profile("relay-a"), catalog_profile("ccswitch")});
  std::vector<std::string> expected(BUILTIN_PROVIDER_IDS.begin(), BUILTIN_PROVIDER_IDS.end());
  expected.push_back("relay-b");
  expected.push_back("relay-a");
  EXPECT_EQ(ids_of(restored), expected);
  EXPECT_EQ(restored.at("openai").timeout_seconds, 45);
}

// The same model and recommended source make the built-in deepseek profile fall back above. A
// custom profile has no catalog entry to fall back to, so it must come back equal in every field.
TEST(RestoreProviderProfiles, LeavesCustomProfilesAsSaved) {
  ProviderProfile relay = custom_profile("relay", "deepseek-v4-pro");
  relay.available_models = {"deepseek-v4-pro"};
  relay.model_source = ModelSource::recommended;
  EXPECT_EQ(restore_provider_profiles({relay}).at("relay"), relay);
}

// The part of a profile that selection depends on; an empty model means no default model.
struct Entry {
  std::string id;
  bool active;
  std::string model;
};

// The order of the entries becomes the order of the map, which decides ties in selection. Ids must
// differ, since a repeated one would replace the earlier profile and shift the flags compared
// later.
ProviderMap map_of(const std::vector<Entry>& entries) {
  ProviderMap providers;
  for (const Entry& e : entries) {
    ProviderProfile p = custom_profile(e.id, e.model);
    p.is_active = e.active;
    providers.insert_or_assign(p);
  }
  return providers;
}

// Flags come in map order, so they line up with the entries of a case.
std::vector<bool> active_flags(const ProviderMap& providers) {
  std::vector<bool> flags;
  for (const ProviderProfile& p : providers) flags.push_back(p.is_active);
  return flags;
}

// The first active profile with a model wins, and then the flags stay as they are, even if two are
// set. Otherwise mock and ccswitch are tried, mock first if any profile was marked and ccswitch
// first if none was, and after them the first profile with a model. On this fallback path only the
// chosen one stays marked. In the last case ccswitch and c are active without models, so b is
// chosen and both their flags are cleared.
TEST(SelectActiveProfile, ChoosesByActivityThenFallbacks) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string chosen;
    std::vector<bool> flags_after;
  };
  const Case cases[] = {
      {"first of two active, flags untouched",
       {{"a", false, "m"}, {"b", true, "m"}, {"c", true, "m"}},
       "b",
       {false, true, true}},
      {"active without a model is passed over",
       {{"a", true, ""}, {"b", true, "m"}},
       "b",
       {true, true}},
      {"something marked: the demo before CC Switch",
       {{"a", true, ""}, {"ccswitch", false, "m"}, {"mock", false, "m"}},
       "mock",
       {false, false, true}},
      {"nothing marked: CC Switch before the demo",
       {{"a", false, "m"}, {"mock", false, "m"}, {"ccswitch", false, "m"}},
       "ccswitch",
       {false, false, true}},
      {"preferred ones without a model: first with a model",
       {{"ccswitch", true, ""}, {"mock", false, ""}, {"a", false, ""}, {"b", false, "m"}, {"c", true, ""}},
       "b",
       {false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Selection changes the map it is given, so each case builds its own, and the flags are read
    // after the call.
    ProviderMap providers = map_of(c.entries);
    EXPECT_EQ(select_active_profile(providers).id, c.chosen);
    EXPECT_EQ(active_flags(providers), c.flags_after);
  }
}

TEST(SelectActiveProfile, OnAFreshInstallationTheDemoReplacesCcSwitch) {
  ProviderMap providers = builtin_providers();
  EXPECT_EQ(select_active_profile(providers).id, "mock");
  // Walks the whole catalog, so it proves that mock is marked and also that no other profile still
  // is.
  for (const ProviderProfile& p : providers) EXPECT_EQ(p.is_active, p.id == "mock") << p.id;
}

// Being active is not enough without a model, and with no usable profile the call throws instead
// of returning a placeholder. An empty map fails in the same way, so callers must be ready for the
// exception.
TEST(SelectActiveProfile, FailsWhenNoProfileHasADefaultModel) {
  ProviderMap providers = map_of({{"ccswitch", true, ""}, {"a", false, ""}});
  // Caught by hand because the text is checked too, which EXPECT_THROW does not do.
  try {
    select_active_profile(providers);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No provider with a configured default model is available");
  }
  ProviderMap empty;
  EXPECT_THROW(select_active_profile(empty), std::runtime_error);
}

// A configuration is valid only if each seat and the finalizer have a non-blank model, a provider
// that is in the map and a model verified for that provider. One bad place spoils the whole
// configuration.
TEST(AssignmentConfigIsValid, NeedsAModelAProviderAndAVerifiedModelEverywhere) {
  ProviderMap providers = builtin_providers();
  // A copy is changed and written back, which keeps its place in the map. With kimi-k3 in a
  // history list, the later case that puts the finalizer on it can be valid.
  ProviderProfile ccswitch = providers.at("ccswitch");
  ccswitch.available_models = {"kimi-k3"};
  ccswitch.model_source = ModelSource::ccswitch_history;
  providers.insert_or_assign(ccswitch);
  const AgentAssignmentsConfig base = assignment_config_on(providers, "mock");

  struct Case {
    const char* name;
    // Breaks or alters one place of a valid configuration, so the outcome can be traced to that
    // change.
    std::function<void(AgentAssignmentsConfig&)> change;
    bool valid;
  };
  // Blank is judged by Unicode, not just ASCII: full-width (U+3000), no-break (U+00A0) and em
  // (U+2003) spaces count as empty. deepseek-v4-pro fails on deepseek because the catalog list
  // does not vouch for it, while deepseek-coder passes unlisted because its name is not a legacy
  // one.
  const Case cases[] = {
      {"every seat on the demo", [](AgentAssignmentsConfig&) {}, true},
      {"a blank seat model", [](AgentAssignmentsConfig& c) { c.seats[2].model = "  "; }, false},
      {"a blank finalizer model", [](AgentAssignmentsConfig& c) { c.finalizer.model = ""; }, false},
      {"a seat model of full-width spaces", [](AgentAssignmentsConfig& c) { c.seats[0].model = "\u3000\u3000"; },
       false},
      {"a finalizer model of no-break and em spaces",
       [](AgentAssignmentsConfig& c) { c.finalizer.model = "\u00a0\u2003"; }, false},
      {"a seat on a deleted provider", [](AgentAssignmentsConfig& c) { c.seats[1].provider_id = "gone"; }, false},
      {"the finalizer on a deleted provider", [](AgentAssignmentsConfig& c) { c.finalizer.provider_id = "gone"; },
       false},
      {"an unverified legacy model",
       [](AgentAssignmentsConfig& c) {
         c.seats[0].provider_id = "deepseek";
         c.seats[0].model = "deepseek-v4-pro";
       },
       false},
      {"a legacy model from CC Switch's history",
       [](AgentAssignmentsConfig& c) {
         c.finalizer.provider_id = "ccswitch";
         c.finalizer.model = "kimi-k3";
       },
       true},
      {"a model the provider does not list but is not legacy",
       [](AgentAssignmentsConfig& c) {
         c.seats[3].provider_id = "deepseek";
         c.seats[3].model = "deepseek-coder";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that changes do not add up from one to the next.
    AgentAssignmentsConfig config = base;
    c.change(config);
    EXPECT_EQ(assignment_config_is_valid(config, providers), c.valid);
  }
  // No configuration at all counts as invalid, so callers can pass on a missing one without
  // testing for it first.
  EXPECT_FALSE(assignment_config_is_valid(std::nullopt, providers));
}

}  // namespace
}  // namespace veltrin::providers
