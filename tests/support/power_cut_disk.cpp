/*
 * Wraps SQLite's system VFS and keeps, beside the real files, a model of what a power cut would
 * leave of them. Opening a file pairs the real handle with a Tracked entry; writes and truncations
 * queue there as pending, and a sync, from SQLite or through the process-wide fsync and fdatasync
 * defined at the end, folds them into the durable image. before_change counts each operation ahead
 * of its effect and captures a snapshot when a cut point is due. One recursive mutex guards the
 * model, so file changes and client observations share a single order.
 */
#include "support/power_cut_disk.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace veltrin::testing {

namespace fs = std::filesystem;

namespace {

// Step at which capture may tear a write; one that crosses no multiple of 512 is kept whole or not
// at all.
constexpr std::int64_t SECTOR = 512;

}  // namespace

// Splits the data at block edges and gives each touched block a new string instead of changing the
// old one, since copies of this image may still point at it. 200 bytes at offset 4000 become 96 at
// the end of block 0 and 104 at the start of block 1, and the size rises to at least 4200.
void FileImage::write(std::int64_t offset, std::string_view data) {
  std::int64_t done = 0;
  const auto length = static_cast<std::int64_t>(data.size());
  while (done < length) {
    const std::int64_t at = offset + done;
    const std::int64_t index = at / BLOCK;
    const std::int64_t within = at % BLOCK;
    const std::int64_t piece = std::min(BLOCK - within, length - done);
    auto block = std::make_shared<std::string>();
    if (auto found = blocks_.find(index); found != blocks_.end()) {
      *block = *found->second;
    } else {
      // A block not held yet starts as zeros, so the bytes around the piece read as a hole would.
      block->assign(static_cast<std::size_t>(BLOCK), '\0');
    }
    std::memcpy(block->data() + within, data.data() + done, static_cast<std::size_t>(piece));
    blocks_[index] = std::move(block);
    done += piece;
  }
  size_ = std::max(size_, offset + length);
}

// Growing only moves the size; bytes() fills the gap with zeros. Shrinking to 5000 drops the
// blocks from (5000 + 4095) / 4096 = 2 upwards and keeps the first 904 bytes of block 1.
void FileImage::truncate(std::int64_t size) {
  if (size >= size_) {
    size_ = size;
    return;
  }
  blocks_.erase(blocks_.lower_bound((size + BLOCK - 1) / BLOCK), blocks_.end());
  // The tail of the cut block has to be zeroed, or growing the file later would bring the old
  // bytes back. That happens on a copy because the block may be shared.
  if (size % BLOCK != 0) {
    if (auto found = blocks_.find(size / BLOCK); found != blocks_.end()) {
      auto block = std::make_shared<std::string>(*found->second);
      std::fill(block->begin() + (size % BLOCK), block->end(), '\0');
      found->second = std::move(block);
    }
  }
  size_ = size;
}

// Blocks absent from the map leave zeros. The last block is copied only up to the size: of 5000
// bytes, block 1 supplies 904.
std::string FileImage::bytes() const {
  std::string out(static_cast<std::size_t>(size_), '\0');
  for (const auto& [index, block] : blocks_) {
    const std::int64_t at = index * BLOCK;
    if (at >= size_) break;
    const std::int64_t piece = std::min(BLOCK, size_ - at);
    std::memcpy(out.data() + at, block->data(), static_cast<std::size_t>(piece));
  }
  return out;
}

// Model of one file: `durable` is its content as of the last sync and `pending` what came after,
// in order, so replaying a prefix on a copy gives a state that a cut may leave. Open handles hold
// raw pointers to it, so deletion only clears `exists`, and stop_following clears `live` and moves
// the entry to the graveyard.
struct PowerCutDisk::Tracked {
  struct Change {
    bool truncation = false;
    std::int64_t offset = 0;  // the new size for a truncation
    std::string data;
  };
  fs::path path;
  bool live = true;
  bool exists = true;
  FileImage durable;
  std::vector<Change> pending;
};

namespace {

// Handle as SQLite allocates it: this struct, then the system VFS's own handle right behind it,
// where `real` points. `tracked` is null for a file the model ignores.
struct CutFile {
  sqlite3_file file;  // first: SQLite sees this
  sqlite3_file* real;
  PowerCutDisk::Tracked* tracked;
};

// Rounded up to a multiple of 8 so that the system's handle behind it is aligned: 24 stays 24, 12
// becomes 16.
constexpr std::size_t CUT_FILE_SIZE = (sizeof(CutFile) + 7) & ~std::size_t{7};

// install() sets both before it registers the VFS, so the callbacks below find them filled.
// sync_through can run earlier and therefore tests the_disk for null.
PowerCutDisk* the_disk = nullptr;
sqlite3_vfs* system_vfs = nullptr;

CutFile* cut(sqlite3_file* file) { return reinterpret_cast<CutFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return cut(file)->real; }
const sqlite3_io_methods* methods(sqlite3_file* file) { return real(file)->pMethods; }

int cut_close(sqlite3_file* file) { return methods(file)->xClose(real(file)); }
int cut_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return methods(file)->xRead(real(file), buffer, amount, offset);
}

// The lock spans the real write and its entry in the model, so `pending` has the order in which
// the file changed. before_change comes first because a cut at this operation must not contain
// this write. A failed write is counted but not recorded.
int cut_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  std::lock_guard lock(the_disk->mutex());
  PowerCutDisk::Tracked* tracked = cut(file)->tracked;
  the_disk->before_change(tracked);
  const int rc = methods(file)->xWrite(real(file), buffer, amount, offset);
  if (rc == SQLITE_OK) {
    the_disk->wrote(tracked, offset, std::string_view(static_cast<const char*>(buffer), static_cast<std::size_t>(amount)));
  }
  return rc;
}

int cut_truncate(sqlite3_file* file, sqlite3_int64 size) {
  std::lock_guard lock(the_disk->mutex());
  PowerCutDisk::Tracked* tracked = cut(file)->tracked;
  the_disk->before_change(tracked);
  const int rc = methods(file)->xTruncate(real(file), size);
  if (rc == SQLITE_OK) the_disk->truncated(tracked, size);
  return rc;
}

// The sync is counted before it takes effect, so a cut that falls on it still sees the file's
// writes as pending.
int cut_sync(sqlite3_file* file, int flags) {
  std::lock_guard lock(the_disk->mutex());
  PowerCutDisk::Tracked* tracked = cut(file)->tracked;
  the_disk->before_change(tracked);
  (void)flags;
  // The disk of this process is the model: what a sync makes durable is
  // known without waiting for the real one.
  the_disk->synced(tracked);
  return SQLITE_OK;
}

int cut_file_size(sqlite3_file* file, sqlite3_int64* size) { return methods(file)->xFileSize(real(file), size); }
int cut_lock(sqlite3_file* file, int lock) { return methods(file)->xLock(real(file), lock); }
int cut_unlock(sqlite3_file* file, int lock) { return methods(file)->xUnlock(real(file), lock); }
int cut_check_reserved_lock(sqlite3_file* file, int* out) {
  return methods(file)->xCheckReservedLock(real(file), out);
}
int cut_file_control(sqlite3_file* file, int op, void* argument) {
  return methods(file)->xFileControl(real(file), op, argument);
}
int cut_sector_size(sqlite3_file* file) { return methods(file)->xSectorSize(real(file)); }
int cut_device_characteristics(sqlite3_file* file) { return methods(file)->xDeviceCharacteristics(real(file)); }
// Shared memory goes straight to the system VFS and leaves no trace in the model.
int cut_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return methods(file)->xShmMap(real(file), region, size, extend, out);
}
int cut_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  return methods(file)->xShmLock(real(file), offset, count, flags);
}
void cut_shm_barrier(sqlite3_file* file) { methods(file)->xShmBarrier(real(file)); }
int cut_shm_unmap(sqlite3_file* file, int delete_flag) { return methods(file)->xShmUnmap(real(file), delete_flag); }
int cut_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return methods(file)->xFetch(real(file), offset, amount, out);
}
int cut_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return methods(file)->xUnfetch(real(file), offset, pointer);
}

// The initialisers go by position and must keep the order of sqlite3_io_methods. Version 3 tells
// SQLite that the shared-memory and fetch entries are present.
const sqlite3_io_methods CUT_METHODS = {
    3,
    cut_close,
    cut_read,
    cut_write,
    cut_truncate,
    cut_sync,
    cut_file_size,
    cut_lock,
    cut_unlock,
    cut_check_reserved_lock,
    cut_file_control,
    cut_sector_size,
    cut_device_characteristics,
    cut_shm_map,
    cut_shm_lock,
    cut_shm_barrier,
    cut_shm_unmap,
    cut_fetch,
    cut_unfetch,
};

// pMethods stays null until the open has succeeded, because SQLite calls xClose on any handle
// whose pMethods is set, even after a failed open.
int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  CutFile* c = cut(file);
  c->file.pMethods = nullptr;
  c->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + CUT_FILE_SIZE);
  c->real->pMethods = nullptr;
  c->tracked = nullptr;
  bool existed = false;
  // Asked before xOpen, which may itself create the file; afterwards a new file could not be told
  // from an old one.
  if (name != nullptr) {
    std::error_code error;
    existed = fs::exists(name, error);
  }
  const int rc = system_vfs->xOpen(system_vfs, name, c->real, flags, out_flags);
  // An open that reports success but sets no methods counts as failed, since the callbacks above
  // go through them.
  if (rc != SQLITE_OK || c->real->pMethods == nullptr) {
    if (c->real->pMethods != nullptr) c->real->pMethods->xClose(c->real);
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // Files that vanish with their connection never outlive a power cut anyway.
  if (name != nullptr && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0) {
    c->tracked = the_disk->open_file(name, !existed);
  }
  c->file.pMethods = &CUT_METHODS;
  return SQLITE_OK;
}

// The real deletion comes first, so a failed one leaves the model alone. In the model the file is
// gone at once, whatever sync_dir says.
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  std::lock_guard lock(the_disk->mutex());
  const int rc = system_vfs->xDelete(system_vfs, name, sync_dir);
  if (rc == SQLITE_OK) the_disk->deleted(name);
  return rc;
}
// Like its neighbours, passes system_vfs on instead of the pointer received, because the system's
// functions expect their own sqlite3_vfs object.
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return system_vfs->xAccess(system_vfs, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return system_vfs->xFullPathname(system_vfs, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return system_vfs->xDlOpen(system_vfs, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { system_vfs->xDlError(system_vfs, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return system_vfs->xDlSym(system_vfs, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { system_vfs->xDlClose(system_vfs, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return system_vfs->xRandomness(system_vfs, size, out); }
int vfs_sleep(sqlite3_vfs*, int microseconds) { return system_vfs->xSleep(system_vfs, microseconds); }
int vfs_current_time(sqlite3_vfs*, double* out) { return system_vfs->xCurrentTime(system_vfs, out); }
int vfs_get_last_error(sqlite3_vfs*, int size, char* out) { return system_vfs->xGetLastError(system_vfs, size, out); }
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return system_vfs->xCurrentTimeInt64(system_vfs, out);
}
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return system_vfs->xSetSystemCall(system_vfs, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
  return system_vfs->xGetSystemCall(system_vfs, name);
}
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) {
  return system_vfs->xNextSystemCall(system_vfs, name);
}

// Gives one key per file, however it was named: symbolic links are resolved for the part of the
// path that exists and the rest is normalised, so a file just deleted still finds its entry.
fs::path key_of(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : canonical;
}

// Compares whole path components: under /a/b, /a/b/c.db gives "c.db" and passes, while /a/bc gives
// "../bc" and does not. Paths with nothing in common in their roots give an empty result, also
// refused.
bool is_under(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The static local runs the set-up until it has succeeded once; later calls return the same
// object. It is not deleted, so callbacks can still reach it while the process winds down.
PowerCutDisk& PowerCutDisk::install() {
  static PowerCutDisk* disk = [] {
    auto* created = new PowerCutDisk();
    sqlite3_initialize();
    // Must precede the registration: afterwards the default VFS would be this one and its calls
    // would forward to themselves. Version 3 is required because the system-call functions
    // forwarded below belong to it.
    system_vfs = sqlite3_vfs_find(nullptr);
    if (system_vfs == nullptr || system_vfs->iVersion < 3) throw std::runtime_error("no usable system VFS");
    // SQLite keeps the pointer it is given, hence the static storage.
    static sqlite3_vfs vfs{};
    vfs.iVersion = 3;
    // Room for both handles, the CutFile and the system's behind it.
    vfs.szOsFile = static_cast<int>(CUT_FILE_SIZE) + system_vfs->szOsFile;
    vfs.mxPathname = system_vfs->mxPathname;
    vfs.zName = "veltrin-power-cut";
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xDlOpen = vfs_dl_open;
    vfs.xDlError = vfs_dl_error;
    vfs.xDlSym = vfs_dl_sym;
    vfs.xDlClose = vfs_dl_close;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_current_time;
    vfs.xGetLastError = vfs_get_last_error;
    vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    vfs.xSetSystemCall = vfs_set_system_call;
    vfs.xGetSystemCall = vfs_get_system_call;
    vfs.xNextSystemCall = vfs_next_system_call;
    the_disk = created;
    if (sqlite3_vfs_register(&vfs, 1) != SQLITE_OK) throw std::runtime_error("cannot register the power-cut VFS");
    return created;
  }();
  return *disk;
}

// Only files opened through SQLite after this call are followed; handles from before hold no entry
// or a dead one and just pass through. Snapshots not yet taken are dropped. The points are sorted
// because before_change walks them with a single cursor.
void PowerCutDisk::follow(const fs::path& folder, std::vector<std::uint64_t> cut_points, std::uint64_t seed,
                          bool keep_unsynced) {
  std::lock_guard lock(mutex_);
  stop_following();
  folder_ = key_of(folder);
  following_ = true;
  keep_unsynced_ = keep_unsynced;
  std::sort(cut_points.begin(), cut_points.end());
  cut_points_ = std::move(cut_points);
  next_cut_ = 0;
  operations_ = 0;
  observations_ = 0;
  random_.seed(seed);
  snapshots_.clear();
}

// Snapshots already captured stay available to take_snapshots until the next follow. The mutex is
// recursive, so follow can call this with the lock held.
void PowerCutDisk::stop_following() {
  std::lock_guard lock(mutex_);
  following_ = false;
  // Files still open keep pointing at their entries; they only stop counting.
  for (auto& [path, tracked] : files_) {
    tracked->live = false;
    graveyard_.push_back(std::move(tracked));
  }
  files_.clear();
}

// The lock is held while `record` runs, so no other thread's operation can put a snapshot between
// the record and its count. If `record` throws, nothing is counted.
void PowerCutDisk::observe(const std::function<void()>& record) {
  std::lock_guard lock(mutex_);
  record();
  ++observations_;
}

std::size_t PowerCutDisk::observation_count() const {
  std::lock_guard lock(mutex_);
  return observations_;
}

std::uint64_t PowerCutDisk::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

// Does nothing while no folder is followed. Pending writes are kept or lost by the same random
// draw as at a cut point, and the operation count does not move.
void PowerCutDisk::snapshot_now() {
  std::lock_guard lock(mutex_);
  if (following_) capture();
}

// A non-null pointer makes capture ask `kept` instead of drawing at random.
void PowerCutDisk::snapshot_now(const KeptWrites& kept) {
  std::lock_guard lock(mutex_);
  if (following_) capture(&kept);
}

// Hands the snapshots over and leaves the list empty.
std::vector<PowerCutSnapshot> PowerCutDisk::take_snapshots() {
  std::lock_guard lock(mutex_);
  return std::move(snapshots_);
}

// The caller holds the mutex and passes a path from key_of. A file seen for the first time is read
// from the real disk and its content taken as durable; without `create_from_disk` an unknown path
// gives null.
PowerCutDisk::Tracked* PowerCutDisk::find(const fs::path& path, bool create_from_disk) {
  if (auto found = files_.find(path); found != files_.end()) return found->second.get();
  if (!create_from_disk) return nullptr;
  auto tracked = std::make_unique<Tracked>();
  tracked->path = path;
  std::error_code error;
  if (fs::exists(path, error)) {
    const std::string content = read_whole(path);
    tracked->durable.write(0, content);
  }
  Tracked* raw = tracked.get();
  files_.emplace(path, std::move(tracked));
  return raw;
}

PowerCutDisk::Tracked* PowerCutDisk::open_file(const char* name, bool created) {
  std::lock_guard lock(mutex_);
  if (!following_) return nullptr;
  const fs::path path = key_of(name);
  if (!is_under(path, folder_)) return nullptr;
  Tracked* tracked = find(path, true);
  // The file was deleted while followed and now exists again. Its old entry is reused, since
  // earlier handles may point at it, but starts out empty.
  if (created && !tracked->exists) {
    tracked->exists = true;
    tracked->durable = FileImage();
    tracked->pending.clear();
  }
  return tracked;
}

// Call it with the mutex held and before the change reaches the model. With cut point 3, the third
// operation raises the count to 3 and the snapshot is captured then, holding the effects of two.
// Points listed twice give two snapshots of the same moment, each with draws of its own.
void PowerCutDisk::before_change(Tracked* file) {
  if (!following_ || file == nullptr || !file->live) return;
  ++operations_;
  while (next_cut_ < cut_points_.size() && cut_points_[next_cut_] <= operations_) {
    ++next_cut_;
    capture();
  }
}

// The data is copied because the buffer belongs to the caller and may be reused once the write
// returns.
void PowerCutDisk::wrote(Tracked* file, std::int64_t offset, std::string_view data) {
  if (!following_ || file == nullptr || !file->live) return;
  file->pending.push_back({false, offset, std::string(data)});
}

void PowerCutDisk::truncated(Tracked* file, std::int64_t size) {
  if (!following_ || file == nullptr || !file->live) return;
  file->pending.push_back({true, size, {}});
}

namespace {

// The first `count` of the changes, in order.
void apply_changes(FileImage& image, const std::vector<PowerCutDisk::Tracked::Change>& changes, std::size_t count) {
  // Order matters: later writes overwrite earlier ones and a truncation cuts what precedes it.
  // `count` must not exceed the number of changes.
  for (std::size_t i = 0; i < count; ++i) {
    const PowerCutDisk::Tracked::Change& change = changes[i];
    if (change.truncation) {
      image.truncate(change.offset);
    } else {
      image.write(change.offset, change.data);
    }
  }
}

}  // namespace

// Syncs this one file; the pending writes of others stay pending.
void PowerCutDisk::synced(Tracked* file) {
  if (!following_ || file == nullptr || !file->live) return;
  apply_changes(file->durable, file->pending, file->pending.size());
  file->pending.clear();
}

// Does not create entries, so syncing a file that SQLite has not opened since follow is neither
// counted nor modelled.
PowerCutDisk::Tracked* PowerCutDisk::lookup(const fs::path& path) {
  std::lock_guard lock(mutex_);
  if (!following_) return nullptr;
  return find(key_of(path), false);
}

void PowerCutDisk::deleted(const char* name) {
  if (!following_) return;
  Tracked* file = find(key_of(name), false);
  if (file == nullptr) return;
  // Has to run before the entry is cleared, so a cut that falls on the deletion still contains the
  // file.
  before_change(file);
  file->exists = false;
  file->durable = FileImage();
  file->pending.clear();
}

// Builds each file's state on a copy of its durable image; the copy shares blocks, and writing to
// it leaves the original alone. Draws follow the path order of the map, so the same seed and the
// same operations give the same snapshots.
void PowerCutDisk::capture(const KeptWrites* chosen) {
  PowerCutSnapshot snapshot;
  snapshot.observations = observations_;
  snapshot.at_operation = operations_;
  for (const auto& [path, file] : files_) {
    if (!file->exists) continue;
    FileImage image = file->durable;
    if (chosen != nullptr) {
      // The answer is capped at the number of pending changes, so a callback may return a huge
      // value to keep them all.
      const std::size_t kept = std::min((*chosen)(path, file->pending.size()), file->pending.size());
      apply_changes(image, file->pending, kept);
      snapshot.kept_unsynced = snapshot.kept_unsynced || kept > 0;
      snapshot.files.emplace(path, std::move(image));
      continue;
    }
    // Half the time the cut keeps nothing that was not synced; otherwise a
    // prefix of the writes since, the last one perhaps torn.
    if (keep_unsynced_ && !file->pending.empty() && random_() % 2 == 0) {
      // With 3 pending changes this draws 0 to 3, so keeping none or all of them is possible too.
      const std::size_t kept = random_() % (file->pending.size() + 1);
      apply_changes(image, file->pending, kept);
      if (kept > 0) snapshot.kept_unsynced = true;
      if (kept < file->pending.size() && random_() % 2 == 0) {
        const Tracked::Change& torn = file->pending[kept];
        if (!torn.truncation && !torn.data.empty()) {
          const std::int64_t end = torn.offset + static_cast<std::int64_t>(torn.data.size());
          std::vector<std::int64_t> boundaries;
          // Collects the sector edges strictly inside the write. For 2000 bytes at offset 1000
          // they are 1024, 1536, 2048 and 2560; cutting at 2048 keeps the first 1048 bytes. For
          // 512 bytes at 1024 there are none.
          for (std::int64_t at = (torn.offset / SECTOR + 1) * SECTOR; at < end; at += SECTOR) boundaries.push_back(at);
          if (!boundaries.empty()) {
            const std::int64_t cut_at = boundaries[random_() % boundaries.size()];
            image.write(torn.offset, std::string_view(torn.data).substr(0, static_cast<std::size_t>(cut_at - torn.offset)));
            snapshot.kept_unsynced = true;
          }
        }
      }
    }
    snapshot.files.emplace(path, std::move(image));
  }
  snapshots_.push_back(std::move(snapshot));
}

// `from` should be the folder that was followed: its key is the base from which the path of each
// file below `to` is worked out, so subfolders are kept.
void PowerCutDisk::materialize(const PowerCutSnapshot& snapshot, const fs::path& from, const fs::path& to) {
  const fs::path base = key_of(from);
  fs::create_directories(to);
  for (const auto& [path, image] : snapshot.files) {
    const fs::path target = to / path.lexically_relative(base);
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    const std::string bytes = image.bytes();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also catches a file that could not be opened, as the stream stays failed through the write.
    if (!out) throw std::runtime_error("cannot write " + target.string());
  }
}

}  // namespace veltrin::testing

// The durable log syncs the main database's log through a descriptor of its
// own, not through SQLite: what it syncs is on the disk, whichever descriptor
// wrote it.
namespace {

// Like the VFS's syncs, these only tell the model; the real disk is not waited for.
int sync_through(int fd) {
  // Before install() there is no model, so only the descriptor's validity is checked. F_GETFD
  // fails with EBADF on a closed one, as a real sync would.
  if (veltrin::testing::the_disk == nullptr) return ::fcntl(fd, F_GETFD) == -1 ? -1 : 0;
  auto& disk = *veltrin::testing::the_disk;
  std::lock_guard lock(disk.mutex());
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // Linux shows the path behind a descriptor as this link. readlink adds no terminator, so the
  // string is built from the returned length. A failed call leaves `file` null, which the model's
  // functions ignore.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  auto* file = length > 0 ? disk.lookup(std::string(target, static_cast<std::size_t>(length))) : nullptr;
  disk.before_change(file);
  if (::fcntl(fd, F_GETFD) == -1) return -1;
  disk.synced(file);
  return 0;
}

}  // namespace

// Defined with C linkage under libc's names, so calls in this process that resolve to these
// symbols arrive here, whichever library makes them.
extern "C" int fdatasync(int fd) { return sync_through(fd); }
extern "C" int fsync(int fd) { return sync_through(fd); }
