// The page server's own rules, without sockets: pairing secrets, sessions,
// cookies, origins, encodings and loopback addresses.

#include "web/server/asset_store.hpp"
#include "web/server/pairing.hpp"
#include "web/server/web_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace veltrin::web;

namespace {

// The two secrets have the same length but different letters, so a result can come from one of
// them alone.
const std::string DESKTOP(64, 'd');
const std::string CODE(64, 'c');

TEST(PairingSecrets, DesktopTokenPairsEveryTimeAndTheCodeOnce) {
  PairingSecrets secrets(DESKTOP, CODE);
  EXPECT_EQ(secrets.check(DESKTOP), PairingResult::paired_desktop);
  EXPECT_EQ(secrets.check(DESKTOP), PairingResult::paired_desktop);
  // The first use spends the code, so the identical second call is refused, while the desktop
  // token above was accepted twice.
  EXPECT_EQ(secrets.check(CODE), PairingResult::paired_code);
  EXPECT_EQ(secrets.check(CODE), PairingResult::refused);
}

TEST(PairingSecrets, RefusesNearMissesAndEmptyValues) {
  PairingSecrets secrets(DESKTOP, CODE);
  // Differs from the real token in its 64th character alone, so a check that stopped early would
  // let it pass. The 63 and 65 character values in the loop do the same for a check that ignored
  // length.
  std::string last_differs = DESKTOP;
  last_differs.back() = 'e';
  for (const std::string& supplied : {std::string(), last_differs, DESKTOP.substr(0, 63), DESKTOP + "d"}) {
    EXPECT_EQ(secrets.check(supplied), PairingResult::refused) << supplied;
  }
  // Without configured secrets nothing pairs, not even an empty token.
  PairingSecrets none("", "");
  EXPECT_EQ(none.check(""), PairingResult::refused);
  EXPECT_EQ(none.check(DESKTOP), PairingResult::refused);
}

TEST(SessionStore, KnowsItsSessionsAndForgetsTheOldestWhenFull) {
  SessionStore sessions;
  const std::string first = sessions.create();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(sessions.valid(first));
  // A value of the right length that was not handed out must fail too, so validity rests on the
  // stored sessions and not on the format.
  EXPECT_FALSE(sessions.valid(std::string(64, '0')));
  EXPECT_FALSE(sessions.valid(""));
  // Together with `first` this makes MAX_SESSIONS + 1 sessions, one more than fits. The oldest has
  // to give way, and the size stays at the limit.
  for (std::size_t i = 0; i < MAX_SESSIONS; ++i) sessions.create();
  EXPECT_FALSE(sessions.valid(first));
  EXPECT_EQ(sessions.size(), MAX_SESSIONS);
}

TEST(CookieValue, FindsTheNamedCookieOnly) {
  struct Case {
    std::string header;
    std::optional<std::string> value;
  };
  // The name has to match as a whole: a prefix ("xveltrin_session") or a suffix
  // ("veltrin_session_old") makes it another cookie. Blanks around name and value are dropped, and
  // a name without "=" counts as absent, not as empty.
  const Case cases[] = {
      {"veltrin_session=abc", "abc"},
      {"a=1; veltrin_session=abc; b=2", "abc"},
      {"  veltrin_session = abc ", "abc"},
      {"xveltrin_session=abc", std::nullopt},
      {"veltrin_session_old=abc", std::nullopt},
      {"", std::nullopt},
      {"veltrin_session", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cookie_value(c.header, SESSION_COOKIE), c.value) << c.header;
}

TEST(SessionCookie, IsHttpOnlyStrictAndSiteWide) {
  const std::string cookie = session_cookie("abc");
  EXPECT_EQ(cookie, "veltrin_session=abc; Path=/; HttpOnly; SameSite=Strict");
}

TEST(Origins, OnlyOurOwnPageOriginsCount) {
  const auto origins = page_origins(3000);
  struct Case {
    std::optional<std::string_view> origin;
    bool own;
  };
  // An origin has to match in scheme, host and port, with nothing after it. Port 3001, https, a
  // missing port and a trailing slash each fail, as does "null", which browsers send for opaque
  // origins.
  const Case cases[] = {
      {"http://127.0.0.1:3000", true},  {"http://localhost:3000", true},  {"http://127.0.0.1:3001", false},
      {"https://127.0.0.1:3000", false}, {"http://127.0.0.1", false},      {"http://evil.example:3000", false},
      {"null", false},                   {"http://127.0.0.1:3000/", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_is_own(c.origin, origins), c.own) << c.origin.value_or("<none>");

  const Case referers[] = {
      {"http://127.0.0.1:3000/pair", true},
      {"http://localhost:3000/runs/1", true},
      {"http://127.0.0.1:3000", false},
      {"http://127.0.0.1:30000/pair", false},
      {"http://127.0.0.1:3000.evil.example/pair", false},
      {std::nullopt, false},
  };
  for (const Case& c : referers) EXPECT_EQ(referer_is_own(c.origin, origins), c.own) << c.origin.value_or("<none>");
}

TEST(FetchSite, RefusesCrossSiteMarkers) {
  // A request without the header passes, since not every client sends it. "same-site" is refused
  // below because sites ignore the port: a page from another local port would carry that marker.
  EXPECT_TRUE(fetch_site_allows(std::nullopt));
  EXPECT_TRUE(fetch_site_allows("same-origin"));
  EXPECT_TRUE(fetch_site_allows("Same-Origin"));
  EXPECT_TRUE(fetch_site_allows("none"));
  EXPECT_FALSE(fetch_site_allows("cross-site"));
  EXPECT_FALSE(fetch_site_allows("same-site"));
}

TEST(Encoding, PrefersBrotliThenGzipAndHonoursRefusals) {
  struct Case {
    std::string_view accept;
    bool brotli, gzip;
    std::string chosen;
  };
  // The two flags say which compressed copies exist, and an empty result means the plain file.
  // With "gzip, deflate, br" but no Brotli copy the choice falls to gzip; "br;q=0" rules Brotli
  // out although a copy exists.
  const Case cases[] = {
      {"gzip, deflate, br", true, true, "br"},   {"gzip, deflate, br", false, true, "gzip"},
      {"gzip", true, true, "gzip"},             {"br;q=0, gzip", true, true, "gzip"},
      {"identity", true, true, ""},             {"", true, true, ""},
      {"BR", true, false, "br"},                {"gzip;q=0", true, true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_encoding(c.accept, c.brotli, c.gzip), c.chosen) << c.accept;
}

TEST(LoopbackHost, AcceptsOnlyThisMachine) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "[::1]"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"0.0.0.0", "192.168.1.5", "127.0.0", "127.0.0.1.5", "127.0.0.256", "example", "", "128.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

class AssetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // reuse the path, so TearDown has to clear it between them.
    root_ = std::filesystem::temp_directory_path() / ("veltrin-assets-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "assets");
    write("index.html", "<div id=\"app\"></div>");
    write("assets/index-abc123.js", "console.log(1)");
    // The compressed copies hold marker words, not real compressed data, so the body of an answer
    // tells which file was picked.
    write("assets/index-abc123.js.br", "BROTLI");
    write("assets/index-abc123.js.gz", "GZIP");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }

  veltrin::service::Request get(std::string path, std::string accept = "") {
    veltrin::service::Request request;
    request.method = "GET";
    request.path = std::move(path);
    // An empty `accept` leaves the header out altogether instead of sending it blank.
    if (!accept.empty()) request.headers.set("Accept-Encoding", accept);
    return request;
  }

  std::filesystem::path root_;
};

TEST_F(AssetStoreTest, HashedFilesAreImmutableAndPagesRevalidate) {
  const AssetStore store(root_);
  const auto script = store.serve(get("/assets/index-abc123.js", "br, gzip"));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "BROTLI");
  EXPECT_EQ(script.headers.get("Content-Encoding"), "br");
  EXPECT_EQ(script.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(store.serve(get("/assets/index-abc123.js")).body, "console.log(1)");

  const auto page = store.serve(get("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-cache");
  EXPECT_TRUE(page.headers.get("Content-Security-Policy").has_value());

  auto again = get("/");
  // Sending the page's own ETag back is how a browser revalidates its copy; an unchanged page then
  // costs a 304 and no body.
  again.headers.set("If-None-Match", std::string(*page.headers.get("ETag")));
  EXPECT_EQ(store.serve(again).status, 304);
}

TEST_F(AssetStoreTest, DeepLinksArePagesAndMissingFilesAreNot) {
  const AssetStore store(root_);
  // None of these paths exists as a file, yet each gets index.html so that the application can
  // route it. The two missing files below get 404 instead, so a script request is not answered
  // with HTML.
  for (const char* path : {"/runs", "/runs/abc", "/settings/providers/x/y", "/evaluations"}) {
    const auto page = store.serve(get(path));
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body, "<div id=\"app\"></div>") << path;
  }
  EXPECT_EQ(store.serve(get("/assets/gone-123.js")).status, 404);
  EXPECT_EQ(store.serve(get("/favicon.ico")).status, 404);
}

TEST(AssetStore, WithoutABuildEveryPageSaysSo) {
  // Constructing the store on a missing folder has to succeed; the lack of a build shows up in the
  // answer, as a 503 that names the command to run.
  const AssetStore store("/nonexistent/veltrin-web-ui");
  veltrin::service::Request request;
  request.method = "GET";
  request.path = "/";
  const auto answer = store.serve(request);
  EXPECT_EQ(answer.status, 503);
  EXPECT_NE(answer.body.find("./veltrin run"), std::string::npos);
}

}  // namespace
