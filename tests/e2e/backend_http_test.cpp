#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

const std::string TOKEN = "e2e-token-0123456789abcdefghijklmnopqrstuvwxyz";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class BackendHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fresh_temp_dir("e2e");
    backend_ = std::make_unique<BackendProcess>(data_dir_, std::vector<std::pair<std::string, std::string>>{
                                                               {"VELTRIN_INTERNAL_API_TOKEN", TOKEN}});
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }
  void TearDown() override {
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

}  // namespace

TEST_F(BackendHttpTest, ServesHealthAndSettingsOverKeepAlive) {
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "veltrin.sqlite3"));
  HttpConnection connection(backend_->port());
  const auto health = connection.request("GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(json::parse(health->body)["service"], "veltrin-lab");
  EXPECT_EQ(health->header("x-veltrin-request-id").size(), 32u);

  const auto refused = connection.request("GET", "/api/settings");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(json::parse(refused->body)["error"]["request_id"], refused->header("x-veltrin-request-id"));

  const auto settings = connection.request("GET", "/api/settings", {{"X-Veltrin-Internal-Token", TOKEN}});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200);
  EXPECT_EQ(json::parse(settings->body)["fixed_seats"], 4);
}

TEST_F(BackendHttpTest, BadInputGetsTheEnvelopeAndServiceKeepsServing) {
  struct Case {
    std::string raw;
    int status;
    const char* code;
  };
  const std::string auth = "X-Veltrin-Internal-Token: " + TOKEN + "\r\n";
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400, "INVALID_REQUEST"},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400, "INVALID_REQUEST"},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       "REQUEST_FAILED"},
      {"POST /api/anything HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Length: 5000000\r\n\r\n", 413,
       "PAYLOAD_TOO_LARGE"},
      {"POST /api/anything HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n" +
           "200000\r\n" + std::string(0x200000, 'x') + "\r\n0\r\n\r\n",
       413, "PAYLOAD_TOO_LARGE"},
      {"GET /api/settings HTTP/1.1\r\nHost: 10.0.0.8:8001\r\n" + auth + "\r\n", 400, "INVALID_HOST"},
      // A second Host is refused whichever of the two is the trusted one.
      {"GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 10.0.0.8:8001\r\n" + auth + "\r\n", 400,
       "INVALID_HOST"},
      {"GET /api/settings HTTP/1.1\r\nHost: 10.0.0.8:8001\r\nhost: 127.0.0.1\r\n" + auth + "\r\n", 400,
       "INVALID_HOST"},
      {"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHOST: 127.0.0.1\r\n\r\n", 400, "INVALID_HOST"},
      {"GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n", 404, "RESOURCE_NOT_FOUND"},
      {"DELETE /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "REQUEST_FAILED"},
  };
  for (const Case& c : cases) {
    HttpConnection connection(backend_->port());
    connection.send_raw(c.raw);
    const auto answer = connection.read_answer();
    ASSERT_TRUE(answer) << c.raw.substr(0, 60);
    EXPECT_EQ(answer->status, c.status) << c.raw.substr(0, 60);
    const json body = json::parse(answer->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer->body;
    EXPECT_EQ(body["error"]["code"], c.code) << c.raw.substr(0, 60);
    EXPECT_FALSE(answer->header("x-veltrin-request-id").empty());
  }
  HttpConnection after(backend_->port());
  const auto health = after.request("GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// A body under the size limit with a fault in each of its 90,000 keys is
// refused at once, naming the first fields in the usual form, and the
// service answers others while it reads it.
TEST_F(BackendHttpTest, ABodyOfManyUndeclaredKeysIsRefusedQuicklyWhileHealthAnswers) {
  // A fork request is a strict record: every undeclared key is a fault.
  std::string body = R"({"reason":"换个角度再看")";
  constexpr int KEYS = 90000;
  for (int i = 0; i < KEYS; ++i) body += ",\"k" + std::to_string(i) + "\":0";
  body += "}";
  ASSERT_LT(body.size(), 1u << 20);

  std::atomic<bool> done = false;
  std::atomic<long> slowest_health_ms = 0;
  std::atomic<int> health_answers = 0;
  std::thread prober([&] {
    HttpConnection probe(backend_->port());
    while (!done) {
      const auto started = std::chrono::steady_clock::now();
      const auto health = probe.request("GET", "/api/health");
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                          .count();
      if (!health || health->status != 200) break;
      ++health_answers;
      slowest_health_ms = std::max<long>(slowest_health_ms, ms);
    }
  });

  HttpConnection connection(backend_->port());
  const auto started = std::chrono::steady_clock::now();
  const auto answer = connection.request(
      "POST", "/api/runs/some-run/fork", {{"X-Veltrin-Internal-Token", TOKEN}, {"Content-Type", "application/json"}},
      body);
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  prober.join();

  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 422) << answer->body.substr(0, 300);
  const json error = json::parse(answer->body);
  EXPECT_EQ(error["error"]["code"], "VALIDATION_ERROR");
  const std::string message = error["error"]["message"];
  // Keys are read in their sorted order.
  EXPECT_TRUE(message.starts_with("请求参数不完整或格式不正确。 请检查字段：k0, k1, k10, k100, k1000, k10000, k10001"))
      << message;
  EXPECT_TRUE(message.ends_with("。")) << message;
  EXPECT_LT(answer->body.size(), 16u * 1024) << "the answer names the first fields, not all 90,000";
  // Refusing such a body used to take 15 s in an optimised build (and far
  // longer without optimisation): finding repeated field paths was
  // quadratic. An optimised build now answers in about 0.1 s; an
  // unoptimised (or sanitized) one parses the megabyte several times slower.
#ifdef __OPTIMIZE__
  constexpr long BOUND_MS = 1000;
#else
  constexpr long BOUND_MS = 4000;
#endif
  EXPECT_LT(took, std::chrono::milliseconds(BOUND_MS));
  EXPECT_GT(health_answers.load(), 0);
  EXPECT_LT(slowest_health_ms.load(), BOUND_MS);
}

TEST_F(BackendHttpTest, StopsCleanlyOnTerminateSignal) {
  HttpConnection idle(backend_->port());
  ASSERT_TRUE(idle.request("GET", "/api/health"));
  EXPECT_EQ(backend_->terminate(), 0) << backend_->output();
  EXPECT_TRUE(idle.closed_by_peer());
}

TEST(BackendStartup, RefusesNewerSchemaAndLeavesTheFileAlone) {
  const auto dir = fresh_temp_dir("newer");
  const auto db_path = dir / "veltrin.sqlite3";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE runs(id TEXT); PRAGMA user_version = 14;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string before = read_file(db_path);

  BackendProcess backend(dir, {{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}});
  EXPECT_FALSE(backend.serving());
  EXPECT_NE(backend.wait_exit(), 0);
  EXPECT_NE(backend.output().find("数据库 schema v14 高于当前程序支持的 v13"), std::string::npos) << backend.output();
  EXPECT_EQ(read_file(db_path), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "backups"));
  std::filesystem::remove_all(dir);
}

TEST(BackendStartup, RefusesBadConfiguration) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const char* message;
  };
  const Case cases[] = {
      {{{"VELTRIN_INTERNAL_API_TOKEN", "short"}}, "VELTRIN_INTERNAL_API_TOKEN must contain at least 32 characters."},
      {{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}, {"VELTRIN_FRONTEND_PORT", "70000"}},
       "VELTRIN_FRONTEND_PORT must be between 1 and 65535."},
  };
  for (const Case& c : cases) {
    const auto dir = fresh_temp_dir("config");
    BackendProcess backend(dir, c.env);
    EXPECT_FALSE(backend.serving());
    EXPECT_NE(backend.wait_exit(), 0);
    EXPECT_NE(backend.output().find(c.message), std::string::npos) << backend.output();
    std::filesystem::remove_all(dir);
  }
}
