/*
 * Runs OpenAICompatibleProvider against FakeOpenAiPeer, a local server that hands out scripted
 * replies per path and records what it receives. A typical test scripts the peer, builds a profile
 * with profile_for, drives the coroutine through run_io and then compares both ends: the
 * Generation or ProviderRequestError the caller got, and the requests and connections the peer
 * saw. Once the script of a path is used up the peer gives its normal answer, which many tests
 * rely on for the success after a failure. Expected failures pass through failure_of, which also
 * sets last_failure_timed_out for the test to read next.
 */
#include "providers/endpoint_validation.hpp"
#include "providers/http_client.hpp"
#include "providers/openai_compatible_provider.hpp"

#include "common/first_of.hpp"
#include "providers/io_runner.hpp"
#include "support/fake_openai_peer.hpp"
#include "support/test_certificates.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace veltrin::providers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeOpenAiPeer;
using testing::PeerReply;
using testing::run_io;
using Clock = std::chrono::steady_clock;

// The profile asks for high effort in every test, so whether effort is sent depends on the
// `effort` flag alone. One retry is allowed by default: a test that wants an overload to end in
// failure must script two such replies, or set max_retries to 0. Streaming is left at the
// profile's own default, which the streaming tests below rely on.
ProviderProfile profile_for(const std::string& base_url, ProtocolMode mode, bool responses = false,
                            bool effort = false) {
  ProviderProfile profile;
  profile.id = "fake";
  profile.display_name = "测试服务";
  profile.provider_type = ProviderType::openai_compatible;
  profile.protocol_mode = mode;
  profile.base_url = base_url;
  profile.capabilities.supports_responses = responses;
  profile.capabilities.supports_reasoning_effort = effort;
  profile.reasoning_effort = ReasoningEffort::high;
  profile.timeout_seconds = 5;
  profile.max_retries = 1;
  return profile;
}

// The unit scales a Retry-After header as well as the schedule, so a header of 9 means a wait of
// 90 ms.
ClientSettings quick_waits() {
  ClientSettings settings;
  settings.retry_wait_unit = 10ms;  // one second of schedule becomes 10 ms
  return settings;
}

// Several tests compare whole request bodies with literals that contain these prompts and this
// model name, so a change here must be made there too.
Generation generate(OpenAICompatibleProvider& provider) {
  return run_io(provider.generate("问题是什么？", "你是分析席。", "fake-model", 0.2));
}

// Declared ahead because failure_of calls it with an argument that does not depend on its template
// parameter, so the name must be known where the template is defined.
bool caused_by_timeout(const std::exception& error);

// Whether the last failure seen by generate_failure was caused by a timeout
// (the cause is nested in the caught object, which a copy would cut off).
bool last_failure_timed_out = false;

// The failure a call ended with.
template <class Call>
ProviderRequestError failure_of(Call call) {
  try {
    call();
  } catch (const ProviderRequestError& error) {
    // Must happen inside the handler, before the error is returned by value. Each caught failure
    // overwrites the flag, so a test has to read it before it provokes the next one.
    last_failure_timed_out = caused_by_timeout(error);
    return error;
  }
  // The test is marked as failed but goes on, since the function has to return something. An
  // exception of another type is not caught here and ends the test.
  ADD_FAILURE() << "the call did not fail with ProviderRequestError";
  return ProviderRequestError("none");
}

ProviderRequestError generate_failure(OpenAICompatibleProvider& provider) {
  return failure_of([&] { generate(provider); });
}

// Walks down the chain of nested causes, one level for each recursion, and answers true at the
// first UpstreamTimeout. The error passed in is not itself tested, just what is nested in it. When
// nothing is nested, rethrow_if_nested returns normally and the walk ends with false; a cause that
// is not a std::exception ends it the same way.
bool caused_by_timeout(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const UpstreamTimeout&) {
    return true;
  } catch (const std::exception& inner) {
    return caused_by_timeout(inner);
  } catch (...) {
  }
  return false;
}

TEST(OpenAIClient, ChatCompletionsSendsTheDocumentedBodyAndReadsTextUsageAndAttempts) {
  FakeOpenAiPeer peer;
  OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "sk-test-secret");
  const Generation generation = generate(provider);
  EXPECT_EQ(generation.text, testing::FAKE_PEER_TEXT);
  EXPECT_EQ(generation.protocol, "chat_completions");
  EXPECT_EQ(generation.input_tokens, 13);
  EXPECT_EQ(generation.output_tokens, 5);
  // The profile asks for high effort but does not support it, so none is reported as applied.
  EXPECT_FALSE(generation.reasoning_effort_applied);
  ASSERT_EQ(generation.attempts.size(), 1u);
  const ProviderAttempt& attempt = generation.attempts[0];
  EXPECT_EQ(attempt.provider_id, "fake");
  EXPECT_EQ(attempt.provider_name, "测试服务");
  EXPECT_EQ(attempt.model, "fake-model");
  // The attempt keeps the path relative to the base URL, while the target the peer sees below
  // includes the base URL's /v1.
  EXPECT_EQ(attempt.endpoint, "/chat/completions");
  EXPECT_EQ(attempt.status_code, 200);
  EXPECT_EQ(attempt.upstream_request_id, "req-chat");
  EXPECT_FALSE(attempt.error_kind);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test-secret");
  // Compared as text and not as parsed JSON, so a change in key order or number format fails as
  // well.
  EXPECT_EQ(requests[0].body,
            R"({"model":"fake-model","messages":[{"role":"system","content":"你是分析席。"},)"
            R"({"role":"user","content":"问题是什么？"}],"temperature":0.2})");
}

TEST(OpenAIClient, BodiesLeaveWithTheirKeysInTheDocumentedOrderByteForByte) {
  struct Case {
    ProtocolMode mode;
    bool responses;
    bool effort;
    double temperature;
    std::string target;
    std::string body;
  };
  const std::string input =
      R"([{"role":"system","content":"你是分析席。"},{"role":"user","content":"问题是什么？"}])";
  // The second row turns on both capabilities, yet the explicit chat mode still decides the route
  // and no reasoning key is sent; its temperature of 1 must appear as 1.0. The third shows auto
  // mode choosing Responses when the profile supports it. The last has no reasoning key, although
  // the profile asks for high effort, because the capability is off. Neither Responses body
  // carries the temperature.
  const Case cases[] = {
      {ProtocolMode::chat_completions, false, false, 0.2, "/v1/chat/completions",
       R"({"model":"fake-model","messages":)" + input + R"(,"temperature":0.2})"},
      {ProtocolMode::chat_completions, true, true, 1, "/v1/chat/completions",
       R"({"model":"fake-model","messages":)" + input + R"(,"temperature":1.0})"},
      {ProtocolMode::auto_detect, true, true, 0.2, "/v1/responses",
       R"({"model":"fake-model","input":)" + input + R"(,"reasoning":{"effort":"high"}})"},
      {ProtocolMode::responses, true, false, 0.2, "/v1/responses", R"({"model":"fake-model","input":)" + input + "}"},
  };
  for (const Case& c : cases) {
    // A new peer for each row keeps its request list to the single request that row sends.
    FakeOpenAiPeer peer;
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), c.mode, c.responses, c.effort), "");
    run_io(provider.generate("问题是什么？", "你是分析席。", "fake-model", c.temperature));
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << c.body;
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].body, c.body);
  }
  // Text that is not UTF-8 goes out with replacement characters, never raw.
  FakeOpenAiPeer peer;
  OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "");
  // The byte 0xFF cannot occur in valid UTF-8, so it must leave as U+FFFD, whose three bytes are
  // EF BF BD. They stand in an ordinary literal between the raw ones below because raw strings do
  // not process escapes.
  run_io(provider.generate("a\xff", "s", "m", 0.5));
  EXPECT_EQ(peer.requests().at(0).body,
            R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"a)" "\xEF\xBF\xBD"
            R"("}],)"
            R"("temperature":0.5})");
}

TEST(OpenAIClient, ResponsesStyleSendsEffortOnlyWhenSupportedAndNoKeyMeansNoAuthorization) {
  FakeOpenAiPeer peer;
  // Both passes share one peer, so its request list grows and the latest entry is the one to look
  // at.
  for (const bool effort : {true, false}) {
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::auto_detect, true, effort), "");
    const Generation generation = generate(provider);
    EXPECT_EQ(generation.text, testing::FAKE_PEER_TEXT);
    EXPECT_EQ(generation.protocol, "responses");
    EXPECT_EQ(generation.input_tokens, 11);
    EXPECT_EQ(generation.output_tokens, 7);
    EXPECT_EQ(generation.reasoning_effort_applied, effort ? std::optional<std::string>("high") : std::nullopt);
    const auto request = peer.requests().back();
    EXPECT_EQ(request.target, "/v1/responses");
    EXPECT_EQ(request.headers.count("authorization"), 0u);
    const json body = json::parse(request.body);
    EXPECT_EQ(body.contains("reasoning"), effort);
    if (effort) {
      EXPECT_EQ(body["reasoning"], json({{"effort", "high"}}));
    }
    // Index 1 is the user message; the system message comes before it.
    EXPECT_EQ(body["input"][1], json({{"role", "user"}, {"content", "问题是什么？"}}));
    EXPECT_FALSE(body.contains("temperature"));
  }
}

TEST(OpenAIClient, AutoModeFallsBackToChatCompletionsOnlyForMissingRoutes) {
  for (const int status : {404, 405, 501}) {
    FakeOpenAiPeer peer;
    // Just the Responses route is scripted, so the second try, on the chat route, gets the peer's
    // normal answer. The refused first try stays in the attempts with its own error kind, although
    // the call as a whole succeeds.
    peer.script("/v1/responses", {PeerReply::json(status, "{}")});
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::auto_detect, true), "");
    const Generation generation = generate(provider);
    EXPECT_EQ(generation.protocol, "chat_completions") << status;
    ASSERT_EQ(generation.attempts.size(), 2u);
    EXPECT_EQ(generation.attempts[0].endpoint, "/responses");
    EXPECT_EQ(generation.attempts[0].error_kind, "http_" + std::to_string(status));
    EXPECT_EQ(generation.attempts[1].endpoint, "/chat/completions");
  }
  // An explicit Responses mode never falls back; other statuses fail in auto too.
  FakeOpenAiPeer peer;
  // The two clients below share this script and take its replies in order: the explicit client
  // gets the 404 and the auto client the 400. Swapping their calls would swap the statuses and
  // break both expectations.
  peer.script("/v1/responses", {PeerReply::json(404, "{}"), PeerReply::json(400, "{}")});
  OpenAICompatibleProvider explicit_mode(profile_for(peer.base_url(), ProtocolMode::responses, true), "");
  const ProviderRequestError refused = generate_failure(explicit_mode);
  EXPECT_STREQ(refused.what(), "上游返回 HTTP 404。请检查 Provider 配置后重试当前席位。");
  ASSERT_TRUE(refused.response());
  EXPECT_EQ(refused.response()->status_code, 404);
  OpenAICompatibleProvider auto_mode(profile_for(peer.base_url(), ProtocolMode::auto_detect, true), "");
  EXPECT_EQ(generate_failure(auto_mode).response()->status_code, 400);
  // Covers both clients at once: neither the 404 in explicit mode nor the 400 in auto mode may
  // lead to a request on the chat route.
  EXPECT_EQ(peer.request_count("/v1/chat/completions"), 0u);
}

TEST(OpenAIClient, OverloadedRepliesAreRetriedOnTheScheduleUpToTheLimit) {
  {  // one retry: two attempts, one wait of 1.5 schedule seconds
    FakeOpenAiPeer peer;
    // Both replies are needed: after a single 503 the retry would get the normal answer and the
    // call would succeed.
    peer.script("/v1/chat/completions", {PeerReply::json(503, "{}"), PeerReply::json(503, "{}")});
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "",
                                      quick_waits());
    const auto started = Clock::now();
    const ProviderRequestError error = generate_failure(provider);
    // 1.5 schedule seconds at 10 ms each are 15 ms. Just the lower bound is checked, as a busy
    // machine can make the call take longer.
    EXPECT_GE(Clock::now() - started, 15ms);
    EXPECT_STREQ(error.what(), "上游服务暂不可用（HTTP 503）。已按配置重试；请稍后重试当前席位。");
    ASSERT_EQ(error.attempts().size(), 2u);
    EXPECT_EQ(error.attempts()[0].attempt, 1);
    EXPECT_EQ(error.attempts()[1].attempt, 2);
    EXPECT_EQ(error.attempts()[1].error_kind, "http_503");
  }
  {  // no retries: a 429 fails at once
    FakeOpenAiPeer peer;
    peer.script("/v1/chat/completions", {PeerReply::json(429, "{}")});
    auto profile = profile_for(peer.base_url(), ProtocolMode::chat_completions);
    profile.max_retries = 0;
    OpenAICompatibleProvider provider(profile, "", quick_waits());
    const ProviderRequestError error = generate_failure(provider);
    EXPECT_STREQ(error.what(), "上游请求过多（HTTP 429）。已按配置重试；请稍后重试当前席位。");
    EXPECT_EQ(error.attempts().size(), 1u);
  }
  {  // four retries: waits of 1.5, 3, 4, 4; a Retry-After longer than the schedule is honoured
    FakeOpenAiPeer peer;
    PeerReply busy = PeerReply::json(429, "{}");
    busy.headers.emplace_back("Retry-After", "9");
    // Four overloaded replies use up the four retries, and the fifth try gets the peer's normal
    // answer.
    peer.script("/v1/chat/completions", {busy, PeerReply::json(502, "{}"), PeerReply::json(500, "{}"),
                                         PeerReply::json(504, "{}")});
    auto profile = profile_for(peer.base_url(), ProtocolMode::chat_completions);
    profile.max_retries = 4;
    OpenAICompatibleProvider provider(profile, "", quick_waits());
    const auto started = Clock::now();
    const Generation generation = generate(provider);
    // The first wait is the longer of 1.5 from the schedule and 9 from the header, so 90 ms. The
    // later waits follow the schedule at 3, 4 and 4, giving 200 ms in total; on the schedule alone
    // they would add up to 125 ms, so a header that was ignored could be noticed here.
    EXPECT_GE(Clock::now() - started, 90ms + 30ms + 40ms + 40ms);
    EXPECT_EQ(generation.attempts.size(), 5u);
    EXPECT_EQ(generation.attempts.back().status_code, 200);
  }
}

TEST(OpenAIClient, WaitsBetweenTriesNeverOutlastTheCallsTime) {
  // `at_least` and `below` bracket the duration of the whole call, and `attempts` also tells how
  // it ends: 2 means the retry succeeded, 1 means the call failed with the first reply.
  struct Case {
    const char* what;
    double timeout_seconds;
    std::optional<std::string> retry_after;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
    std::size_t attempts;
  };
  // One schedule second is 100 ms here: the first wait is 150 ms.
  const Case cases[] = {
      {"a Retry-After that fits is honoured", 1.0, "5", 500ms, 1000ms, 2},
      {"one that does not fit gives the schedule", 1.0, "10", 150ms, 1000ms, 2},
      {"a shorter one gives the schedule", 1.0, "1", 150ms, 1000ms, 2},
      {"no time for even the schedule fails at once", 0.1, "10", 0ms, 150ms, 1},
      {"the same without Retry-After", 0.1, std::nullopt, 0ms, 150ms, 1},
  };
  // Traced at 100 ms to the schedule second: a Retry-After of 5 is 500 ms and fits into the limit
  // of 1 s, while 10 is 1000 ms and does not, so the 150 ms of the schedule are used. A
  // Retry-After of 1 is 100 ms, shorter than the schedule, which wins again. With a limit of 100
  // ms not even 150 ms fit, so the call ends without waiting.
  for (const Case& c : cases) {
    FakeOpenAiPeer peer;
    PeerReply busy = PeerReply::json(429, "{}");
    if (c.retry_after) busy.headers.emplace_back("Retry-After", *c.retry_after);
    // One busy reply is enough, since a second try, if there is one, gets the normal answer.
    peer.script("/v1/chat/completions", {busy});
    auto profile = profile_for(peer.base_url(), ProtocolMode::chat_completions);
    profile.timeout_seconds = c.timeout_seconds;
    ClientSettings settings;
    settings.retry_wait_unit = 100ms;
    OpenAICompatibleProvider provider(profile, "", settings);
    const auto started = Clock::now();
    std::size_t attempts = 0;
    try {
      attempts = generate(provider).attempts.size();
      // Reaching this line means the call succeeded, which is right just for the rows that expect
      // a retry.
      EXPECT_EQ(c.attempts, 2u) << c.what;
    } catch (const ProviderRequestError& error) {
      // A call with no time left for a wait reports the 429 it received, not a timeout.
      EXPECT_STREQ(error.what(), "上游请求过多（HTTP 429）。已按配置重试；请稍后重试当前席位。") << c.what;
      attempts = error.attempts().size();
    }
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(attempts, c.attempts) << c.what;
    EXPECT_EQ(peer.request_count("/v1/chat/completions"), c.attempts) << c.what;
    EXPECT_GE(elapsed, c.at_least) << c.what;
    EXPECT_LT(elapsed, c.below) << c.what;
  }
}

TEST(OpenAIClient, ARequestTheServerTookIsNeverSentAgainUnrecorded) {
  PeerReply taken;
  // The peer counts such a request and then closes the connection without a reply, so the client
  // cannot tell whether it was acted on. Sending it again on its own could make the service do the
  // work twice.
  taken.mode = PeerReply::Mode::close_unanswered;
  struct Case {
    const char* what;
    std::vector<PeerReply> replies;
    int max_retries;
    std::size_t attempts;
  };
  // The first call leaves its connection kept alive; the second goes out on it.
  const Case cases[] = {
      {"taken on the kept connection", {PeerReply::json(200, R"({"choices":[]})"), taken}, 0, 1},
      {"taken on the retry after an overload", {PeerReply::json(200, R"({"choices":[]})"), PeerReply::json(503, "{}"), taken}, 1, 2},
  };
  for (const Case& c : cases) {
    FakeOpenAiPeer peer;
    peer.script("/v1/chat/completions", c.replies);
    auto profile = profile_for(peer.base_url(), ProtocolMode::chat_completions);
    profile.max_retries = c.max_retries;
    OpenAICompatibleProvider provider(profile, "", quick_waits());
    // An answer with an empty choices list still succeeds on the chat route, without a retry. This
    // call is here to leave an open connection behind for the next one.
    EXPECT_EQ(generate(provider).attempts.size(), 1u);
    const ProviderRequestError error = generate_failure(provider);
    EXPECT_STREQ(error.what(), "Provider request could not be completed") << c.what;
    // In the first row the close is the sole try. In the second the 503 is tried again as usual
    // and the close ends the call as its second try.
    ASSERT_EQ(error.attempts().size(), c.attempts) << c.what;
    EXPECT_EQ(error.attempts().back().error_kind, "closed") << c.what;
    // The connection ended before a status line arrived, so there is no code to record.
    EXPECT_FALSE(error.attempts().back().status_code) << c.what;
    // Every POST the service received is one recorded try.
    EXPECT_EQ(peer.request_count("/v1/chat/completions"), 1 + c.attempts) << c.what;
    // The count covers both calls: the second reused the kept connection, and no new one was
    // opened to repeat the lost request.
    EXPECT_EQ(provider.connections_opened(), 1u) << c.what;
  }
}

TEST(OpenAIClient, AKeptConnectionFoundClosedBeforeSendingIsReplacedUnseen) {
  FakeOpenAiPeer peer;
  PeerReply closing = PeerReply::json(200, R"({"choices":[{"message":{"content":"first"}}]})");
  // The peer answers in full and then closes, so the client keeps a connection that is already
  // dead by its next call.
  closing.close_after = true;
  peer.script("/v1/chat/completions", {closing});
  OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "");
  EXPECT_EQ(generate(provider).text, "first");
  // The second call must not start before the peer has closed its end, or the request might go out
  // on the old connection and count as taken. The deadline stops the wait from hanging the test,
  // and the assertion after it reports a close that did not come.
  const auto deadline = Clock::now() + 2s;
  while (peer.open_connections() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(peer.open_connections(), 0u);
  const Generation second = generate(provider);
  EXPECT_EQ(second.text, testing::FAKE_PEER_TEXT);
  // Replacing the dead connection is not recorded as a try, because no request had been sent on
  // it. The peer has seen two requests, one for each call.
  EXPECT_EQ(second.attempts.size(), 1u);
  EXPECT_EQ(peer.request_count("/v1/chat/completions"), 2u);
  EXPECT_EQ(provider.connections_opened(), 2u);
}

TEST(OpenAIClient, UpstreamRequestIdIsBounded) {
  EXPECT_EQ(bound_upstream_request_id(""), std::nullopt);
  EXPECT_EQ(bound_upstream_request_id("  \t"), std::nullopt);
  EXPECT_EQ(bound_upstream_request_id(" abc "), "abc");
  // An id of exactly 300 characters is the longest that passes unchanged.
  const std::string exact(300, 'a');
  EXPECT_EQ(bound_upstream_request_id(exact), exact);
  // The parts add up to 400 characters. The bounded form keeps 148 from the front and 149 from the
  // end with three dots between them, 300 in all, so exactly the 103 in the middle are lost.
  const std::string long_id = std::string(148, 'h') + std::string(103, 'm') + std::string(149, 't');
  const auto bounded = bound_upstream_request_id(long_id);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(*bounded, std::string(148, 'h') + "..." + std::string(149, 't'));

  FakeOpenAiPeer peer;
  PeerReply reply = PeerReply::json(200, R"({"choices":[{"message":{"content":"ok"}}]})");
  // The id is read from request-id here, while the stream replies further down carry it as
  // x-request-id.
  reply.headers.emplace_back("request-id", std::string(400, 'r'));
  peer.script("/v1/chat/completions", {reply});
  OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "");
  EXPECT_EQ(generate(provider).attempts[0].upstream_request_id->size(), 300u);
}

TEST(OpenAIClient, ResponsesTextExtractionRules) {
  struct Case {
    const char* reply;
    const char* text;
  };
  // The rows go from the most direct source to the deepest: output_text, then output as a string,
  // then the content of an item, then the text of its parts. A source that holds nothing but
  // blanks is passed over, yet a chosen text keeps its own blanks, as " item text " shows. Items
  // that are not objects and texts that are not strings are skipped, and a reply that is not an
  // object gives an empty text.
  const Case cases[] = {
      {R"({"output_text":"direct"})", "direct"},
      {R"({"output_text":"  ","output":"whole output"})", "whole output"},
      {R"({"output_text":"","output":[{"type":"message","content":[{"type":"output_text","text":"ok"}]}]})", "ok"},
      {R"({"output":[{"content":"  "},{"content":" item text "}]})", " item text "},
      {R"({"output":[1,{"content":[{"text":" "},{"text":"second"}]}]})", "second"},
      {R"({"output":[{"content":[{"text":5}]}]})", ""},
      {R"([1,2])", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_responses_text(json::parse(c.reply)), c.text) << c.reply;

  FakeOpenAiPeer peer;
  peer.script("/v1/responses", {PeerReply::json(200, R"({"output_text":" "})")});
  OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::responses, true), "");
  // The handler for ProviderRequestError comes first so that such an error cannot end up in the
  // runtime_error branch and be judged by its message alone.
  try {
    generate(provider);
    ADD_FAILURE() << "an empty Responses text must fail";
  } catch (const ProviderRequestError&) {
    ADD_FAILURE() << "an empty text is a plain failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Responses 接口成功但没有返回可用文本");
  }
}

TEST(OpenAIClient, BrokenAnswersBecomeRecordedFailures) {
  struct Case {
    PeerReply reply;
    std::string message;
    std::string kind;
  };
  PeerReply malformed = PeerReply::json(200, "{not json");
  // The body is not JSON either, but the connection breaks before it is complete, so the failure
  // must be recorded as closed and not as invalid_json.
  PeerReply dropped = PeerReply::json(200, std::string(4000, 'x'));
  dropped.mode = PeerReply::Mode::drop_mid_body;
  PeerReply endless = PeerReply::json(200, "");
  endless.mode = PeerReply::Mode::endless_body;
  const Case cases[] = {
      {malformed, "上游返回的内容不是有效的 JSON。请检查 Provider 地址后重试当前席位。", "invalid_json"},
      {dropped, "Provider request could not be completed", "closed"},
      {endless, "Provider request could not be completed", "answer_too_large"},
  };
  for (const Case& c : cases) {
    FakeOpenAiPeer peer;
    peer.script("/v1/chat/completions", {c.reply});
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "");
    const ProviderRequestError error = generate_failure(provider);
    EXPECT_EQ(error.what(), c.message);
    // The profile allows one retry, so a single attempt shows that none of these failures is tried
    // again.
    ASSERT_EQ(error.attempts().size(), 1u) << c.kind;
    EXPECT_EQ(error.attempts()[0].error_kind, c.kind);
  }
}

TEST(OpenAIClient, TimeLimitsEndWaitsForConnectReadAndWholeExchange) {
  {  // read: the service never answers
    FakeOpenAiPeer peer;
    PeerReply silent;
    silent.mode = PeerReply::Mode::no_answer;
    peer.script("/v1/chat/completions", {silent});
    auto profile = profile_for(peer.base_url(), ProtocolMode::chat_completions);
    profile.timeout_seconds = 0.3;
    OpenAICompatibleProvider provider(profile, "");
    const auto started = Clock::now();
    const ProviderRequestError error = generate_failure(provider);
    // The bound is well above the limit of 0.3 s to leave room for a slow machine, and well below
    // the 5 s that profile_for sets.
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_TRUE(last_failure_timed_out);
    EXPECT_EQ(error.attempts().at(0).error_kind, "timeout");
  }
  {  // whole exchange: every byte arrives in time but the body never ends soon enough
    FakeOpenAiPeer peer;
    // Blanks before a JSON value are valid, so the body would be accepted if it were ever
    // complete. Each pause of 50 ms is far below the limit of 0.3 s, which means a limit on single
    // reads would not end this call; the time for the whole exchange has to.
    PeerReply slow = PeerReply::json(200, std::string(200, ' ') + R"({"choices":[]})");
    slow.mode = PeerReply::Mode::slow_body;
    slow.delay = 50ms;
    peer.script("/v1/chat/completions", {slow});
    auto profile = profile_for(peer.base_url(), ProtocolMode::chat_completions);
    profile.timeout_seconds = 0.3;
    OpenAICompatibleProvider provider(profile, "");
    const auto started = Clock::now();
    const ProviderRequestError error = generate_failure(provider);
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_TRUE(last_failure_timed_out);
  }
  {  // connect: a TLS service that accepts but never completes the handshake
    boost::asio::io_context io;
    // Port 0 lets the system pick a free one. The kernel completes TCP connections for a listening
    // socket without an accept call, so the client gets through to the TLS handshake and then
    // hears nothing. The io_context is there for the acceptor and is not run.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const int port = silent.local_endpoint().port();
    auto profile = profile_for("https://127.0.0.1:" + std::to_string(port) + "/v1", ProtocolMode::chat_completions);
    profile.timeout_seconds = 0.3;
    OpenAICompatibleProvider provider(profile, "");
    const auto started = Clock::now();
    const ProviderRequestError error = generate_failure(provider);
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_TRUE(last_failure_timed_out);
  }
}

TEST(OpenAIClient, CancellingTheCallerEndsTheRequestInFlightAtOnce) {
  FakeOpenAiPeer peer;
  PeerReply silent;
  silent.mode = PeerReply::Mode::no_answer;
  peer.script("/v1/chat/completions", {silent});
  auto profile = profile_for(peer.base_url(), ProtocolMode::chat_completions);
  // Far beyond the bound of 1 s below, so the client's own limit cannot be what ends the call.
  profile.timeout_seconds = 60;
  OpenAICompatibleProvider provider(profile, "");
  const auto started = Clock::now();
  // An empty result means the 300 ms passed before the call produced an answer.
  const auto result = run_io(with_timeout(provider.generate("p", "s", "fake-model"), 300ms));
  EXPECT_FALSE(result);
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(peer.request_count("/v1/chat/completions"), 1u);
}

TEST(OpenAIClient, ConnectionsAreKeptAliveBetweenCallsUntilClosed) {
  FakeOpenAiPeer peer;
  OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "");
  generate(provider);
  generate(provider);
  // Another route of the same service goes over the same connection, so the count stays at 1 after
  // three calls.
  run_io(provider.list_models());
  EXPECT_EQ(provider.connections_opened(), 1u);
  EXPECT_EQ(peer.connections(), 1u);
  // Closing drops the kept connection but leaves the provider usable: the next call opens a second
  // one.
  run_io(provider.aclose());
  generate(provider);
  EXPECT_EQ(provider.connections_opened(), 2u);
}

TEST(OpenAIClient, TlsTrustsTheGivenAuthorityAndRefusesAnUnknownOne) {
  const testing::TestCertificates certificates = testing::make_test_certificates();
  // A certificate set from a separate authority, which did not sign the peer's certificate.
  const testing::TestCertificates stranger = testing::make_test_certificates("Unrelated CA");
  FakeOpenAiPeer peer(testing::PeerTls{certificates.server_cert_pem, certificates.server_key_pem});
  ClientSettings trusted;
  trusted.ca_file = testing::write_pem_file(certificates.ca_pem, "ca.pem").string();
  // A certificate lists host names and IP addresses in different kinds of entries, so both forms
  // are tried.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    OpenAICompatibleProvider provider(profile_for(peer.base_url(host), ProtocolMode::chat_completions), "k",
                                      trusted);
    EXPECT_EQ(generate(provider).text, testing::FAKE_PEER_TEXT) << host;
  }
  ClientSettings unknown;
  unknown.ca_file = testing::write_pem_file(stranger.ca_pem, "other.pem").string();
  // The second settings name no authority file at all, and the peer must be refused then too,
  // since its authority was made for this test.
  for (const ClientSettings& settings : {unknown, ClientSettings{}}) {
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "k", settings);
    const ProviderRequestError error = generate_failure(provider);
    EXPECT_STREQ(error.what(), "Provider request could not be completed");
    EXPECT_EQ(error.attempts().at(0).error_kind, "tls_error");
  }
}

TEST(OpenAIClient, HealthCheckAndModelListing) {
  struct Case {
    int status;
    std::string expected;
    std::optional<std::string> error;
  };
  // A 401 has a status of its own and no error text. Other failures still prove that something
  // answers at the address, so they count as a reachable route, with the code in the error.
  const Case cases[] = {{401, "authentication_error", std::nullopt},
                        {403, "route_reachable", "HTTP 403"},
                        {500, "route_reachable", "HTTP 500"}};
  for (const Case& c : cases) {
    FakeOpenAiPeer peer;
    peer.script("/v1/models", {PeerReply::json(c.status, "{}")});
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::auto_detect), "");
    // A failed check comes back as a report, whereas list_models below throws for a failed
    // listing. Each status is scripted once, so a repeated request would have got the normal
    // answer and reported "connected".
    const HealthReport report = run_io(provider.health_check());
    EXPECT_EQ(report.status, c.expected);
    EXPECT_EQ(report.protocol, "unknown");
    EXPECT_TRUE(report.models.empty());
    EXPECT_EQ(report.error, c.error);
  }
  FakeOpenAiPeer peer;
  OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::auto_detect), "");
  const HealthReport connected = run_io(provider.health_check());
  EXPECT_EQ(connected.status, "connected");
  EXPECT_EQ(connected.models, (std::vector<std::string>{"fake-model", "fake-model-2"}));
  EXPECT_EQ(run_io(provider.list_models()), connected.models);

  // The script is added after the peer has already given normal answers, and it applies to the
  // next request on this path.
  peer.script("/v1/models", {PeerReply::json(502, "{}")});
  try {
    run_io(provider.list_models());
    ADD_FAILURE() << "a failed listing must fail";
  } catch (const ProviderRequestError& error) {
    ASSERT_TRUE(error.response());
    EXPECT_EQ(error.response()->status_code, 502);
  }

  boost::asio::io_context io;
  int closed_port = 0;
  {
    // Binds to a port the system picks, notes its number and releases it at the end of the block.
    // With no listener left there, connecting is refused.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  OpenAICompatibleProvider refused(
      profile_for("http://127.0.0.1:" + std::to_string(closed_port) + "/v1", ProtocolMode::auto_detect), "");
  EXPECT_EQ(run_io(refused.health_check()).status, "connection_refused");
}

TEST(OpenAIClient, KeysNeverReachKeptErrorBodies) {
  FakeOpenAiPeer peer;
  const std::string key = "sk-very-secret-key-123";
  // The service repeats the key in its error message, which is how a key could end up in a body
  // kept for later display.
  peer.script("/v1/chat/completions",
              {PeerReply::json(401, R"({"error":{"message":"Incorrect API key provided: sk-very-secret-key-123"}})")});
  OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), key);
  const ProviderRequestError error = generate_failure(provider);
  ASSERT_TRUE(error.response());
  EXPECT_EQ(error.response()->body.find(key), std::string::npos);
  // The marker shows that the body was kept with the key replaced, and not simply dropped.
  EXPECT_NE(error.response()->body.find("[redacted]"), std::string::npos);
  EXPECT_EQ(std::string(error.what()).find(key), std::string::npos);
  // Even without a key in it, an over-long body is cut to exactly the bound.
  EXPECT_EQ(scrub_upstream_body(std::string(20000, 'a'), key).size(), MAX_KEPT_ERROR_BODY_BYTES);
}

TEST(OpenAIClient, RefusedAddressesFailConstructionOrTheCall) {
  auto metadata = profile_for("http://169.254.169.254/latest", ProtocolMode::auto_detect);
  // The address is refused by the constructor, before any request could be made.
  EXPECT_THROW(OpenAICompatibleProvider(metadata, ""), EndpointRefused);
  auto empty = profile_for("", ProtocolMode::auto_detect);
  EXPECT_THROW(OpenAICompatibleProvider(empty, ""), EndpointRefused);
  auto ccswitch = profile_for("http://10.0.0.2:15721", ProtocolMode::auto_detect);
  ccswitch.provider_type = ProviderType::ccswitch_local;
  ccswitch.local_only = true;
  // The message is checked along with the type, because it shows that the refusal comes from the
  // loopback rule for this provider type and not from some other check of the address.
  try {
    OpenAICompatibleProvider provider(ccswitch, "");
    ADD_FAILURE();
  } catch (const EndpointRefused& error) {
    EXPECT_STREQ(error.what(), "CC Switch 默认只允许本机 loopback 地址");
  }
}

}  // namespace
}  // namespace veltrin::providers

namespace veltrin::providers {
namespace {

// The headers are assigned and not appended, so nothing set by PeerReply::json stays beside the
// event-stream content type.
PeerReply event_stream(std::string body) {
  PeerReply reply = PeerReply::json(200, std::move(body));
  reply.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}, {"x-request-id", "req-stream"}};
  return reply;
}

// The text goes into the JSON without escaping, so callers must not pass quotes, backslashes or
// control characters. The empty line at the end is what completes an event.
std::string chat_event(const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"},\"finish_reason\":null}]}\n\n";
}

// The ending of a normal chat stream: the finish reason, the usage in an event with no choices,
// and the end mark. A body without it counts as cut off, which the failure cases below make use
// of.
const std::string CHAT_TAIL = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                              "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":13,\"completion_tokens\":5}}\n\n"
                              "data: [DONE]\n\n";

// Puts the finished result beside the pieces the callback received, so a test can compare the two.
struct LiveCall {
  Generation generation;
  std::vector<std::string> pieces;
};

LiveCall generate_live(OpenAICompatibleProvider& provider, double temperature = 0.2) {
  LiveCall call;
  // The callback refers to a local variable, which is fine because run_io returns after the
  // coroutine has ended.
  call.generation = run_io(provider.generate_live("问题是什么？", "你是分析席。", "fake-model", temperature,
                                                  [&](std::string_view text) { call.pieces.emplace_back(text); }));
  return call;
}

ProviderRequestError live_failure(OpenAICompatibleProvider& provider) {
  // The pieces that arrived before the failure are discarded with the call; just the error is
  // kept.
  return failure_of([&] { generate_live(provider); });
}

TEST(OpenAIClientStreaming, LiveBodiesAddOnlyTheStreamKeysAfterTheOthersAndOnlyWhenTheProfileStreams) {
  const std::string input =
      R"([{"role":"system","content":"你是分析席。"},{"role":"user","content":"问题是什么？"}])";
  // Chat completions needs stream_options to have the usage sent in its stream. The Responses rows
  // get just the stream flag, as that protocol reports its usage in the response.completed event.
  const struct {
    ProtocolMode mode;
    bool responses;
    bool effort;
    bool streams;
    std::string target;
    std::string body;
  } cases[] = {
      {ProtocolMode::chat_completions, false, false, true, "/v1/chat/completions",
       R"({"model":"fake-model","messages":)" + input +
           R"(,"temperature":0.2,"stream":true,"stream_options":{"include_usage":true}})"},
      {ProtocolMode::auto_detect, true, true, true, "/v1/responses",
       R"({"model":"fake-model","input":)" + input + R"(,"reasoning":{"effort":"high"},"stream":true})"},
      {ProtocolMode::responses, true, false, true, "/v1/responses",
       R"({"model":"fake-model","input":)" + input + R"(,"stream":true})"},
      // A profile that does not stream sends today's body and reads today's answer.
      {ProtocolMode::chat_completions, false, false, false, "/v1/chat/completions",
       R"({"model":"fake-model","messages":)" + input + R"(,"temperature":0.2})"},
      {ProtocolMode::responses, true, true, false, "/v1/responses",
       R"({"model":"fake-model","input":)" + input + R"(,"reasoning":{"effort":"high"}})"},
  };
  for (const auto& c : cases) {
    FakeOpenAiPeer peer;
    auto profile = profile_for(peer.base_url(), c.mode, c.responses, c.effort);
    profile.capabilities.supports_streaming = c.streams;
    OpenAICompatibleProvider provider(profile, "");
    const LiveCall call = generate_live(provider);
    // The peer answers JSON: a JSON answer to a streamed request reads as today.
    EXPECT_FALSE(call.generation.text.empty()) << c.body;
    // An answer that arrives as one JSON document is returned in the Generation without passing
    // through the callback, even if the request asked for a stream.
    EXPECT_TRUE(call.pieces.empty()) << c.body;
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << c.body;
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].body, c.body);
  }
}

TEST(OpenAIClientStreaming, StreamedAnswersArriveInPiecesWithTheirUsageAndAttempt) {
  {
    FakeOpenAiPeer peer;
    // Each Chinese character takes three bytes, so cuts every seven bytes fall inside characters
    // as well as inside lines.
    PeerReply reply = event_stream(chat_event("表态：") + chat_event("部分认同。") + chat_event("中") + CHAT_TAIL);
    reply.mode = PeerReply::Mode::slow_body;
    reply.delay = 2ms;
    reply.piece_bytes = 7;  // cuts lines and characters anywhere
    peer.script("/v1/chat/completions", {reply});
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "");
    const LiveCall call = generate_live(provider);
    EXPECT_EQ(call.generation.text, "表态：部分认同。中");
    // The pieces match the events and not the network reads: three events give three pieces, each
    // with its characters whole.
    EXPECT_EQ(call.pieces, (std::vector<std::string>{"表态：", "部分认同。", "中"}));
    EXPECT_EQ(call.generation.input_tokens, 13);
    EXPECT_EQ(call.generation.output_tokens, 5);
    EXPECT_EQ(call.generation.protocol, "chat_completions");
    ASSERT_EQ(call.generation.attempts.size(), 1u);
    EXPECT_EQ(call.generation.attempts[0].status_code, 200);
    EXPECT_EQ(call.generation.attempts[0].upstream_request_id, "req-stream");
    EXPECT_FALSE(call.generation.attempts[0].error_kind);
  }
  {
    FakeOpenAiPeer peer;
    peer.script("/v1/responses",
                {event_stream("event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
                              "\"delta\":\"初步观点\"}\n\nevent: response.completed\ndata: {\"type\":"
                              "\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":21,"
                              "\"output_tokens\":8}}}\n\n")});
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::responses, true, true), "");
    const LiveCall call = generate_live(provider);
    // The text comes from the delta event alone, since the completed event here carries nothing
    // but the usage.
    EXPECT_EQ(call.generation.text, "初步观点");
    EXPECT_EQ(call.generation.input_tokens, 21);
    EXPECT_EQ(call.generation.output_tokens, 8);
    EXPECT_EQ(call.generation.protocol, "responses");
    EXPECT_EQ(call.generation.reasoning_effort_applied, "high");
  }
}

TEST(OpenAIClientStreaming, AFailureMidStreamIsThatTrysRecordedFailure) {
  // The long second event leaves plenty of body to lose after the first event.
  PeerReply dropped = event_stream(chat_event("半句") + chat_event(std::string(3000, 'x')));
  dropped.mode = PeerReply::Mode::drop_mid_body;
  // The event itself is complete, but no tail follows it. The end of the body is therefore not
  // taken as the end of the answer.
  PeerReply unfinished = event_stream(chat_event("半句"));
  PeerReply reported = event_stream(chat_event("半句") + "data: {\"error\":{\"message\":\"upstream overloaded\"}}\n\n");
  // Each event is 4067 bytes long, so about 2,320 of them are needed to reach 9 MiB, which is over
  // the client's bound.
  std::string huge;
  while (huge.size() < 9u * 1024 * 1024) huge += chat_event(std::string(4000, 'x'));
  // The tail makes this a well-formed stream, so its size is the one reason left for it to fail.
  PeerReply too_large = event_stream(huge + CHAT_TAIL);
  PeerReply overloaded = PeerReply::json(503, R"({"error":{"message":"busy"}})");
  const struct {
    const char* name;
    std::vector<PeerReply> replies;
    std::string message;
    std::vector<std::string> kinds;
  } cases[] = {
      {"connection dropped", {dropped}, "Provider request could not be completed", {"closed"}},
      {"closed before the end", {unfinished}, "Provider request could not be completed", {"closed"}},
      {"error reported", {reported}, "上游在输出过程中报告错误：upstream overloaded", {"stream_error"}},
      {"over the size bound", {too_large}, "Provider request could not be completed", {"answer_too_large"}},
      // Overloaded tries are retried as today; their bodies are kept.
      {"overloaded twice", {overloaded, overloaded}, "上游服务暂不可用（HTTP 503）。已按配置重试；请稍后重试当前席位。",
       {"http_503", "http_503"}},
  };
  for (const auto& c : cases) {
    FakeOpenAiPeer peer;
    peer.script("/v1/chat/completions", c.replies);
    // The short waits matter for the overloaded row, whose retry would otherwise come 1.5 s later.
    OpenAICompatibleProvider provider(profile_for(peer.base_url(), ProtocolMode::chat_completions), "",
                                      quick_waits());
    const ProviderRequestError error = live_failure(provider);
    EXPECT_EQ(error.what(), c.message) << c.name;
    std::vector<std::string> kinds;
    // A try without an error kind becomes an empty string and so shows up in the comparison. The
    // comparison also fixes the number of tries: a failure in the middle of a stream is recorded
    // once and not tried again, though the profile allows a retry.
    for (const ProviderAttempt& attempt : error.attempts()) kinds.push_back(attempt.error_kind.value_or(""));
    EXPECT_EQ(kinds, c.kinds) << c.name;
    // Turned into a string first, as comparing two character pointers would compare addresses.
    if (std::string(c.name) == "overloaded twice") {
      ASSERT_TRUE(error.response());
      // The request asked for a stream, but the body of the refusal is still read and kept as it
      // came.
      EXPECT_EQ(error.response()->body, R"({"error":{"message":"busy"}})");
    }
  }
}

TEST(OpenAIClientStreaming, AnEndlessTrickleIsCutByTheExchangeTime) {
  FakeOpenAiPeer peer;
  std::string body;
  // An event here is 70 bytes, so the body has 14,000. At 8 bytes every 20 ms that makes 1,750
  // pieces and about 35 s, while data keeps arriving well within the limit of 0.3 s. Just a limit
  // on the whole exchange can end the call in time.
  for (int i = 0; i < 200; ++i) body += chat_event("字");
  PeerReply trickle = event_stream(body);
  trickle.mode = PeerReply::Mode::slow_body;
  trickle.delay = 20ms;
  trickle.piece_bytes = 8;
  peer.script("/v1/chat/completions", {trickle});
  auto profile = profile_for(peer.base_url(), ProtocolMode::chat_completions);
  profile.timeout_seconds = 0.3;
  OpenAICompatibleProvider provider(profile, "");
  const auto started = Clock::now();
  const ProviderRequestError error = live_failure(provider);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(last_failure_timed_out);
  // The events that had already arrived do not turn the cut stream into a shorter answer; the try
  // is recorded as a timeout.
  EXPECT_EQ(error.attempts().at(0).error_kind, "timeout");
}

}  // namespace
}  // namespace veltrin::providers
