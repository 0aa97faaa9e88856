/*
 * Builds a diagnostic bundle from a store, provider profiles, seats and log files seeded with
 * distinctive secrets, then checks both what it says and what it leaves out. The fixture puts the
 * seeds into a temporary folder and the environment; the tests then read the report directly or
 * unpack the archive. Exact key sets pin the report's shape, so a new field fails here until the
 * test is changed with it. The leak test searches the raw archive and its unpacked entries for the
 * seeds.
 */
#include "maintenance/diagnostics.hpp"

#include "maintenance/maintenance_test_support.hpp"
#include "providers/assignment_records.hpp"
#include "providers/provider_map.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"
#include "store/store_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <set>

namespace veltrin::maintenance {
namespace {

namespace fs = std::filesystem;
using testing::read_zip;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The seeds carry unusual fragments such as QSECRET7781, so that finding one in the output means
// it leaked and did not turn up by chance. A new kind of private input needs a seed here and an
// entry in the leak test's list.
const std::string QUESTION = "我们是否应该收购那家叫做澄湖的小公司QSECRET7781？";
const std::string ANSWER = "模型答复：建议暂缓收购ASECRET5523。";
const std::string ENV_KEY = "sk-planted-environment-key-0x91f2";
const std::string STORED_KEY = "sk-planted-stored-key-0x77aa";
const std::string INTERNAL_TOKEN = "internal-token-planted-3f9c2b7e5d1a4c6b8e0f";
const std::string DESKTOP_TOKEN = "desktop-token-planted-a8b7c6d5e4f3";
const std::string LOG_LINE = "LOGSECRET: user asked about 澄湖";
const std::string CUSTOM_ID = "custom-provider-id-5e1d9c";
const std::string CUSTOM_NAME = "我的私有服务Z9";
const std::string CUSTOM_HOST = "llm.private-host-9931.internal";
const std::string MODEL = "private-model-name-q7";
const std::string DELETED_ID = "deleted-provider-id-42";

providers::ProviderProfile profile(std::string id, providers::ProviderType type) {
  providers::ProviderProfile p;
  p.id = std::move(id);
  // Reads p.id and not the parameter, which the line above has already moved from.
  p.display_name = p.id;
  p.provider_type = type;
  p.default_model = MODEL;
  return p;
}

// The model defaults to the planted name; passing "" makes a seat without a model.
providers::AgentModelAssignment seat(std::string role, std::string provider_id, std::string model = MODEL) {
  providers::AgentModelAssignment a;
  a.role = std::move(role);
  a.provider_id = std::move(provider_id);
  a.model = std::move(model);
  return a;
}

// Sets up one run, three providers, five seats and a log folder, each covering a different case of
// the report. The tests share these values by position, so adding a provider or a seat shifts the
// references and indexes they expect.
class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() {
    // HOME points into the temporary folder, so paths derived from it, such as ~/logs, stay inside
    // the test's own tree.
    env.set("HOME", home.string());
    env.set("VELTRIN_DATA_DIR", data.string());
    env.set("VELTRIN_LOG_DIR", logs.string());
    env.set("VELTRIN_VERSION", "1.0.0");
    env.set("VELTRIN_INTERNAL_API_TOKEN", INTERNAL_TOKEN);
    env.set("VELTRIN_DESKTOP_TOKEN", DESKTOP_TOKEN);
    env.set("PLANTED_PROVIDER_KEY", ENV_KEY);
    // Present but empty, to show that a variable's existence alone does not count as a configured
    // credential.
    env.set("PLANTED_EMPTY_KEY", "");
    fs::create_directories(data);
    store = store::Store::open(data / "veltrin.sqlite3");
    runs = std::make_unique<store::RunStore>(*store);
    // The stored run holds the question, the answer and a key, so a report that copied any of the
    // payload would be caught.
    const nlohmann::json payload = {{"id", "run-1"}, {"question", QUESTION}, {"final_answer", ANSWER},
                                    {"status", "completed"}, {"api_key", STORED_KEY}};
    store::testing::insert_run(store->db(), "run-1", payload.dump());

    providers::ProviderProfile openai = profile("openai", providers::ProviderType::openai_official);
    openai.api_key_reference = "PLANTED_PROVIDER_KEY";
    openai.is_active = true;
    openai.available_models = {MODEL, "second-model"};
    openai.model_source = providers::ModelSource::provider;
    openai.last_health_check = *parse_iso("2026-12-01T08:00:00.250000+00:00");
    providers::ProviderProfile ccswitch = profile("ccswitch", providers::ProviderType::ccswitch_local);
    // A saved credential with no variable name: the second way for a provider to count as
    // configured.
    ccswitch.credential_saved = true;
    ccswitch.local_only = true;
    ccswitch.enabled = false;
    ccswitch.base_url = "http://127.0.0.1:15721/v1";
    // The error text holds a host and a key, which is why the report may only say that an error
    // exists.
    ccswitch.last_error = "上游 " + CUSTOM_HOST + " 拒绝了密钥 " + STORED_KEY;
    providers::ProviderProfile custom = profile(CUSTOM_ID, providers::ProviderType::openai_compatible);
    custom.display_name = CUSTOM_NAME;
    custom.base_url = "https://" + CUSTOM_HOST + "/v1";
    custom.api_key_reference = "PLANTED_EMPTY_KEY";
    custom.default_model = " \u3000\u00a0 ";  // white space only, full-width and no-break included
    // Inserted out of id order: references follow the ids, not the map.
    providers.insert_or_assign(openai);
    providers.insert_or_assign(custom);
    providers.insert_or_assign(ccswitch);

    // The challenger's provider has no profile, as after a deletion, and the builder's model is
    // empty. Both must still appear in the report as seats.
    assignments.seats = {seat("analyst", "openai"), seat("challenger", DELETED_ID), seat("builder", CUSTOM_ID, ""),
                         seat("observer", "ccswitch")};
    assignments.finalizer = seat("finalizer", "openai");
    assignments.finalizer.protocol = providers::ProtocolMode::chat_completions;
    assignments.finalizer.reasoning_effort = providers::ReasoningEffort::xhigh;
    assignments.finalizer.max_output_tokens = 4000;
    assignments.finalizer.timeout_seconds = 90;

    // The contents hold tokens, while the manifest may give only name, size and time.
    write_file(logs / "backend.log", LOG_LINE + "\n" + INTERNAL_TOKEN + "\n");
    write_file(logs / "frontend.log", "frontend " + DESKTOP_TOKEN + "\n");
    // Three entries the manifest must skip: a .log file with an unlisted name, a file with another
    // extension and, below, a folder whose name ends in .log.
    write_file(logs / "unknown.log", "not ours");
    write_file(logs / "notes.txt", "not a log");
    fs::create_directories(logs / "old.log");
  }

  // The order of these members matters. The paths are built from dir and from each other, so dir
  // must come before them, and destruction runs backwards, so runs goes before the store it was
  // made from.
  ScopedEnv env;
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data = home / ".local" / "share" / "veltrin" / "data";
  fs::path logs = home / "logs";
  std::unique_ptr<store::Store> store;
  std::unique_ptr<store::RunStore> runs;
  providers::ProviderMap providers;
  providers::AgentAssignmentsConfig assignments;
};

// Comparing whole key sets catches an unexpected extra key as well as a missing one, which single
// lookups would not.
std::set<std::string> keys_of(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Checks the container: entry order, compression, JSON layout and the exact README text.
TEST_F(DiagnosticsTest, TheArchiveHoldsTheReadmeThenTheReport) {
  const std::string bundle = build_diagnostic_bundle(*runs, providers, assignments);
  const std::vector<testing::ReadEntry> entries = read_zip(bundle);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "README.txt");
  EXPECT_EQ(entries[1].name, "diagnostics.json");
  EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[1].method, ZIP_CM_DEFLATE);

  // The raw text is kept beside the parsed value because parsing discards order and spacing.
  // Dumping the parsed value again gives the expected bytes to compare with.
  const std::string& text = entries[1].content;
  const nlohmann::json report = nlohmann::json::parse(text);
  // Sorted keys at every level, two-space indent, non-ASCII as itself.
  EXPECT_EQ(text, report.dump(2, ' ', false));
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_NE(text.find("\n  \"application\": {\n    \"architecture\""), std::string::npos);

  const std::string generated = report["generated_at"];
  EXPECT_TRUE(parse_iso(generated).has_value());
  EXPECT_TRUE(generated.ends_with("+00:00"));
  // The README must carry the same time string as the report, so both entries have to come from
  // one reading of the clock.
  EXPECT_EQ(entries[0].content,
            "Veltrin Lab diagnostic bundle\n"
            "Generated: " + generated + "\n"
            "\n"
            "This bundle contains runtime, storage-integrity, provider-readiness, and log-file metadata.\n"
            "It intentionally excludes prompts, model responses, source documents, API keys, cookies, pairing tokens,\n"
            "log contents, hostnames, usernames, IP addresses, and filesystem paths.\n");
}

TEST_F(DiagnosticsTest, TheReportDescribesWithoutNaming) {
  // A fixed time makes the stamp predictable; its half second comes back as six digits, .500000.
  const Timestamp now = *parse_iso("2026-12-18T06:30:00.5+00:00");
  const nlohmann::json report = diagnostic_report(*runs, providers, assignments, now);
  EXPECT_EQ(keys_of(report), (std::set<std::string>{"application", "assignments", "generated_at", "logs", "privacy",
                                                     "providers", "schema_version", "storage"}));
  EXPECT_EQ(report["schema_version"], 1);
  EXPECT_EQ(report["generated_at"], "2026-12-18T06:30:00.500000+00:00");
  EXPECT_EQ(keys_of(report["application"]),
            (std::set<std::string>{"architecture", "name", "platform", "runtime_version", "version"}));
  EXPECT_EQ(report["application"]["name"], "Veltrin Lab");
  EXPECT_EQ(report["application"]["version"], "1.0.0");
  EXPECT_EQ(report["application"]["platform"], "linux");
  EXPECT_EQ(report["storage"]["integrity"], "ok");
  EXPECT_EQ(report["storage"]["counts"]["runs"], 1);

  // References are numbered from one in id order: ccswitch is P1, the custom provider P2 and
  // openai P3, although openai was inserted first.
  const nlohmann::json& list = report["providers"];
  ASSERT_EQ(list.size(), 3u);
  // ccswitch < custom-… < openai.
  const std::vector<std::string> types = {list[0]["type"], list[1]["type"], list[2]["type"]};
  EXPECT_EQ(types, (std::vector<std::string>{"ccswitch_local", "openai_compatible", "openai_official"}));
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The index starts at zero and the references at one, so list[0] is P1.
    EXPECT_EQ(list[i]["provider_ref"], "P" + std::to_string(i + 1));
    EXPECT_EQ(keys_of(list[i]),
              (std::set<std::string>{"active", "credential_configured", "default_model_configured", "enabled",
                                     "has_error", "last_health_check", "local_only", "model_count", "model_source",
                                     "provider_ref", "type"}));
  }
  EXPECT_EQ(list[0]["credential_configured"], true);   // saved key
  EXPECT_EQ(list[1]["credential_configured"], false);  // variable set but empty
  EXPECT_EQ(list[2]["credential_configured"], true);   // variable set
  EXPECT_EQ(list[0]["enabled"], false);
  EXPECT_EQ(list[0]["local_only"], true);
  EXPECT_EQ(list[0]["has_error"], true);
  EXPECT_EQ(list[2]["has_error"], false);
  // The custom profile's model consists of white space alone, which counts as not configured.
  EXPECT_EQ(list[1]["default_model_configured"], false);
  EXPECT_EQ(list[2]["active"], true);
  EXPECT_EQ(list[2]["model_count"], 2);
  EXPECT_EQ(list[2]["model_source"], "provider");
  EXPECT_EQ(list[2]["last_health_check"], "2026-12-01T08:00:00.250000+00:00");
  // A provider that was never checked keeps the key with a null value, so the key set is the same
  // for all three.
  EXPECT_EQ(list[0]["last_health_check"], nullptr);

  // The four seats keep their configured order and the finalizer follows them, giving five rows.
  const nlohmann::json& seats = report["assignments"];
  ASSERT_EQ(seats.size(), 5u);
  const std::vector<std::string> roles = {seats[0]["role"], seats[1]["role"], seats[2]["role"], seats[3]["role"],
                                          seats[4]["role"]};
  EXPECT_EQ(roles, (std::vector<std::string>{"analyst", "challenger", "builder", "observer", "finalizer"}));
  const std::vector<std::string> refs = {seats[0]["provider_ref"], seats[1]["provider_ref"], seats[2]["provider_ref"],
                                         seats[3]["provider_ref"], seats[4]["provider_ref"]};
  // The analyst and the finalizer both use openai and so share P3. The deleted provider becomes a
  // fixed word, since echoing its id would leak it.
  EXPECT_EQ(refs, (std::vector<std::string>{"P3", "unavailable", "P2", "P1", "P3"}));
  EXPECT_EQ(seats[2]["model_configured"], false);
  // Comparing the whole object also shows that nothing beyond these seven fields is reported for a
  // seat.
  EXPECT_EQ(seats[4], (nlohmann::json{{"role", "finalizer"},
                                      {"provider_ref", "P3"},
                                      {"model_configured", true},
                                      {"protocol", "chat_completions"},
                                      {"reasoning_effort", "xhigh"},
                                      {"max_output_tokens", 4000},
                                      {"timeout_seconds", 90.0}}));

  EXPECT_EQ(report["privacy"], (nlohmann::json{{"conversation_content_included", false},
                                               {"log_content_included", false},
                                               {"credentials_included", false},
                                               {"cookies_or_pairing_tokens_included", false},
                                               {"filesystem_paths_included", false}}));
}

TEST_F(DiagnosticsTest, TheLogManifestListsOnlyKnownLogsByName) {
  // The folder comes from VELTRIN_LOG_DIR, which the fixture has set to its own logs folder.
  const nlohmann::json manifest = log_manifest(log_dir());
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest[0]["name"], "backend.log");
  EXPECT_EQ(manifest[1]["name"], "frontend.log");
  // The size is compared with the file on disk, so changing the planted log lines needs no change
  // here.
  EXPECT_EQ(manifest[0]["size_bytes"], fs::file_size(logs / "backend.log"));
  for (const nlohmann::json& entry : manifest) {
    EXPECT_EQ(entry["content_included"], false);
    EXPECT_EQ(keys_of(entry), (std::set<std::string>{"content_included", "modified_at", "name", "size_bytes"}));
    EXPECT_TRUE(parse_iso(entry["modified_at"].get<std::string>()).has_value());
  }
  // A missing folder and a path that is a plain file both give an empty manifest instead of an
  // error.
  EXPECT_TRUE(log_manifest(dir.path() / "no-such-folder").empty());
  EXPECT_TRUE(log_manifest(logs / "backend.log").empty());

  // The tilde stands for the HOME set by the fixture, so this names the same folder as before.
  env.set("VELTRIN_LOG_DIR", "~/logs");
  EXPECT_EQ(log_dir(), logs);
  // With the variable gone the folder falls back to XDG_STATE_HOME, and without that to
  // .local/state under HOME. Each step removes one source to reach the next.
  env.unset("VELTRIN_LOG_DIR");
  env.set("XDG_STATE_HOME", (dir.path() / "state").string());
  EXPECT_EQ(log_dir(), dir.path() / "state" / "veltrin" / "logs");
  env.unset("XDG_STATE_HOME");
  EXPECT_EQ(log_dir(), home / ".local" / "state" / "veltrin" / "logs");
}

TEST_F(DiagnosticsTest, NothingPlantedReachesTheArchive) {
  const std::string bundle = build_diagnostic_bundle(*runs, providers, assignments);
  // Besides the seeds the list holds the loopback address, the name of the key variable and the
  // folders in use, since those describe the user's machine too.
  std::vector<std::string> planted = {QUESTION, "QSECRET7781", ANSWER, "ASECRET5523", ENV_KEY, STORED_KEY,
                                      INTERNAL_TOKEN, DESKTOP_TOKEN, "LOGSECRET", CUSTOM_ID, CUSTOM_NAME,
                                      CUSTOM_HOST, MODEL, DELETED_ID, "127.0.0.1", "PLANTED_PROVIDER_KEY",
                                      data.string(), home.string(), logs.string(), dir.path().string()};
  // One byte less than the buffer is offered, so the last stays zero and ends the string. Host
  // names under four characters are skipped because they could match ordinary text by chance.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && std::string(host).size() >= 4) planted.emplace_back(host);
  // The entries are deflated, so a secret inside them would not show in the raw bytes. The search
  // therefore covers the archive as it is, plus each unpacked name and content.
  std::string everything = bundle;
  for (const testing::ReadEntry& entry : read_zip(bundle)) everything += entry.name + entry.content;
  for (const std::string& secret : planted) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
}

TEST(DiagnosticFileName, StampsTheUtcTime) {
  // The fraction of a second is dropped: 08:15:30.123456 becomes 081530.
  EXPECT_EQ(diagnostic_file_name(*parse_iso("2026-03-01T08:15:30.123456+00:00")),
            "veltrin-diagnostics-20260301-081530.zip");
}

}  // namespace
}  // namespace veltrin::maintenance
