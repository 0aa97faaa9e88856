/*
 * Keeps what one test changes in the process and on disk away from the next: both guard classes
 * undo their work in their destructors, so they have to outlive the code that relies on them. The
 * free functions carry whole files and archives as std::string, which lets a test compare bytes
 * directly.
 */
#pragma once

// Shared pieces of the maintenance tests: environment variables set for one
// test, a private folder, and reading ZIP archives back.

#include "common/random.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrin::maintenance::testing {

namespace fs = std::filesystem;

// Sets or clears variables and puts back what was there when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // Backwards, because a name changed twice is saved twice. With A unset at first, setting it to
    // 1 and then 2 saves "not set" and "1"; undoing puts back 1, then clears A. Forwards, A would
    // be left at 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // nullopt keeps "was not set" apart from "was set to nothing". The text is copied, since a
    // later setenv may invalidate the pointer from getenv.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("veltrin-maintenance-" + random_uuid_hex())) {
    fs::create_directories(path_);
    // Only an existing path can be made canonical, hence the order. With links resolved, it can be
    // compared with what pwd prints in a child.
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct ReadEntry {
  std::string name;
  std::string content;
  std::uint16_t method = 0;
};

// The entries of an archive held in memory, in their stored order.
inline std::vector<ReadEntry> read_zip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, so `bytes` must stay alive until zip_close.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // Only a successful open takes over the source; after a failure it is still ours to free.
    zip_source_free(source);
    ADD_FAILURE() << "not a ZIP archive";
    return {};
  }
  std::vector<ReadEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    ReadEntry entry;
    entry.name = stat.name;
    entry.method = stat.comp_method;
    entry.content.resize(stat.size);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (stat.size > 0) zip_fread(file, entry.content.data(), stat.size);
    zip_fclose(file);
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

}  // namespace veltrin::maintenance::testing
