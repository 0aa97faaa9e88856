/*
 * Keeps an operation from running twice by holding one row per scope and key. A caller claims
 * first, and only the answer `claimed` entitles it to run the operation; it then completes the row
 * with a response or abandons it. Claiming reads the row and answers from it or writes an
 * in-progress mark, all in one transaction. Completing and abandoning are single statements that
 * build on that row.
 */
#include "store/idempotency_store.hpp"

#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <string>

namespace veltrin::store {

namespace {

constexpr const char* STATUS_IN_PROGRESS = "in_progress";
constexpr const char* STATUS_COMPLETED = "completed";

struct OperationRow {
  std::string request_hash;
  std::string status;
  std::optional<std::string> response_json;
  std::string updated_at;
};

std::optional<OperationRow> read_operation(sqlite::Database& db, std::string_view scope, std::string_view key) {
  auto& select = db.cached(
      "SELECT request_hash, status, response_json, updated_at FROM idempotent_operations "
      "WHERE scope = ? AND operation_key = ?");
  select.bind_all(scope, key);
  if (!select.step()) return std::nullopt;
  OperationRow row{select.column_text(0), select.column_text(1), select.column_optional_text(2),
                   select.column_text(3)};
  // The cached statement is reused, so it is reset once the row is copied out; left on its row it
  // would keep the read open.
  select.reset();
  return row;
}

// Rows written by older builds may hold a time without an offset; those were
// UTC all along. A value that cannot be read at all counts as fresh, so the
// claim keeps blocking for a full window rather than being taken over early.
Timestamp claim_time(const std::string& updated_at, Timestamp now) {
  if (const auto parsed = parse_iso(updated_at)) return *parsed;
  if (const auto naive = parse_iso(updated_at + "+00:00")) return *naive;
  return now;
}

}  // namespace

IdempotencyClaim claim_idempotent_operation(Store& store, std::string_view scope, std::string_view key,
                                            std::string_view request_hash, Timestamp::duration stale_window,
                                            Timestamp now) {
  sqlite::Database& db = store.db();
  const std::string now_text = format_iso(now);
  sqlite::Transaction transaction(db);

  if (const auto row = read_operation(db, scope, key)) {
    // This return and the two below leave without a commit, which loses nothing because no
    // statement has written yet.
    if (row->request_hash != request_hash) return {IdempotencyState::conflict, std::nullopt};
    if (row->status == STATUS_COMPLETED && row->response_json && !row->response_json->empty()) {
      return {IdempotencyState::cached, row->response_json};
    }
    // With a 15 minute window, a claim from 12:00 still blocks at 12:14 but can be taken over at
    // 12:15, as the comparison is strict.
    if (row->status == STATUS_IN_PROGRESS && now - claim_time(row->updated_at, now) < stale_window) {
      return {IdempotencyState::in_progress, std::nullopt};
    }
    // A stale claim, or a completion that lost its response: start over.
    auto& take_over = db.cached(
        "UPDATE idempotent_operations SET status = ?, response_json = NULL, updated_at = ? "
        "WHERE scope = ? AND operation_key = ?");
    // The stored hash already equals `request_hash` here, so it stays; the new time restarts the
    // window for the new owner.
    take_over.bind_all(STATUS_IN_PROGRESS, now_text, scope, key);
    take_over.execute();
  } else {
    auto& insert = db.cached(
        "INSERT INTO idempotent_operations "
        "(scope, operation_key, request_hash, status, response_json, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, NULL, ?, ?)");
    insert.bind_all(scope, key, request_hash, STATUS_IN_PROGRESS, now_text, now_text);
    insert.execute();
  }

  transaction.commit();
  return {IdempotencyState::claimed, std::nullopt};
}

// Updates but never inserts, so the key must have been claimed before. An empty response would
// make the next claim start over.
void complete_idempotent_operation(Store& store, std::string_view scope, std::string_view key,
                                   std::string_view response_json, Timestamp now) {
  auto& update = store.db().cached(
      "UPDATE idempotent_operations SET status = ?, response_json = ?, updated_at = ? "
      "WHERE scope = ? AND operation_key = ?");
  update.bind_all(STATUS_COMPLETED, response_json, format_iso(now), scope, key);
  update.execute();
}

void abandon_idempotent_operation(Store& store, std::string_view scope, std::string_view key) {
  auto& remove = store.db().cached(
      "DELETE FROM idempotent_operations WHERE scope = ? AND operation_key = ? AND status = ?");
  // The status condition protects completed rows. Deleting the row also frees the key for a
  // request with a different hash.
  remove.bind_all(scope, key, STATUS_IN_PROGRESS);
  remove.execute();
}

}  // namespace veltrin::store
