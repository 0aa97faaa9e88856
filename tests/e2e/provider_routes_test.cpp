/*
 * Runs the back end as a process of its own and drives its provider and agent-assignment routes
 * over HTTP, comparing statuses, JSON fields and stored state. The fixture gives each test a fresh
 * data directory and a new BackendProcess, so no test sees what another one saved. Requests to
 * these routes pass through call(), which adds the token and hands back status and JSON;
 * provider() reads the catalog again to show what was really stored. A test that needs an upstream
 * service starts a FakeOpenAiPeer and points a provider at it before asking the back end to
 * contact it.
 */
#include "support/backend_process.hpp"
#include "support/fake_openai_peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

// The back end gets this value through its environment and call() sends it as a header, so both
// uses must stay the same.
const std::string TOKEN = "e2e-provider-routes-token-0123456789abcdefghijklmnop";
// Reaches the back end as the variable FAKE_PEER_API_KEY. A provider stores the name of that
// variable, and the peer should then see this value as the bearer token.
const std::string PEER_KEY = "sk-peer-key-0123456789";

class ProviderRoutesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown, so a back end
  // that did not start is cleaned up like any other.
  void SetUp() override {
    data_dir_ = fresh_temp_dir("provider-routes");
    backend_ = std::make_unique<BackendProcess>(
        data_dir_, std::vector<std::pair<std::string, std::string>>{
                       {"VELTRIN_INTERNAL_API_TOKEN", TOKEN},
                       {"FAKE_PEER_API_KEY", PEER_KEY},
                       // No secret service: storing a key must fail cleanly.
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrin-test-bus"},
                       {"CCSWITCH_DB_PATH", (data_dir_ / "no-cc-switch.db").string()}});
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }
  void TearDown() override {
    // The process object goes first, so its destructor does not run against a directory that has
    // already been removed.
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }

  // A null body means no body and no Content-Type; an empty object would still be sent as "{}".
  // The answer comes back as status and JSON: {0, null} when there was no answer, null JSON for an
  // empty body such as that of a 204, and a discarded value when the text is not JSON, since the
  // parser is told not to throw.
  std::pair<int, json> call(const std::string& method, const std::string& target, const json& body = nullptr) {
    HttpConnection connection(backend_->port());
    std::vector<std::pair<std::string, std::string>> headers{{"X-Veltrin-Internal-Token", TOKEN}};
    std::string text;
    if (!body.is_null()) {
      headers.emplace_back("Content-Type", "application/json");
      text = body.dump();
    }
    auto answer = connection.request(method, target, headers, text);
    // EXPECT, because the ASSERT macros return void and cannot be used in a function with a
    // result. The early return below takes their place.
    EXPECT_TRUE(answer.has_value()) << method << " " << target;
    if (!answer) return {0, nullptr};
    return {answer->status, answer->body.empty() ? json() : json::parse(answer->body, nullptr, false)};
  }

  // Fetches the whole list on each call, so the result reflects what the back end holds now. An
  // unknown id gives null, which the deletion test relies on.
  json provider(const std::string& id) {
    // The loop binds to a member of the returned pair, which keeps the whole temporary pair alive
    // until the loop ends.
    for (const json& item : call("GET", "/api/providers").second) {
      if (item["id"] == id) return item;
    }
    return nullptr;
  }

  // Saves a Chat Completions provider whose key comes from the environment, so no secret service
  // is needed, and answers its id. The added slash checks on the way that an address ending in one
  // still leads to paths such as /v1/models.
  std::string create_peer_provider(const FakeOpenAiPeer& peer) {
    const auto [status, body] = call("POST", "/api/providers",
                                     {{"display_name", "测试服务"},
                                      {"provider_type", "openai_compatible"},
                                      {"protocol_mode", "chat_completions"},
                                      {"base_url", peer.base_url() + "/"},
                                      {"api_key_env", "FAKE_PEER_API_KEY"},
                                      {"default_model", "fake-model"},
                                      {"timeout_seconds", 10}});
    EXPECT_EQ(status, 200) << body.dump();
    return body.value("id", "");
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

// Expects the error shape {"error":{"message":"..."}}. get throws when the message is not a
// string, which fails the test that asked.
std::string message_of(const json& body) { return body["error"]["message"].get<std::string>(); }

TEST_F(ProviderRoutesTest, FreshInstallationListsTheCatalog) {
  const auto [status, list] = call("GET", "/api/providers");
  ASSERT_EQ(status, 200);
  std::vector<std::string> ids;
  int active = 0;
  for (const json& item : list) {
    ids.push_back(item["id"]);
    active += item["is_active"].get<bool>() ? 1 : 0;
    // Also holds although FAKE_PEER_API_KEY is set in the environment: a variable counts for a
    // provider once the provider names it.
    EXPECT_FALSE(item["has_api_key"].get<bool>()) << item["id"];
    // The list must not expose these two fields under any value, so their absence is checked and
    // not their content.
    EXPECT_FALSE(item.contains("api_key_reference"));
    EXPECT_FALSE(item.contains("credential_saved"));
  }
  // Vectors compare element by element, so this fixes the order of the list as well as its
  // content. A new built-in provider has to be added here in its place.
  EXPECT_EQ(ids, (std::vector<std::string>{"ccswitch", "deepseek", "zhipu", "kimi", "siliconflow", "openai",
                                           "custom", "mock"}));
  // The count and the check of "mock" belong together: one shows that a single provider is active,
  // the other shows which.
  EXPECT_EQ(active, 1);
  EXPECT_TRUE(provider("mock")["is_active"].get<bool>());
  const auto [capability_status, capabilities] = call("GET", "/api/providers/openai/capabilities");
  EXPECT_EQ(capability_status, 200);
  EXPECT_TRUE(capabilities["supports_responses"].get<bool>());
  EXPECT_EQ(call("GET", "/api/providers/nope/capabilities").first, 404);
  EXPECT_EQ(message_of(call("POST", "/api/providers/nope/test").second), "Provider 不存在");
}

TEST_F(ProviderRoutesTest, CreationNormalisesAndRefusesAddresses) {
  auto [status, created] = call("POST", "/api/providers",
                                {{"display_name", "本机路由"}, {"provider_type", "ccswitch_local"},
                                 {"base_url", "http://127.0.0.1:9000"}});
  ASSERT_EQ(status, 200) << created.dump();
  EXPECT_EQ(created["base_url"], "http://127.0.0.1:9000/v1");
  EXPECT_TRUE(created["local_only"].get<bool>());

  auto [refused_status, refused] = call("POST", "/api/providers",
                                        {{"display_name", "远程"}, {"provider_type", "ccswitch_local"},
                                         {"base_url", "http://10.0.0.2:9000"}});
  EXPECT_EQ(refused_status, 400);
  EXPECT_EQ(message_of(refused), "CC Switch 默认只允许本机 loopback 地址");
  // The loopback rule belongs to ccswitch_local, but a general provider has limits too: a
  // link-local address is refused here. Refused addresses answer 400, while the malformed bodies
  // below answer 422.
  EXPECT_EQ(call("POST", "/api/providers",
                 {{"display_name", "元数据"}, {"provider_type", "openai_compatible"},
                  {"base_url", "http://169.254.169.254/latest"}})
                .first,
            400);
  // The service's own secrets cannot be named as a key variable.
  EXPECT_EQ(call("POST", "/api/providers",
                 {{"display_name", "x"}, {"provider_type", "openai_compatible"},
                  {"api_key_env", "VELTRIN_INTERNAL_API_TOKEN"}})
                .first,
            422);
  // One unknown field, "x", is enough to refuse the whole body, so a misspelt name cannot be
  // dropped silently.
  EXPECT_EQ(call("POST", "/api/providers", {{"display_name", "x"}, {"provider_type", "openai_compatible"}, {"x", 1}})
                .first,
            422);

  // An empty address is accepted; testing it reports the address refusal.
  auto [empty_status, empty] = call("POST", "/api/providers",
                                    {{"display_name", "空地址"}, {"provider_type", "openai_compatible"},
                                     {"default_model", "m"}});
  ASSERT_EQ(empty_status, 200);
  const std::string id = empty["id"];
  // The route answers 200 because the test itself was carried out; its outcome is in "status" and
  // "error". The same text must then be found as last_error in the catalog.
  auto [test_status, tested] = call("POST", "/api/providers/" + id + "/test");
  EXPECT_EQ(test_status, 200);
  EXPECT_EQ(tested["status"], "generation_error");
  EXPECT_EQ(tested["error"], "地址必须使用 http 或 https，并包含主机名");
  EXPECT_EQ(provider(id)["last_error"], "地址必须使用 http 或 https，并包含主机名");

  // A key cannot be stored without a secret service: 503 with the store's words.
  auto [key_status, key_answer] = call("POST", "/api/providers",
                                       {{"display_name", "带密钥"}, {"provider_type", "openai_compatible"},
                                        {"api_key", "sk-12345678"}});
  EXPECT_EQ(key_status, 503);
  EXPECT_EQ(message_of(key_answer), "无法写入系统凭据库，请检查 Keychain 或系统密钥服务。");
  // Searches the whole answer and not just its message, so the key may not be echoed in any field.
  EXPECT_EQ(key_answer.dump().find("sk-12345678"), std::string::npos);
}

TEST_F(ProviderRoutesTest, FullWidthAndNoBreakSpacesCountAsWhiteSpace) {
  auto [status, created] = call("POST", "/api/providers",
                                {{"display_name", "本机路由"}, {"provider_type", "ccswitch_local"},
                                 {"base_url", "\u3000http://127.0.0.1:9000/\u00a0"}});
  ASSERT_EQ(status, 200) << created.dump();
  EXPECT_EQ(created["base_url"], "http://127.0.0.1:9000/v1");

  // A model name made of U+3000 and U+2003 alone must count as no model. The expected error is
  // about the missing model and not about a failed connection to port 9.
  auto [blank_status, blank] = call("POST", "/api/providers",
                                    {{"display_name", "空模型"}, {"provider_type", "openai_compatible"},
                                     {"base_url", "http://127.0.0.1:9/v1"}, {"default_model", "\u3000\u2003"}});
  ASSERT_EQ(blank_status, 200) << blank.dump();
  auto [test_status, tested] = call("POST", "/api/providers/" + blank["id"].get<std::string>() + "/test");
  EXPECT_EQ(test_status, 200);
  EXPECT_EQ(tested["status"], "generation_error");
  EXPECT_EQ(tested["error"], "尚未选择模型。请先获取模型列表，或手动填写模型 ID。");
}

TEST_F(ProviderRoutesTest, TestModelsAndPatchAgainstALiveService) {
  FakeOpenAiPeer peer;
  // The listing is out of order and holds two names that differ in case alone, to show below that
  // they are sorted without regard to case and that both are kept.
  peer.set_default("/v1/models", PeerReply::json(200, R"({"data":[{"id":"b-model"},{"id":"A-model"},{"id":"a-model"}]})"));
  const std::string id = create_peer_provider(peer);
  EXPECT_TRUE(provider(id)["has_api_key"].get<bool>());
  EXPECT_EQ(provider(id)["credential_source"], "environment");

  auto [status, tested] = call("POST", "/api/providers/" + id + "/test");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(tested["status"], "connected") << tested.dump();
  EXPECT_EQ(tested["protocol"], "chat_completions");
  EXPECT_EQ(tested["model"], "fake-model");
  EXPECT_EQ(tested["mode_capability"], "workflow_only");
  EXPECT_EQ(tested["response"], FAKE_PEER_TEXT);
  // Read before the model listing further down, which sends the peer a request of its own and
  // would become the last one. The peer is asked for the header by its lower-case name.
  EXPECT_EQ(peer.requests().back().headers.at("authorization"), "Bearer " + PEER_KEY);
  // A successful test leaves no error but does record the time of the check.
  EXPECT_TRUE(provider(id)["last_error"].is_null());
  EXPECT_FALSE(provider(id)["last_health_check"].is_null());

  auto [models_status, models] = call("GET", "/api/providers/" + id + "/models");
  ASSERT_EQ(models_status, 200);
  // Folded, the names are b-model, a-model and a-model, so b-model goes last and the other two
  // stay apart as separate entries.
  EXPECT_EQ(models["models"], json({"A-model", "a-model", "b-model"}));
  EXPECT_EQ(models["source"], "provider");
  EXPECT_EQ(models["fetched"], 3);
  EXPECT_EQ(models["default_model"], "A-model");  // the old default is not offered any more

  // An explicit null clears the variable name, where leaving the field out would keep it. With the
  // name gone the provider has no key, and has_api_key turns false.
  auto [patch_status, patched] = call("PATCH", "/api/providers/" + id,
                                      {{"display_name", "改名"}, {"api_key_env", nullptr}, {"max_retries", 0}});
  ASSERT_EQ(patch_status, 200) << patched.dump();
  EXPECT_EQ(patched["display_name"], "改名");
  EXPECT_TRUE(patched["api_key_env"].is_null());
  EXPECT_FALSE(patched["has_api_key"].get<bool>());
  // The type of a saved provider cannot be patched (422), and a patched address passes the same
  // check as a new one (400).
  EXPECT_EQ(call("PATCH", "/api/providers/" + id, {{"provider_type", "mock"}}).first, 422);
  EXPECT_EQ(call("PATCH", "/api/providers/" + id, {{"base_url", "http://169.254.169.254"}}).first, 400);

  // A service that refuses the key: the test answers 200 and records the reason.
  peer.script("/v1/chat/completions", {PeerReply::json(401, R"({"error":"bad key"})")});
  // The provider has no key since the patch, yet the request still goes out and the peer's 401
  // decides the result. The deepseek provider in the next test is stopped before that by its
  // missing key.
  auto [refused_status, refused] = call("POST", "/api/providers/" + id + "/test");
  EXPECT_EQ(refused_status, 200);
  EXPECT_EQ(refused["status"], "generation_error");
  EXPECT_EQ(refused["error"], "API Key 无效或没有访问权限。");
  EXPECT_EQ(provider(id)["last_error"], "API Key 无效或没有访问权限。");
}

TEST_F(ProviderRoutesTest, MissingKeysAndUnreachableServicesAnswerInsideTheResult) {
  // deepseek is used as installed, without a key. That is reported inside a 200 answer and stored
  // as last_error, not turned into an HTTP error.
  auto [status, tested] = call("POST", "/api/providers/deepseek/test");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(tested["status"], "generation_error");
  EXPECT_EQ(tested["error"], "尚未配置 API Key。");
  EXPECT_EQ(provider("deepseek")["last_error"], "尚未配置 API Key。");

  auto [models_status, models] = call("GET", "/api/providers/deepseek/models");
  ASSERT_EQ(models_status, 200);
  // Without a key the route falls back to a built-in list. "source", a "fetched" of 0 and "error"
  // tell the caller that nothing came from the account.
  EXPECT_EQ(models["source"], "recommended");
  EXPECT_EQ(models["fetched"], 0);
  EXPECT_EQ(models["models"], json({"deepseek-chat", "deepseek-reasoner"}));
  EXPECT_EQ(models["error"], "先填写 API Key，再获取账号可用模型。");

  // Nothing listens on the CC Switch port of this machine (or the test owns none of it).
  auto [detect_status, detected] = call("POST", "/api/providers/ccswitch/detect");
  ASSERT_EQ(detect_status, 200);
  EXPECT_EQ(detected["base_url"], "http://127.0.0.1:15721/v1");
  EXPECT_TRUE(detected["loopback"].get<bool>());
  // Only the presence of these fields is checked, because their values depend on whether something
  // on this machine uses the port.
  EXPECT_TRUE(detected.contains("available"));
  EXPECT_TRUE(detected.contains("status"));
}

TEST_F(ProviderRoutesTest, ALongModelListingNeitherStallsTheServiceNorFloodsTheCatalog) {
  // 20,000 names, each listed twice (once with spaces around it), out of order.
  constexpr int NAMES = 20000;
  constexpr std::size_t KEPT = 10000;  // the most names a catalog keeps
  json listing = {{"object", "list"}, {"data", json::array()}};
  std::vector<std::string> first_seen;
  for (int i = 0; i < NAMES; ++i) {
    // 7919 shares no factor with 20000, so n takes each value from 0 to 19999 once, in scattered
    // order: 0, 7919, 15838, 3757, 11676. The largest product, 19999 * 7919, still fits an int.
    const int n = (i * 7919) % NAMES;
    // Multiples of three get a capital M, giving "Model-0", "model-7919" and "Model-11676". An
    // order that heeds case would put those names first.
    const std::string name = (n % 3 == 0 ? "Model-" : "model-") + std::to_string(n);
    listing["data"].push_back({{"id", name}, {"object", "model"}});
    listing["data"].push_back({{"id", " " + name + " "}, {"object", "model"}});
    // The limit applies to distinct names in order of arrival, before sorting. Each name is listed
    // twice in a row, so 10,000 names come from the first 20,000 entries; a limit on raw entries
    // would leave 5,000.
    if (first_seen.size() < KEPT) first_seen.push_back(name);
  }
  std::vector<std::string> expected = first_seen;
  const auto folded = [](std::string text) {
    // std::tolower is undefined for negative values, which a plain char may hold, hence the cast
    // to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // Names compare as text and not by number, so "model-10" comes before "model-9".
  std::stable_sort(expected.begin(), expected.end(),
                   [&](const std::string& a, const std::string& b) { return folded(a) < folded(b); });

  FakeOpenAiPeer peer;
  peer.set_default("/v1/models", PeerReply::json(200, listing.dump()));
  const std::string id = create_peer_provider(peer);

  std::pair<int, json> answer;
  std::atomic<bool> listed = false;
  // The listing runs on a second thread so that this one can ask for health meanwhile. The answer
  // is written before the flag is set, and it is read after the join.
  std::thread listing_call([&] {
    answer = call("GET", "/api/providers/" + id + "/models");
    listed = true;
  });
  // Health keeps answering at once while the listing is read and stored.
  auto slowest = std::chrono::steady_clock::duration::zero();
  int health_answers = 0;
  while (!listed) {
    // The clock starts before the connection is opened, so a slow accept counts as well as a slow
    // answer.
    const auto started = std::chrono::steady_clock::now();
    HttpConnection connection(backend_->port());
    const auto health = connection.request("GET", "/api/health");
    if (!health || health->status != 200) {
      ADD_FAILURE() << "health did not answer while the listing was read";
      // Leaves the loop but not the test: destroying a thread that was not joined would end the
      // whole test program.
      break;
    }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    ++health_answers;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  listing_call.join();
  // Guards the time limit below, which would hold trivially if the listing had finished before a
  // single health request was made.
  EXPECT_GE(health_answers, 1);
  EXPECT_LT(slowest, std::chrono::milliseconds(500)) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  ASSERT_EQ(answer.first, 200) << answer.second.dump().substr(0, 500);
  EXPECT_EQ(answer.second["source"], "provider");
  // Counts the names kept, 10,000, and not the 40,000 entries the peer sent.
  EXPECT_EQ(answer.second["fetched"], KEPT);
  EXPECT_EQ(answer.second["models"], json(expected));
  // "fake-model" is not in the listing, so the first name takes its place. Here that is "Model-0":
  // it arrives first and also sorts first.
  EXPECT_EQ(answer.second["default_model"], expected.front());
  // The catalog must hold the same shortened and sorted list that the route answered with.
  EXPECT_EQ(provider(id)["available_models"], json(expected));
}

TEST_F(ProviderRoutesTest, CcSwitchBusyUpstreamAndDetection) {
  FakeOpenAiPeer peer;
  // The built-in entry is pointed at the peer. With no retries, the one scripted 503 further down
  // settles the outcome; a retry would meet the peer's usual reply.
  auto [patch_status, patched] = call("PATCH", "/api/providers/ccswitch",
                                      {{"base_url", peer.base_url()}, {"default_model", "gpt-5"}, {"max_retries", 0}});
  ASSERT_EQ(patch_status, 200) << patched.dump();
  auto [detect_status, detected] = call("POST", "/api/providers/ccswitch/detect");
  ASSERT_EQ(detect_status, 200);
  EXPECT_EQ(detected["status"], "connected");
  EXPECT_TRUE(detected["available"].get<bool>());
  EXPECT_EQ(detected["models"], json({"fake-model", "fake-model-2"}));
  EXPECT_EQ(detected["model_source"], "provider");
  // The peer does not offer "gpt-5", so detection moves the default to the first model that it
  // does offer.
  EXPECT_EQ(detected["default_model"], "fake-model");

  peer.script("/v1/responses", {PeerReply::json(503, "{}")});
  auto [status, tested] = call("POST", "/api/providers/ccswitch/test");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(tested["status"], "route_connected_upstream_busy") << tested.dump();
  EXPECT_EQ(tested["http_status"], 503);
  EXPECT_EQ(tested["protocol"], "responses");
  // A busy upstream shows that the route itself works, so the 503 is reported in the result but
  // not kept as an error of the provider.
  EXPECT_TRUE(provider("ccswitch")["last_error"].is_null());
}

TEST_F(ProviderRoutesTest, DeleteActivateAndCredentials) {
  // A built-in provider exists but may not be deleted (400), which is kept apart from an id that
  // does not exist (404).
  auto [builtin_status, builtin] = call("DELETE", "/api/providers/openai");
  EXPECT_EQ(builtin_status, 400);
  EXPECT_EQ(message_of(builtin), "内置 Provider 不可删除");
  EXPECT_EQ(call("DELETE", "/api/providers/unknown").first, 404);

  FakeOpenAiPeer peer;
  const std::string id = create_peer_provider(peer);
  auto [activate_status, activated] = call("POST", "/api/providers/" + id + "/activate");
  EXPECT_EQ(activate_status, 200);
  EXPECT_TRUE(activated["is_active"].get<bool>());
  int active = 0;
  for (const json& item : call("GET", "/api/providers").second) active += item["is_active"].get<bool>() ? 1 : 0;
  // Activation moves the flag: "mock" was active after installation and must have lost it, or the
  // count would be 2.
  EXPECT_EQ(active, 1);

  // No key was ever saved, so neither call needs the (missing) secret service.
  auto [removed_status, removed] = call("DELETE", "/api/providers/openai/credential");
  EXPECT_EQ(removed_status, 200) << removed.dump();
  // The provider deleted here is the active one, and that does not prevent its removal.
  EXPECT_EQ(call("DELETE", "/api/providers/" + id).first, 204);
  EXPECT_TRUE(provider(id).is_null());
}

TEST_F(ProviderRoutesTest, AssignmentsAreCheckedBeforeTheyAreStored) {
  auto [status, current] = call("GET", "/api/agent-assignments");
  ASSERT_EQ(status, 200);
  // Fatal, since the swap below indexes the first two seats.
  ASSERT_EQ(current["seats"].size(), 4u);
  // Each case starts from its own copy of the current assignments, so one change at a time
  // explains the answer.
  json swapped = current;
  std::swap(swapped["seats"][0], swapped["seats"][1]);
  auto [refused_status, refused] = call("PUT", "/api/agent-assignments", swapped);
  EXPECT_EQ(refused_status, 400);
  EXPECT_EQ(message_of(refused), "四席配置顺序必须为 analyst、challenger、builder、observer");

  // A body without a schema version and with a timeout on each seat is still accepted. It is
  // stored as version 2.
  json legacy = current;
  legacy.erase("schema_version");
  for (json& seat : legacy["seats"]) seat["timeout_seconds"] = 30;
  auto [ok_status, stored] = call("PUT", "/api/agent-assignments", legacy);
  ASSERT_EQ(ok_status, 200) << stored.dump();
  EXPECT_EQ(stored["schema_version"], 2);
  // Reading back must give what the PUT answered, so the answer shows the stored form and not an
  // echo of the request.
  EXPECT_EQ(call("GET", "/api/agent-assignments").second, stored);
  json unknown = current;
  // The finalizer's provider is checked as well as the seats: an id that is not in the catalog
  // refuses the whole body.
  unknown["finalizer"]["provider_id"] = "missing";
  EXPECT_EQ(call("PUT", "/api/agent-assignments", unknown).first, 400);
}

}  // namespace
