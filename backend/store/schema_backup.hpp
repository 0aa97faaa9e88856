#pragma once

#include "common/clock.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::store {

// How many schema backups of one database are kept after each new one.
inline constexpr std::size_t MAX_SCHEMA_BACKUPS = 5;

// The "backups" folder beside the main file.
std::filesystem::path backups_dir_for(const std::filesystem::path& main_path);

// "<stem>-schema-v<found>-to-v<supported>-<YYYYMMDDTHHMMSSffffffZ>.sqlite3"
std::string schema_backup_name(const std::filesystem::path& main_path, int found_version,
                               Timestamp taken_at);

// Whether `file_name` is a schema backup of the database at `main_path`
// (and not of another database sharing the folder).
bool is_schema_backup_of(const std::filesystem::path& main_path, const std::string& file_name);

// This database's schema backups, newest modification time first.
std::vector<std::filesystem::path> list_schema_backups(const std::filesystem::path& main_path);

// Copies the database behind `db` (whose file is `main_path`) with SQLite's
// online backup into a new owner-only file in the backups folder, then prunes
// the folder to the newest MAX_SCHEMA_BACKUPS. Answers the new file's path.
std::filesystem::path create_schema_backup(sqlite::Database& db, const std::filesystem::path& main_path,
                                           int found_version);

// Deletes this database's backups beyond the newest `keep`; a file that is
// already gone is not an error.
void prune_schema_backups(const std::filesystem::path& main_path,
                          std::size_t keep = MAX_SCHEMA_BACKUPS);

// Puts a backup back in place of the main file: the write-ahead-log side
// files are deleted, and the main file gets the backup's bytes, timestamps
// and permission bits. The backup itself stays. The connection to the main
// file must be closed first.
void restore_schema_backup(const std::filesystem::path& backup, const std::filesystem::path& main_path);

}  // namespace veltrin::store
