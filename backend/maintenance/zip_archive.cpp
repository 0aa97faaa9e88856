/*
 * Builds ZIP archives in memory, unpacks them to disk and hashes files. Extraction works in two
 * passes over one open archive: check_entries turns the archive's directory into CheckedEntry
 * records with normalised targets, and the loop in safe_extract_zip then creates folders, links
 * and files from those records, reading file contents by index. A refused archive raises
 * UpdateError, while a failure to build one raises std::runtime_error.
 */
#include "maintenance/zip_archive.hpp"

#include "maintenance/updater.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

namespace veltrin::maintenance {

namespace fs = std::filesystem;

namespace {

// Buffer size for both unpacking and hashing, so memory use does not grow with the size of the
// file.
constexpr std::size_t BLOCK_BYTES = 1024 * 1024;
// No system accepts a longer link target.
constexpr std::uint64_t MAX_LINK_TARGET_BYTES = 4096;

constexpr const char* TOO_MANY_ENTRIES = "更新包文件数量异常，已拒绝安装。";
constexpr const char* OUTSIDE_PATH = "更新包包含越界路径，已拒绝安装。";
constexpr const char* DUPLICATE_PATH = "更新包包含重复路径，已拒绝安装。";
constexpr const char* OUTSIDE_LINK = "更新包包含越界符号链接，已拒绝安装。";
constexpr const char* TOO_LARGE = "更新包解压后体积异常，已拒绝安装。";
constexpr const char* DAMAGED = "更新包已损坏，无法解压。";

// Discarding closes the archive without writing anything back, which suits one that is only read.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using ArchiveFile = std::unique_ptr<zip_file_t, FileCloser>;

// Compares path components without touching the disk, so both paths must already be absolute and
// normalised. With root /data, /data/a gives "a" and passes, /data itself gives "." and fails, and
// /data2 gives "../data2" and fails, although a plain prefix test would accept it.
bool is_inside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// What the write loop needs to know about one entry. link_target is filled for links only, and
// mode stays 0 when the archive's attributes cannot be read.
struct CheckedEntry {
  zip_uint64_t index = 0;
  fs::path target;  // normalised, without a trailing separator
  bool directory = false;
  bool link = false;
  std::string link_target;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
};

// Allocates the declared size in one go, so the caller must bound it first; check_entries does so
// with MAX_LINK_TARGET_BYTES. A read that ends early counts as damage.
std::string read_entry(zip_t* archive, zip_uint64_t index, std::uint64_t size) {
  ArchiveFile file(zip_fopen_index(archive, index, 0));
  if (!file) throw UpdateError(DAMAGED);
  std::string content(size, '\0');
  const zip_int64_t read = size == 0 ? 0 : zip_fread(file.get(), content.data(), size);
  if (read < 0 || static_cast<std::uint64_t>(read) != size) throw UpdateError(DAMAGED);
  return content;
}

// destination must be absolute, normalised and without a trailing separator, because targets are
// compared with it component by component.
std::vector<CheckedEntry> check_entries(zip_t* archive, const fs::path& destination, const ArchiveLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) throw UpdateError(DAMAGED);
  // Checked before the reserve below, so a huge entry count cannot cause a huge allocation.
  if (static_cast<std::uint64_t>(count) > limits.max_entries) throw UpdateError(TOO_MANY_ENTRIES);
  std::vector<CheckedEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::set<fs::path> seen;
  std::set<fs::path> links;
  std::uint64_t total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0) {
      throw UpdateError(DAMAGED);
    }
    CheckedEntry entry;
    entry.index = index;
    const std::string name = stat.name;
    entry.directory = !name.empty() && name.back() == '/';
    // An absolute name replaces destination when joined, and "a/../../x" climbs out of it once
    // normalised; either way the result fails the is_inside test below.
    entry.target = (destination / fs::path(name)).lexically_normal();
    // Drops the trailing separator, so that a directory "a/b/" and a file "a/b" get the same
    // target and are caught as duplicates.
    if (!entry.target.has_filename() && entry.target.has_relative_path()) entry.target = entry.target.parent_path();
    const bool is_root = entry.target == destination;
    // An entry such as "./" stands for the destination itself, which is acceptable for a directory
    // but not for a file or link.
    if (!(is_root && entry.directory) && !is_inside(entry.target, destination)) throw UpdateError(OUTSIDE_PATH);
    if (!seen.insert(entry.target).second) throw UpdateError(DUPLICATE_PATH);

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // The upper 16 bits hold the Unix mode: 0x81A40000 gives 0100644, a regular file with
    // permissions 0644.
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0) entry.mode = attributes >> 16;
    entry.size = stat.size;
    if (S_ISLNK(entry.mode) && !entry.directory) {
      if (entry.size == 0 || entry.size > MAX_LINK_TARGET_BYTES) throw UpdateError(OUTSIDE_LINK);
      entry.link = true;
      entry.link_target = read_entry(archive, index, entry.size);
      const fs::path link_target(entry.link_target);
      // On POSIX a backslash is an ordinary character to std::filesystem, so a leading one needs
      // its own test. Calling front() is valid because empty targets were refused above.
      if (link_target.is_absolute() || link_target.has_root_name() || link_target.has_root_directory() ||
          entry.link_target.front() == '\\') {
        throw UpdateError(OUTSIDE_LINK);
      }
      // A link target is relative to the folder of the link. For /d/a/l, "../b" resolves to /d/b
      // and is accepted, while "../../b" resolves to /b and is refused.
      const fs::path resolved = (entry.target.parent_path() / link_target).lexically_normal();
      fs::path comparable = resolved;
      if (!comparable.has_filename() && comparable.has_relative_path()) comparable = comparable.parent_path();
      // A link may point at the destination itself, which is_inside alone would reject.
      if (comparable != destination && !is_inside(comparable, destination)) throw UpdateError(OUTSIDE_LINK);
      links.insert(entry.target);
    }
    // Compares with the room left instead of adding first, so a huge declared size cannot wrap
    // around. With a limit of 100 and a total of 70, 30 more bytes pass and 31 are refused.
    if (entry.size > limits.max_total_bytes - std::min(total, limits.max_total_bytes)) throw UpdateError(TOO_LARGE);
    total += entry.size;
    entries.push_back(std::move(entry));
  }
  // Nothing may be written through a link of the archive itself: a chain of
  // links that each stay inside can still lead out once they exist. Nor
  // below one of its files, which no unpacking could make a directory.
  std::set<fs::path> files;
  // Needs a pass of its own after the sets are complete, since a link or file may be listed after
  // the entries that lie below it.
  for (const CheckedEntry& entry : entries) {
    if (!entry.directory && !entry.link) files.insert(entry.target);
  }
  for (const CheckedEntry& entry : entries) {
    // Starts at the parent, so a link does not match itself, and ends at the destination, for
    // which is_inside is false.
    for (fs::path up = entry.target.parent_path(); is_inside(up, destination); up = up.parent_path()) {
      if (links.contains(up)) throw UpdateError(OUTSIDE_LINK);
      if (files.contains(up)) throw UpdateError(DAMAGED);
    }
  }
  return entries;
}

// The target's parent folder must exist already; safe_extract_zip creates it before the call.
void write_file(zip_t* archive, const CheckedEntry& entry) {
  ArchiveFile file(zip_fopen_index(archive, entry.index, 0));
  if (!file) throw UpdateError(DAMAGED);
  std::ofstream out(entry.target, std::ios::binary | std::ios::trunc);
  if (!out) throw UpdateError("无法写入更新文件。");
  std::string block(BLOCK_BYTES, '\0');
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t read = zip_fread(file.get(), block.data(), block.size());
    if (read < 0) throw UpdateError(DAMAGED);
    if (read == 0) break;
    written += static_cast<std::uint64_t>(read);
    // The total limit was checked against declared sizes, so an entry that unpacks to more than it
    // declared must stop here, before the surplus block is written.
    if (written > entry.size) throw UpdateError(TOO_LARGE);
    out.write(block.data(), read);
    if (!out) throw UpdateError("无法写入更新文件。");
  }
  // Buffered data may reach the disk only on closing, so the stream is tested once more
  // afterwards.
  out.close();
  if (!out) throw UpdateError("无法写入更新文件。");
  // Keeps only the permission bits: 0104755 becomes 0755, without the set-user-ID bit. A result of
  // 0 leaves the permissions the file was created with.
  const std::uint32_t permissions = entry.mode & 0777;
  if (permissions != 0) fs::permissions(entry.target, static_cast<fs::perms>(permissions));
}

}  // namespace

std::string write_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) throw std::runtime_error("无法生成 ZIP 文件。");
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(buffer);
    throw std::runtime_error("无法生成 ZIP 文件。");
  }
  // The archive gives up its own reference to the buffer when closed or discarded. This second one
  // keeps the bytes readable afterwards and must be released on each way out.
  zip_source_keep(buffer);
  // Always throws, so nothing after a call to it runs. It may be used only while the archive is
  // still open.
  const auto fail = [&]() {
    zip_discard(archive);
    zip_source_free(buffer);
    throw std::runtime_error("无法生成 ZIP 文件。");
  };
  for (const ZipEntry& entry : entries) {
    zip_int64_t index = -1;
    if (!entry.name.empty() && entry.name.back() == '/') {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip refers to the content without copying it, so the entries must stay unchanged until
      // zip_close has run.
      zip_source_t* content = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      if (content == nullptr) fail();
      index = zip_file_add(archive, entry.name.c_str(), content, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // The archive takes over the content source only when the add succeeds; after a failure it
        // still has to be freed here.
        zip_source_free(content);
        fail();
      }
      if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) fail();
    }
    if (index < 0) fail();
    const auto at = static_cast<zip_uint64_t>(index);
    // The reverse of the shift in check_entries: 0100644 is stored as 0x81A40000.
    if (entry.unix_mode &&
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16) != 0) {
      fail();
    }
    if (entry.modified && zip_file_set_mtime(archive, at, static_cast<time_t>(*entry.modified), 0) != 0) fail();
  }
  // Compression and writing to the buffer happen here. After a failed close the archive is still
  // open, so fail may discard it.
  if (zip_close(archive) != 0) {
    fail();
  }
  std::string bytes;
  if (zip_source_open(buffer) != 0) {
    zip_source_free(buffer);
    throw std::runtime_error("无法生成 ZIP 文件。");
  }
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  if (size > 0) {
    bytes.resize(static_cast<std::size_t>(size));
    const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
    // A short read is turned into an empty result, so the source is closed and freed before the
    // shared throw below.
    if (read != size) bytes.clear();
  }
  zip_source_close(buffer);
  zip_source_free(buffer);
  if (bytes.empty()) throw std::runtime_error("无法生成 ZIP 文件。");
  return bytes;
}

void safe_extract_zip(const fs::path& archive, const fs::path& destination) {
  safe_extract_zip(archive, destination, {MAX_ARCHIVE_ENTRIES, MAX_EXTRACTED_BYTES});
}

void safe_extract_zip(const fs::path& archive, const fs::path& destination, const ArchiveLimits& limits) {
  fs::create_directories(destination);
  // Resolves symbolic links in the destination's own path and yields the absolute, normalised form
  // check_entries relies on. The folder is created first so that the whole path can be resolved.
  fs::path root = fs::weakly_canonical(fs::absolute(destination));
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  int error = 0;
  Archive opened(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!opened) throw UpdateError(DAMAGED);
  const std::vector<CheckedEntry> entries = check_entries(opened.get(), root, limits);
  try {
    for (const CheckedEntry& entry : entries) {
      if (entry.directory) {
        fs::create_directories(entry.target);
        continue;
      }
      // Archives need not list the parent folders of their files.
      fs::create_directories(entry.target.parent_path());
      if (entry.link) {
        // The target is written as stored, so it stays relative to the link's folder, as it was
        // checked.
        fs::create_symlink(entry.link_target, entry.target);
      } else {
        write_file(opened.get(), entry);
      }
    }
  } catch (const fs::filesystem_error&) {
    // A full disk or a path the system refuses: the update's own failure,
    // with the stage left as far as it got.
    throw UpdateError("无法写入更新文件。");
  }
}

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UpdateError("无法读取下载的更新包。");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
  std::string block(BLOCK_BYTES, '\0');
  // The last read usually comes up short and ends the loop, yet its bytes still count through
  // gcount. A file of 2.5 MiB is hashed as 1, 1 and 0.5 MiB.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize got = in.gcount();
    if (got > 0) EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  // Reaching the end sets the eof and fail bits on every good run, so only the bad bit signals a
  // read error.
  if (in.bad()) throw UpdateError("无法读取下载的更新包。");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a7", and the 32 bytes of a digest become 64
    // characters.
    text.push_back(HEX[digest[i] >> 4]);
    text.push_back(HEX[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace veltrin::maintenance
