/*
 * Drives project workspaces and their sources over HTTP against a real backend process. A test
 * first starts the backend with the legacy switch on or off, which decides whether writes work or
 * answer 410; reads work either way. Requests go through call(), or upload() for multipart files,
 * and ok() checks the status and deprecation headers before handing over the parsed body. The last
 * test follows sources into a run, deletes them and their project, and checks that the run, its
 * export and a re-run still have the copies.
 */
#include "support/api_request.hpp"
#include "support/backend_process.hpp"
#include "support/document_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

using namespace veltrin::testing;
using nlohmann::json;

namespace {

const std::string TOKEN = "e2e-projects-token-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string RETIRED = "资料空间写入已退出当前产品。历史资料仍可读取；如需临时迁移，请显式启用兼容开关。";
// The same text has to delimit the body in form() and appear in the Content-Type that upload()
// sends, or the parts cannot be found.
const std::string BOUNDARY = "veltrin-form-boundary-7f3a";

// Builds a one-part multipart body. Two dashes before the boundary open the part and two more
// after it close the form. The CRLF ahead of the closing line belongs to the delimiter, so the
// file arrives as exactly the given bytes.
std::string form(const std::string& filename, const std::string& bytes, const std::string& field = "file") {
  std::string body = "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
  body += "; filename=\"" + filename + "\"";
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + BOUNDARY + "--\r\n";
  return body;
}

class ProjectsHttpTest : public ::testing::Test {
 protected:
  // Called by each test and not from SetUp, because the switch is fixed when the process starts.
  // It has to come first: backend_ is null until then.
  void start(bool legacy) {
    data_dir_ = fresh_temp_dir("projects");
    std::vector<std::pair<std::string, std::string>> env{{"VELTRIN_INTERNAL_API_TOKEN", TOKEN}};
    // Letter case and surrounding spaces do not matter to the switch.
    env.emplace_back("VELTRIN_ENABLE_LEGACY_WORKSPACE", legacy ? " Yes " : "enabled");
    backend_ = std::make_unique<BackendProcess>(data_dir_, env);
    ASSERT_TRUE(backend_->serving()) << backend_->output();
  }
  void TearDown() override {
    backend_.reset();
    std::filesystem::remove_all(data_dir_);
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& type = "application/json") {
    return api_request(backend_->port(), TOKEN, method, target, body, {}, type);
  }

  // Replaces call()'s default JSON type with the multipart one that names the boundary.
  HttpAnswer upload(const std::string& project, const std::string& filename, const std::string& bytes) {
    return call("POST", "/api/projects/" + project + "/sources/file", form(filename, bytes),
                "multipart/form-data; boundary=" + BOUNDARY);
  }

  static void expect_legacy_headers(const HttpAnswer& answer) {
    EXPECT_EQ(answer.header("deprecation"), "true");
    EXPECT_EQ(answer.header("sunset"), "Thu, 31 Dec 2026 00:00:00 GMT");
    EXPECT_EQ(answer.header("warning"), "299 Veltrin \"Legacy workspace writes are disabled by default\"");
  }

  // Gives an empty string when the body is not JSON or holds no error, so a wrong kind of answer
  // fails the comparison without throwing.
  static std::string message_of(const HttpAnswer& answer) {
    const json body = json::parse(answer.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
  }

  // For project routes, whose successful answers carry the deprecation headers as well; answers
  // from the run routes are parsed directly instead.
  json ok(const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    expect_legacy_headers(answer);
    return json::parse(answer.body, nullptr, false);
  }

  std::string create_project(const std::string& name = "季度规划") {
    return ok(call("POST", "/api/projects", json{{"name", name}}.dump()))["id"];
  }

  // Polls every 50 ms for up to 15 seconds; on timeout it fails the test and returns the last
  // state seen.
  json wait_for_status(const std::string& run_id, const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    json run;
    while (std::chrono::steady_clock::now() < deadline) {
      run = json::parse(call("GET", "/api/runs/" + run_id).body);
      if (run["status"] == status) return run;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "run never reached " << status << ": " << run.dump();
    return run;
  }

  std::filesystem::path data_dir_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(ProjectsHttpTest, WithTheSwitchOffWritesAreRetiredAndReadsMarkedDeprecated) {
  start(false);
  struct Write {
    const char* method;
    const char* target;
    std::string body;
  };
  // Neither p1 nor s1 exists, yet each write gets 410: the switch is asked before the project is
  // looked up. The read of p1 further down gets 404.
  const std::vector<Write> writes = {
      {"POST", "/api/projects", R"({"name":"新空间"})"},
      {"PATCH", "/api/projects/p1", R"({"name":"改名"})"},
      {"DELETE", "/api/projects/p1", ""},
      {"POST", "/api/projects/p1/sources/text", R"({"title":"标题","content":"内容"})"},
      {"POST", "/api/projects/p1/sources/url", R"({"url":"https://example.com/"})"},
      {"DELETE", "/api/projects/p1/sources/s1", ""},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(std::string(write.method) + " " + write.target);
    const HttpAnswer answer = call(write.method, write.target, write.body);
    EXPECT_EQ(answer.status, 410) << answer.body;
    EXPECT_EQ(json::parse(answer.body)["error"]["code"], "FEATURE_RETIRED");
    EXPECT_EQ(message_of(answer), RETIRED);
    expect_legacy_headers(answer);
  }
  // Uploads take a multipart body, so this write is checked apart from the JSON ones in the table.
  const HttpAnswer file = upload("p1", "notes.txt", "文字");
  EXPECT_EQ(file.status, 410);
  expect_legacy_headers(file);

  // A body that does not validate is refused before the switch is asked.
  EXPECT_EQ(call("POST", "/api/projects", R"({"name":""})").status, 422);
  EXPECT_EQ(call("PATCH", "/api/projects/p1", R"({"description":null})").status, 422);
  EXPECT_EQ(call("POST", "/api/projects/p1/sources/file", "x", "text/plain").status, 422);

  const HttpAnswer list = call("GET", "/api/projects");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]");
  expect_legacy_headers(list);
  EXPECT_EQ(list.header("x-veltrin-legacy-writes"), "disabled");
  const HttpAnswer missing = call("GET", "/api/projects/p1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(message_of(missing), "资料空间不存在");

  // Either field is enough to have a new run refused: this request names a project and the next
  // one just a source.
  const HttpAnswer run = call("POST", "/api/runs", R"({"question":"如何安排工作？","project_id":"p1"})");
  EXPECT_EQ(run.status, 410);
  EXPECT_EQ(message_of(run), "新建审议已不再接受资料空间字段；历史 Run 和不可变快照仍可读取。");
  EXPECT_EQ(call("POST", "/api/runs", R"({"question":"如何安排工作？","source_ids":["s1"]})").status, 410);
}

TEST_F(ProjectsHttpTest, ProjectsAreCreatedReadChangedAndDeleted) {
  start(true);
  const HttpAnswer creation = call("POST", "/api/projects", R"({"name":"季度规划","description":"说明"})");
  EXPECT_EQ(creation.header("x-veltrin-legacy-writes"), "enabled");
  const json created = ok(creation);
  EXPECT_EQ(created["instructions"], "");
  // Fields left out at creation have defaults: empty instructions and no sources.
  EXPECT_EQ(created["source_count"], 0);
  const std::string id = created["id"];

  // A PATCH changes the fields it names and keeps the others, which the checks on name,
  // description and created_at confirm.
  const json changed = ok(call("PATCH", "/api/projects/" + id, R"({"instructions":"只看公开资料"})"));
  EXPECT_EQ(changed["instructions"], "只看公开资料");
  EXPECT_EQ(changed["name"], "季度规划");
  EXPECT_EQ(changed["description"], "说明");
  EXPECT_EQ(changed["created_at"], created["created_at"]);
  // This needs timestamps fine enough to tell two requests in quick succession apart.
  EXPECT_NE(changed["updated_at"], created["updated_at"]);
  // Null is not the same as leaving the field out: it is refused and does not clear the
  // description.
  EXPECT_EQ(call("PATCH", "/api/projects/" + id, R"({"description":null})").status, 422);
  EXPECT_EQ(call("PATCH", "/api/projects/" + id, R"({"name":"x","extra":1})").status, 422);
  EXPECT_EQ(message_of(call("PATCH", "/api/projects/nope", R"({"name":"x"})")), "资料空间不存在");

  const std::string second = create_project("第二个");
  const json list = ok(call("GET", "/api/projects"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);  // newest first

  EXPECT_EQ(ok(call("DELETE", "/api/projects/" + second)), json({{"deleted", true}}));
  // Deletion does not repeat quietly: the project is gone, so the second request gets 404.
  const HttpAnswer again = call("DELETE", "/api/projects/" + second);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json::parse(again.body)["error"]["code"], "RESOURCE_NOT_FOUND");
}

TEST_F(ProjectsHttpTest, TextAndFileSourcesAreStoredAsTheyShould) {
  start(true);
  const std::string project = create_project();
  // Blank lines and spaces surround the text so that trimming shows, while the line break in the
  // middle has to survive.
  const std::string sent = "\n\n  第一行\n第二行  \n\n";
  const json text = ok(call("POST", "/api/projects/" + project + "/sources/text",
                            json{{"title", "  会议纪要 "}, {"content", sent}}.dump()));
  EXPECT_EQ(text["kind"], "text");
  EXPECT_EQ(text["title"], "会议纪要");
  EXPECT_EQ(text["content"], "第一行\n第二行");
  // The size is that of the text as sent, before trimming: 27 bytes in UTF-8, against 19 for the
  // stored content.
  EXPECT_EQ(text["size_bytes"], sent.size());
  EXPECT_EQ(text["media_type"], "text/plain");
  EXPECT_EQ(text["sha256"].get<std::string>().size(), 64u);

  // Windows path parts are dropped from the name, and the title loses the last extension alone:
  // plan.v2.md becomes plan.v2. The form declares application/octet-stream, so the text/plain
  // below does not come from the part's header.
  const json file = ok(upload(project, "C:\\Users\\me\\plan.v2.md", "# 计划\n\n内容"));
  EXPECT_EQ(file["kind"], "file");
  EXPECT_EQ(file["filename"], "plan.v2.md");
  EXPECT_EQ(file["title"], "plan.v2");
  EXPECT_EQ(file["content"], "# 计划\n\n内容");
  EXPECT_EQ(file["size_bytes"], std::string("# 计划\n\n内容").size());
  EXPECT_EQ(file["media_type"], "text/plain");
  // Forward slashes are cut from the name in the same way, and the content is the text extracted
  // from the PDF.
  const json pdf = ok(upload(project, "folder/report.pdf", make_pdf({"page one"})));
  EXPECT_EQ(pdf["filename"], "report.pdf");
  EXPECT_EQ(pdf["media_type"], "application/pdf");
  EXPECT_EQ(pdf["content"], "page one");

  struct Refused {
    const char* name;
    std::string filename;
    std::string bytes;
    int status;
    std::string message;
  };
  // An empty filename has no extension and so gets the unsupported-type message. The oversized
  // file is 10 * 1024 * 1024 + 1 bytes, one more than the accepted file below.
  const std::vector<Refused> refused = {
      {"no name", "", "文字", 400, "支持 TXT、Markdown、CSV、JSON、PDF 和 DOCX 文件"},
      {"spreadsheet", "table.xlsx", "PK", 400, "支持 TXT、Markdown、CSV、JSON、PDF 和 DOCX 文件"},
      {"encrypted PDF", "secret.pdf", make_pdf({"hidden"}, true), 400, "暂不支持加密 PDF"},
      {"one byte past 10 MiB", "big.txt", std::string(10485761, 'a'), 400, "单个文件不能超过 10 MB"},
      {"not the PDF its name says", "fake.pdf", "plain words", 500,
       "服务暂时无法完成请求，请使用排错编号查看诊断信息。"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const HttpAnswer answer = upload(project, r.filename, r.bytes);
    EXPECT_EQ(answer.status, r.status) << answer.body;
    EXPECT_EQ(message_of(answer), r.message);
  }
  // The limit is inclusive and counts the file's own bytes: the request is longer than this
  // because of the form around it.
  const json exact = ok(upload(project, "exact.txt", std::string(10485760, 'b')));
  EXPECT_EQ(exact["size_bytes"], 10485760);

  // A body far past the limit is refused from its head, in the upload's words.
  HttpConnection connection(backend_->port());
  // Announces 50,000,000 bytes and sends none of them. A server that waited for the body would
  // leave the read below without an answer.
  connection.send_raw("POST /api/projects/" + project + "/sources/file HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "X-Veltrin-Internal-Token: " + TOKEN + "\r\nContent-Type: multipart/form-data; boundary=" +
                      BOUNDARY + "\r\nContent-Length: 50000000\r\n\r\n");
  const auto huge = connection.read_answer();
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->status, 400);
  EXPECT_EQ(message_of(*huge), "单个文件不能超过 10 MB");

  const json sources = ok(call("GET", "/api/projects/" + project + "/sources"));
  // The text, the Markdown file, the PDF and the file of exactly the maximum size: the refused
  // uploads stored nothing.
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[0]["filename"], "exact.txt");  // newest first
  EXPECT_EQ(ok(call("GET", "/api/projects/" + project))["source_count"], 4);
}

TEST_F(ProjectsHttpTest, SourcesAreDeletedOnlyThroughTheirOwnProject) {
  start(true);
  const std::string mine = create_project("我的");
  const std::string other = create_project("别人的");
  const std::string source =
      ok(call("POST", "/api/projects/" + mine + "/sources/text", R"({"title":"t","content":"c"})"))["id"];
  // Both the project and the source exist, but not together, so the answer is that the source was
  // not found, and the next read shows it still in place.
  const HttpAnswer wrong = call("DELETE", "/api/projects/" + other + "/sources/" + source);
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(message_of(wrong), "资料不存在");
  EXPECT_EQ(ok(call("GET", "/api/projects/" + mine + "/sources")).size(), 1u);
  EXPECT_EQ(ok(call("DELETE", "/api/projects/" + mine + "/sources/" + source)), json({{"deleted", true}}));
  EXPECT_EQ(ok(call("GET", "/api/projects/" + mine + "/sources")).size(), 0u);
  EXPECT_EQ(message_of(call("GET", "/api/projects/nope/sources")), "资料空间不存在");
}

TEST_F(ProjectsHttpTest, WebAddressesOfThisMachineAreRefusedWithTheImportMessage) {
  start(true);
  const std::string project = create_project();
  // Each address passes validation and is refused at import, with a reason after the common
  // prefix. The loopback address and the name localhost get different reasons, and ftp is refused
  // for its scheme.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8001/api/health", "网页导入失败：网页资料不能访问本机、内网、云元数据或保留地址"},
      {"http://localhost/", "网页导入失败：网页资料只允许公开互联网地址"},
      {"ftp://example.com/a", "网页导入失败：网页地址必须使用 http 或 https"},
  };
  for (const auto& [address, message] : cases) {
    const HttpAnswer answer = call("POST", "/api/projects/" + project + "/sources/url", json{{"url", address}}.dump());
    EXPECT_EQ(answer.status, 400) << address;
    EXPECT_EQ(message_of(answer), message) << address;
  }
  // An address without a host fails validation, so it gets 422 and not the 400 of a failed import.
  EXPECT_EQ(call("POST", "/api/projects/" + project + "/sources/url", R"({"url":"http://"})").status, 422);
}

TEST_F(ProjectsHttpTest, ARunKeepsItsFrozenSourcesAfterTheyAreDeletedAndAReRunReusesThem) {
  start(true);
  const std::string project = create_project();
  // Set before the run is created, because the run takes these instructions into its context.
  ok(call("PATCH", "/api/projects/" + project, R"({"instructions":"只看公开资料"})"));
  const std::string kept =
      ok(call("POST", "/api/projects/" + project + "/sources/text", R"({"title":"预算","content":"预算减半"})"))["id"];
  // Left out of source_ids, so that a run which took every source of the project would show two
  // snapshots, not one.
  ok(call("POST", "/api/projects/" + project + "/sources/text", R"({"title":"未选","content":"不进入审议"})"));

  const HttpAnswer created = call("POST", "/api/runs",
                                  json{{"question", "我们团队应该如何安排下季度的工作重点？"},
                                       {"project_id", project},
                                       {"source_ids", {kept}}}
                                      .dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string run_id = json::parse(created.body)["id"];
  const json waiting = wait_for_status(run_id, "awaiting_final_input");
  ASSERT_EQ(waiting["source_snapshots"].size(), 1u);
  EXPECT_EQ(waiting["source_snapshots"][0]["content"], "预算减半");
  EXPECT_EQ(waiting["project_name"], "季度规划");
  // The context is a fixed label followed by the project's instructions.
  EXPECT_EQ(waiting["project_context"], "资料空间固定说明：只看公开资料");
  // Read while the project still exists; it is deleted just below.
  EXPECT_EQ(ok(call("GET", "/api/projects"))[0]["run_count"], 1);

  // From here on the run has neither its source nor its project to go back to, so what it still
  // shows comes from its own copies.
  ok(call("DELETE", "/api/projects/" + project + "/sources/" + kept));
  ok(call("DELETE", "/api/projects/" + project));
  const json after = json::parse(call("GET", "/api/runs/" + run_id).body);
  EXPECT_EQ(after["source_snapshots"], waiting["source_snapshots"]);
  const HttpAnswer exported = call("GET", "/api/runs/" + run_id + "/export?format=markdown");
  // The export has to contain both the snapshot heading and the deleted source's text.
  EXPECT_NE(exported.body.find("## 资料快照"), std::string::npos);
  EXPECT_NE(exported.body.find("预算减半"), std::string::npos);

  // The re-run is given no body and takes its sources and context from the earlier run. It keeps
  // the deleted project's id, so creating it does not depend on that project still existing.
  const HttpAnswer rerun = call("POST", "/api/runs/" + run_id + "/rerun");
  ASSERT_EQ(rerun.status, 200) << rerun.body;
  const json copy = json::parse(rerun.body);
  EXPECT_EQ(copy["source_snapshots"], waiting["source_snapshots"]);
  EXPECT_EQ(copy["project_context"], waiting["project_context"]);
  EXPECT_EQ(copy["project_id"], project);
}

}  // namespace
