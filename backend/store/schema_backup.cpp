/*
 * Keeps copies of a database file in a folder beside it and can put one back. A new copy starts as
 * an empty owner-only file, is filled by SQLite's online backup, and is then counted against the
 * limit, which removes the oldest. The file name is what ties a copy to its database: naming,
 * recognising, listing and pruning all rely on the same prefix and suffix. Creating needs an open
 * connection, while restoring replaces plain files and needs that connection closed first.
 */
#include "store/schema_backup.hpp"

#include "store/schema.hpp"
#include "store/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace veltrin::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BACKUP_SUFFIX = ".sqlite3";

// Naming and recognition share this prefix, so changing it would leave existing backups unlisted
// and unpruned. For "/data/app.db" it gives "app-schema-v".
std::string backup_prefix(const fs::path& main_path) { return main_path.stem().string() + "-schema-v"; }

// Creates the empty file owner-only from the start, so the copy is never
// readable by others, not even for a moment. SQLite accepts an empty file
// as a new database.
void create_owner_only_file(const fs::path& file) {
  // O_EXCL turns an existing file of that name into an error instead of overwriting an earlier
  // backup.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw fs::filesystem_error("cannot create schema backup", file,
                               std::error_code(errno, std::generic_category()));
  }
  ::close(fd);
}

// Runs while another exception is in flight, so removal errors are dropped and the caller sees the
// original failure. SQLite's rollback journal for the copy sits beside it as "-journal".
void remove_partial_backup(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
  fs::remove(fs::path(file.string() + "-journal"), ignored);
}

void copy_times(const fs::path& from, const fs::path& to) {
  struct stat info {};
  if (::stat(from.c_str(), &info) != 0) {
    throw fs::filesystem_error("cannot read backup times", from,
                               std::error_code(errno, std::generic_category()));
  }
#if defined(__APPLE__)
  // utimensat expects the access time first and the modification time second; Apple's struct stat
  // names these fields differently.
  const timespec times[2] = {info.st_atimespec, info.st_mtimespec};
#else
  const timespec times[2] = {info.st_atim, info.st_mtim};
#endif
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    throw fs::filesystem_error("cannot set file times", to,
                               std::error_code(errno, std::generic_category()));
  }
}

}  // namespace

fs::path backups_dir_for(const fs::path& main_path) { return main_path.parent_path() / "backups"; }

// With "app.db" found at version 11 and SCHEMA_VERSION at 13, the name begins
// "app-schema-v11-to-v13-".
std::string schema_backup_name(const fs::path& main_path, int found_version, Timestamp taken_at) {
  return backup_prefix(main_path) + std::to_string(found_version) + "-to-v" +
         std::to_string(SCHEMA_VERSION) + "-" + format_compact(taken_at) + std::string(BACKUP_SUFFIX);
}

bool is_schema_backup_of(const fs::path& main_path, const std::string& file_name) {
  // The shape "<stem>-schema-v*-to-v*-*.sqlite3".
  const std::string prefix = backup_prefix(main_path);
  // Keeps the length computed for substr below from wrapping past zero.
  if (file_name.size() < prefix.size() + BACKUP_SUFFIX.size()) return false;
  if (!file_name.starts_with(prefix) || !file_name.ends_with(BACKUP_SUFFIX)) return false;
  const std::string_view middle = std::string_view(file_name).substr(
      prefix.size(), file_name.size() - prefix.size() - BACKUP_SUFFIX.size());
  // For a middle part such as "11-to-v13-2024", the marker is found at 2. The second search starts
  // at 7, past the marker's own dashes, and finds the dash before the time at 9.
  const auto to = middle.find("-to-v");
  return to != std::string_view::npos && middle.find('-', to + 5) != std::string_view::npos;
}

std::vector<fs::path> list_schema_backups(const fs::path& main_path) {
  const fs::path dir = backups_dir_for(main_path);
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code error;
  // A folder that does not exist sets the error at once, so the result is an empty list. An entry
  // whose type cannot be read is skipped, since increment overwrites the error.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error) || !is_schema_backup_of(main_path, it->path().filename().string())) {
      continue;
    }
    const auto modified = fs::last_write_time(it->path(), error);
    if (error) {
      error.clear();  // gone since the listing
      continue;
    }
    found.emplace_back(modified, it->path());
  }
  // Equal times fall back to the name, whose timestamp orders them.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.filename() > b.second.filename();
  });
  std::vector<fs::path> paths;
  paths.reserve(found.size());
  for (auto& entry : found) paths.push_back(std::move(entry.second));
  return paths;
}

// The list is newest first, so index `keep` is the first to go: with 7 backups and keep = 5,
// entries 5 and 6 are deleted. A keep of 0 deletes them all.
void prune_schema_backups(const fs::path& main_path, std::size_t keep) {
  const std::vector<fs::path> backups = list_schema_backups(main_path);
  for (std::size_t i = keep; i < backups.size(); ++i) {
    std::error_code error;
    fs::remove(backups[i], error);  // a missing file is not an error here
    if (error) throw fs::filesystem_error("cannot delete old schema backup", backups[i], error);
  }
}

fs::path create_schema_backup(sqlite::Database& db, const fs::path& main_path, int found_version) {
  const fs::path dir = backups_dir_for(main_path);
  fs::create_directories(dir);
  const fs::path target = dir / schema_backup_name(main_path, found_version, utc_now());
  // Stays outside the try block: if the name is already taken, the cleanup below would delete a
  // file this call did not make.
  create_owner_only_file(target);
  try {
    db.backup_to(target);
  } catch (...) {
    remove_partial_backup(target);
    throw;
  }
  std::error_code ignored;  // a file system without modes is fine
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ignored);
  // Runs once the copy is complete, so a failed backup never costs an older one. The new file
  // counts towards the limit.
  prune_schema_backups(main_path);
  return target;
}

void restore_schema_backup(const fs::path& backup, const fs::path& main_path) {
  // A main file reached through a symbolic link is restored where it lives.
  const fs::path target = fs::is_symlink(main_path) ? fs::canonical(main_path) : main_path;
  // A leftover write-ahead log could be replayed into the restored database. Without a link both
  // names are equal, and the second pass finds nothing to remove, which is not an error.
  for (const fs::path& file : {main_path, target}) {
    for (const char* side : {"-wal", "-shm"}) fs::remove(fs::path(file.string() + side));
  }

  // Copy beside the main file and rename over it, so an interrupted restore
  // never leaves a half-written database in its place.
  const fs::path staging = fs::path(target.string() + ".restoring");
  try {
    // Overwriting lets a staging file left by an interrupted restore be replaced.
    fs::copy_file(backup, staging, fs::copy_options::overwrite_existing);
    fs::permissions(staging, fs::status(backup).permissions(), fs::perm_options::replace);
    // Must follow the copy, because writing the bytes sets a new modification time.
    copy_times(backup, staging);
    fs::rename(staging, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(staging, ignored);
    throw;
  }
}

}  // namespace veltrin::store
