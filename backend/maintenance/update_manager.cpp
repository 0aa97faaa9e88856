/*
 * Carries one in-app update from the release lookup to the launch of the package's own script, and
 * reports on it meanwhile. start() marks the run as under way and spawns run(), which wraps
 * update() and turns an exception into the error phase. update() depends on its order: empty the
 * stage, learn the expected digest, stream the package to disk, compare digests, unpack, launch.
 * File work on the package goes to the worker pool, but state_ has no lock, so status() and
 * start() must not run concurrently with the coroutine. The manager must outlive a spawned run.
 */
#include "maintenance/update_manager.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/worker_pool.hpp"
#include "maintenance/detached_process.hpp"
#include "maintenance/release_fetch.hpp"
#include "maintenance/version.hpp"
#include "providers/http_client.hpp"
#include "store/data_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

namespace veltrin::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t DOWNLOAD_PIECE_BYTES = 1024 * 1024;
constexpr std::size_t MAX_RESULT_FILE_BYTES = 1024 * 1024;
constexpr const char* RESULT_FILE_NAME = "last-result.json";

// A missing, unreadable, oversized or malformed file counts as no failure, so a damaged result
// cannot break status(). A message is returned just for an object whose "status" is the string
// "error".
std::optional<std::string> failed_update_message(const fs::path& result_file) {
  std::error_code ec;
  if (!fs::is_regular_file(result_file, ec)) return std::nullopt;
  std::ifstream in(result_file, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is requested, so a full buffer shows that the file is too large
  // without asking for its size: 1048577 bytes read means rejected, 1048576 is still accepted.
  std::string text(MAX_RESULT_FILE_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_RESULT_FILE_BYTES) return std::nullopt;
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // ends at the next check.
  const nlohmann::json result = nlohmann::json::parse(text, nullptr, false);
  if (!result.is_object()) return std::nullopt;
  const auto status = result.find("status");
  if (status == result.end() || !status->is_string() || status->get<std::string>() != "error") return std::nullopt;
  std::string message;
  // A message that is not a string is shown in its JSON form; a missing, null or empty one falls
  // back to the general text below.
  if (const auto it = result.find("message"); it != result.end() && !it->is_null()) {
    message = it->is_string() ? it->get<std::string>() : it->dump();
  }
  return message.empty() ? std::string("上次更新未完成。") : message;
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Writes one piece of the package on a worker thread. The work owns a copy
// of the piece: a cancelled caller resumes before the worker is done with it.
boost::asio::awaitable<void> write_piece(WorkerPool& workers, std::shared_ptr<std::ofstream> out,
                                         std::string_view piece) {
  std::function<void()> work = [out, piece = std::string(piece)] {
    out->write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!*out) throw UpdateError("无法写入下载的更新包。");
  };
  co_await workers.run(std::move(work));
}

// Looks exactly one directory below the payload: for the name Veltrin.app it finds
// payload/x/Veltrin.app, but not payload/Veltrin.app. Paths are collected rather than the first
// one returned, so the caller can reject an ambiguous package.
std::vector<fs::path> children_with(const fs::path& payload, const std::vector<fs::path>& names) {
  std::vector<fs::path> found;
  std::error_code ec;
  // Errors go into ec and end the walk instead of throwing. An unreadable payload therefore gives
  // an empty list, which the caller reports as an incomplete package.
  for (fs::directory_iterator it(payload, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    for (const fs::path& name : names) {
      if (fs::exists(it->path() / name, ec)) found.push_back(it->path() / name);
    }
  }
  return found;
}

}  // namespace

// Runs after unpacking, because it inspects the files under the stage's payload. The update script
// is taken from the new package, while the script that stops the application comes from the
// installed copy.
UpdateCommand build_update_command(const std::string& platform, const fs::path& stage, const fs::path& installed_root) {
  const fs::path payload = stage / "payload";
  const fs::path log_file = stage / "update.log";
  // The result lies beside the stage directories, at the path status() reads, so replacing a stage
  // does not remove it. For updates/v1.3.0-macos it is updates/last-result.json, while the log
  // stays inside the stage.
  const fs::path result_file = stage.parent_path() / RESULT_FILE_NAME;
  std::error_code ec;
  UpdateCommand command;
  command.working_dir = stage;
  if (platform == "macos") {
    const std::vector<fs::path> apps = children_with(payload, {"Veltrin.app", "Tolvanic.app"});
    // Both bundle names are accepted, but a package holding two matches is refused just like one
    // holding none, as there would be no telling which should be installed.
    if (apps.size() != 1) throw UpdateError("macOS 更新包结构不完整。");
    const fs::path& app = apps.front();
    const fs::path script = app / "Contents" / "Resources" / "launcher" / "update-veltrin.sh";
    const fs::path stopper = installed_root / "Contents" / "Resources" / "launcher" / "stop-veltrin.sh";
    if (!fs::is_regular_file(script, ec) || !fs::is_regular_file(stopper, ec)) {
      throw UpdateError("macOS 更新助手不完整。");
    }
    // These arguments are positional, so their order is a contract with the script: new bundle,
    // installed bundle, stop script, log, result.
    command.argv = {"/bin/zsh",       script.string(),   app.string(),         installed_root.string(),
                    stopper.string(), log_file.string(), result_file.string()};
    return command;
  }
  if (platform == "windows") {
    std::vector<fs::path> roots;
    // Here the directory directly under payload is itself the new installation root, recognised by
    // its update script, unlike macOS, where the bundle sits one level deeper.
    for (fs::directory_iterator it(payload, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && fs::is_regular_file(it->path() / "runtime" / "update-veltrin.ps1", ec)) {
        roots.push_back(it->path());
      }
    }
    if (roots.size() != 1) throw UpdateError("Windows 更新包结构不完整。");
    const fs::path script = roots.front() / "runtime" / "update-veltrin.ps1";
    const fs::path stopper = installed_root / "runtime" / "stop-veltrin.ps1";
    if (!fs::is_regular_file(stopper, ec)) throw UpdateError("Windows 更新助手不完整。");
    command.argv = {"powershell.exe", "-NoProfile",         "-ExecutionPolicy",  "Bypass",
                    "-File",          script.string(),      "-NewRoot",          roots.front().string(),
                    "-TargetRoot",    installed_root.string(), "-Stopper",       stopper.string(),
                    "-LogFile",       log_file.string(),    "-ResultFile",       result_file.string()};
    return command;
  }
  throw UpdateError("当前系统暂不支持应用内安装。");
}

UpdateManager::UpdateManager(boost::asio::any_io_executor executor, WorkerPool& workers, UpdateManagerOptions options)
    : executor_(std::move(executor)), workers_(workers), options_(std::move(options)) {
  // A launcher supplied in the options is kept, which lets a test observe the command without
  // starting a process.
  if (!options_.launch) {
    options_.launch = [](const UpdateCommand& command) { start_detached(command.argv, command.working_dir); };
  }
}

fs::path UpdateManager::updates_dir() const {
  return options_.updates_dir.empty() ? store::data_dir() / "updates" : options_.updates_dir;
}

nlohmann::json UpdateManager::status() const {
  // The overlay is applied to a copy. state_ keeps its own phase, and the reported error
  // disappears once the result file is gone.
  UpdateState shown = state_;
  // In these two phases the result file may hold news that memory lacks: a new process starts as
  // idle, and a script that failed after the handover leaves the phase at restarting. During other
  // phases the run's own state is shown.
  if (shown.phase == "idle" || shown.phase == "restarting") {
    if (const auto message = failed_update_message(updates_dir() / RESULT_FILE_NAME)) {
      shown.phase = "error";
      shown.message = *message;
      shown.error = *message;
    }
  }
  return {
      {"current_version", current_version()}, {"phase", shown.phase},
      {"progress", shown.progress},           {"message", shown.message},
      {"target_version", optional_text(shown.target_version)}, {"error", optional_text(shown.error)},
  };
}

nlohmann::json UpdateManager::start() {
  // A repeated request during a run gets the current status and changes nothing.
  if (running_) return status();
  const Installation installation = installation_info();
  if (!installation.can_auto_update) throw UpdateError(installation.reason);
  std::error_code ec;
  // The old result is removed so that an earlier failure cannot hide the outcome of this run. This
  // comes after the eligibility check, so a refused start keeps the earlier message visible.
  fs::remove(updates_dir() / RESULT_FILE_NAME, ec);
  state_ = UpdateState{"checking", 0, "正在确认最新版。", std::nullopt, std::nullopt};
  // Set before the spawn, so another start() sees the run even if the coroutine has not begun yet.
  running_ = true;
  boost::asio::co_spawn(executor_, run(), boost::asio::detached);
  return status();
}

void UpdateManager::set(std::string phase, int progress, std::string message) {
  state_.phase = std::move(phase);
  state_.progress = progress;
  state_.message = std::move(message);
}

// Every exception has to end here, because the detached token discards whatever the coroutine
// throws and the user would see a phase that no longer moves.
boost::asio::awaitable<void> UpdateManager::run() {
  // This copy lives in the frame of run() for as long as update() holds its reference, and it
  // keeps one staging root for the entire run.
  const fs::path updates = updates_dir();
  std::optional<std::string> failure;
  try {
    co_await update(updates);
  } catch (const std::exception& error) {
    const std::string text(trim_unicode(error.what()));
    failure = text.empty() ? std::string("更新失败。") : text;
  } catch (...) {
    failure = std::string("更新失败。");
  }
  // Progress and target version stay as they were, so status still tells how far the failed run
  // came.
  if (failure) {
    state_.phase = "error";
    state_.message = *failure;
    state_.error = *failure;
  }
  running_ = false;
}

boost::asio::awaitable<void> UpdateManager::update(const fs::path& updates) {
  const Installation installation = installation_info();
  // Checked again because the environment and directories are read anew and may differ from what
  // start() saw. It also guards the dereference of root near the end.
  if (!installation.can_auto_update || !installation.root) throw UpdateError(installation.reason);
  // The refresh bypasses the kept release, so the decision to install rests on a new lookup.
  const Release release = co_await fetch_release(true);
  // Recorded before the comparison, so the status names the release even when the run stops
  // because it is not newer.
  state_.target_version = release.version;
  if (!is_newer(release.version, current_version())) throw UpdateError("当前已经是最新版。");
  if (!release.package_name || !release.package_url || !release.checksum_url) {
    throw UpdateError("最新版缺少当前系统安装包或 SHA256 校验文件。");
  }
  const std::string& package_name = *release.package_name;
  const fs::path stage = updates / ("v" + release.version + "-" + installation.platform);
  // Leftovers of an earlier attempt must go, since a stale directory in payload could make the
  // package layout ambiguous. The closure copies the path because a worker may still be using it
  // after a cancelled run has released its frame.
  std::function<void()> replace_stage = [stage] {
    fs::remove_all(stage);
    fs::create_directories(stage / "payload");
  };
  co_await workers_.run(std::move(replace_stage));

  set("downloading", 0, "正在下载 " + package_name + "。");
  DownloadOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.read_timeout = std::chrono::seconds(600);
  options.user_agent = "Veltrin/" + current_version();
  options.ca_file = release_config().ca_file;

  std::string checksums;
  bool checksum_too_large = false;
  try {
    checksums = co_await download_text(*release.checksum_url, options, options_.max_checksum_bytes);
  } catch (const providers::TransportError& error) {
    // The size failure alone is given its own text; other transport errors pass to run()
    // unchanged.
    if (error.kind() != "answer_too_large") throw;
    checksum_too_large = true;
  }
  if (checksum_too_large) throw UpdateError("SHA256 校验文件体积异常，已停止更新。");
  // Resolved before the package is requested, so a checksum file without this name stops the run
  // before the large download.
  const std::string expected = parse_checksum(checksums, package_name);

  const fs::path package = stage / package_name;
  // Shared ownership keeps the stream alive for a worker that is still writing when a cancelled
  // coroutine goes away.
  auto out = std::make_shared<std::ofstream>();
  std::function<void()> open_package = [out, package] {
    out->open(package, std::ios::binary | std::ios::trunc);
    if (!*out) throw UpdateError("无法写入下载的更新包。");
  };
  co_await workers_.run(std::move(open_package));
  const std::uint64_t limit = options_.max_download_bytes;
  std::optional<std::uint64_t> declared;
  std::uint64_t received = 0;
  // Built before the co_await: g++ 12 destroys lambda temporaries of a
  // co_await expression twice.
  std::function<void(std::optional<std::uint64_t>)> check_length = [&declared, limit](std::optional<std::uint64_t> length) {
    // Refuses an oversized package by its declared length, before a body byte is stored.
    if (length && *length > limit) throw UpdateError("更新包体积异常，已停止下载。");
    declared = length;
  };
  std::function<boost::asio::awaitable<void>(std::string_view)> store_piece =
      [this, out, &declared, &received, limit](std::string_view piece) {
        // Counted before the write, so the piece that crosses the limit is not stored. This check
        // is needed besides the declared length, which may be absent or wrong.
        received += piece.size();
        if (received > limit) throw UpdateError("更新包超过允许大小，已停止下载。");
        if (declared && *declared > 0) {
          // The download fills the first 85 percent: 50 MiB received of 200 MiB gives 50 * 85 /
          // 200 = 21. The cap covers a body longer than declared; without a declared length
          // progress stays at 0.
          state_.progress = static_cast<int>(std::min<std::uint64_t>(85, received * 85 / *declared));
        }
        return write_piece(workers_, out, piece);
      };
  co_await download_stream(*release.package_url, options, std::move(check_length), std::move(store_piece),
                           DOWNLOAD_PIECE_BYTES);
  // Closing flushes buffered bytes, so a full disk may show up here first. It must precede
  // hashing, which reads the file back from disk.
  std::function<void()> close_package = [out] {
    out->close();
    if (!*out) throw UpdateError("无法写入下载的更新包。");
  };
  co_await workers_.run(std::move(close_package));

  set("verifying", 88, "正在校验下载包。");
  // Results come back through compute, which keeps them alive for a worker
  // that finishes after a cancelled run let go of its frame.
  std::function<std::string()> hash_package = [package] { return sha256_file(package); };
  const std::string actual = co_await workers_.compute(std::move(hash_package));
  // Must stay ahead of unpacking, so that no content of a mismatching package reaches payload. The
  // comparison is exact, against the lower-case digest from parse_checksum().
  if (actual != expected) throw UpdateError("SHA256 校验失败，更新包已拒绝安装。");
  const ArchiveLimits limits = options_.archive_limits;
  std::function<void()> unpack = [package, stage, limits] { safe_extract_zip(package, stage / "payload", limits); };
  co_await workers_.run(std::move(unpack));
  state_.progress = 96;
  state_.message = "校验通过，准备重启。";

  const std::string platform = installation.platform;
  const fs::path root = *installation.root;
  std::function<UpdateCommand()> make_command = [platform, stage, root] {
    return build_update_command(platform, stage, root);
  };
  const UpdateCommand command = co_await workers_.compute(std::move(make_command));
  set("restarting", 100, "更新已验证，Veltrin 即将重启。");
  // The phase remains restarting after this returns; if the script then reports a failure,
  // status() picks it up from the result file.
  options_.launch(command);
}

}  // namespace veltrin::maintenance
