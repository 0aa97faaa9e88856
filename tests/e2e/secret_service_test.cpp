// Provider keys through the system's real Secret Service. `./veltrin test`
// runs the suite on a private session bus with an unlocked keyring of its own
// and sets VELTRIN_SECRET_SERVICE_REQUIRED, so there these tests must run; a
// developer's plain ctest without a bus skips them.
#include "support/api_request.hpp"
#include "support/backend_process.hpp"
#include "support/fake_openai_peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

const std::string TOKEN = "e2e-secret-service-token-0123456789abcdefghijklmn";

bool secret_service_required() {
  const char* value = std::getenv("VELTRIN_SECRET_SERVICE_REQUIRED");
  return value != nullptr && std::string(value) == "1";
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      if (secret_service_required()) FAIL() << "the suite was to run with a session bus, and none is set";
      GTEST_SKIP() << "no session bus";
    }
    data_dir_ = fresh_temp_dir("secret-service");
    start();
  }
  void TearDown() override {
    backend_.reset();
    if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_);
  }

  // The process inherits the suite's session bus.
  void start() {
    backend_.reset();
    backend_ = std::make_unique<BackendProcess>(
        data_dir_, std::vector<std::pair<std::string, std::string>>{
                       {"VELTRIN_INTERNAL_API_TOKEN", TOKEN},
                       {"CCSWITCH_DB_PATH", (data_dir_ / "no-cc-switch.db").string()}});
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }

  std::pair<int, json> call(const std::string& method, const std::string& target, const json& body = nullptr) {
    const HttpAnswer answer = api_request(backend_->port(), TOKEN, method, target, body.is_null() ? "" : body.dump());
    return {answer.status, answer.body.empty() ? json() : json::parse(answer.body, nullptr, false)};
  }

  json provider(const std::string& id) {
    for (const json& item : call("GET", "/api/providers").second) {
      if (item["id"] == id) return item;
    }
    return nullptr;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(SecretServiceTest, AKeyIsStoredUsedAcrossARestartAndRemovedWithoutReachingTheDatabase) {
  // A key of its own per run, so a keyring shared with a developer's session
  // never answers with an older value.
  const std::string key = "sk-live-" + std::to_string(::getpid()) + "-" +
                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  FakeOpenAiPeer peer;
  auto [created_status, created] = call("POST", "/api/providers",
                                        {{"display_name", "钥匙服务"},
                                         {"provider_type", "openai_compatible"},
                                         {"protocol_mode", "chat_completions"},
                                         {"base_url", peer.base_url() + "/"},
                                         {"default_model", "fake-model"},
                                         {"max_retries", 0},
                                         {"api_key", key}});
  ASSERT_EQ(created_status, 200) << created.dump();
  const std::string id = created["id"];
  EXPECT_TRUE(created["has_api_key"].get<bool>());
  EXPECT_EQ(created["credential_source"], "system");
  EXPECT_EQ(created.dump().find(key), std::string::npos);

  auto [tested_status, tested] = call("POST", "/api/providers/" + id + "/test");
  ASSERT_EQ(tested_status, 200);
  EXPECT_EQ(tested["status"], "connected") << tested.dump();
  EXPECT_EQ(peer.requests().back().headers.at("authorization"), "Bearer " + key);

  // The key comes back from the keyring, not from the process that saved it.
  backend_->terminate();
  start();
  EXPECT_TRUE(provider(id)["has_api_key"].get<bool>());
  EXPECT_EQ(provider(id)["credential_source"], "system");
  ASSERT_EQ(call("POST", "/api/providers/" + id + "/test").first, 200);
  EXPECT_EQ(peer.requests().back().headers.at("authorization"), "Bearer " + key);

  // A new key replaces the old one; removing it leaves the profile without one.
  const std::string second = key + "-2";
  auto [patched_status, patched] = call("PATCH", "/api/providers/" + id, {{"api_key", second}});
  ASSERT_EQ(patched_status, 200) << patched.dump();
  ASSERT_EQ(call("POST", "/api/providers/" + id + "/test").first, 200);
  EXPECT_EQ(peer.requests().back().headers.at("authorization"), "Bearer " + second);

  auto [removed_status, removed] = call("DELETE", "/api/providers/" + id + "/credential");
  ASSERT_EQ(removed_status, 200) << removed.dump();
  EXPECT_FALSE(provider(id)["has_api_key"].get<bool>());
  EXPECT_EQ(provider(id)["credential_source"], "none");
  // A local server needs no key: the test still goes out, now without one.
  ASSERT_EQ(call("POST", "/api/providers/" + id + "/test").first, 200);
  EXPECT_EQ(peer.requests().back().headers.count("authorization"), 0u);

  backend_->terminate();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir_)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = file_bytes(entry.path());
    EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
  }
  backend_.reset();
}

}  // namespace
