/*
 * Exercises project and source storage against a real SQLite file, and the checks that request
 * bodies must pass before they become records. The fixture opens a fresh store in its own
 * temporary folder, and its helpers write rows whose times are minutes after one shared base, so a
 * test decides the order of rows by the numbers it passes. Run counts are read through a second
 * store object on the same database. The request tests need no database: they parse JSON and look
 * only at whether reading it throws.
 */
#include "sources/source_store.hpp"

#include "common/json_reader.hpp"
#include "common/random.hpp"
#include "store/run_store.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace veltrin;
using namespace veltrin::sources;

namespace {

class SourceStoreTest : public ::testing::Test {
 protected:
  // The random folder name keeps tests that run at the same time out of each other's database.
  // Members are initialised in the order they are declared, so dir_ has to stay above store_,
  // which opens a file in it, and store_ above projects_, which is built on it.
  SourceStoreTest()
      : dir_(std::filesystem::temp_directory_path() / ("veltrin-sources-" + random_uuid_hex())),
        store_(store::Store::open(dir_ / "veltrin.sqlite3")),
        projects_(*store_) {}
  ~SourceStoreTest() override { std::filesystem::remove_all(dir_); }

  // Saves a project created `minute` minutes after base_ and returns the record as it was written,
  // not as the store would read it back.
  ProjectRecord project(const std::string& id, int minute) {
    ProjectRecord record;
    record.id = id;
    record.name = "空间" + id;
    record.created_at = base_ + std::chrono::minutes(minute);
    record.updated_at = record.created_at;
    projects_.save_project(record);
    return record;
  }

  // Saves a source under the given project id. The helper doesn't check that the project exists,
  // so tests call project() first.
  ProjectSource source(const std::string& id, const std::string& project_id, int minute) {
    ProjectSource record;
    record.id = id;
    record.project_id = project_id;
    record.title = "资料" + id;
    record.content = "内容";
    record.created_at = base_ + std::chrono::minutes(minute);
    projects_.save_source(record);
    return record;
  }

  // Reduces sources to their ids in the order received, so one comparison checks both membership
  // and order.
  static std::vector<std::string> ids(const std::vector<ProjectSource>& sources) {
    std::vector<std::string> out;
    for (const ProjectSource& s : sources) out.push_back(s.id);
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  SourceStore projects_;
  // Set once for each test object, so offsets given to the helpers compare exactly with one
  // another. Starting an hour back keeps the small minute offsets used here in the past.
  Timestamp base_ = utc_now() - std::chrono::hours(1);
};

TEST_F(SourceStoreTest, ListsNewestFirstWithTheirSourceCounts) {
  project("a", 1);
  project("b", 2);
  source("s1", "a", 3);
  source("s2", "a", 5);
  source("s3", "a", 4);
  const std::vector<ProjectRecord> listed = projects_.list_projects();
  // An ASSERT, because the lines below index the list and must not run if it is shorter.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "b");
  EXPECT_EQ(listed[1].source_count, 3);
  EXPECT_EQ(projects_.get_project("a")->source_count, 3);
  // The sources were saved at minutes 3, 5 and 4, so newest first gives s2, s3, s1. Neither
  // insertion order nor id order would produce that.
  EXPECT_EQ(ids(projects_.list_sources("a")), (std::vector<std::string>{"s2", "s3", "s1"}));
  EXPECT_FALSE(projects_.get_project("zzz"));
}

TEST_F(SourceStoreTest, DeletesASourceOnlyThroughItsProjectAndAProjectWithItsSources) {
  project("a", 1);
  project("b", 2);
  source("s1", "a", 3);
  source("s2", "b", 4);
  // s1 belongs to project a, so deleting it by way of b must report false and leave the row in
  // place, which the next line confirms.
  EXPECT_FALSE(projects_.delete_source("b", "s1"));
  EXPECT_TRUE(projects_.get_source("s1"));
  EXPECT_TRUE(projects_.delete_source("a", "s1"));
  EXPECT_FALSE(projects_.get_source("s1"));
  EXPECT_TRUE(projects_.delete_project("b"));
  EXPECT_FALSE(projects_.get_source("s2"));
  // A second delete finds nothing and reports false rather than throwing.
  EXPECT_FALSE(projects_.delete_project("b"));
}

TEST_F(SourceStoreTest, ARowThatNoLongerReadsIsSkipped) {
  project("a", 1);
  // Written with plain SQL because save_project takes a typed record and could not store a number
  // as the name. Listing must drop this row and still return project a, and looking it up by id
  // must give nothing.
  store_->db().exec("INSERT INTO projects (id, payload, created_at) VALUES ('bad', '{\"name\":1}', 'z')");
  const std::vector<ProjectRecord> listed = projects_.list_projects();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "a");
  EXPECT_FALSE(projects_.get_project("bad"));
}

TEST_F(SourceStoreTest, RunsAreCountedByTheirProject) {
  store::RunStore runs(*store_);
  // Builds a run with the fields this test sets and saves it. No project rows are created here, so
  // the counts come from the ids held by the runs themselves.
  const auto stored = [&](const std::string& id, std::optional<std::string> project_id) {
    engine::RunRecord run;
    run.id = id;
    run.question = "问题";
    run.provider_id = "mock";
    run.model = "veltrin-mock";
    run.project_id = std::move(project_id);
    runs.save_run(run);
  };
  stored("r1", "a");
  stored("r2", "a");
  stored("r3", "b");
  stored("r4", std::nullopt);
  const auto counts = runs.count_runs_by_project();
  // Two entries, for a and b: the run without a project adds no group of its own.
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts.at("a"), 2);
  EXPECT_EQ(counts.at("b"), 1);
}

struct RecordCase {
  const char* name;
  std::string body;
  bool valid;
};

// The callers repeat a character that takes three bytes in UTF-8, so 80 copies are 240 bytes and
// still accepted. That shows the name limit counts characters, not bytes.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Reads each body as a Record and expects either no exception or a ValidationError; another
// exception type fails the case.
template <class Record>
void expect_reading(const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    // Parsed outside the expectations, so a typing mistake in a case's JSON escapes as a parse
    // error and is not taken for a rejected record.
    const nlohmann::json body = nlohmann::json::parse(c.body);
    if (c.valid) {
      EXPECT_NO_THROW(read_record<Record>(body)) << c.name;
    } else {
      EXPECT_THROW(read_record<Record>(body), ValidationError) << c.name;
    }
  }
}

TEST(ProjectRequests, FollowTheirBounds) {
  expect_reading<ProjectCreate>({
      {"name only", R"({"name":"空间"})", true},
      {"empty name", R"({"name":""})", false},
      {"80 characters", R"({"name":")" + repeated("资", 80) + "\"}", true},
      {"81 characters", R"({"name":")" + repeated("资", 81) + "\"}", false},
      {"unknown key", R"({"name":"a","color":"red"})", false},
      {"long description", R"({"name":"a","description":")" + std::string(501, 'x') + "\"}", false},
  });
  // A patch may leave out every field, but a field that is present may not be null: absent means
  // unchanged input, and null is refused for both name and description.
  expect_reading<ProjectPatch>({
      {"empty patch", R"({})", true},
      {"instructions only", R"({"instructions":"说明"})", true},
      {"null description", R"({"description":null})", false},
      {"null name", R"({"name":null})", false},
  });
  expect_reading<SourceTextCreate>({
      {"text", R"({"title":"t","content":"c"})", true},
      {"empty content", R"({"title":"t","content":""})", false},
      {"long title", R"({"title":")" + std::string(161, 'x') + R"(","content":"c"})", false},
  });
  expect_reading<SourceURLCreate>({
      {"address", R"({"url":"https://example.com"})", true},
      {"short address", R"({"url":"http://"})", false},
      {"no address", R"({"title":"t"})", false},
  });
}

}  // namespace
