/*
 * Wraps SQLite's default VFS so that consecutive writes to a write-ahead log collect in memory and
 * go down as larger ones. Registration happens once; after it, opening a log yields a file with
 * this code's own method table, while other files go straight to the base VFS. Writes append to a
 * buffer, which is emptied when a commit's page arrives, when a write does not continue the last
 * one, or when the buffer grows large. Operations that depend on the log's content or size empty
 * it first, so they see what SQLite believes it has written.
 */
#include "store/wal_write_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

namespace veltrin::sqlite {

namespace {

// The log begins with one header of this size and its frames follow, so a frame header sits at
// offset 32 or later.
constexpr int WAL_HEADER_SIZE = 32;
constexpr int FRAME_HEADER_SIZE = 24;
// A transaction larger than this (a spill of a big one) goes out in parts.
constexpr std::size_t MAX_GATHERED = 4u << 20;
// The base VFS writes at most 128 KiB - 1 bytes a call (it masks the size),
// so gathered writes go out in pieces below that.
constexpr std::size_t MAX_WRITE = 120u << 10;

// A log file: its writes wait in `gathered` while they continue one another.
struct WalFile {
  // SQLite allocates this struct as raw bytes and runs no constructor, so vfs_open must set each
  // field itself.
  sqlite3_file file;  // first: SQLite sees this
  sqlite3_file* real;
  // Owned through a raw pointer: vfs_open creates it, and wal_close or a failed open deletes it.
  std::string* gathered;
  // File offset of the first gathered byte; it has meaning only while `gathered` is not empty.
  sqlite3_int64 start;
  // The frame header just gathered marks a commit: its page is the last.
  bool commit_frame;
};

// Rounded up to a multiple of 8 so that the base VFS's file object, placed right behind, is
// aligned: 36 would become 40, and 40 stays 40.
constexpr std::size_t WAL_FILE_SIZE = (sizeof(WalFile) + 7) & ~std::size_t{7};

sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
// The cast holds because `file` is the first member, so both pointers have the same address.
WalFile* wal(sqlite3_file* file) { return reinterpret_cast<WalFile*>(file); }
const sqlite3_io_methods* real_methods(sqlite3_file* file) { return wal(file)->real->pMethods; }

// Writes the gathered bytes at their offsets in pieces: 300 KiB goes out as 120, 120 and 60. An
// empty buffer costs no write. The first failing piece ends the loop, and the buffer is emptied
// even then, so the caller must pass the error on: a later flush will not try these bytes again.
int flush(WalFile* w) {
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < w->gathered->size() && rc == SQLITE_OK; done += MAX_WRITE) {
    const std::size_t size = std::min(MAX_WRITE, w->gathered->size() - done);
    rc = w->real->pMethods->xWrite(w->real, w->gathered->data() + done, static_cast<int>(size),
                                   w->start + static_cast<sqlite3_int64>(done));
  }
  w->gathered->clear();
  // A big transaction's room is not kept for the small ones after it.
  if (w->gathered->capacity() > (1u << 20)) w->gathered->shrink_to_fit();
  // `commit_frame` stays: a commit's header written out here still needs its
  // page written out the moment it comes.
  return rc;
}

// Log integers are big-endian whatever the host: bytes 00 00 01 02 give 258. Widening before the
// shift keeps the top byte out of a signed int.
std::uint32_t read_big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// The real file is closed and the buffer freed even when the flush fails; the flush's error then
// wins over the result of closing.
int wal_close(sqlite3_file* file) {
  WalFile* w = wal(file);
  const int flushed = flush(w);
  const int rc = w->real->pMethods->xClose(w->real);
  delete w->gathered;
  w->gathered = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

// A page just written may still be in the buffer only, and reading the file without flushing would
// miss it.
int wal_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = flush(wal(file)); rc != SQLITE_OK) return rc;
  return real_methods(file)->xRead(wal(file)->real, buffer, amount, offset);
}

// With 4096-byte pages, the first frame's header arrives as 24 bytes at offset 32, its page at 56
// and the next header at 4152. Each starts where the last ended, so they join in one buffer until
// a commit's page arrives.
int wal_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  WalFile* w = wal(file);
  // The buffer describes one unbroken range. With 24 bytes gathered from 32, only offset 56
  // continues it; another offset, such as a restart at the log's beginning, sends the old range
  // out first.
  if (!w->gathered->empty() && offset != w->start + static_cast<sqlite3_int64>(w->gathered->size())) {
    if (const int rc = flush(w); rc != SQLITE_OK) return rc;
  }
  // Taken before the flag is recomputed for this write: it was set by the header that came just
  // before this page.
  const bool page_of_commit = w->commit_frame;
  // A frame header's second word is the database size after a commit, zero
  // in the frames before it.
  w->commit_frame = amount == FRAME_HEADER_SIZE && offset >= WAL_HEADER_SIZE &&
                    read_big_endian(static_cast<const unsigned char*>(buffer) + 4) != 0;
  // No exception may cross into SQLite's C code. When memory runs out, the failed append leaves
  // the buffer unchanged, so flushing it and then writing this piece directly keeps the order of
  // writes.
  try {
    if (w->gathered->empty()) w->start = offset;
    w->gathered->append(static_cast<const char*>(buffer), static_cast<std::size_t>(amount));
  } catch (const std::bad_alloc&) {
    if (const int rc = flush(w); rc != SQLITE_OK) return rc;
    return real_methods(file)->xWrite(w->real, buffer, amount, offset);
  }
  // Flushing inside the call lets a failed write of the commit reach SQLite as the result of
  // writing its last page.
  if (page_of_commit || w->gathered->size() >= MAX_GATHERED) return flush(w);
  return SQLITE_OK;
}

// Bytes still gathered have to land before the cut; flushed later, they could extend the file
// again.
int wal_truncate(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = flush(wal(file)); rc != SQLITE_OK) return rc;
  return real_methods(file)->xTruncate(wal(file)->real, size);
}

// A sync covers only what has reached the file, so gathered frames must be written before it.
int wal_sync(sqlite3_file* file, int flags) {
  if (const int rc = flush(wal(file)); rc != SQLITE_OK) return rc;
  return real_methods(file)->xSync(wal(file)->real, flags);
}

// Without the flush the size would fall short by the gathered bytes.
int wal_file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = flush(wal(file)); rc != SQLITE_OK) return rc;
  return real_methods(file)->xFileSize(wal(file)->real, size);
}

// Locks do not depend on the log's content, so these calls leave the buffer alone.
int wal_lock(sqlite3_file* file, int lock) { return real_methods(file)->xLock(wal(file)->real, lock); }
int wal_unlock(sqlite3_file* file, int lock) { return real_methods(file)->xUnlock(wal(file)->real, lock); }
int wal_check_reserved_lock(sqlite3_file* file, int* out) {
  return real_methods(file)->xCheckReservedLock(wal(file)->real, out);
}

// The operation code is not examined, so the flush comes before whatever the operation does with
// the file.
int wal_file_control(sqlite3_file* file, int op, void* argument) {
  if (const int rc = flush(wal(file)); rc != SQLITE_OK) return rc;
  return real_methods(file)->xFileControl(wal(file)->real, op, argument);
}

int wal_sector_size(sqlite3_file* file) { return real_methods(file)->xSectorSize(wal(file)->real); }
int wal_device_characteristics(sqlite3_file* file) {
  return real_methods(file)->xDeviceCharacteristics(wal(file)->real);
}

// Shared memory belongs to the database file rather than the log; these forwards complete the
// method table.
int wal_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return real_methods(file)->xShmMap(wal(file)->real, region, size, extend, out);
}
int wal_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  return real_methods(file)->xShmLock(wal(file)->real, offset, count, flags);
}
void wal_shm_barrier(sqlite3_file* file) { real_methods(file)->xShmBarrier(wal(file)->real); }
int wal_shm_unmap(sqlite3_file* file, int delete_flag) {
  return real_methods(file)->xShmUnmap(wal(file)->real, delete_flag);
}

// A mapped page bypasses wal_read, so the flush has to happen here too.
int wal_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = flush(wal(file)); rc != SQLITE_OK) return rc;
  return real_methods(file)->xFetch(wal(file)->real, offset, amount, out);
}
int wal_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return real_methods(file)->xUnfetch(wal(file)->real, offset, pointer);
}

// The entries are positional and must follow the order of sqlite3_io_methods. The leading 3 is the
// version, which tells SQLite that the shared-memory and fetch entries are present.
const sqlite3_io_methods WAL_METHODS = {
    3,
    wal_close,
    wal_read,
    wal_write,
    wal_truncate,
    wal_sync,
    wal_file_size,
    wal_lock,
    wal_unlock,
    wal_check_reserved_lock,
    wal_file_control,
    wal_sector_size,
    wal_device_characteristics,
    wal_shm_map,
    wal_shm_lock,
    wal_shm_barrier,
    wal_shm_unmap,
    wal_fetch,
    wal_unfetch,
};

// SQLite supplies szOsFile bytes at `file`. For a log, the WalFile takes the front and the base
// VFS's own file object starts WAL_FILE_SIZE bytes in.
int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = base_of(vfs);
  // Every other file is the base VFS's own, in the room this one reserves.
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, file, flags, out_flags);
  WalFile* w = wal(file);
  // SQLite calls xClose after a failed open if this pointer is set, so it stays null until the
  // open has succeeded.
  w->file.pMethods = nullptr;
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + WAL_FILE_SIZE);
  // Cleared so that the check after xOpen can tell whether the base VFS set it.
  w->real->pMethods = nullptr;
  w->gathered = new (std::nothrow) std::string();
  if (w->gathered == nullptr) return SQLITE_NOMEM;
  w->start = 0;
  w->commit_frame = false;
  const int rc = base->xOpen(base, name, w->real, flags, out_flags);
  // The forwarding methods call version 3 entries without checking for them, so an older table is
  // refused here. A file the base did open is closed first, since SQLite will not call wal_close
  // for it.
  if (rc != SQLITE_OK || w->real->pMethods == nullptr || w->real->pMethods->iVersion < 3) {
    if (w->real->pMethods != nullptr) w->real->pMethods->xClose(w->real);
    delete w->gathered;
    w->gathered = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  w->file.pMethods = &WAL_METHODS;
  return SQLITE_OK;
}

// This and the following forwards pass the base VFS as the first argument, not the wrapper,
// because the base's functions expect their own object.
int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return base_of(vfs)->xDelete(base_of(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return base_of(vfs)->xAccess(base_of(vfs), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return base_of(vfs)->xFullPathname(base_of(vfs), name, size, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return base_of(vfs)->xDlOpen(base_of(vfs), name); }
void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) { base_of(vfs)->xDlError(base_of(vfs), size, out); }
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return base_of(vfs)->xDlSym(base_of(vfs), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) { base_of(vfs)->xDlClose(base_of(vfs), handle); }
int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return base_of(vfs)->xRandomness(base_of(vfs), size, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int microseconds) { return base_of(vfs)->xSleep(base_of(vfs), microseconds); }
int vfs_current_time(sqlite3_vfs* vfs, double* out) { return base_of(vfs)->xCurrentTime(base_of(vfs), out); }
int vfs_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return base_of(vfs)->xGetLastError(base_of(vfs), size, out);
}
// From here on the forwards use entries added in VFS versions 2 and 3, which exist because
// wal_write_vfs accepts no older base.
int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return base_of(vfs)->xCurrentTimeInt64(base_of(vfs), out);
}
int vfs_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return base_of(vfs)->xSetSystemCall(base_of(vfs), name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs* vfs, const char* name) {
  return base_of(vfs)->xGetSystemCall(base_of(vfs), name);
}
const char* vfs_next_system_call(sqlite3_vfs* vfs, const char* name) {
  return base_of(vfs)->xNextSystemCall(base_of(vfs), name);
}

constexpr const char* VFS_NAME = "veltrin-wal-write";

}  // namespace

// Returns null when there is no suitable base or registration fails. The VFS object is static
// because SQLite keeps a pointer to it after registering.
const char* wal_write_vfs() {
  static std::once_flag once;
  static sqlite3_vfs vfs{};
  static const char* name = nullptr;
  // Threads arriving during the first call wait for it, so they read `name` only after it is
  // settled.
  std::call_once(once, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    // A base that lacks what the log's writes rely on keeps its own way.
    if (base == nullptr || base->iVersion < 3) return;
    vfs.iVersion = 3;
    // Room for both objects: 40 bytes here and 120 for the base would make 160. Files other than
    // logs use the same room from its start.
    vfs.szOsFile = static_cast<int>(WAL_FILE_SIZE) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = VFS_NAME;
    vfs.pAppData = base;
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
    // The 0 keeps the system's VFS as the default, so only connections that ask for this name go
    // through the wrapper.
    if (sqlite3_vfs_register(&vfs, 0) == SQLITE_OK) name = VFS_NAME;
  });
  return name;
}

}  // namespace veltrin::sqlite
