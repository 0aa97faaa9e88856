#pragma once

// The update run: confirm the newest release, download its package and
// checksum file into a stage directory, verify and unpack it, and hand over
// to the release's update script. One run at a time; its state is kept in
// memory and polled through `status`.

#include "maintenance/updater.hpp"
#include "maintenance/zip_archive.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::maintenance {

struct UpdateState {
  std::string phase = "idle";  // idle, checking, downloading, verifying, restarting, error
  int progress = 0;            // 0 to 100
  std::string message = "尚未开始更新。";
  std::optional<std::string> target_version;
  std::optional<std::string> error;
};

// What starts the update script.
struct UpdateCommand {
  std::vector<std::string> argv;
  std::filesystem::path working_dir;  // the stage directory
};

struct UpdateManagerOptions {
  // The staging root; empty: "updates" in the data directory at each start.
  std::filesystem::path updates_dir;
  std::uint64_t max_download_bytes = MAX_DOWNLOAD_BYTES;
  std::uint64_t max_checksum_bytes = MAX_CHECKSUM_BYTES;
  ArchiveLimits archive_limits{MAX_ARCHIVE_ENTRIES, MAX_EXTRACTED_BYTES};
  // Starts the command detached; replaced in tests.
  std::function<void(const UpdateCommand&)> launch;
};

class UpdateManager {
 public:
  explicit UpdateManager(boost::asio::any_io_executor executor, UpdateManagerOptions options = {});

  // `current_version` followed by the state; a failed update script's
  // `last-result.json` shows as "error" while the manager is idle or restarting.
  nlohmann::json status() const;

  // Starts an update run unless one is under way; throws UpdateError with
  // the installation's reason when it cannot update itself.
  nlohmann::json start();

  bool running() const { return running_; }
  const UpdateState& state() const { return state_; }

 private:
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> update(const std::filesystem::path& updates);
  std::filesystem::path updates_dir() const;
  void set(std::string phase, int progress, std::string message);

  boost::asio::any_io_executor executor_;
  UpdateManagerOptions options_;
  UpdateState state_;
  bool running_ = false;
};

// The update command for an unpacked package: checks the layout of
// `payload` and the installed root. Throws UpdateError.
UpdateCommand build_update_command(const std::string& platform, const std::filesystem::path& stage,
                                   const std::filesystem::path& installed_root);

}  // namespace veltrin::maintenance
