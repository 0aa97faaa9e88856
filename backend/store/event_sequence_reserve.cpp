#include "store/event_sequence_reserve.hpp"

#include "store/durable_log.hpp"
#include "store/sqlite.hpp"

#include <algorithm>

namespace veltrin::store {

namespace {

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS event_sequence_reserve ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), reserved INTEGER NOT NULL)";

std::int64_t stored_reservation(sqlite::Database& db) {
  auto& select = db.cached("SELECT reserved FROM event_sequence_reserve WHERE id = 1");
  const std::int64_t value = select.step() ? select.column_int64(0) : 0;
  select.reset();
  return value;
}

std::int64_t event_counter(sqlite::Database& db) {
  auto& select = db.cached("SELECT seq FROM sqlite_sequence WHERE name = 'run_events'");
  const std::int64_t value = select.step() ? select.column_int64(0) : 0;
  select.reset();
  return value;
}

}  // namespace

void restore_event_sequence_reserve(sqlite::Database& db) {
  // Only a file that lacks the table is written here, so opening an
  // up-to-date file after a clean stop changes nothing.
  if (!db.has_table("event_sequence_reserve")) db.exec(CREATE_TABLE);
  const std::int64_t reserved = stored_reservation(db);
  if (reserved <= event_counter(db)) return;
  sqlite::Transaction transaction(db);
  auto& update = db.cached("UPDATE sqlite_sequence SET seq = ? WHERE name = 'run_events'");
  update.bind(1, reserved);
  update.execute();
  if (db.changes() == 0) {
    auto& insert = db.cached("INSERT INTO sqlite_sequence (name, seq) VALUES ('run_events', ?)");
    insert.bind(1, reserved);
    insert.execute();
  }
  transaction.commit();
}

EventSequenceReserve::EventSequenceReserve(sqlite::Database& db, DurableLog& log)
    : db_(db), log_(log), reserved_(stored_reservation(db)) {
  // What was read at open becomes durable with the log's first sync.
  pending_ = Pending{reserved_, log_.commits()};
  durable_reserved_ = event_counter(db);
}

std::int64_t EventSequenceReserve::last_sequence() { return event_counter(db_); }

void EventSequenceReserve::write_reservation(std::int64_t value) {
  auto& upsert = db_.cached("INSERT OR REPLACE INTO event_sequence_reserve (id, reserved) VALUES (1, ?)");
  upsert.bind(1, value);
  upsert.execute();
}

void EventSequenceReserve::extend(std::int64_t next) {
  const std::int64_t value = next + EVENT_RESERVATION_BLOCK;
  sqlite::Transaction transaction(db_);
  write_reservation(value);
  transaction.commit();
  reserved_ = value;
  pending_ = Pending{value, log_.commits()};
  log_.request_sync();
}

void EventSequenceReserve::prepare() { before_append(); }

// The counter is read from the database only until this store has handed
// out a number: reading it costs a read transaction per event.
void EventSequenceReserve::before_append(std::int64_t count) {
  const std::int64_t last = (last_seen_ >= 0 ? last_seen_ : last_sequence()) + std::max<std::int64_t>(count, 1);
  if (last + EVENT_RESERVATION_LOW_WATER > reserved_) extend(last);
}

void EventSequenceReserve::before_visible(std::int64_t sequence) {
  last_seen_ = std::max(last_seen_, sequence);
  if (pending_ && log_.is_durable(pending_->commit)) {
    durable_reserved_ = std::max(durable_reserved_, pending_->reserved);
    pending_.reset();
  }
  if (sequence <= durable_reserved_) return;
  log_.sync_blocking();
  if (pending_) durable_reserved_ = std::max(durable_reserved_, pending_->reserved);
  pending_.reset();
}

void EventSequenceReserve::release() noexcept {
  try {
    const std::int64_t last = last_sequence();
    if (stored_reservation(db_) == last) return;
    sqlite::Transaction transaction(db_);
    write_reservation(last);
    transaction.commit();
    reserved_ = last;
  } catch (...) {
    // The next start then resumes above the reservation: a gap, never a repeat.
  }
}

}  // namespace veltrin::store
