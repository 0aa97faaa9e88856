#pragma once

// Keeps the disk out of the event loop. The loop's connections commit into the
// write-ahead log without waiting for it to reach the disk (WAL with
// synchronous NORMAL: a crash of the process loses nothing, only a power cut
// can). This log's own threads make those commits durable: one syncs the main
// database's log when asked, one sync covering every commit made meanwhile;
// the other, below the process's priority, runs the checkpoints of every
// attached database, which SQLite would otherwise run inside a commit on the
// loop.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::store {

class DurableLog {
 public:
  DurableLog();
  DurableLog(const DurableLog&) = delete;
  DurableLog& operator=(const DurableLog&) = delete;
  // Syncs what is still pending, finishes the checkpoints already due and
  // stops the threads.
  ~DurableLog();

  // The main database: its commits are counted, made durable by sync() and
  // checkpointed on this log's checkpoints' thread. Switches the connection
  // to NORMAL and takes over its automatic checkpoints.
  void attach_main(sqlite::Database& db, const std::filesystem::path& file);
  // A database whose commits are never acknowledged to anyone (the workflow
  // checkpoints): only its checkpoints move to this log's checkpoints' thread.
  void attach_checkpointed(sqlite::Database& db, const std::filesystem::path& file);
  // Before a connection closes; its checkpoints stop with it.
  void detach(sqlite::Database& db) noexcept;

  // Commits of the main database made so far through its attached connection.
  std::uint64_t commits() const noexcept;
  // Whether the commit with that count has reached the disk.
  bool is_durable(std::uint64_t commit) const noexcept;

  // Completes once every commit of the main database made before the call is
  // on the disk; the loop goes on meanwhile. Throws std::runtime_error when
  // the disk refused the sync.
  boost::asio::awaitable<void> sync();
  // The same, blocking the calling thread.
  void sync_blocking();
  // Asks for a sync of every commit made so far and returns at once.
  void request_sync() noexcept;
  // Once the loop has stopped and before it is destroyed: drops the waiters
  // it abandoned and never posts to it again.
  void release_loop() noexcept;

  // Full checkpoints that completed, for tests and diagnostics.
  std::uint64_t checkpoints_done() const noexcept;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace veltrin::store
