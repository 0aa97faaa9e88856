/*
 * Checks form-file extraction on literal bodies, then runs a page fetch and a project deletion
 * against each other through the real routes. The fixture wires a store on disk, a worker pool and
 * the routes together, with name lookup and dialling replaced so that a page request ends at a
 * scripted local peer. The race test depends on timing: the deletion has to land while the peer is
 * still holding back its reply.
 */
#include "service/project_routes.hpp"

#include "common/worker_pool.hpp"
#include "service/multipart_form.hpp"
#include "sources/source_store.hpp"
#include "store/run_store.hpp"
#include "store/store.hpp"
#include "support/fake_openai_peer.hpp"
#include "service/test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace veltrin;
using namespace veltrin::service;
using veltrin::testing::api_request;
using veltrin::testing::FakeOpenAiPeer;
using veltrin::testing::PeerReply;

namespace {

TEST(FindFormFile, FindsTheNamedPartAsSent) {
  const std::string type = "multipart/form-data; boundary=\"b-1\"";
  // The line `--b-` falls one character short of the delimiter `--b-1`, so it must stay in the
  // content. The line break before a real delimiter belongs to that delimiter, which is why the
  // expected content stops at `line two`.
  const std::string body =
      "preamble\r\n--b-1\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--b-1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"say \\\"hi\\\".txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline one\r\n--b-\r\nline two\r\n--b-1--\r\n";
  const auto file = find_form_file(type, body, "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->filename, "say \"hi\".txt");
  EXPECT_EQ(file->content, "line one\r\n--b-\r\nline two");

  const auto note = find_form_file(type, body, "note");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->filename, "");
  EXPECT_EQ(note->content, "hello");

  // In order: a type that is not multipart, a multipart type without a boundary, a body holding
  // just the closing delimiter, a part that no delimiter ends, and a complete form whose one part
  // has another name.
  const std::vector<std::pair<std::string, std::string>> none = {
      {"text/plain", body},
      {"multipart/form-data", body},
      {type, "--b-1--\r\n"},
      {type, "--b-1\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno end"},
      {type, "--b-1\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--b-1--"},
  };
  for (const auto& [media, text] : none) EXPECT_FALSE(find_form_file(media, text, "file")) << media << " / " << text;
}

constexpr const char* PUBLIC_ADDRESS = "93.184.216.34";

class ProjectRoutesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ has to precede store_, and store_ the two
  // stores that refer to it. The process id in the path keeps test processes running at the same
  // time out of each other's database.
  ProjectRoutesTest()
      : dir_(std::filesystem::temp_directory_path() / ("veltrin-project-routes-" + std::to_string(::getpid()))),
        store_(store::Store::open(dir_ / "veltrin.sqlite3")),
        runs_(*store_),
        projects_(*store_),
        pool_(2),
        app_(AppInfo{}, veltrin::testing::test_boundary()) {
    ::setenv("VELTRIN_ENABLE_LEGACY_WORKSPACE", "1", 1);
    sources::FetchOptions fetch;
    fetch.resolve = [](std::string, std::uint16_t) -> boost::asio::awaitable<std::vector<std::string>> {
      co_return std::vector<std::string>{PUBLIC_ADDRESS};
    };
    // The resolved address is ignored and the peer's loopback port returned. The port is read at
    // dial time through `this`, so the fixture must outlive any fetch.
    fetch.test_dial = [this](const providers::ResolvedAddress&) {
      return providers::ResolvedAddress{"127.0.0.1", static_cast<std::uint16_t>(peer_.port())};
    };
    fetch.pool = &pool_;
    context_ = std::make_unique<ProjectRouteContext>(ProjectRouteContext{projects_, runs_, pool_, std::move(fetch)});
    add_project_routes(app_, *context_);
  }
  ~ProjectRoutesTest() override {
    ::unsetenv("VELTRIN_ENABLE_LEGACY_WORKSPACE");
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  store::RunStore runs_;
  sources::SourceStore projects_;
  WorkerPool pool_;
  FakeOpenAiPeer peer_;
  Application app_;
  std::unique_ptr<ProjectRouteContext> context_;
};

// The peer replies after 400 ms and the deletion starts at 100 ms, so the project exists when the
// fetch begins and is gone when the page arrives. The single request counted at the end shows that
// the 404 came after a fetch, not from an early refusal.
TEST_F(ProjectRoutesTest, AProjectDeletedWhileItsPageIsFetchedGetsNoSource) {
  sources::ProjectRecord project;
  project.id = "p1";
  project.name = "空间";
  projects_.save_project(project);
  PeerReply slow;
  slow.status = 200;
  slow.headers = {{"Content-Type", "text/html"}};
  slow.body = "<p>page</p>";
  slow.delay = std::chrono::milliseconds(400);
  peer_.script("/page", {slow});

  // Both coroutines share this context, and run() returns once both have finished, so the later
  // get() calls do not wait.
  boost::asio::io_context io;
  Request add = api_request("POST", "/api/projects/p1/sources/url", R"({"url":"http://news.example/page"})",
                            {{"Content-Type", "application/json"}});
  Request remove = api_request("DELETE", "/api/projects/p1");
  auto adding = boost::asio::co_spawn(io, app_.handle(add), boost::asio::use_future);
  auto deleting = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<Response> {
        boost::asio::steady_timer timer(io, std::chrono::milliseconds(100));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return co_await app_.handle(remove);
      },
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(deleting.get().status, 200);
  const Response added = adding.get();
  EXPECT_EQ(added.status, 404) << added.body;
  EXPECT_EQ(peer_.request_count("/page"), 1u);
  EXPECT_TRUE(projects_.list_sources("p1").empty());
}

}  // namespace
