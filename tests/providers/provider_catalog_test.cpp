/*
 * Checks the built-in provider profiles against a hand-written table, and the JSON form of a
 * profile that is meant for display. The table repeats the expected settings independently of the
 * catalog, so a change to a built-in profile has to be made in both places. Further cases cover
 * refreshing a saved profile from the catalog without losing the user's own settings. The last
 * group passes a fake environment lookup to the serializer, so the results don't depend on
 * variables set on the machine that runs the tests.
 */
#include "providers/provider_catalog.hpp"
#include "providers/public_provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::providers {
namespace {

// Keeps the map's iteration order, so comparing the result with a list checks the order as well as
// the membership.
std::vector<std::string> ids_of(const ProviderMap& providers) {
  std::vector<std::string> ids;
  for (const ProviderProfile& profile : providers) ids.push_back(profile.id);
  return ids;
}

// Names the three capability sets that occur in the table, so that a row needs one word instead of
// a list of flags.
enum class Caps { chat, responses, mock };

// Starts from the four flags common to all profiles and adds those of the given set. Flags not
// mentioned keep their default, and because the caller compares the whole struct, a capability
// switched on unexpectedly also fails.
ProviderCapabilities expected_capabilities(Caps caps) {
  ProviderCapabilities c;
  c.supports_chat_completions = true;
  c.supports_streaming = true;
  c.supports_usage = true;
  c.supports_model_listing = true;
  if (caps == Caps::responses) {
    c.supports_responses = true;
    c.supports_reasoning_effort = true;
  }
  if (caps == Caps::mock) c.supports_structured_output = true;
  return c;
}

// Rows fill this struct by position, so moving or inserting a field shifts the meaning of the
// values in each row. The trailing fields have defaults, which lets an ordinary hosted provider
// stop after its description.
struct CatalogEntry {
  std::string id;
  std::string display_name;
  ProviderType type;
  ProtocolMode protocol;
  std::string base_url;  // empty: a hosted address, checked separately
  // Empty when the profile names no environment variable for its key, as for ccswitch and mock.
  std::optional<std::string> key_env;
  bool requires_api_key;
  std::string default_model;
  std::vector<std::string> models;
  ModelSource source;
  Caps caps;
  std::string description;
  ReasoningEffort effort = ReasoningEffort::high;
  double timeout = 30;
  bool local_only = false;
  bool supports_api_key = true;
  bool is_active = false;
};

const std::vector<CatalogEntry>& catalog_table() {
  // The ccswitch row is the single one marked active. The mock row has to spell out the default
  // effort and timeout, because positional values can't be skipped on the way to local_only and
  // the fields after it.
  static const std::vector<CatalogEntry> table = {
      {"ccswitch", "CC Switch", ProviderType::ccswitch_local, ProtocolMode::auto_detect, "http://127.0.0.1:15721/v1",
       std::nullopt, false, "", {}, ModelSource::none, Caps::responses,
       "使用本机路由，由 CC Switch 管理上游密钥与故障转移。", ReasoningEffort::ultra, 120, true, false, true},
      {"deepseek", "DeepSeek", ProviderType::openai_compatible, ProtocolMode::chat_completions, "",
       "DEEPSEEK_API_KEY", true, "deepseek-chat", {"deepseek-chat", "deepseek-reasoner"}, ModelSource::recommended,
       Caps::chat, "官方 API，适合通用对话和推理模型。"},
      {"zhipu", "智谱 GLM", ProviderType::openai_compatible, ProtocolMode::chat_completions, "", "ZHIPU_API_KEY",
       true, "glm-4-flash", {"glm-4-flash", "glm-4-plus"}, ModelSource::recommended, Caps::chat,
       "智谱官方开放平台，使用 OpenAI 兼容接口。"},
      {"kimi", "Kimi", ProviderType::openai_compatible, ProtocolMode::chat_completions, "", "MOONSHOT_API_KEY",
       true, "moonshot-v1-8k", {"moonshot-v1-8k", "moonshot-v1-32k", "moonshot-v1-128k"},
       ModelSource::recommended, Caps::chat, "月之暗面官方 API，支持长上下文与推理模型。"},
      {"siliconflow", "硅基流动", ProviderType::openai_compatible, ProtocolMode::chat_completions, "",
       "SILICONFLOW_API_KEY", true, "", {}, ModelSource::none, Caps::chat,
       "一个密钥访问多家开源模型，连接后读取账号可用列表。"},
      {"openai", "OpenAI", ProviderType::openai_official, ProtocolMode::auto_detect, "https://api.openai.com/v1",
       "VELTRIN_OPENAI_API_KEY", true, "gpt-4.1-mini", {"gpt-4.1-mini", "gpt-4.1", "gpt-4o-mini"},
       ModelSource::recommended, Caps::responses, "OpenAI 官方 API，支持 Responses 和 Chat Completions。"},
      {"custom", "自定义兼容接口", ProviderType::openai_compatible, ProtocolMode::auto_detect,
       "http://127.0.0.1:8080/v1", "VELTRIN_CUSTOM_API_KEY", false, "", {}, ModelSource::none, Caps::chat,
       "用于 OpenAI-compatible 中转站或自托管服务。"},
      {"mock", "本地演示", ProviderType::mock, ProtocolMode::auto_detect, "", std::nullopt, false, "veltrin-mock",
       {"veltrin-mock"}, ModelSource::built_in, Caps::mock, "不联网、不产生费用，用于体验界面和流程。",
       ReasoningEffort::high, 30, true, false, false},
  };
  return table;
}

TEST(BuiltinProviders, ListsTheEightProfilesInCatalogOrder) {
  const std::vector<std::string> expected = {"ccswitch", "deepseek", "zhipu",  "kimi",
                                             "siliconflow", "openai", "custom", "mock"};
  EXPECT_EQ(ids_of(builtin_providers()), expected);
  // Copied into strings so that the id list can be compared whole, order included, with the same
  // expectation as the profiles.
  EXPECT_EQ(std::vector<std::string>(BUILTIN_PROVIDER_IDS.begin(), BUILTIN_PROVIDER_IDS.end()), expected);
  for (const std::string& id : expected) EXPECT_TRUE(is_builtin_provider(id)) << id;
  // Ids match by exact case, and the empty id belongs to no provider.
  EXPECT_FALSE(is_builtin_provider("Mock"));
  EXPECT_FALSE(is_builtin_provider(""));
}

TEST(BuiltinProviders, EveryProfileCarriesItsCatalogSettings) {
  // The map is held in a local because the loop keeps references to its profiles, which would
  // dangle if they came from a temporary.
  const ProviderMap catalog = builtin_providers();
  for (const CatalogEntry& e : catalog_table()) {
    SCOPED_TRACE(e.id);
    const ProviderProfile& p = catalog.at(e.id);
    EXPECT_EQ(p.preset_id, e.id);
    EXPECT_EQ(p.display_name, e.display_name);
    EXPECT_EQ(p.description, e.description);
    EXPECT_EQ(p.provider_type, e.type);
    EXPECT_EQ(p.protocol_mode, e.protocol);
    // An empty address in the table means "not compared here", except for mock, whose address
    // really is empty. Without the exception an address added to mock would go unnoticed.
    if (!e.base_url.empty() || e.id == "mock") {
      EXPECT_EQ(p.base_url.str(), e.base_url);
    }
    EXPECT_EQ(p.api_key_reference, e.key_env);
    EXPECT_EQ(p.requires_api_key, e.requires_api_key);
    EXPECT_EQ(p.default_model, e.default_model);
    EXPECT_EQ(p.available_models, e.models);
    EXPECT_EQ(p.model_source, e.source);
    EXPECT_EQ(p.capabilities, expected_capabilities(e.caps));
    EXPECT_EQ(p.reasoning_effort, e.effort);
    EXPECT_EQ(p.timeout_seconds, e.timeout);
    // From here some values are the same for all rows and so are not in the table: one retry,
    // enabled, and no trace of earlier use such as a saved credential, a health check or an error.
    EXPECT_EQ(p.max_retries, 1);
    EXPECT_EQ(p.local_only, e.local_only);
    EXPECT_EQ(p.supports_api_key, e.supports_api_key);
    EXPECT_EQ(p.is_active, e.is_active);
    EXPECT_TRUE(p.enabled);
    EXPECT_FALSE(p.credential_saved);
    EXPECT_FALSE(p.last_health_check.has_value());
    EXPECT_FALSE(p.last_error.has_value());
    // Validation has to accept the profiles as they are built, including those with no default
    // model or, for mock, no address.
    EXPECT_NO_THROW(validate(p));
  }
}

TEST(BuiltinProviders, HostedServicesPointAtTheirPublicHttpsPages) {
  const ProviderMap catalog = builtin_providers();
  // Maps each hosted provider to the ending its address must have. The empty ending of deepseek
  // means that only the https prefix is checked.
  const std::map<std::string, std::string> version_paths = {
      {"deepseek", ""}, {"zhipu", "/api/paas/v4"}, {"kimi", "/v1"}, {"siliconflow", "/v1"}, {"openai", "/v1"}};
  for (const auto& [id, path] : version_paths) {
    SCOPED_TRACE(id);
    const ProviderProfile& p = catalog.at(id);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(p.base_url.str().rfind("https://", 0), 0u);
    if (!path.empty()) {
      // Stops before the subtraction below, which is unsigned: an address shorter than the ending
      // would wrap to a huge offset and make substr throw.
      ASSERT_GE(p.base_url.str().size(), path.size());
      EXPECT_EQ(p.base_url.str().substr(p.base_url.str().size() - path.size()), path);
    }
    EXPECT_EQ(p.key_url.rfind("https://", 0), 0u);
    EXPECT_EQ(p.docs_url.rfind("https://", 0), 0u);
  }
  // ccswitch runs on the local machine over plain http, so only its documentation link is held to
  // https.
  EXPECT_EQ(catalog.at("ccswitch").docs_url.rfind("https://", 0), 0u);
  EXPECT_EQ(catalog.at("ccswitch").base_url, DEFAULT_CCSWITCH_URL);
  for (const char* id : {"custom", "mock"}) {
    EXPECT_TRUE(catalog.at(id).key_url.empty()) << id;
    EXPECT_TRUE(catalog.at(id).docs_url.empty()) << id;
  }
}

TEST(BuiltinProviders, EachCallBuildsFreshProfiles) {
  // The first result is changed in three ways: a field, a nested list and the set of entries. If
  // calls shared state, the second result would show the new name, four models instead of three,
  // or no mock.
  ProviderMap first = builtin_providers();
  first.at("openai").display_name = "changed";
  first.at("openai").available_models.push_back("extra");
  first.erase("mock");
  const ProviderMap second = builtin_providers();
  EXPECT_EQ(second.at("openai").display_name, "OpenAI");
  EXPECT_EQ(second.at("openai").available_models.size(), 3u);
  EXPECT_TRUE(second.contains("mock"));
}

TEST(CatalogFields, ApplyingThemCopiesExactlyTheListedFields) {
  // Taken by value, since the map it comes from is a temporary that is gone after this statement.
  const ProviderProfile catalog = builtin_providers().at("deepseek");
  // The values set here differ from the deepseek catalog entry, apart from the id. That makes both
  // mistakes visible: a listed field that was not copied and an unlisted one, such as the user's
  // own address or timeout, that was overwritten.
  ProviderProfile saved;
  saved.id = "deepseek";
  saved.preset_id = "old-preset";
  saved.display_name = "我的 DeepSeek";
  saved.description = "old";
  saved.key_url = "https://old.example/keys";
  saved.docs_url = "https://old.example/docs";
  saved.supports_api_key = false;
  saved.base_url = "https://proxy.example/v1";
  saved.api_key_reference = "MY_KEY";
  saved.requires_api_key = false;
  saved.default_model = "deepseek-reasoner";
  saved.timeout_seconds = 90;
  saved.is_active = true;

  const nlohmann::json before = to_json(saved);
  apply_catalog_fields(catalog, saved);
  const nlohmann::json after = to_json(saved);
  const nlohmann::json from_catalog = to_json(catalog);

  // Walks the serialized keys instead of naming fields, so a field added later is checked too.
  // Both lookups are on const objects, where operator[] can't add a key, so the three JSON forms
  // must have the same keys.
  for (auto it = after.begin(); it != after.end(); ++it) {
    const bool listed = std::find(CATALOG_FIELDS.begin(), CATALOG_FIELDS.end(), it.key()) != CATALOG_FIELDS.end();
    EXPECT_EQ(it.value(), listed ? from_catalog[it.key()] : before[it.key()]) << it.key();
  }
}

// The variables the fake environment knows.
EnvironmentLookup environment_with(std::map<std::string, std::string> variables) {
  // The lambda owns the map, so the lookup stays valid after this function returns. An unknown
  // name gives nullopt, while a variable set to nothing gives an empty string, and the cases below
  // need both.
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PublicProvider, ReportsWhereTheKeyComesFromWithoutTheKey) {
  struct Case {
    const char* name;
    std::optional<std::string> key_env;
    std::optional<std::string> env_value;
    bool credential_saved;
    bool has_api_key;
    const char* source;
  };
  // The environment wins over a saved credential, but only if its value holds more than
  // whitespace. With a variable of three spaces and a saved credential the source is therefore
  // "system", and without the saved credential it is "none".
  const Case cases[] = {
      {"environment and saved", "VELTRIN_OPENAI_API_KEY", "sk-from-env", true, true, "environment"},
      {"environment only", "VELTRIN_OPENAI_API_KEY", "sk-from-env", false, true, "environment"},
      {"saved only", "VELTRIN_OPENAI_API_KEY", std::nullopt, true, true, "system"},
      {"nothing", "VELTRIN_OPENAI_API_KEY", std::nullopt, false, false, "none"},
      {"empty variable", "VELTRIN_OPENAI_API_KEY", "", false, false, "none"},
      {"blank variable and saved", "VELTRIN_OPENAI_API_KEY", "   ", true, true, "system"},
      {"blank variable", "VELTRIN_OPENAI_API_KEY", " \t", false, false, "none"},
      {"no reference but saved", std::nullopt, std::nullopt, true, true, "system"},
      {"no reference", std::nullopt, std::nullopt, false, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderProfile profile = builtin_providers().at("openai");
    profile.api_key_reference = c.key_env;
    profile.credential_saved = c.credential_saved;
    std::map<std::string, std::string> variables;
    // Set only when the case has a value, so that an unset variable and an empty one stay separate
    // situations.
    if (c.env_value) variables["VELTRIN_OPENAI_API_KEY"] = *c.env_value;

    const nlohmann::json j = serialize_public_provider(profile, environment_with(variables));
    EXPECT_EQ(j.at("has_api_key"), c.has_api_key);
    EXPECT_EQ(j.at("credential_source"), c.source);
    // A profile without a reference must still have the key, with null as its value; at() throws
    // if it is absent.
    EXPECT_EQ(j.at("api_key_env"), c.key_env ? nlohmann::json(*c.key_env) : nlohmann::json());
    EXPECT_FALSE(j.contains("api_key_reference"));
    EXPECT_FALSE(j.contains("credential_saved"));
    EXPECT_FALSE(j.contains("api_key"));
    // An empty value is skipped because find on an empty string matches at position 0, which would
    // look like a leaked key.
    if (c.env_value && !c.env_value->empty()) {
      EXPECT_EQ(j.dump().find(*c.env_value), std::string::npos);
    }
  }
}

TEST(PublicProvider, KeepsEveryOtherFieldOfTheStoredForm) {
  const ProviderProfile profile = builtin_providers().at("kimi");
  // The expectation is derived from the stored form, so a field added there must also appear in
  // the public form unless it is removed here. The variable's name is reported even though the
  // variable is unset.
  nlohmann::json expected = to_json(profile);
  expected.erase("api_key_reference");
  expected.erase("credential_saved");
  expected["api_key_env"] = "MOONSHOT_API_KEY";
  expected["has_api_key"] = false;
  expected["credential_source"] = "none";
  EXPECT_EQ(serialize_public_provider(profile, environment_with({})), expected);
}

TEST(PublicProvider, LooksUpTheVariableTheProfileNames) {
  ProviderProfile profile = builtin_providers().at("custom");
  // A key set for another provider must not count. The custom profile does not require a key, yet
  // the source is still reported once its own variable is set.
  const nlohmann::json other = serialize_public_provider(profile, environment_with({{"DEEPSEEK_API_KEY", "sk-1"}}));
  EXPECT_EQ(other.at("has_api_key"), false);
  const nlohmann::json own =
      serialize_public_provider(profile, environment_with({{"VELTRIN_CUSTOM_API_KEY", "sk-1"}}));
  EXPECT_EQ(own.at("credential_source"), "environment");
}

}  // namespace
}  // namespace veltrin::providers
