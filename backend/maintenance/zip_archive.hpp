#pragma once

// ZIP archives through libzip: written in memory, and unpacked only after
// every entry has been checked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::maintenance {

struct ZipEntry {
  std::string name;     // "/"-separated; a trailing "/" marks a directory
  std::string content;  // for a symbolic link: its target
  // Unix mode with the file type (S_IFREG | 0644, S_IFLNK | 0777, ...);
  // none leaves the archive's default.
  std::optional<std::uint32_t> unix_mode;
  std::optional<std::int64_t> modified;  // seconds since the epoch
};

// The archive's bytes, every entry DEFLATE-compressed, in the given order.
std::string write_zip(const std::vector<ZipEntry>& entries);

struct ArchiveLimits {
  std::uint64_t max_entries;
  std::uint64_t max_total_bytes;  // sum of the declared uncompressed sizes
};

// Unpacks `archive` into `destination` (created with its parents). Every
// entry is checked before anything is written: the number of entries, paths
// that leave the destination, two entries for one path, entries below a
// symbolic link of the archive, link targets that are absolute or leave the
// destination, and the declared total size. Throws UpdateError.
void safe_extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);
void safe_extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                      const ArchiveLimits& limits);

// Lower-case hexadecimal SHA-256 of a file, read in 1 MiB blocks. Throws
// UpdateError when the file cannot be read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace veltrin::maintenance
