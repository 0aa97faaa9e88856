#include "store/durable_log.hpp"

#include "store/sqlite.hpp"
#include "store/store_logger.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrin::store {

namespace {

namespace fs = std::filesystem;

// Frames in the log before its thread checkpoints it: four times SQLite's
// own default (a 16 MiB log). Busy runs rewrite the same few pages, so one
// checkpoint copies each page once for many commits, and its two syncs are
// paid a quarter as often.
constexpr int CHECKPOINT_FRAMES = 4000;

// How much lower the checkpoints' thread runs than the rest of the process.
// A checkpoint copies up to 16 MiB of pages in one go; on a machine with two
// processors, running it at the loop's priority took a processor from the
// loop for milliseconds at a time under load. It still gets about a tenth of
// a busy processor, and all of an idle one.
constexpr int CHECKPOINT_NICENESS = 10;

std::string errno_text(int error) { return std::strerror(error); }

// Lowers the calling thread's priority (on Linux, niceness is per thread).
// Failing leaves it as it is, which is only slower for the loop.
void lower_this_threads_priority(int by) {
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, thread, std::min(19, current + by));
}

}  // namespace

struct Attached {
  DurableLog::Shared* shared = nullptr;
  sqlite::Database* db = nullptr;  // the loop's connection; only its hook is touched here
  fs::path file;
  bool main = false;
  bool wanted = false;  // a checkpoint is due (under the mutex)
  bool busy = false;    // the checkpoints' thread is at work on it (under the mutex)
  // Opened and used by the checkpoints' thread only.
  std::unique_ptr<sqlite::Database> checkpointer;
};

struct DurableLog::Shared : std::enable_shared_from_this<DurableLog::Shared> {
  std::mutex mutex;
  std::condition_variable work;         // syncs asked for, or stop
  std::condition_variable checkpoints_due;  // a checkpoint is due, or stop
  std::condition_variable finished;

  // Loop side.
  std::uint64_t commits = 0;
  struct Waiter {
    std::uint64_t commit;
    boost::asio::any_completion_handler<void(std::exception_ptr)> handler;
  };
  // A list: the handlers are never copied or moved once stored.
  std::list<Waiter> waiters;

  // Under the mutex.
  std::size_t async_waiters = 0;  // waiters of sync() not yet resumed
  std::uint64_t requested = 0;
  std::uint64_t failed_after = 0;  // the last failed sync covered (failed_after, failed_through]
  std::uint64_t failed_through = 0;
  std::string failure;
  bool stop = false;
  std::optional<boost::asio::any_io_executor> loop;
  std::vector<std::unique_ptr<Attached>> attached;

  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> checkpoints{0};

  // Used by the syncs' thread only.
  fs::path wal_path;
  int wal_fd = -1;
  ino_t wal_inode = 0;

  // Syncs answer requests and stay at the process's priority; checkpoints
  // are housekeeping and run on a thread of their own below it, so a sync is
  // never queued behind a checkpoint.
  std::thread syncs;
  std::thread checkpointer;

  static int on_commit(void* arg, sqlite3*, const char*, int frames) {
    auto* entry = static_cast<Attached*>(arg);
    Shared& shared = *entry->shared;
    if (entry->main) ++shared.commits;
    if (frames >= CHECKPOINT_FRAMES) {
      {
        std::lock_guard lock(shared.mutex);
        entry->wanted = true;
      }
      shared.checkpoints_due.notify_one();
    }
    return SQLITE_OK;
  }

  // An empty answer means the log is on the disk.
  std::string sync_wal() {
    if (wal_path.empty()) return {};
    struct stat status {};
    if (::stat(wal_path.c_str(), &status) != 0) {
      // No log file: nothing was committed into one since the last checkpoint removed it.
      return errno == ENOENT ? std::string() : errno_text(errno);
    }
    if (wal_fd < 0 || status.st_ino != wal_inode) {
      if (wal_fd >= 0) ::close(wal_fd);
      wal_fd = ::open(wal_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (wal_fd < 0) return errno_text(errno);
      wal_inode = status.st_ino;
    }
    if (::fdatasync(wal_fd) != 0) return errno_text(errno);
    return {};
  }

  void checkpoint(Attached& entry) {
    try {
      if (!entry.checkpointer) {
        entry.checkpointer = std::make_unique<sqlite::Database>(entry.file, sqlite::OpenMode::read_write);
        // A connection finds the file in WAL mode only once it has read it.
        (void)entry.checkpointer->journal_mode();
      }
      int log_frames = 0;
      int copied = 0;
      const int rc = sqlite3_wal_checkpoint_v2(entry.checkpointer->handle(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                               &log_frames, &copied);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        store_logger()->warn("检查点未完成（{}）：{}", entry.file.string(), sqlite3_errstr(rc));
      } else if (rc == SQLITE_OK && log_frames >= 0 && copied == log_frames) {
        ++checkpoints;
      }
    } catch (const std::exception& error) {
      store_logger()->warn("检查点未完成（{}）：{}", entry.file.string(), error.what());
    }
  }

  void run_syncs() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return stop || requested > done.load(); });
      if (requested > done.load()) {
        const std::uint64_t before = done.load();
        const std::uint64_t target = requested;
        lock.unlock();
        std::string failed = sync_wal();
        lock.lock();
        if (!failed.empty()) {
          store_logger()->critical("写前日志未能写入磁盘：{}", failed);
          failed_after = before;
          failed_through = target;
          failure = failed;
        }
        done = target;
        finished.notify_all();
        // Posted under the mutex: release_loop() cannot let the loop go in
        // between. Without waiters nothing is posted, so a log outliving its
        // loop never touches it.
        if (loop && async_waiters > 0) {
          boost::asio::post(*loop, [self = shared_from_this(), before, target, failed = std::move(failed)] {
            self->complete(before, target, failed);
          });
        }
        continue;  // every sync asked for before stopping
      }
      if (stop) break;
    }
    if (wal_fd >= 0) ::close(wal_fd);
    wal_fd = -1;
  }

  void run_checkpoints() {
    lower_this_threads_priority(CHECKPOINT_NICENESS);
    std::unique_lock lock(mutex);
    for (;;) {
      const auto is_due = [](const auto& entry) { return entry->wanted; };
      checkpoints_due.wait(lock, [&] { return stop || std::any_of(attached.begin(), attached.end(), is_due); });
      auto due = std::find_if(attached.begin(), attached.end(), is_due);
      if (due != attached.end()) {
        Attached& entry = **due;
        entry.wanted = false;
        entry.busy = true;
        lock.unlock();
        checkpoint(entry);
        lock.lock();
        entry.busy = false;
        finished.notify_all();
        continue;  // every checkpoint due before stopping
      }
      if (stop) break;
    }
  }

  // On the loop: resumes every waiter the sync covered.
  void complete(std::uint64_t before, std::uint64_t target, const std::string& failed) {
    std::list<Waiter> ready;
    for (auto it = waiters.begin(); it != waiters.end();) {
      auto next = std::next(it);
      if (it->commit <= target) ready.splice(ready.end(), waiters, it);
      it = next;
    }
    if (!ready.empty()) {
      std::lock_guard lock(mutex);
      async_waiters -= ready.size();
    }
    for (Waiter& waiter : ready) {
      std::exception_ptr error;
      if (!failed.empty() && waiter.commit > before) {
        error = std::make_exception_ptr(std::runtime_error("数据未能写入磁盘：" + failed));
      }
      std::move(waiter.handler)(error);
    }
  }

  void attach(sqlite::Database& db, const fs::path& file, bool main) {
    auto entry = std::make_unique<Attached>();
    entry->shared = this;
    entry->db = &db;
    entry->file = file;
    entry->main = main;
    Attached* raw = entry.get();
    {
      std::lock_guard lock(mutex);
      if (main) wal_path = fs::path(file.string() + "-wal");
      attached.push_back(std::move(entry));
    }
    // Installing a hook replaces SQLite's automatic checkpoint on this connection.
    sqlite3_wal_hook(db.handle(), &Shared::on_commit, raw);
  }
};

DurableLog::DurableLog() : shared_(std::make_shared<Shared>()) {
  // Named, so a profile or `top -H` tells them apart from the loop.
  shared_->syncs = std::thread([shared = shared_] {
    (void)pthread_setname_np(pthread_self(), "veltrin-syncs");
    shared->run_syncs();
  });
  shared_->checkpointer = std::thread([shared = shared_] {
    (void)pthread_setname_np(pthread_self(), "veltrin-ckpt");
    shared->run_checkpoints();
  });
}

DurableLog::~DurableLog() {
  try {
    if (shared_->commits > shared_->done.load()) sync_blocking();
  } catch (...) {
    // Closing the connection checkpoints and syncs once more.
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->work.notify_one();
  shared_->checkpoints_due.notify_one();
  shared_->syncs.join();
  shared_->checkpointer.join();
  std::vector<std::unique_ptr<Attached>> remaining;
  {
    std::lock_guard lock(shared_->mutex);
    remaining = std::move(shared_->attached);
  }
  for (const auto& entry : remaining) sqlite3_wal_hook(entry->db->handle(), nullptr, nullptr);
}

void DurableLog::attach_main(sqlite::Database& db, const std::filesystem::path& file) {
  db.exec("PRAGMA synchronous = NORMAL");
  shared_->attach(db, file, true);
  // What the file held at open counts as the first commit: a process that
  // crashed may have left commits in the page cache that never reached the disk.
  ++shared_->commits;
  request_sync();
}

void DurableLog::attach_checkpointed(sqlite::Database& db, const std::filesystem::path& file) {
  shared_->attach(db, file, false);
}

void DurableLog::detach(sqlite::Database& db) noexcept {
  std::unique_ptr<Attached> entry;
  {
    std::unique_lock lock(shared_->mutex);
    auto found = std::find_if(shared_->attached.begin(), shared_->attached.end(),
                              [&db](const auto& candidate) { return candidate->db == &db; });
    if (found == shared_->attached.end()) return;
    shared_->finished.wait(lock, [&] { return !(*found)->busy; });
    entry = std::move(*found);
    shared_->attached.erase(found);
  }
  if (db.is_open()) sqlite3_wal_hook(db.handle(), nullptr, nullptr);
}

std::uint64_t DurableLog::commits() const noexcept { return shared_->commits; }

bool DurableLog::is_durable(std::uint64_t commit) const noexcept { return shared_->done.load() >= commit; }

std::uint64_t DurableLog::checkpoints_done() const noexcept { return shared_->checkpoints.load(); }

boost::asio::awaitable<void> DurableLog::sync() {
  Shared& shared = *shared_;
  const std::uint64_t target = shared.commits;
  if (shared.done.load() >= target) co_return;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  {
    std::lock_guard lock(shared.mutex);
    if (!shared.loop) shared.loop.emplace(executor);
    ++shared.async_waiters;
    shared.requested = std::max(shared.requested, target);
  }
  shared.work.notify_one();
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&shared, target](auto handler) { shared.waiters.push_back(Shared::Waiter{target, std::move(handler)}); },
      boost::asio::use_awaitable);
}

void DurableLog::release_loop() noexcept {
  std::list<Shared::Waiter> abandoned;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->loop.reset();
    shared_->async_waiters = 0;
    abandoned.swap(shared_->waiters);
  }
  // Destroyed here, while the loop they belong to still exists.
}

void DurableLog::request_sync() noexcept {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->requested = std::max(shared_->requested, shared_->commits);
  }
  shared_->work.notify_one();
}

void DurableLog::sync_blocking() {
  Shared& shared = *shared_;
  const std::uint64_t target = shared.commits;
  if (shared.done.load() >= target) return;
  std::unique_lock lock(shared.mutex);
  shared.requested = std::max(shared.requested, target);
  shared.work.notify_one();
  shared.finished.wait(lock, [&] { return shared.done.load() >= target; });
  if (shared.failed_after < target && target <= shared.failed_through) {
    throw std::runtime_error("数据未能写入磁盘：" + shared.failure);
  }
}

}  // namespace veltrin::store
