/*
 * Checks the handling of provider addresses and of the model lists behind them. Addresses are
 * first normalised as text and then accepted or refused, where the exact message shows which rule
 * applied. Model names come from a JSON listing or from a SQLite request log, are trimmed, freed
 * of duplicates and bounded, and then end up in a catalog or a provider profile. Malformed
 * listings and unreadable databases have to give an empty list, not an exception.
 */
#include "providers/endpoint_validation.hpp"

#include "providers/io_runner.hpp"
#include "support/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fstream>

namespace veltrin::providers {
namespace {

using nlohmann::json;
using testing::run_io;

// The refusal's message, or "" when the address is accepted.
std::string refusal(const std::string& address, bool local_only) {
  try {
    run_io(validate_base_url(address, local_only));
  } catch (const EndpointRefused& error) {
    // Any other exception type passes through and fails the test, so it is not mistaken for a
    // refusal.
    return error.what();
  }
  return "";
}

TEST(EndpointValidation, NormalisesAddressesByType) {
  struct Case {
    const char* input;
    ProviderType type;
    const char* expected;
  };
  // Only the ccswitch_local type gets a default address for blank input and a /v1 added when it is
  // absent; the compatible type keeps its path and stays empty when blank. Slashes and white space
  // are removed in turn: "/v1/ /" becomes "/v1/ ", then "/v1/", then "/v1".
  const Case cases[] = {
      {"http://127.0.0.1:15721/", ProviderType::ccswitch_local, "http://127.0.0.1:15721/v1"},
      {"", ProviderType::ccswitch_local, "http://127.0.0.1:15721/v1"},
      {"  http://127.0.0.1:15721/v1/ ", ProviderType::ccswitch_local, "http://127.0.0.1:15721/v1"},
      {"http://127.0.0.1:9000", ProviderType::ccswitch_local, "http://127.0.0.1:9000/v1"},
      {" http://127.0.0.1:8080/v1/// ", ProviderType::openai_compatible, "http://127.0.0.1:8080/v1"},
      {"   ", ProviderType::openai_compatible, ""},
      // White space uncovered by dropping slashes goes too, so normalising twice changes nothing.
      {"http://127.0.0.1:8080/v1/ /", ProviderType::openai_compatible, "http://127.0.0.1:8080/v1"},
      {"http://127.0.0.1:8080/ \t/ ", ProviderType::openai_compatible, "http://127.0.0.1:8080"},
      // Pasted from a Chinese document: full-width and no-break spaces around it.
      {"\u3000http://127.0.0.1:8080/v1/\u00a0", ProviderType::openai_compatible, "http://127.0.0.1:8080/v1"},
      {"\u2003\u3000", ProviderType::ccswitch_local, "http://127.0.0.1:15721/v1"},
      {"http://127.0.0.1:8080/\u3000/\u00a0", ProviderType::openai_compatible, "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_base_url(c.input, c.type), c.expected) << c.input;
}

TEST(EndpointValidation, RefusesUnsafeAddressesInOrder) {
  const std::string scheme = "地址必须使用 http 或 https，并包含主机名";
  const std::string parts = "Provider 基础地址不能包含用户名、密码、查询参数或片段；请使用独立的 API Key 字段";
  const std::string port = "Provider 端口必须在 1 到 65535 之间";
  const std::string metadata = "出于 SSRF 防护，云元数据地址不可用";
  const std::string loopback_only = "CC Switch 默认只允许本机 loopback 地址";
  const std::string link_local = "出于 SSRF 防护，云元数据或 link-local 地址不可用";
  const std::string reserved = "地址属于危险保留网段";
  struct Case {
    const char* address;
    bool local_only;
    std::string expected;  // "" = accepted
  };
  const Case cases[] = {
      {"ftp://example.com/v1", false, scheme},
      {"http:///v1", false, scheme},
      {"http://./v1", false, scheme},  // no host once its trailing dot is gone
      {"https://..", false, scheme},
      {"not an address", false, scheme},
      {"http://user@192.168.1.10/v1", false, parts},
      {"http://@192.168.1.10/v1", false, parts},
      {"http://u:p@192.168.1.10/v1", false, parts},
      {"http://192.168.1.10/v1?key=1", false, parts},
      {"http://192.168.1.10/v1#top", false, parts},
      {"http://192.168.1.10:0/v1", false, port},
      {"http://192.168.1.10:65536/v1", false, port},
      {"http://192.168.1.10:80a/v1", false, port},
      {"http://169.254.169.254/latest", false, metadata},
      {"http://100.100.100.200/", false, metadata},
      {"http://METADATA.google.internal./computeMetadata", false, metadata},
      {"http://10.0.0.2:15721/v1", true, loopback_only},
      {"http://example.com:15721/v1", true, loopback_only},
      {"http://169.254.10.1/v1", false, link_local},
      {"http://[fe80::1]/v1", false, link_local},
      {"http://[::ffff:169.254.169.254]/v1", false, link_local},
      {"http://0.0.0.0:8080/v1", false, reserved},
      {"http://[::]:8080/v1", false, reserved},
      {"http://224.0.0.1/v1", false, reserved},
      {"http://[ff02::1]/v1", false, reserved},
      {"http://240.0.0.1/v1", false, reserved},
      {"http://no-such-host.invalid/v1", false, "无法解析 Provider 主机名：no-such-host.invalid"},
      {"http://192.168.1.10:8080/v1", false, ""},
      {"https://10.1.2.3/v1", false, ""},
      {"http://127.0.0.1:8080/v1", false, ""},
      {"http://[::1]:8080/v1", false, ""},
      {"http://127.0.0.1:15721/v1", true, ""},
      {"http://localhost:15721/v1", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.address, c.local_only), c.expected) << c.address;
}

TEST(EndpointValidation, LoopbackAddresses) {
  EXPECT_TRUE(is_loopback_url("http://127.0.0.1:15721/v1"));
  EXPECT_TRUE(is_loopback_url("http://127.3.2.1/"));
  EXPECT_TRUE(is_loopback_url("http://LOCALHOST./v1"));
  EXPECT_TRUE(is_loopback_url("http://[::1]:1/"));
  EXPECT_FALSE(is_loopback_url("http://10.0.0.2/"));
  // The host must be localhost as a whole; starting with that word is not enough.
  EXPECT_FALSE(is_loopback_url("http://localhost.example/"));
  EXPECT_FALSE(is_loopback_url("garbage"));
}

TEST(ModelDiscovery, ExtractsModelIds) {
  struct Case {
    const char* listing;
    std::vector<std::string> expected;
  };
  // An item gives one name, from id, slug or model, and empty text or null in one field lets the
  // next be tried: {"id":"","slug":"s"} gives "s". Any other value blocks the item, so an object
  // as id hides a usable slug. Names are trimmed before duplicates are dropped, which is why " a "
  // after "a" adds nothing.
  const Case cases[] = {
      {R"({"data":[{"id":"a"},{"id":" a "},{"id":"b"}]})", {"a", "b"}},
      {R"([{"id":"a"}])", {}},
      {R"({"data":[],"models":["m1"," m2 ",""]})", {"m1", "m2"}},
      {R"({"data":[{"id":"","slug":"s"},{"model":"m"},{"id":5},7,null]})", {"s", "m"}},
      {R"({"data":"not a list"})", {}},
      // `models` is read only when `data` is missing, null or empty.
      {R"({"data":{},"models":["m"]})", {"m"}},
      {R"({"data":null,"models":["m"]})", {"m"}},
      {R"({"data":"","models":["m"]})", {"m"}},
      {R"({"data":{"a":1},"models":["m"]})", {}},
      {R"({"models":["m"],"data":[7]})", {}},
      // A field present but not text gives nothing; null counts as absent;
      // names deeper inside an item or inside nested lists are not names.
      {R"({"data":[{"id":{"x":"y"},"slug":"s"},{"id":null,"slug":"s2"},{"meta":{"id":"deep"},"model":"m3"}]})",
       {"s2", "m3"}},
      {R"({"data":[["inner",{"id":"inner"}],"top"]})", {"top"}},
      // A repeated key counts with its last value.
      {R"({"data":[{"id":"a"}],"data":[{"id":"b"}]})", {"b"}},
      {R"({"data":[{"id":"a","id":"b"}]})", {"b"}},
      // Anything that is not one JSON object gives nothing.
      {R"({"data":[{"id":"a"}]} trailing)", {}},
      {R"({"data":[{"id":"a"})", {}},
      {R"("a")", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_model_ids(c.listing), c.expected) << c.listing;
}

TEST(ModelDiscovery, LongListingsKeepTheFirstNamesUpToTheCatalogBound) {
  // Every name twice, once with white space around it: the catalog is the
  // first MAX_CATALOG_MODELS distinct names, in order.
  json listing = {{"data", json::array()}};
  std::vector<std::string> names;
  // Halving i gives each name twice in a row, for example "model-0" for 0 and 1, so there are
  // 25000 distinct names. That has to stay above MAX_CATALOG_MODELS for the cut to be tested.
  for (int i = 0; i < 50000; ++i) {
    const std::string name = "model-" + std::to_string(i / 2);
    listing["data"].push_back({{"id", i % 2 == 0 ? name : " " + name + " "}});
    names.push_back(name);
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < MAX_CATALOG_MODELS; ++i) expected.push_back("model-" + std::to_string(i));
  EXPECT_EQ(extract_model_ids(listing.dump()), expected);
  const ModelCatalog live = resolve_model_catalog(names, {}, ModelSource::recommended);
  EXPECT_EQ(live.models, expected);
  // The count is taken after duplicates and the surplus are gone, not from the 50000 names passed
  // in.
  EXPECT_EQ(live.fetched, static_cast<int>(MAX_CATALOG_MODELS));
  ProviderProfile profile;
  // This name is in the list but past the bound, so the shortened catalog lacks it and the default
  // moves to the first entry.
  profile.default_model = "model-20000";
  replace_model_catalog(profile, names, ModelSource::provider);
  EXPECT_EQ(profile.available_models, expected);
  EXPECT_EQ(profile.default_model, "model-0");
}

TEST(ModelDiscovery, ResolvesAndReplacesCatalogs) {
  // The last argument names the source of the fallback list, so it does not apply while live names
  // remain: the source is then provider. In the next call " " trims to nothing, the fallback is
  // used, and fetched stays 0.
  const ModelCatalog live = resolve_model_catalog({" x ", "y", "x", ""}, {"r"}, ModelSource::recommended);
  EXPECT_EQ(live.models, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(live.source, ModelSource::provider);
  EXPECT_EQ(live.fetched, 2);
  const ModelCatalog fallback = resolve_model_catalog({" "}, {"r1", "r1", "r2"}, ModelSource::recommended);
  EXPECT_EQ(fallback.models, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(fallback.source, ModelSource::recommended);
  EXPECT_EQ(fallback.fetched, 0);
  EXPECT_EQ(resolve_model_catalog({}, {}, ModelSource::recommended).source, ModelSource::none);

  ProviderProfile profile;
  profile.default_model = "gone";
  replace_model_catalog(profile, {"a", "b"}, ModelSource::recommended);
  // A recommended list does not overrule a default it lacks, but a list from the provider does. An
  // empty default is filled in the saved case below as well.
  EXPECT_EQ(profile.default_model, "gone");
  replace_model_catalog(profile, {"a", "b"}, ModelSource::provider);
  EXPECT_EQ(profile.default_model, "a");
  EXPECT_EQ(profile.model_source, ModelSource::provider);
  profile.default_model = "";
  replace_model_catalog(profile, {"c"}, ModelSource::saved);
  EXPECT_EQ(profile.default_model, "c");
}

// ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper, not the
// calling test.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

TEST(ModelDiscovery, ReadsRecentSuccessfulModelsFromTheCcSwitchLog) {
  const auto dir = testing::fresh_temp_dir("ccswitch");
  const auto path = dir / "cc-switch.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, "CREATE TABLE proxy_request_logs (request_model TEXT, model TEXT, created_at TEXT, app_type TEXT, "
           "status_code INTEGER)");
  const std::string long_name(201, 'n');
  // Three names should remain, newest first. Rows with status 500 or another app type drop out, as
  // does the name of 201 characters. A blank request_model is replaced by the model column,
  // whereas "ignored" loses to a filled one. The two gpt-old rows form one group, placed by its
  // newer time on the 14th.
  exec(db, "INSERT INTO proxy_request_logs VALUES "
           "('gpt-old', NULL, '2026-12-14T10:00:00', 'codex', 200),"
           "(' gpt-new ', 'ignored', '2026-12-15T09:00:00', 'codex', 200),"
           "('', 'from-model-column', '2026-12-15T08:00:00', 'codex', 204),"
           "('failed', NULL, '2026-12-15T09:30:00', 'codex', 500),"
           "('other-app', NULL, '2026-12-15T09:30:00', 'claude', 200),"
           "('" + long_name + "', NULL, '2026-12-15T09:40:00', 'codex', 200),"
           "('gpt-old', NULL, '2026-12-13T10:00:00', 'codex', 200)");
  // Closing first means that this connection cannot touch the file after its time is recorded;
  // discovery itself must leave that time unchanged.
  sqlite3_close(db);
  const auto before = std::filesystem::last_write_time(path);
  EXPECT_EQ(discover_ccswitch_models(path), (std::vector<std::string>{"gpt-new", "from-model-column", "gpt-old"}));
  // The limit counts groups before names are checked: the newest group here
  // is the over-long name, so two groups leave one usable name.
  EXPECT_EQ(discover_ccswitch_models(path, 2), (std::vector<std::string>{"gpt-new"}));
  EXPECT_EQ(std::filesystem::last_write_time(path), before);

  // Missing, foreign or damaged files give nothing.
  EXPECT_TRUE(discover_ccswitch_models(dir / "missing.db").empty());
  std::ofstream(dir / "junk.db") << "not a database";
  EXPECT_TRUE(discover_ccswitch_models(dir / "junk.db").empty());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "other.db").c_str(), &other), SQLITE_OK);
  // A valid database without the log table must give an empty list, just like a file that is no
  // database.
  exec(other, "CREATE TABLE something (x)");
  sqlite3_close(other);
  EXPECT_TRUE(discover_ccswitch_models(dir / "other.db").empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltrin::providers
