// Update packages: the checks before anything of an archive is unpacked.
//
// Invariants: an archive is unpacked or refused with the updater's error,
// nothing else; an archive refused for what it names (too many entries, a
// path that climbs out, a path twice, a link that leads out) leaves its
// destination empty, as those are checked before anything is written; data
// found damaged or larger than declared while unpacking may leave a partial
// stage, which is kept for inspection; nothing is ever written beside the
// destination.
#include "maintenance/updater.hpp"
#include "maintenance/zip_archive.hpp"

#include "fuzz_support.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

using namespace veltrin;
namespace fs = std::filesystem;

namespace {

bool is_empty_dir(const fs::path& path) {
  std::error_code ec;
  return !fs::exists(path, ec) || fs::is_empty(path, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fs::temp_directory_path() / ("veltrin-fuzz-zip-" + std::to_string(::getpid()));
  const fs::path archive = root / "package.zip";
  const fs::path destination = root / "stage" / "payload";
  const fs::path beside = root / "stage";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // Small limits keep each input quick; the checks are the same.
  const maintenance::ArchiveLimits limits{64, 1u << 20};
  bool refused_by_checks = false;
  try {
    maintenance::safe_extract_zip(archive, destination, limits);
  } catch (const maintenance::UpdateError& error) {
    const std::string_view message = error.what();
    refused_by_checks = message.find("数量异常") != std::string_view::npos || message.find("越界") != std::string_view::npos ||
                        message.find("重复路径") != std::string_view::npos;
  }
  if (refused_by_checks && !is_empty_dir(destination)) fuzz::fail("zip_archive_fuzzer", "a refused archive left files behind");
  // Whatever the archive names, nothing lands beside the destination.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (entry.path() != archive && entry.path() != beside) fuzz::fail("zip_archive_fuzzer", "an archive wrote outside its stage");
  }
  for (const auto& entry : fs::directory_iterator(beside, ec)) {
    if (entry.path() != destination) fuzz::fail("zip_archive_fuzzer", "an archive wrote beside its destination");
  }
  fs::remove_all(root, ec);
  return 0;
}
