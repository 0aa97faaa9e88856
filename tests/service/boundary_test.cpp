/*
 * Checks the functions that decide whether a request may enter: host, browser origin, internal
 * token, acting person, reviewer secret and the legacy write switch. Most are called directly with
 * header values, where nullopt stands for a missing header and differs in type, but often not in
 * outcome, from an empty one. Settings come from environment variables that ScopedEnv sets and
 * restores. Bad startup settings raise StartupError, while bad requests raise ApiError or
 * HttpError with a status.
 */
#include "service/boundary.hpp"

#include "service/api_error.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace veltrin;
using namespace veltrin::service;
using veltrin::testing::TEST_TOKEN;

namespace {

// Sets or clears a variable for one scope and puts the earlier state back, including the state of
// not being set. Nested instances for the same name work because destructors run in reverse order.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copies the old value at once, since the pointer from getenv may become invalid when the
    // variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    // setenv copies the value, so callers may pass c_str() of a temporary string.
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass constants.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Boundary, TrustsOnlyLoopbackHostNames) {
  struct Case {
    std::optional<std::string> host;
    bool trusted;
  };
  // Letter case and the port do not matter, but the name must match exactly: a trailing dot, user
  // information or another loopback-like address is refused, as are an empty and a missing header.
  const Case cases[] = {
      {"127.0.0.1:8001", true}, {"localhost:8001", true}, {"LOCALHOST", true},   {"[::1]:8001", true},
      {"localhost", true},      {"192.168.1.5:8001", false}, {"example.com", false}, {"localhost.:8001", false},
      {"[::2]:8001", false},    {"user@localhost", false},  {"", false},           {std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_is_trusted(c.host ? std::optional<std::string_view>(*c.host) : std::nullopt), c.trusted)
        << c.host.value_or("<absent>");
  }
}

TEST(Boundary, BrowserOriginRules) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> site;
    bool trusted;
  };
  // With neither header present the request is trusted, as for a client that is not a browser. An
  // origin must be http or https on a loopback, private or link-local host with an allowed port
  // written out; a final slash or a dot after localhost is tolerated, a path, query or user part
  // is not. The Sec-Fetch-Site value is judged as well, so cross-site is refused even beside a
  // good origin.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"http://localhost:3000", std::nullopt, true},
      {"http://192.168.1.20:3000", std::nullopt, true},
      {"http://[fe80::1]:3000", std::nullopt, true},
      {"https://10.1.2.3:3000/", std::nullopt, true},
      {"http://127.0.0.1:3000", "SAME-ORIGIN", true},
      {"http://localhost.:3000", "none", true},
      {"http://[fd12::1]:3000", std::nullopt, true},
      {"http://localhost", std::nullopt, false},
      {"http://localhost:3000/app", std::nullopt, false},
      {"http://user@localhost:3000", std::nullopt, false},
      {"null", std::nullopt, false},
      {"http://example-name:3000", std::nullopt, false},
      {"http://203.0.113.7:3000", std::nullopt, false},
      {"http://100.64.0.1:3000", std::nullopt, false},
      {"http://localhost:3001", std::nullopt, false},
      {"http://localhost:3000?x=1", std::nullopt, false},
      {"ftp://localhost:3000", std::nullopt, false},
      {"http://0.0.0.0:3000", std::nullopt, false},
      {"http://224.0.0.1:3000", std::nullopt, false},
      {"http://[2001:4860::1]:3000", std::nullopt, false},
      {"http://[::ffff:192.168.1.1]:3000", std::nullopt, false},
      {"http://localhost:abc", std::nullopt, false},
      {"not a url", std::nullopt, false},
      {std::nullopt, "cross-site", false},
      {std::nullopt, "same-site", false},
      {"http://localhost:3000", "cross-site", false},
  };
  for (const Case& c : cases) {
    const auto origin = c.origin ? std::optional<std::string_view>(*c.origin) : std::nullopt;
    const auto site = c.site ? std::optional<std::string_view>(*c.site) : std::nullopt;
    EXPECT_EQ(browser_origin_is_trusted(origin, site, {3000}), c.trusted)
        << c.origin.value_or("<none>") << " / " << c.site.value_or("<none>");
  }
}

TEST(Boundary, TokenMustMatchExactly) {
  const std::string token = TEST_TOKEN;
  std::string last_changed = token;
  // Picks a replacement that surely differs, so the two tokens have equal length and differ only
  // in the last character. A comparison that stops early would miss it.
  last_changed.back() = last_changed.back() == 'z' ? 'y' : 'z';
  EXPECT_TRUE(token_matches(token, std::string_view(token)));
  EXPECT_FALSE(token_matches(token, std::string_view(last_changed)));
  EXPECT_FALSE(token_matches(token, std::string_view("")));
  EXPECT_FALSE(token_matches(token, std::nullopt));
  EXPECT_EQ(token_identifier(token), token_identifier(token));
  // These are the first 16 hex digits of the SHA-256 digest of "abc", so the identifier can be
  // shown without giving away the token.
  EXPECT_EQ(token_identifier("abc"), "ba7816bf8f01cfea");
}

TEST(Boundary, FrontendPortFromEnvironment) {
  {
    ScopedEnv unset(FRONTEND_PORT_ENV, nullptr);
    EXPECT_EQ(load_trusted_frontend_ports(), std::set<int>{3000});
  }
  {
    // Surrounding spaces are dropped, and the configured port replaces the default 3000 instead of
    // joining it.
    ScopedEnv custom(FRONTEND_PORT_ENV, " 3100 ");
    EXPECT_EQ(load_trusted_frontend_ports(), std::set<int>{3100});
  }
  struct Case {
    const char* value;
    const char* message;
  };
  // Numbers outside 1 to 65535 and text that is no whole number get different messages.
  const Case refused[] = {
      {"0", "VELTRIN_FRONTEND_PORT must be between 1 and 65535."},
      {"70000", "VELTRIN_FRONTEND_PORT must be between 1 and 65535."},
      {"abc", "VELTRIN_FRONTEND_PORT must be a valid TCP port."},
      {"30.5", "VELTRIN_FRONTEND_PORT must be a valid TCP port."},
  };
  for (const Case& c : refused) {
    ScopedEnv bad(FRONTEND_PORT_ENV, c.value);
    try {
      load_trusted_frontend_ports();
      // Reached only if nothing was thrown; without it an accepted bad value would pass unnoticed.
      ADD_FAILURE() << c.value << " was accepted";
    } catch (const StartupError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.value;
    }
  }
}

TEST(Boundary, InternalTokenFromEnvironment) {
  {
    ScopedEnv configured(INTERNAL_API_ENV, ("  " + TEST_TOKEN + "\n").c_str());
    EXPECT_EQ(load_internal_api_token(), TEST_TOKEN);
  }
  {
    ScopedEnv short_token(INTERNAL_API_ENV, std::string(31, 'a').c_str());
    EXPECT_THROW(load_internal_api_token(), StartupError);
  }
  {
    // Characters are counted, not bytes: 31 Chinese characters are 93 bytes.
    std::string chinese;
    for (int i = 0; i < 31; ++i) chinese += "钥";
    ScopedEnv short_token(INTERNAL_API_ENV, chinese.c_str());
    EXPECT_THROW(load_internal_api_token(), StartupError);
    // The 32nd character brings the token to the minimum length, one more than the value refused
    // above.
    chinese += "钥";
    ScopedEnv long_enough(INTERNAL_API_ENV, chinese.c_str());
    EXPECT_EQ(load_internal_api_token(), chinese);
  }
  {
    ScopedEnv unset(INTERNAL_API_ENV, nullptr);
    const std::string first = load_internal_api_token();
    EXPECT_EQ(first.size(), 43u);
    EXPECT_EQ(first.find('='), std::string::npos);
    // Without a configured token each call makes a new one, so a program has to load it once and
    // keep the result.
    EXPECT_NE(first, load_internal_api_token());
  }
}

TEST(Boundary, ActorIsTrimmedAndBounded) {
  // 128 characters is the longest accepted name, counted after trimming; the list below starts
  // with 129.
  const std::string name(128, 'a');
  EXPECT_EQ(require_actor(std::string_view("  " + name + "\t")), name);
  EXPECT_EQ(require_actor(std::string_view("审核员")), "审核员");
  // Padding a Chinese input method leaves is white space too, and does not count.
  EXPECT_EQ(require_actor(std::string_view("\u3000审核员\u00a0\u2003")), "审核员");
  EXPECT_EQ(require_actor(std::string_view("\u3000" + name + "\u3000")), name);
  // Too long, blank and missing all end in the same 401, so the caller learns only that a usable
  // actor is needed.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(std::string(129, 'a')), std::optional<std::string>("   "),
        std::optional<std::string>("\u3000\u3000"), std::optional<std::string>("\u00a0 \u2003\t"),
        std::optional<std::string>()}) {
    try {
      require_actor(bad ? std::optional<std::string_view>(*bad) : std::nullopt);
      ADD_FAILURE() << "accepted " << bad.value_or("<absent>");
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status_code(), 401);
      EXPECT_EQ(error.code(), "HIGH_RISK_ACTOR_REQUIRED");
      EXPECT_EQ(error.message(), "高风险操作需要明确的本地操作主体。");
    }
  }
}

// Trims the same white space as require_actor, but a blank or missing header yields no actor
// instead of an error. Spaces inside the name stay.
TEST(Boundary, AnOptionalActorIsTrimmedOrAbsent) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> actor;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t", std::nullopt},
      {"\u3000", std::nullopt},
      {"\u00a0\u2003\u3000 ", std::nullopt},
      {" 审核员\u3000", "审核员"},
      {"\u2003reviewer a\u00a0", "reviewer a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optional_actor(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt), c.actor)
        << c.header.value_or("<absent>");
  }
}

TEST(Boundary, ReviewerSecretIsReturnedUnchanged) {
  // Unlike an actor name, a secret keeps its outer spaces, because they may be part of it.
  EXPECT_EQ(require_reviewer_secret(std::string_view(" key ")), " key ");
  EXPECT_THROW(require_reviewer_secret(std::string_view("")), ApiError);
  EXPECT_THROW(require_reviewer_secret(std::nullopt), ApiError);
}

TEST(Boundary, LegacySwitchIsReadOnEveryCall) {
  // Values are trimmed and compared without regard to case. Other words, such as "enabled", leave
  // the switch off, as do an empty and an unset variable.
  const std::pair<const char*, bool> cases[] = {{" Yes ", true}, {"1", true}, {"on", true}, {"TRUE", true},
                                                {"enabled", false}, {"", false}, {nullptr, false}};
  for (const auto& [value, enabled] : cases) {
    ScopedEnv env("VELTRIN_ENABLE_LEGACY_WORKSPACE", value);
    EXPECT_EQ(legacy_workspace_enabled(), enabled) << (value ? value : "<unset>");
  }
  ScopedEnv off("VELTRIN_ENABLE_LEGACY_WORKSPACE", nullptr);
  try {
    require_legacy_workspace_write();
    ADD_FAILURE() << "legacy write allowed";
  } catch (const HttpError& error) {
    EXPECT_EQ(error.status_code(), 410);
    EXPECT_EQ(error.headers().get("Sunset"), "Thu, 31 Dec 2026 00:00:00 GMT");
  }
  // Declared after off and therefore destroyed first: it restores the unset state, then off
  // restores what the process started with.
  ScopedEnv on("VELTRIN_ENABLE_LEGACY_WORKSPACE", "yes");
  Response response;
  // With the switch on the call returns normally, but still marks the given response as deprecated
  // so that clients are warned.
  require_legacy_workspace_write(&response);
  EXPECT_EQ(response.headers.get("Deprecation"), "true");
  EXPECT_EQ(response.headers.get("Warning"), "299 Veltrin \"Legacy workspace writes are disabled by default\"");
}
