#pragma once

// Event numbers reach the clients that follow a run as soon as their commit
// is made, before it is on the disk. A power cut can then take such a commit
// back, and with it the event counter, which would hand a number a client has
// already seen to a different event (a resuming client would never receive
// it). So the store keeps a durable reservation ahead of the numbers in use:
// an event is shown only while its number lies within a reservation already
// on the disk, and after any unclean stop numbering resumes above it.

#include <cstdint>
#include <optional>

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::store {

class DurableLog;

// How far a reservation reaches past the last number used, and how close the
// numbers may come to it before it is extended (one extra commit per extension).
inline constexpr std::int64_t EVENT_RESERVATION_BLOCK = 4096;
inline constexpr std::int64_t EVENT_RESERVATION_LOW_WATER = 2048;

// At open, before the connection serves anything: creates the table when
// missing and, when the last stop left a reservation above the counter (a
// crash or a power cut), moves the counter up to it.
void restore_event_sequence_reserve(sqlite::Database& db);

class EventSequenceReserve {
 public:
  EventSequenceReserve(sqlite::Database& db, DurableLog& log);

  // At service start: extends the reservation ahead of the first event and
  // asks for it to be synced, so the first event does not wait for the disk.
  void prepare();
  // Before the transaction that appends `count` events: extends the
  // reservation in a commit of its own when the numbers come close to it.
  void before_append(std::int64_t count = 1);
  // After the event's commit, before anyone can see it: blocks for a sync in
  // the rare case that its number is not yet inside a durable reservation.
  void before_visible(std::int64_t sequence);
  // At a clean stop: lowers the reservation to the last number used, so a
  // normal restart leaves no gap.
  void release() noexcept;

  std::int64_t reserved() const noexcept { return reserved_; }
  std::int64_t durable_reserved() const noexcept { return durable_reserved_; }

 private:
  struct Pending {
    std::int64_t reserved;
    std::uint64_t commit;
  };

  std::int64_t last_sequence();
  void write_reservation(std::int64_t value);
  void extend(std::int64_t next);

  sqlite::Database& db_;
  DurableLog& log_;
  std::int64_t reserved_ = 0;
  std::int64_t durable_reserved_ = 0;
  // The newest number this store handed out; only a hint for extending in
  // time (`before_visible` is what keeps numbers inside the reservation).
  std::int64_t last_seen_ = -1;
  std::optional<Pending> pending_;
};

}  // namespace veltrin::store
