/*
 * Runs the idempotent-action wrapper against a store file in a temporary directory and checks
 * which calls reach the action, which are answered from a stored record and which are refused. The
 * fixture's `call` drives the wrapper with a shared fake target whose state, delay and failure the
 * test sets. The target's call counter, the row count and the replay header then show the path
 * taken: "false" marks a first execution, "true" a replay, and the header is absent after a
 * refusal, a failure or a call without a key. The last test repeats this with another result type.
 */
#include "service/idempotency.hpp"

#include "engine/run_record.hpp"
#include "service/api_error.hpp"
#include "service/test_support.hpp"
#include "store/idempotency_store.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

using namespace veltrin;
using namespace veltrin::service;
using engine::RunRecord;
using nlohmann::json;
using veltrin::testing::run_sync;

namespace {

// Twelve characters, inside the accepted 8 to 128, so calls that use it get past key validation.
const std::string KEY = "request-0001";
const std::string SCOPE = "runs:r1:cancel";

RunRecord make_run(const std::string& id, engine::RunStatus status) {
  RunRecord run;
  run.id = id;
  run.question = "要不要换工作？";
  run.provider_id = "mock";
  run.model = "veltrin-mock";
  run.status = status;
  // The literal must stay parseable, since the result is dereferenced unchecked. A fixed time
  // keeps the records reproducible.
  run.created_at = *parse_iso("2025-03-01T08:00:00+00:00");
  run.updated_at = run.created_at;
  return run;
}

// What an action sees and does; shared so a test can change the "current"
// state between calls and count how often the action ran.
struct FakeTarget {
  // Empty stands for a target that does not exist, which the wrapper turns into a 404.
  std::optional<RunRecord> current;
  // Counts attempts, including those that go on to fail.
  int calls = 0;
  // Set to make the action fail instead of answering.
  bool fail = false;
  // Zero skips the timer, so the action finishes without suspending.
  std::chrono::milliseconds delay{0};
};

// A type unrelated to ApiError, so a test can tell that the action's own exception came through
// unchanged.
struct ActionFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The pointer is taken by value so that the coroutine frame keeps the target alive across the
// wait. `current` is read only after the wait, so the answer is the state at that moment.
boost::asio::awaitable<std::optional<RunRecord>> act_on(std::shared_ptr<FakeTarget> target) {
  ++target->calls;
  if (target->delay.count() > 0) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, target->delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (target->fail) throw ActionFailed("upstream refused");
  co_return target->current;
}

std::function<boost::asio::awaitable<std::optional<RunRecord>>()> action_on(std::shared_ptr<FakeTarget> target) {
  // A plain lambda, not a coroutine: the pointer is copied into the frame of `act_on`, so the
  // awaitable does not depend on the lambda's lifetime.
  return [target] { return act_on(target); };
}

class IdempotencyTest : public veltrin::store::testing::TempDirTest {
 protected:
  // The base class is built first, so `dir()` is ready here, and the store is destroyed before the
  // base is torn down.
  IdempotencyTest() : store_(store::Store::open(dir() / "veltrin.sqlite3")) {}

  RunRecord call(std::shared_ptr<FakeTarget> target, std::optional<std::string> key, json payload,
                 Headers& headers, const std::string& scope = SCOPE) {
    return run_sync(
        execute_idempotent_run_action(*store_, scope, std::move(key), std::move(payload), action_on(target), headers));
  }

  // Counts rows across all scopes, so zero means that no claim of any kind was left behind.
  std::int64_t row_count() {
    return veltrin::store::testing::query_int(store_->db(), "SELECT COUNT(*) FROM idempotent_operations");
  }

  std::unique_ptr<store::Store> store_;
};

// Both a call that returns and an ApiError with other contents fail the test; an exception of
// another type is not caught here and leaves the helper.
template <class Call>
void expect_api_error(Call&& call, int status, const std::string& code, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected ApiError " << code;
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status_code(), status);
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(error.message(), message);
  }
}

const char* const KEY_INVALID_MESSAGE = "Idempotency-Key 需为 8-128 位字母、数字、点、下划线、冒号或连字符。";

TEST(IdempotencyKeyTest, AcceptsOnlyTheAllowedCharactersAndLengths) {
  struct Case {
    std::string key;
    bool valid;
  };
  // Lengths are tried on both sides of each limit, 7/8 and 128/129. The multi-byte keys are long
  // enough in UTF-8 bytes (eight times three is 24), so it is their characters that get them
  // refused. The explicit length 9 keeps the NUL inside the string; without it the key would end
  // at "abcd" and fail for its length instead.
  const Case cases[] = {
      {std::string(7, 'a'), false},
      {std::string(8, 'a'), true},
      {"Az09._:-", true},
      {std::string(128, '7'), true},
      {std::string(129, '7'), false},
      {"abcd/efgh", false},
      {"abcd efgh", false},
      {"abcdefgh\n", false},
      {"schlüssel-01", false},
      {"键键键键键键键键", false},
      {std::string("abcd\0efgh", 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_valid_idempotency_key(c.key), c.valid);
  }
}

TEST(RequestFingerprintTest, IsTheHashOfTheCanonicalFormWhateverTheKeyOrder) {
  const json payload = json::parse(R"({"c": [true, null], "b": "é", "a": 1})");
  // SHA-256 of {"a":1,"b":"é","c":[true,null]} in UTF-8.
  EXPECT_EQ(request_fingerprint(payload), "5456deeb7274f059402ef77756c84bdb32c704478c8cad816383bf13406d58ad");
  EXPECT_EQ(request_fingerprint(json::parse(R"({"a":1,"c":[true,null],"b":"é"})")), request_fingerprint(payload));
  // Only the order of object keys is ignored. Array order carries meaning, so swapping the two
  // elements must change the hash.
  EXPECT_NE(request_fingerprint(json::parse(R"({"a":1,"b":"é","c":[null,true]})")), request_fingerprint(payload));
}

TEST_F(IdempotencyTest, MalformedKeyIsRefusedBeforeTheActionRuns) {
  auto target = std::make_shared<FakeTarget>();
  target->current = make_run("r1", engine::RunStatus::running);
  for (const std::string& key : {std::string(7, 'a'), std::string(129, 'a'), std::string("abcd/efgh"),
                                std::string("abcd efgh")}) {
    SCOPED_TRACE(key);
    Headers headers;
    expect_api_error([&] { call(target, key, json::object(), headers); }, 400, "IDEMPOTENCY_KEY_INVALID",
                     KEY_INVALID_MESSAGE);
    EXPECT_FALSE(headers.contains(IDEMPOTENCY_REPLAYED_HEADER));
  }
  EXPECT_EQ(target->calls, 0);
  EXPECT_EQ(row_count(), 0);
}

TEST_F(IdempotencyTest, WithoutKeyTheActionRunsEveryTimeAndNothingIsStored) {
  auto target = std::make_shared<FakeTarget>();
  target->current = make_run("r1", engine::RunStatus::running);
  // An empty key counts as no key at all; it is not refused as too short.
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Headers headers;
    EXPECT_EQ(call(target, key, json::object(), headers), *target->current);
    EXPECT_FALSE(headers.contains(IDEMPOTENCY_REPLAYED_HEADER));
  }
  EXPECT_EQ(target->calls, 2);
  EXPECT_EQ(row_count(), 0);
}

TEST_F(IdempotencyTest, ActionThatFindsNothingIs404AndLeavesNoClaim) {
  auto target = std::make_shared<FakeTarget>();
  // The pass with a key matters most: a claim left in the table would make the later call with
  // that key something other than a first execution.
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>(KEY)}) {
    Headers headers;
    expect_api_error([&] { call(target, key, json::object(), headers); }, 404, "RESOURCE_NOT_FOUND",
                     "运行记录不存在");
    EXPECT_FALSE(headers.contains(IDEMPOTENCY_REPLAYED_HEADER));
  }
  EXPECT_EQ(row_count(), 0);

  // The same key works at once when the target turns up.
  target->current = make_run("r1", engine::RunStatus::running);
  Headers headers;
  EXPECT_EQ(call(target, KEY, json::object(), headers).id, "r1");
  EXPECT_EQ(headers.get(IDEMPOTENCY_REPLAYED_HEADER), "false");
}

TEST_F(IdempotencyTest, RepeatIsReplayedFromTheStoredRecordNotTheCurrentState) {
  auto target = std::make_shared<FakeTarget>();
  target->current = make_run("r1", engine::RunStatus::cancelled);
  // A copy, because `current` is changed below before the replay is compared.
  const RunRecord first_answer = *target->current;

  Headers first;
  EXPECT_EQ(call(target, KEY, json{{"reason", "手动取消"}}, first), first_answer);
  EXPECT_EQ(first.get(IDEMPOTENCY_REPLAYED_HEADER), "false");

  // The run moves on; a replay still answers what the first request saw.
  target->current->status = engine::RunStatus::completed;
  target->current->question = "已经变了";

  Headers second;
  EXPECT_EQ(call(target, KEY, json{{"reason", "手动取消"}}, second), first_answer);
  EXPECT_EQ(second.get(IDEMPOTENCY_REPLAYED_HEADER), "true");
  EXPECT_EQ(target->calls, 1);
}

TEST_F(IdempotencyTest, PayloadInAnotherKeyOrderIsAReplay) {
  auto target = std::make_shared<FakeTarget>();
  target->current = make_run("r1", engine::RunStatus::running);
  Headers first;
  // The nested object is reordered too, so the canonical form has to reach below the top level.
  call(target, KEY, json::parse(R"({"text":"补充","actor":{"id":"u1","role":"user"}})"), first);
  Headers second;
  call(target, KEY, json::parse(R"({"actor":{"role":"user","id":"u1"},"text":"补充"})"), second);
  EXPECT_EQ(second.get(IDEMPOTENCY_REPLAYED_HEADER), "true");
  EXPECT_EQ(target->calls, 1);
}

TEST_F(IdempotencyTest, DifferentPayloadUnderACompletedKeyIsRefused) {
  auto target = std::make_shared<FakeTarget>();
  target->current = make_run("r1", engine::RunStatus::running);
  Headers first;
  call(target, KEY, json{{"text", "一"}}, first);

  Headers second;
  // Scope and key match the finished operation and only the fingerprint differs, so this must be
  // neither replayed nor run.
  expect_api_error([&] { call(target, KEY, json{{"text", "二"}}, second); }, 409, "IDEMPOTENCY_KEY_REUSED",
                   "同一 Idempotency-Key 不能用于不同请求。");
  EXPECT_FALSE(second.contains(IDEMPOTENCY_REPLAYED_HEADER));
  EXPECT_EQ(target->calls, 1);
}

TEST_F(IdempotencyTest, RepeatWhileTheFirstRunsIsToldToWait) {
  auto target = std::make_shared<FakeTarget>();
  target->current = make_run("r1", engine::RunStatus::running);
  // The wait suspends the first action while it holds its claim, which lets the second call start
  // on the same thread. Without it the first could finish beforehand and the second would be a
  // replay.
  target->delay = std::chrono::milliseconds(50);

  boost::asio::io_context io;
  Headers first_headers;
  Headers second_headers;
  auto first = boost::asio::co_spawn(
      io, execute_idempotent_run_action(*store_, SCOPE, KEY, json::object(), action_on(target), first_headers),
      boost::asio::use_future);
  auto second = boost::asio::co_spawn(
      io, execute_idempotent_run_action(*store_, SCOPE, KEY, json::object(), action_on(target), second_headers),
      boost::asio::use_future);
  // Returns once both coroutines have ended, so the futures below are ready and nothing refers to
  // the headers any more.
  io.run();

  EXPECT_EQ(first.get().id, "r1");
  EXPECT_EQ(first_headers.get(IDEMPOTENCY_REPLAYED_HEADER), "false");
  // The future holds the second call's exception and rethrows it from `get()`, which therefore has
  // to be called inside the helper.
  expect_api_error([&] { second.get(); }, 409, "IDEMPOTENT_OPERATION_IN_PROGRESS",
                   "相同请求正在处理中，请稍后使用同一 Idempotency-Key 重试。");
  EXPECT_FALSE(second_headers.contains(IDEMPOTENCY_REPLAYED_HEADER));
  EXPECT_EQ(target->calls, 1);
}

TEST_F(IdempotencyTest, SameKeyForTwoRunsIsTwoOperations) {
  auto first_run = std::make_shared<FakeTarget>();
  first_run->current = make_run("r1", engine::RunStatus::running);
  auto second_run = std::make_shared<FakeTarget>();
  second_run->current = make_run("r2", engine::RunStatus::running);

  Headers first;
  Headers second;
  // An operation is identified by scope and key together, so the run id in the scope keeps these
  // two apart.
  EXPECT_EQ(call(first_run, KEY, json::object(), first, "runs:r1:advance").id, "r1");
  EXPECT_EQ(call(second_run, KEY, json::object(), second, "runs:r2:advance").id, "r2");
  EXPECT_EQ(first.get(IDEMPOTENCY_REPLAYED_HEADER), "false");
  EXPECT_EQ(second.get(IDEMPOTENCY_REPLAYED_HEADER), "false");
  EXPECT_EQ(first_run->calls, 1);
  EXPECT_EQ(second_run->calls, 1);
}

TEST_F(IdempotencyTest, FailingActionPassesItsFailureOnAndFreesTheKey) {
  auto target = std::make_shared<FakeTarget>();
  target->current = make_run("r1", engine::RunStatus::running);
  target->fail = true;

  Headers failed;
  EXPECT_THROW(call(target, KEY, json::object(), failed), ActionFailed);
  EXPECT_FALSE(failed.contains(IDEMPOTENCY_REPLAYED_HEADER));
  EXPECT_EQ(row_count(), 0);

  target->fail = false;
  Headers retried;
  EXPECT_EQ(call(target, KEY, json::object(), retried).id, "r1");
  EXPECT_EQ(retried.get(IDEMPOTENCY_REPLAYED_HEADER), "false");
  // The failed attempt and the retry; a stored failure would have left this at 1.
  EXPECT_EQ(target->calls, 2);
}

TEST_F(IdempotencyTest, StaleClaimOfAStoppedProcessIsTakenOver) {
  auto target = std::make_shared<FakeTarget>();
  target->current = make_run("r1", engine::RunStatus::running);
  // Writes the claim directly, with the fingerprint the call below will produce, so that age is
  // the only thing that decides. Sixteen minutes must stay longer than the stale window, or the
  // call would be refused as still in progress.
  store::claim_idempotent_operation(*store_, SCOPE, KEY, request_fingerprint(json::object()),
                                    store::IDEMPOTENCY_STALE_WINDOW, utc_now() - std::chrono::minutes(16));

  Headers headers;
  EXPECT_EQ(call(target, KEY, json::object(), headers).id, "r1");
  EXPECT_EQ(headers.get(IDEMPOTENCY_REPLAYED_HEADER), "false");
  EXPECT_EQ(target->calls, 1);
}

// A result type of its own, to show the wrapper is not tied to runs and that a
// resolver shapes replays only.
struct HighRiskCase {
  std::string id;
  int version = 0;
};

std::string case_to_text(const HighRiskCase& value) { return json{{"id", value.id}, {"version", value.version}}.dump(); }

// Must read back what `case_to_text` writes; `at` throws if a field is missing.
HighRiskCase case_from_text(const std::string& text) {
  const json value = json::parse(text);
  return HighRiskCase{value.at("id").get<std::string>(), value.at("version").get<int>()};
}

boost::asio::awaitable<std::optional<HighRiskCase>> produce_case(std::shared_ptr<int> calls) {
  ++*calls;
  co_return HighRiskCase{"case-1", 1};
}

boost::asio::awaitable<HighRiskCase> current_case(HighRiskCase stored) {
  // Differs from the 1 that `produce_case` returns, so the version alone tells whether the
  // resolver ran.
  stored.version = 7;
  co_return stored;
}

TEST_F(IdempotencyTest, ResolverShapesReplayedRecordsOnly) {
  auto calls = std::make_shared<int>(0);
  // Scope, key and payload are the same on each call, which makes the second one a replay.
  auto run = [&](Headers& headers) {
    return run_sync(execute_idempotent_model_action<HighRiskCase>(
        *store_, "high-risk:r1:facts", KEY, json{{"facts", json::array()}},
        [calls] { return produce_case(calls); }, headers, IdempotentRecordCodec<HighRiskCase>{case_to_text, case_from_text},
        [](HighRiskCase stored) { return current_case(std::move(stored)); }));
  };

  Headers first;
  // Would be 7 if the resolver were also applied to a fresh result.
  EXPECT_EQ(run(first).version, 1);
  Headers second;
  const HighRiskCase replayed = run(second);
  EXPECT_EQ(replayed.id, "case-1");
  EXPECT_EQ(replayed.version, 7);
  EXPECT_EQ(second.get(IDEMPOTENCY_REPLAYED_HEADER), "true");
  EXPECT_EQ(*calls, 1);
}

}  // namespace
