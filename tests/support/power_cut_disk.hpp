#pragma once

// A disk that can lose power, for tests. Installed as SQLite's default VFS
// (so the store's own VFS writes through it), it passes every call to the
// system's VFS and, beside that, remembers per file what the disk is known to
// hold: a file's writes are on the disk only once that file was synced,
// through SQLite or through a plain fdatasync on any descriptor of it (the
// durable log syncs the log that way). The process's real syncs return at
// once: the model, not the machine's disk, is what a cut keeps. At chosen points it takes a snapshot
// of what a power cut at that moment would leave behind: what was synced,
// and, as real disks may, an arbitrary prefix of the writes since (in write
// order, the last one possibly torn at a sector boundary). A snapshot can
// then be written out into a fresh folder and opened as the next start
// would find it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::testing {

// A file's content by blocks that snapshots share until one is written.
class FileImage {
 public:
  static constexpr std::int64_t BLOCK = 4096;
  void write(std::int64_t offset, std::string_view data);
  void truncate(std::int64_t size);
  std::int64_t size() const noexcept { return size_; }
  std::string bytes() const;

 private:
  std::int64_t size_ = 0;
  std::map<std::int64_t, std::shared_ptr<const std::string>> blocks_;
};

// What a power cut at one moment leaves: every file that exists then, by
// its path, and how many of the recorded client observations came before.
struct PowerCutSnapshot {
  std::map<std::filesystem::path, FileImage> files;
  std::size_t observations = 0;
  std::uint64_t at_operation = 0;
  // Whether some write made after the last sync of a file was kept.
  bool kept_unsynced = false;
};

class PowerCutDisk {
 public:
  // Registers the disk as SQLite's default VFS. Must run before any
  // connection is opened in the process (the store's VFS takes the default
  // one as its base on its first use).
  static PowerCutDisk& install();

  // Starts following the files under `folder` from what they hold now (all
  // of it on the disk). Snapshots are taken before the write, truncation or
  // sync numbered in `cut_points` (counted from 1 from here on), with the
  // choice of kept writes drawn from `seed`; without `keep_unsynced` a cut
  // keeps only what was synced.
  void follow(const std::filesystem::path& folder, std::vector<std::uint64_t> cut_points, std::uint64_t seed,
              bool keep_unsynced = true);
  // Stops following; later calls only pass through.
  void stop_following();

  // Records what a client was shown, in order with the snapshots: a snapshot
  // counts only the observations recorded before it.
  void observe(const std::function<void()>& record);
  std::size_t observation_count() const;

  // A snapshot of this moment (a cut while nothing is pending, or after the
  // points chosen).
  void snapshot_now();
  // A snapshot of this moment that keeps, of each file's unsynced writes, as
  // many as `kept` answers (whole ones, in write order).
  using KeptWrites = std::function<std::size_t(const std::filesystem::path& file, std::size_t unsynced)>;
  void snapshot_now(const KeptWrites& kept);
  std::vector<PowerCutSnapshot> take_snapshots();
  std::uint64_t operations() const;

  // Writes what the snapshot holds of `from` into `to` (a fresh folder).
  static void materialize(const PowerCutSnapshot& snapshot, const std::filesystem::path& from,
                          const std::filesystem::path& to);

  // For the VFS and the sync hook.
  struct Tracked;
  Tracked* open_file(const char* name, bool created);
  void before_change(Tracked* file);
  void wrote(Tracked* file, std::int64_t offset, std::string_view data);
  void truncated(Tracked* file, std::int64_t size);
  void synced(Tracked* file);
  // The entry of a file followed under that path, or null.
  Tracked* lookup(const std::filesystem::path& path);
  void deleted(const char* name);
  std::recursive_mutex& mutex() { return mutex_; }

 private:
  PowerCutDisk() = default;
  Tracked* find(const std::filesystem::path& path, bool create_from_disk);
  void capture(const KeptWrites* kept = nullptr);

  mutable std::recursive_mutex mutex_;
  std::filesystem::path folder_;
  bool following_ = false;
  bool keep_unsynced_ = true;
  std::map<std::filesystem::path, std::unique_ptr<Tracked>> files_;
  std::vector<std::unique_ptr<Tracked>> graveyard_;
  std::vector<std::uint64_t> cut_points_;  // ascending
  std::size_t next_cut_ = 0;
  std::uint64_t operations_ = 0;
  std::size_t observations_ = 0;
  std::mt19937_64 random_;
  std::vector<PowerCutSnapshot> snapshots_;
};

}  // namespace veltrin::testing
