// Preferences over HTTP against the real executable: the stored record, its
// strict body and replays, and what model prices do to a run's usage.

#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

const std::string TOKEN = "e2e-preferences-token-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string QUESTION = "我们团队应该如何安排下季度的工作重点？";

// Starts its backend through start(), which a test can call again to restart the process over the
// same data directory.
class PreferencesHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = fresh_temp_dir("preferences");
    start();
  }
  void TearDown() override {
    // The process is stopped before its directory is removed, so it does not lose files it has
    // open.
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }
  void start() {
    // Ends the old process first. Assignment alone would construct the new one before destroying
    // the old, leaving two processes on one data directory.
    backend_.reset();
    backend_ = std::make_unique<BackendProcess>(
        data_dir_, std::vector<std::pair<std::string, std::string>>{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}}, 0);
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }

  // Takes the headers by value because it adds to them. Without with_token the token header is
  // left out, which is how the 403 cases are made. If no answer comes, the test is marked failed
  // and a default HttpAnswer is returned.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}, bool with_token = true) {
    HttpConnection connection(backend_->port());
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (with_token) headers.emplace_back("X-Veltrin-Internal-Token", TOKEN);
    auto answer = connection.request(method, target, headers, body);
    EXPECT_TRUE(answer.has_value()) << method << " " << target;
    return answer.value_or(HttpAnswer{});
  }

  json call_json(const std::string& method, const std::string& target, int status, const std::string& body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    const HttpAnswer answer = call(method, target, body, std::move(headers));
    EXPECT_EQ(answer.status, status) << method << " " << target << " " << answer.body;
    // Parsing without exceptions gives a discarded value for a body that is not JSON, so the
    // failure shown is the status check's, with the body in it.
    return json::parse(answer.body, nullptr, false);
  }

  // Polls every 50 ms for up to 20 seconds. On timeout it records a failure and still returns the
  // last state read.
  json completed_run() {
    const std::string run_id =
        call_json("POST", "/api/runs", 200, json{{"question", QUESTION}, {"auto_summarize", true}}.dump())["id"];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    json run;
    while (std::chrono::steady_clock::now() < deadline) {
      run = json::parse(call("GET", "/api/runs/" + run_id).body);
      if (run["status"] == "completed") return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "run " << run_id << " stayed " << run["status"];
    return run;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

// Builds a complete record, since a body that lacks one of the fields is refused.
json preferences(json prices, bool live = false, const std::string& currency = "CNY") {
  return {{"live_seat_output", live}, {"model_prices", std::move(prices)}, {"currency", currency}};
}

}  // namespace

TEST_F(PreferencesHttpTest, StoresTheRecordAcrossRestartsAndRefusesBadBodies) {
  EXPECT_EQ(call("GET", "/api/preferences", {}, {}, /*with_token=*/false).status, 403);
  // Compared as text, so the key order counts as well as the defaults served before anything is
  // stored.
  EXPECT_EQ(call("GET", "/api/preferences").body, R"({"currency":"CNY","live_seat_output":false,"model_prices":[]})");

  const json wanted = preferences(json::array({{{"provider_id", "mock"},
                                                {"model", "veltrin-mock"},
                                                {"input_per_million", 2.5},
                                                {"output_per_million", 10}}}),
                                  true, "USD");
  EXPECT_EQ(call("PUT", "/api/preferences", wanted.dump(), {}, /*with_token=*/false).status, 403);
  // json compares integers and floating-point numbers by value, so an output price sent as 10 may
  // come back as 10.0.
  EXPECT_EQ(call_json("PUT", "/api/preferences", 200, wanted.dump()), wanted);

  // Each variant departs from the accepted record in one respect, so its 422 can be put down to
  // that: an extra key, a price below zero, a missing field.
  json unknown = wanted;
  unknown["theme"] = "dark";
  json negative = wanted;
  negative["model_prices"][0]["output_per_million"] = -1;
  json partial = wanted;
  partial.erase("model_prices");
  for (const json& bad : {unknown, negative, partial, json::array()}) {
    EXPECT_EQ(call("PUT", "/api/preferences", bad.dump()).status, 422) << bad.dump();
  }
  EXPECT_EQ(call("PUT", "/api/preferences", "{not json").status, 422);
  EXPECT_EQ(call_json("GET", "/api/preferences", 200), wanted);

  // The new process has just the data directory in common with the old one, so the record read
  // next comes from disk.
  start();
  EXPECT_EQ(call_json("GET", "/api/preferences", 200), wanted);
}

TEST_F(PreferencesHttpTest, AKeyedRepeatGetsTheFirstAnswerAndAnotherBodyUnderItIsRefused) {
  const std::vector<std::pair<std::string, std::string>> key{{"Idempotency-Key", "preferences-0001"}};
  const json first = preferences(json::array(), true);
  const HttpAnswer stored = call("PUT", "/api/preferences", first.dump(), key);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.header("idempotency-replayed"), "false");
  // A write without a key flips live_seat_output from true to false, so that a replay which stored
  // the first body again would be noticed.
  call_json("PUT", "/api/preferences", 200, preferences(json::array(), false).dump());

  const HttpAnswer replay = call("PUT", "/api/preferences", first.dump(), key);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.header("idempotency-replayed"), "true");
  // The answer still says true although the stored record now says false: it is the saved first
  // answer, not a fresh read.
  EXPECT_EQ(json::parse(replay.body), first);
  // The replay answered; it did not write the old record again.
  EXPECT_EQ(call_json("GET", "/api/preferences", 200)["live_seat_output"], false);
  EXPECT_EQ(call("PUT", "/api/preferences", preferences(json::array(), false, "USD").dump(), key).status, 409);
}

TEST_F(PreferencesHttpTest, APricedModelCostsEachSeatAndTheRunWhileAnUnpricedOneStaysNull) {
  // No prices are stored yet, so an unknown cost must be null at every level; zero would claim
  // that the run was free.
  const json unpriced = completed_run();
  EXPECT_TRUE(unpriced["usage"]["estimated_cost"].is_null());
  EXPECT_TRUE(unpriced["final_decision"]["usage"]["estimated_cost"].is_null());
  for (const json& candidate : unpriced["candidates"]) EXPECT_TRUE(candidate["usage"]["estimated_cost"].is_null());

  // A price for another model of the same provider prices nothing.
  call_json("PUT", "/api/preferences", 200,
            preferences(json::array({{{"provider_id", "mock"}, {"model", "other"}, {"input_per_million", 1},
                                      {"output_per_million", 1}}}))
                .dump());
  // The provider matches and the model does not: a price applies when both do.
  EXPECT_TRUE(completed_run()["usage"]["estimated_cost"].is_null());

  const double in_price = 3;
  const double out_price = 12;
  call_json("PUT", "/api/preferences", 200,
            preferences(json::array({{{"provider_id", "mock"}, {"model", "veltrin-mock"},
                                      {"input_per_million", in_price}, {"output_per_million", out_price}}}))
                .dump());
  const json run = completed_run();
  // Prices are per million tokens: 1000 input and 500 output tokens at 3 and 12 cost (3000 + 6000)
  // / 1e6 = 0.009.
  const auto cost_of = [&](const json& usage) {
    return (usage["input_tokens"].get<double>() * in_price + usage["output_tokens"].get<double>() * out_price) / 1e6;
  };
  double seats = 0;
  // With no candidates the loop below would check nothing and still pass.
  ASSERT_FALSE(run["candidates"].empty());
  for (const json& candidate : run["candidates"]) {
    ASSERT_TRUE(candidate["usage"]["estimated_cost"].is_number()) << candidate.dump();
    EXPECT_NEAR(candidate["usage"]["estimated_cost"].get<double>(), cost_of(candidate["usage"]), 1e-12);
    seats += candidate["usage"]["estimated_cost"].get<double>();
  }
  // The run's cost is every priced call's: the seats' and the finalizer's,
  // so it is the whole run's tokens at the one price.
  const double total = run["usage"]["estimated_cost"].get<double>();
  // The total is summed in floating point and may differ from this product in the last digits,
  // hence the tolerance.
  EXPECT_NEAR(total, cost_of(run["usage"]), 1e-12);
  // Strictly greater, because a total that left out the finalizer's call would equal the seats'
  // sum.
  EXPECT_GT(total, seats);
  // The final decision carries the whole run's cost, not the finalizer's share.
  EXPECT_NEAR(run["final_decision"]["usage"]["estimated_cost"].get<double>(), total, 1e-12);
}
