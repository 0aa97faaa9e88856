/*
 * Checks how an update archive is unpacked and how a file is hashed. Archives are built in memory
 * from entry lists, written to a temporary directory and handed to the extraction. A refused
 * archive must give its exact UpdateError text and leave the destination empty, while an accepted
 * one is compared with its entries by content, permissions and link target. The file hash is
 * compared with the hash of the same bytes held in memory.
 */
#include "maintenance/zip_archive.hpp"

#include "common/hashing.hpp"
#include "maintenance/maintenance_test_support.hpp"
#include "maintenance/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace veltrin::maintenance {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::TempDir;
using testing::write_file;

ZipEntry file_entry(std::string name, std::string content, std::uint32_t mode = S_IFREG | 0644) {
  return ZipEntry{std::move(name), std::move(content), mode, std::nullopt};
}

// A zip archive stores a symbolic link as an entry whose content is the target path; the file type
// bits in the mode tell it from a regular file.
ZipEntry link_entry(std::string name, std::string target) {
  return ZipEntry{std::move(name), std::move(target), S_IFLNK | 0777, std::nullopt};
}

// Directories and links count as well as files, so even a directory left behind by a refused
// extraction is noticed.
std::size_t entries_in(const fs::path& dir) {
  std::size_t count = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++count;
  return count;
}

TEST(SafeExtractZip, RefusesEachUnsafeArchiveBeforeWritingAnything) {
  // At most 5 entries and 1000 unpacked bytes. The case with too many entries has 6, and the
  // oversized one has 5 bytes of "hello" plus 996, which makes 1001: the sum counts, since neither
  // file exceeds the limit alone.
  const ArchiveLimits small{5, 1000};
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    std::string message;
  };
  // Every archive starts with a harmless file, so a refusal found late in
  // the first pass would already have written it if the passes were one.
  const ZipEntry first = file_entry("app/README.txt", "hello");
  // Paths are compared after normalising, so app/./a.txt repeats app/a.txt, and the directory
  // app/x/ collides with the file app/x. In "write through a link", app/here points to app itself;
  // app/here/up would therefore land in app, and its ".." would mean another directory than the
  // written path suggests.
  const std::vector<Case> cases = {
      {"parent step", {first, file_entry("app/../../escape.txt", "x")}, "更新包包含越界路径，已拒绝安装。"},
      {"absolute path", {first, file_entry("/tmp/veltrin-escape.txt", "x")}, "更新包包含越界路径，已拒绝安装。"},
      {"duplicate path", {first, file_entry("app/a.txt", "1"), file_entry("app/./a.txt", "2")},
       "更新包包含重复路径，已拒绝安装。"},
      {"file and directory of one name", {first, ZipEntry{"app/x/", "", std::nullopt, std::nullopt},
                                          file_entry("app/x", "1")},
       "更新包包含重复路径，已拒绝安装。"},
      // Found by fuzzing: the unpacking used to fail with a file-system error
      // of its own, after the first entries were written.
      {"entry below a file", {first, file_entry("app/a", "1"), file_entry("app/a/b", "2")},
       "更新包已损坏，无法解压。"},
      {"absolute link", {first, link_entry("app/passwd", "/etc/passwd")}, "更新包包含越界符号链接，已拒绝安装。"},
      {"climbing link", {first, link_entry("app/up", "../../outside")}, "更新包包含越界符号链接，已拒绝安装。"},
      {"write through a link", {first, link_entry("app/here", "."), link_entry("app/here/up", "..")},
       "更新包包含越界符号链接，已拒绝安装。"},
      {"too many entries",
       {first, file_entry("b", ""), file_entry("c", ""), file_entry("d", ""), file_entry("e", ""),
        file_entry("f", "")},
       "更新包文件数量异常，已拒绝安装。"},
      {"declared size over the limit", {first, file_entry("app/big.bin", std::string(996, 'z'))},
       "更新包解压后体积异常，已拒绝安装。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path archive = dir.path() / "package.zip";
    write_file(archive, write_zip(c.entries));
    const fs::path destination = dir.path() / "stage" / "payload";
    try {
      safe_extract_zip(archive, destination, small);
      ADD_FAILURE() << "extracted";
    } catch (const UpdateError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_TRUE(fs::is_directory(destination));
    EXPECT_EQ(entries_in(destination), 0u);
    EXPECT_FALSE(fs::exists("/tmp/veltrin-escape.txt"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
  }
}

TEST(SafeExtractZip, RefusesADeclaredSizeOverTheRealLimit) {
  // 2 GiB + 1 of zeros compresses to about 2 MiB, but making it would take
  // long; the declared size in the central directory is what is checked, so
  // a small archive has its size field raised instead.
  TempDir dir;
  std::string bytes = write_zip({file_entry("big.bin", std::string(16, 'z'))});
  // Central directory file header: signature, then the uncompressed size at
  // offset 24.
  const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  const std::uint32_t declared = 0x80000001u;  // 2 GiB + 1
  // Zip fields are little-endian, so the four bytes written are 01 00 00 80. The data itself still
  // unpacks to 16 bytes; the declared number alone has to cause the refusal.
  for (int i = 0; i < 4; ++i) bytes[central + 24 + i] = static_cast<char>((declared >> (8 * i)) & 0xFF);
  write_file(dir.path() / "big.zip", bytes);
  try {
    safe_extract_zip(dir.path() / "big.zip", dir.path() / "payload");
    ADD_FAILURE() << "extracted";
  } catch (const UpdateError& error) {
    EXPECT_STREQ(error.what(), "更新包解压后体积异常，已拒绝安装。");
  }
  EXPECT_EQ(entries_in(dir.path() / "payload"), 0u);
}

TEST(SafeExtractZip, UnpacksFilesDirectoriesLinksAndPermissions) {
  TempDir dir;
  const fs::path archive = dir.path() / "package.zip";
  write_file(archive, write_zip({
                          ZipEntry{"Veltrin-1.2.0/", "", S_IFDIR | 0755, std::nullopt},
                          file_entry("Veltrin-1.2.0/bin/run.sh", "#!/bin/sh\necho hi\n", S_IFREG | 0755),
                          file_entry("Veltrin-1.2.0/share/说明.txt", "中文内容"),
                          link_entry("Veltrin-1.2.0/current", "share"),
                          ZipEntry{"Veltrin-1.2.0/plain.txt", "no mode", std::nullopt, std::nullopt},
                          ZipEntry{"Veltrin-1.2.0/empty/", "", std::nullopt, std::nullopt},
                      }));
  const fs::path destination = dir.path() / "payload";
  safe_extract_zip(archive, destination);
  const fs::path root = destination / "Veltrin-1.2.0";
  EXPECT_EQ(read_file(root / "bin" / "run.sh"), "#!/bin/sh\necho hi\n");
  // The mask keeps the nine permission bits. The execute bits have to survive unpacking, or the
  // script could not be started directly.
  EXPECT_EQ(fs::status(root / "bin" / "run.sh").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(read_file(root / "share" / "说明.txt"), "中文内容");
  EXPECT_EQ(fs::status(root / "share" / "说明.txt").permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  // An assertion and not an expectation, because read_symlink throws when the path is not a link.
  ASSERT_TRUE(fs::is_symlink(root / "current"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "share");
  EXPECT_EQ(read_file(root / "plain.txt"), "no mode");
  EXPECT_TRUE(fs::is_directory(root / "empty"));
}

TEST(Sha256File, HashesTheWholeFileInBlocks) {
  TempDir dir;
  // Longer than one 1 MiB block, and not a multiple of it.
  std::string content;
  // Counting numbers make the blocks differ from each other, so a block that is skipped, read
  // twice or taken out of order changes the digest. The loop stops at the first size of at least 3
  // MiB and 17 bytes.
  for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i) content += std::to_string(i) + "\n";
  write_file(dir.path() / "package.zip", content);
  EXPECT_EQ(sha256_file(dir.path() / "package.zip"), sha256_hex(content));
  write_file(dir.path() / "empty", "");
  EXPECT_EQ(sha256_file(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(sha256_file(dir.path() / "missing"), UpdateError);
}

}  // namespace
}  // namespace veltrin::maintenance
