/*
 * Checks the provider profile as a stored record and the map that holds profiles. Profiles go out
 * through to_json and come back through read_record, which fills defaults, drops unknown keys and
 * throws a ValidationError naming the field for values it refuses. The base address is tested
 * through assignment as well as through JSON, since both must shorten it alike. The map tests pin
 * insertion order, which later code can see whenever it walks the profiles.
 */
#include "providers/provider_map.hpp"
#include "providers/provider_profile.hpp"

#include "common/json_record_reader.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace veltrin::providers {
namespace {

// Paths keep the order of the errors and keep repeats, so comparing the result with a one-element
// vector checks the path and also that nothing else was reported.
std::vector<std::string> error_paths(const ValidationError& error) {
  std::vector<std::string> paths;
  for (const FieldError& e : error.errors()) paths.push_back(field_path_text(e.location));
  return paths;
}

// Values are mostly chosen away from the defaults pinned below, such as a timeout of 42.5 against
// 30 and 4 retries against 1. A field that to_json or the reader forgot would come back as its
// default and break the equality. Give a new field a non-default value here too.
ProviderProfile profile_with_every_field_set() {
  ProviderProfile p;
  p.id = "0b6c7a52-5d4e-4b7e-9a55-3f1d2e8c9a10";
  p.preset_id = "custom";
  p.display_name = "内网中转";
  p.description = "公司内网的兼容接口";
  p.key_url = "https://keys.example/";
  p.docs_url = "https://docs.example/";
  p.provider_type = ProviderType::openai_official;
  p.protocol_mode = ProtocolMode::responses;
  p.base_url = "https://relay.example/v1";
  p.api_key_reference = "RELAY_KEY";
  p.credential_saved = true;
  p.supports_api_key = false;
  p.requires_api_key = true;
  p.default_model = "relay-large";
  p.reasoning_effort = ReasoningEffort::xhigh;
  p.available_models = {"relay-large", "relay-small"};
  p.model_source = ModelSource::ccswitch_history;
  p.timeout_seconds = 42.5;
  p.max_retries = 4;
  p.enabled = false;
  p.is_active = true;
  p.local_only = true;
  p.capabilities.supports_responses = true;
  p.capabilities.supports_streaming = false;
  p.capabilities.supports_vision = true;
  // The microseconds matter: the text written later must show .123456 again, so a writer that
  // rounds to seconds fails.
  p.last_health_check = *parse_iso("2025-03-01T08:15:30.123456+00:00");
  p.last_error = "API Key 无效或没有访问权限。";
  p.created_at = *parse_iso("2025-01-01T00:00:00+00:00");
  p.updated_at = *parse_iso("2025-02-01T12:00:00+00:00");
  return p;
}

TEST(ProviderProfile, SurvivesAJsonRoundTrip) {
  const ProviderProfile original = profile_with_every_field_set();
  const nlohmann::json j = to_json(original);
  EXPECT_EQ(j.at("provider_type"), "openai_official");
  EXPECT_EQ(j.at("protocol_mode"), "responses");
  EXPECT_EQ(j.at("model_source"), "ccswitch_history");
  EXPECT_EQ(j.at("last_health_check"), "2025-03-01T08:15:30.123456+00:00");
  // Three capabilities were set above, yet twelve keys are expected, because untouched flags are
  // written as well. Adding a capability changes this number.
  EXPECT_EQ(j.at("capabilities").size(), 12u);
  EXPECT_EQ(read_record<ProviderProfile>(j), original);
}

TEST(ProviderProfile, ReadsDefaultsAndIgnoresUnknownKeys) {
  const nlohmann::json j = {
      {"id", "p1"}, {"display_name", "P"}, {"provider_type", "mock"}, {"future_field", {1, 2}}, {"api_key", "sk"}};
  const ProviderProfile p = read_record<ProviderProfile>(j);
  EXPECT_EQ(p.preset_id, "custom");
  EXPECT_EQ(p.protocol_mode, ProtocolMode::auto_detect);
  EXPECT_EQ(p.default_model, "veltrin-mock");
  EXPECT_EQ(p.reasoning_effort, ReasoningEffort::high);
  EXPECT_EQ(p.model_source, ModelSource::none);
  EXPECT_EQ(p.timeout_seconds, 30);
  EXPECT_EQ(p.max_retries, 1);
  EXPECT_TRUE(p.supports_api_key);
  EXPECT_FALSE(p.api_key_reference.has_value());
  EXPECT_EQ(p.capabilities, ProviderCapabilities{});
  EXPECT_TRUE(p.capabilities.supports_chat_completions);
  EXPECT_TRUE(p.capabilities.supports_streaming);
  // The api_key in the input is treated as just another unknown key, so it is neither held nor
  // written back to storage.
  EXPECT_FALSE(to_json(p).contains("api_key"));
}

TEST(ProviderProfile, RefusesStoredValuesOutsideTheirRules) {
  // The smallest record that reads without error. Each case changes one key of it, so the one
  // reported path can only come from that change.
  const nlohmann::json base = {{"id", "p1"}, {"display_name", "P"}, {"provider_type", "mock"}};
  struct Case {
    const char* name;
    nlohmann::json patch;  // merged into base; null removes a key
    std::string path;
  };
  const Case cases[] = {
      {"missing id", {{"id", nullptr}}, "id"},
      {"missing display name", {{"display_name", nullptr}}, "display_name"},
      {"missing type", {{"provider_type", nullptr}}, "provider_type"},
      {"unknown type", {{"provider_type", "anthropic"}}, "provider_type"},
      {"unknown model source", {{"model_source", "guessed"}}, "model_source"},
      {"timeout below 1", {{"timeout_seconds", 0.5}}, "timeout_seconds"},
      {"timeout above 180", {{"timeout_seconds", 181}}, "timeout_seconds"},
      {"negative retries", {{"max_retries", -1}}, "max_retries"},
      {"five retries", {{"max_retries", 5}}, "max_retries"},
      {"fractional retries", {{"max_retries", 1.5}}, "max_retries"},
      {"bad timestamp", {{"created_at", "yesterday"}}, "created_at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = base;
    // Under JSON merge patch rules a null deletes the key, so the "missing" cases test an absent
    // field and not a field that holds null.
    j.merge_patch(c.patch);
    try {
      (void)read_record<ProviderProfile>(j);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      EXPECT_EQ(error_paths(e), std::vector<std::string>{c.path});
    }
  }
  // The other side of the limits: 180 seconds and 0 retries are accepted, where 181 and -1 were
  // refused above.
  nlohmann::json edges = base;
  edges.merge_patch({{"timeout_seconds", 180}, {"max_retries", 0}});
  EXPECT_NO_THROW((void)read_record<ProviderProfile>(edges));
}

TEST(ProviderProfile, DropsEveryTrailingSlashOfTheBaseAddress) {
  struct Case {
    std::string given;
    std::string held;
  };
  // Only slashes at the very end go, however many there are, so "///" becomes empty. In the last
  // case the final character is a space, which is not trimmed and shields the slash before it.
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1///", "http://127.0.0.1:8080/v1"},
      {"https://api.example/v1/", "https://api.example/v1"},
      {"https://api.example", "https://api.example"},
      {"///", ""},
      {"", ""},
      {"https://api.example/v1/ ", "https://api.example/v1/ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // The slashes go on plain assignment, with no reader involved, so code that builds a profile
    // by hand gets the same address as a stored one.
    ProviderProfile built;
    built.base_url = c.given;
    EXPECT_EQ(built.base_url.str(), c.held);

    const nlohmann::json j = {
        {"id", "p1"}, {"display_name", "P"}, {"provider_type", "openai_compatible"}, {"base_url", c.given}};
    EXPECT_EQ(read_record<ProviderProfile>(j).base_url.str(), c.held);
  }
}

ProviderProfile named(const std::string& id, const std::string& name = "") {
  ProviderProfile p;
  p.id = id;
  p.display_name = name.empty() ? id : name;
  return p;
}

std::vector<std::string> ids_of(const ProviderMap& providers) {
  std::vector<std::string> ids;
  for (const ProviderProfile& profile : providers) ids.push_back(profile.id);
  return ids;
}

TEST(ProviderMap, KeepsInsertionOrderAndReplacesInPlace) {
  ProviderMap map;
  for (const char* id : {"zeta", "alpha", "mid"}) map.insert_or_assign(named(id));
  EXPECT_EQ(ids_of(map), (std::vector<std::string>{"zeta", "alpha", "mid"}));

  map.insert_or_assign(named("alpha", "renamed"));
  EXPECT_EQ(ids_of(map), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(map.at("alpha").display_name, "renamed");
  EXPECT_EQ(map.size(), 3u);

  // Erasing gives up the place in the order. Inserting zeta again puts it last, whereas assigning
  // to alpha, which was still present, left it in the middle.
  EXPECT_TRUE(map.erase("zeta"));
  EXPECT_FALSE(map.erase("zeta"));
  map.insert_or_assign(named("zeta"));
  EXPECT_EQ(ids_of(map), (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

// Ids are case-sensitive. For an unknown id find gives a null pointer and at throws, so callers of
// find must test the result.
TEST(ProviderMap, FindsByIdAndRefusesUnknownIds) {
  ProviderMap map;
  map.insert_or_assign(named("a"));
  EXPECT_TRUE(map.contains("a"));
  EXPECT_FALSE(map.contains("A"));
  EXPECT_EQ(map.find("b"), nullptr);
  EXPECT_THROW((void)map.at("b"), std::out_of_range);
  // The pointer refers to the element inside the map, not to a copy, so the change is visible
  // through at.
  map.find("a")->is_active = true;
  EXPECT_TRUE(map.at("a").is_active);
}

}  // namespace
}  // namespace veltrin::providers
