#pragma once

// The one way the HTTP tests call a back end under test: a connection of its
// own, the internal token, and for a body its content type. A failed exchange
// is a test failure and answers an empty HttpAnswer.

#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrin::testing {

inline HttpAnswer api_request(int port, const std::string& token, const std::string& method, const std::string& target,
                              const std::string& body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              const std::string& content_type = "application/json") {
  HttpConnection connection(port);
  if (!body.empty()) headers.emplace_back("Content-Type", content_type);
  headers.emplace_back("X-Veltrin-Internal-Token", token);
  auto answer = connection.request(method, target, headers, body);
  EXPECT_TRUE(answer.has_value()) << method << " " << target;
  return answer.value_or(HttpAnswer{});
}

// A fresh back end for each test, started with the internal token, and the
// calls its tests make to it.
class BackendHttpTest : public ::testing::Test {
 protected:
  BackendHttpTest(std::string token, std::string name) : token_(std::move(token)), name_(std::move(name)) {}

  void SetUp() override {
    data_dir_ = fresh_temp_dir(name_);
    backend_ = std::make_unique<BackendProcess>(
        data_dir_, std::vector<std::pair<std::string, std::string>>{{"VELTRIN_INTERNAL_API_TOKEN", token_}}, 0);
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }
  void TearDown() override {
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return api_request(backend_->port(), token_, method, target, body, std::move(headers));
  }

  // The answer's JSON, its status checked.
  nlohmann::json call_json(const std::string& method, const std::string& target, int status,
                           const std::string& body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    const HttpAnswer answer = call(method, target, body, std::move(headers));
    EXPECT_EQ(answer.status, status) << method << " " << target << " " << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false);
  }

  // The run once it has the status, within 20 s (a test failure otherwise).
  nlohmann::json wait_for_status(const std::string& run_id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    nlohmann::json run;
    while (std::chrono::steady_clock::now() < deadline) {
      run = nlohmann::json::parse(call("GET", "/api/runs/" + run_id).body);
      if (run["status"] == status) return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "run " << run_id << " stayed " << run["status"] << ", wanted " << status;
    return run;
  }

  std::string token_;
  std::string name_;
  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

}  // namespace veltrin::testing
