#pragma once

// Shared helpers of the store tests: a private folder per test and database
// files built at a chosen schema version.

#include "common/random.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace veltrin::store::testing {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  TempDirTest() : dir_(fs::temp_directory_path() / ("veltrin-store-test-" + random_uuid_hex())) {
    fs::create_directories(dir_);
  }
  ~TempDirTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

inline std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs the schema statements of steps 1..version, as a build of that version
// left the file, and stamps the version.
inline void build_schema(sqlite::Database& db, int version) {
  for (const MigrationStep& step : migration_steps()) {
    if (step.version > version) break;
    for (const std::string_view sql : step.statements) db.prepare(sql).execute();
  }
  db.set_user_version(version);
}

inline void insert_run(sqlite::Database& db, const std::string& id, const std::string& payload) {
  db.prepare("INSERT INTO runs (id, payload, created_at) VALUES (?, ?, ?)")
      .bind_all(id, payload, "2025-03-01T08:15:30+00:00")
      .execute();
}

inline std::string run_payload(sqlite::Database& db, const std::string& id) {
  sqlite::Statement statement = db.prepare("SELECT payload FROM runs WHERE id = ?");
  statement.bind(1, id);
  if (!statement.step()) return "<missing>";
  return statement.column_text(0);
}

inline std::int64_t query_int(sqlite::Database& db, const std::string& sql) {
  sqlite::Statement statement = db.prepare(sql);
  if (!statement.step()) throw std::runtime_error("no row: " + sql);
  return statement.column_int64(0);
}

inline std::vector<std::string> query_texts(sqlite::Database& db, const std::string& sql) {
  std::vector<std::string> values;
  sqlite::Statement statement = db.prepare(sql);
  while (statement.step()) values.push_back(statement.column_text(0));
  return values;
}

}  // namespace veltrin::store::testing
