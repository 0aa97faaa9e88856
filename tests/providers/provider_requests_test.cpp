/*
 * Checks how the bodies of create and patch requests are read, and that a key given in one stays
 * hidden. Both are strict: an unlisted key is an error here, unlike in a stored profile. A create
 * body fills omitted fields with defaults, while a patch keeps "omitted" apart from "given", so
 * that its user can change just what was sent. Refusals run through one helper that expects a
 * single error with a known path and type. The last test covers variable names that may not be
 * used for provider keys.
 */
#include "providers/provider_requests.hpp"

#include "common/json_record_reader.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace veltrin::providers {

// Lets the tests read a secret back, which reveal allows only with a CredentialStoreAccess value.
// It stands outside the unnamed namespace so that its qualified name can be used from other files.
// The result is a reference, so use it while the secret is alive.
struct SecretStringTestAccess {
  static const std::string& reveal(const SecretString& secret) { return secret.reveal(CredentialStoreAccess{}); }
};

namespace {

// True when writing the value to a stream compiles. Used negatively below, it turns a newly added
// output operator into a build error.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

// A key must not reach a log line, a string or a JSON body by accident.
static_assert(!Streamable<SecretString>);
// These two rule out implicit conversion, so a secret cannot slip into a parameter that takes
// text.
static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
// Constructibility also covers explicit conversion, so this is stricter than the two checks above:
// even a deliberate json(secret) must not compile.
static_assert(!std::is_constructible_v<nlohmann::json, const SecretString&>);

// One body that must be refused and the single error expected for it. The type is the fixed code
// of the error, compared in every case, while the message is compared only where its wording
// matters.
struct Refusal {
  const char* name;
  nlohmann::json body;
  std::string path;
  std::string type;
  std::string message;  // empty: any
};

// Runs each body through the reader of Record. An accepted body is recorded as a failure and the
// loop goes on, while an exception other than ValidationError leaves the function and fails the
// whole test.
template <class Record>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)read_record<Record>(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      // The count must hold before errors()[0] is read, hence ASSERT. It returns from this
      // function at once, so the remaining cases are not run after such a failure. It also means
      // that a case must break one rule only.
      ASSERT_EQ(e.errors().size(), 1u) << e.what();
      EXPECT_EQ(field_path_text(e.errors()[0].location), c.path);
      EXPECT_EQ(e.errors()[0].type, c.type);
      if (!c.message.empty()) {
        EXPECT_EQ(e.errors()[0].message, c.message);
      }
    }
  }
}

// Builds a valid create body with extra laid over it. Unlike merge_patch, update stores a null as
// a value, so this can send a null field but cannot remove one. The cases with a missing name or
// type therefore spell out their bodies.
nlohmann::json create_body(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json body = {{"display_name", "中转"}, {"provider_type", "openai_compatible"}};
  body.update(extra);
  return body;
}

TEST(ProviderCreate, ReadsDefaultsForOmittedFields) {
  const ProviderCreate c = read_record<ProviderCreate>(create_body());
  EXPECT_EQ(c.display_name, "中转");
  EXPECT_EQ(c.provider_type, ProviderType::openai_compatible);
  EXPECT_EQ(c.protocol_mode, ProtocolMode::auto_detect);
  // An omitted address or model reads as empty text, not as an error, so code that uses the
  // request must expect both to be empty.
  EXPECT_EQ(c.base_url, "");
  EXPECT_FALSE(c.api_key_env.has_value());
  EXPECT_FALSE(c.api_key.has_value());
  EXPECT_EQ(c.default_model, "");
  EXPECT_EQ(c.reasoning_effort, ReasoningEffort::high);
  EXPECT_EQ(c.timeout_seconds, 30);
  EXPECT_EQ(c.max_retries, 1);
  EXPECT_TRUE(c.enabled);
}

TEST(ProviderCreate, ReadsEveryField) {
  const ProviderCreate c = read_record<ProviderCreate>(create_body({{"protocol_mode", "responses"},
                                                                    {"base_url", "https://relay.example/v1/"},
                                                                    {"api_key_env", "RELAY_KEY_2"},
                                                                    {"api_key", "sk-12345"},
                                                                    {"default_model", "m"},
                                                                    {"reasoning_effort", "max"},
                                                                    {"timeout_seconds", 180},
                                                                    {"max_retries", 0},
                                                                    {"enabled", false}}));
  EXPECT_EQ(c.protocol_mode, ProtocolMode::responses);
  // The request keeps the trailing slash as sent. It is dropped only once the address is assigned
  // to a profile's base_url.
  EXPECT_EQ(c.base_url, "https://relay.example/v1/");
  EXPECT_EQ(c.api_key_env, "RELAY_KEY_2");
  ASSERT_TRUE(c.api_key.has_value());
  EXPECT_EQ(SecretStringTestAccess::reveal(*c.api_key), "sk-12345");
  EXPECT_EQ(c.default_model, "m");
  EXPECT_EQ(c.reasoning_effort, ReasoningEffort::max);
  // 180 seconds and 0 retries are the last accepted values at their ends of the ranges; 181 is
  // refused further down.
  EXPECT_EQ(c.timeout_seconds, 180);
  EXPECT_EQ(c.max_retries, 0);
  EXPECT_FALSE(c.enabled);
}

// When creating, null and omission mean the same for these two fields. A patch treats a null
// api_key_env differently.
TEST(ProviderCreate, TakesNullForTheOptionalKeyFields) {
  const ProviderCreate c = read_record<ProviderCreate>(create_body({{"api_key_env", nullptr}, {"api_key", nullptr}}));
  EXPECT_FALSE(c.api_key_env.has_value());
  EXPECT_FALSE(c.api_key.has_value());
}

// Eight characters are the minimum, and these eight take 24 bytes in UTF-8. The seven-character
// case in the next test takes 21 bytes, so a check that counted bytes would wrongly let it
// through.
TEST(ProviderCreate, CountsKeyLengthInCharacters) {
  const ProviderCreate c = read_record<ProviderCreate>(create_body({{"api_key", "密钥密钥密钥密钥"}}));
  ASSERT_TRUE(c.api_key.has_value());
  EXPECT_EQ(SecretStringTestAccess::reveal(*c.api_key), "密钥密钥密钥密钥");
}

// The variable name must start with an upper-case letter and may not contain a dash, while digits
// and underscores are fine later on, as RELAY_KEY_2 shows above. Empty text is refused by the same
// pattern, so null is the way to send no variable. A null name gives string_type, and an absent
// one gives missing.
TEST(ProviderCreate, RefusesBodiesOutsideItsRules) {
  expect_refusals<ProviderCreate>({
      {"unlisted key", create_body({{"api_key_reference", "X"}}), "api_key_reference", "extra_forbidden", ""},
      {"lower-case variable", create_body({{"api_key_env", "openai_key"}}), "api_key_env",
       "string_pattern_mismatch", ""},
      {"variable starting with a digit", create_body({{"api_key_env", "1KEY"}}), "api_key_env",
       "string_pattern_mismatch", ""},
      {"variable starting with underscore", create_body({{"api_key_env", "_KEY"}}), "api_key_env",
       "string_pattern_mismatch", ""},
      {"variable with a dash", create_body({{"api_key_env", "MY-KEY"}}), "api_key_env", "string_pattern_mismatch",
       ""},
      {"empty variable", create_body({{"api_key_env", ""}}), "api_key_env", "string_pattern_mismatch", ""},
      {"seven-character key", create_body({{"api_key", "sk-1234"}}), "api_key", "string_too_short",
       "长度不能少于 8 个字符"},
      {"seven Chinese characters", create_body({{"api_key", "密钥密钥密钥密"}}), "api_key", "string_too_short", ""},
      {"key that is not text", create_body({{"api_key", 12345678}}), "api_key", "string_type", ""},
      {"missing name", {{"provider_type", "mock"}}, "display_name", "missing", ""},
      {"missing type", {{"display_name", "x"}}, "provider_type", "missing", ""},
      {"unknown type", create_body({{"provider_type", "other"}}), "provider_type", "enum", ""},
      {"unknown protocol", create_body({{"protocol_mode", "grpc"}}), "protocol_mode", "enum", ""},
      {"unknown effort", create_body({{"reasoning_effort", "extreme"}}), "reasoning_effort", "enum", ""},
      {"timeout 0", create_body({{"timeout_seconds", 0}}), "timeout_seconds", "greater_than_equal", ""},
      {"timeout 181", create_body({{"timeout_seconds", 181}}), "timeout_seconds", "less_than_equal", ""},
      {"five retries", create_body({{"max_retries", 5}}), "max_retries", "less_than_equal", ""},
      {"null name", create_body({{"display_name", nullptr}}), "display_name", "string_type", ""},
  });
}

// The key has seven characters and is refused for its length. Error texts tend to end up in
// responses and logs, so neither what() nor the message may quote the value.
TEST(ProviderCreate, NeverEchoesARefusedKey) {
  try {
    (void)read_record<ProviderCreate>(create_body({{"api_key", "sk-abcd"}}));
    FAIL() << "accepted";
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()).find("sk-abcd"), std::string::npos);
    EXPECT_EQ(e.errors()[0].message.find("sk-abcd"), std::string::npos);
  }
}

// Each operand tests whether an optional holds something, not the value inside. A patch with
// enabled set to false would therefore count as a change.
TEST(ProviderPatch, AnEmptyBodyChangesNothing) {
  const ProviderPatch p = read_record<ProviderPatch>(nlohmann::json::object());
  EXPECT_FALSE(p.display_name || p.protocol_mode || p.base_url || p.api_key_env || p.api_key || p.default_model ||
               p.reasoning_effort || p.timeout_seconds || p.max_retries || p.enabled);
}

// Empty text and false are real values in a patch: the address and the model can be cleared and
// the profile switched off. The limits of 1 second and 4 retries are accepted.
TEST(ProviderPatch, ReadsThePresentFields) {
  const ProviderPatch p = read_record<ProviderPatch>({{"display_name", "新名"},
                                                      {"protocol_mode", "chat_completions"},
                                                      {"base_url", ""},
                                                      {"api_key_env", "NEW_KEY"},
                                                      {"api_key", "sk-abcdefgh"},
                                                      {"default_model", ""},
                                                      {"reasoning_effort", "low"},
                                                      {"timeout_seconds", 1},
                                                      {"max_retries", 4},
                                                      {"enabled", false}});
  EXPECT_EQ(p.display_name, "新名");
  EXPECT_EQ(p.protocol_mode, ProtocolMode::chat_completions);
  EXPECT_EQ(p.base_url, "");
  ASSERT_TRUE(p.api_key_env.has_value());
  EXPECT_EQ(*p.api_key_env, "NEW_KEY");
  ASSERT_TRUE(p.api_key.has_value());
  EXPECT_EQ(SecretStringTestAccess::reveal(*p.api_key), "sk-abcdefgh");
  EXPECT_EQ(p.default_model, "");
  EXPECT_EQ(p.reasoning_effort, ReasoningEffort::low);
  EXPECT_EQ(p.timeout_seconds, 1);
  EXPECT_EQ(p.max_retries, 4);
  // An empty optional does not equal false, so this also proves that the field was read as
  // present.
  EXPECT_EQ(p.enabled, false);
}

// api_key_env has two optional layers: the outer tells whether the body named the field, the inner
// whether it held text. Null gives a filled outer and an empty inner layer, meaning "clear it". A
// null api_key leaves no trace, so a saved key cannot be cleared this way.
TEST(ProviderPatch, NullClearsTheVariableAndIgnoresTheKey) {
  const ProviderPatch p = read_record<ProviderPatch>({{"api_key_env", nullptr}, {"api_key", nullptr}});
  ASSERT_TRUE(p.api_key_env.has_value());
  EXPECT_FALSE(p.api_key_env->has_value());
  EXPECT_FALSE(p.api_key.has_value());
}

// These fields have no empty state that null could stand for, so it is refused instead of being
// read as "unchanged". The message is compared in full.
TEST(ProviderPatch, RefusesNullForFieldsThatMustBeOmitted) {
  std::vector<Refusal> cases;
  for (const char* key : {"display_name", "protocol_mode", "base_url", "default_model", "reasoning_effort",
                          "timeout_seconds", "max_retries", "enabled"}) {
    cases.push_back({key, {{key, nullptr}}, key, "value_error",
                     "Omit unchanged fields instead of setting them to null"});
  }
  expect_refusals<ProviderPatch>(cases);
}

// provider_type is not part of a patch at all, so even a valid type is refused as an unlisted key.
// Enum names are case-sensitive, and text is not converted to a flag.
TEST(ProviderPatch, RefusesBodiesOutsideItsRules) {
  expect_refusals<ProviderPatch>({
      {"type change", {{"provider_type", "mock"}}, "provider_type", "extra_forbidden", ""},
      {"unlisted key", {{"is_active", true}}, "is_active", "extra_forbidden", ""},
      {"lower-case variable", {{"api_key_env", "key"}}, "api_key_env", "string_pattern_mismatch", ""},
      {"short key", {{"api_key", "1234567"}}, "api_key", "string_too_short", ""},
      {"timeout 0", {{"timeout_seconds", 0}}, "timeout_seconds", "greater_than_equal", ""},
      {"negative retries", {{"max_retries", -1}}, "max_retries", "greater_than_equal", ""},
      {"text for a flag", {{"enabled", "yes"}}, "enabled", "bool_type", ""},
      {"unknown protocol", {{"protocol_mode", "AUTO"}}, "protocol_mode", "enum", ""},
  });
}

}  // namespace
}  // namespace veltrin::providers

namespace veltrin::providers {
namespace {

// The VELTRIN_ prefix alone does not decide: two names that carry it may hold provider keys and
// three may not. The refused names fit the upper-case pattern, so they are caught by a separate
// rule, which reports value_error and not string_pattern_mismatch. Create and patch must both
// apply it.
TEST(ProviderRequests, ServiceVariablesCannotBeNamedAsKeys) {
  EXPECT_TRUE(may_hold_provider_key("DEEPSEEK_API_KEY"));
  EXPECT_TRUE(may_hold_provider_key("VELTRIN_OPENAI_API_KEY"));
  EXPECT_TRUE(may_hold_provider_key("VELTRIN_CUSTOM_API_KEY"));
  EXPECT_FALSE(may_hold_provider_key("VELTRIN_INTERNAL_API_TOKEN"));
  EXPECT_FALSE(may_hold_provider_key("VELTRIN_DESKTOP_TOKEN"));
  EXPECT_FALSE(may_hold_provider_key("VELTRIN_HIGH_RISK_REVIEWERS"));
  expect_refusals<ProviderCreate>({
      {"internal token", {{"display_name", "x"}, {"provider_type", "openai_compatible"},
                          {"api_key_env", "VELTRIN_INTERNAL_API_TOKEN"}},
       "api_key_env", "value_error", std::string(SERVICE_VARIABLE_MESSAGE)},
  });
  expect_refusals<ProviderPatch>({
      {"reviewers", {{"api_key_env", "VELTRIN_HIGH_RISK_REVIEWERS"}}, "api_key_env", "value_error",
       std::string(SERVICE_VARIABLE_MESSAGE)},
  });
  // The expected value is written with both optional layers, so the comparison requires the field
  // to be present and to hold this text.
  EXPECT_EQ(read_record<ProviderPatch>(nlohmann::json{{"api_key_env", "VELTRIN_OPENAI_API_KEY"}}).api_key_env,
            std::optional<std::optional<std::string>>(std::string("VELTRIN_OPENAI_API_KEY")));
}

}  // namespace
}  // namespace veltrin::providers
