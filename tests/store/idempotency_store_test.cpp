/*
 * Claims, completes and abandons idempotent operations against a real database file, and checks
 * both the state returned and the row left behind. The claims and completions get their time from
 * the test, so a claim's age is exact and nothing has to sleep. A claim inserts an in-progress
 * row, completing it stores the response, and abandoning it deletes the row. What a later claim on
 * the same scope and key gets depends on the stored hash, status, response and age. Rows that need
 * odd timestamps or a missing response are written straight into the table.
 */
#include "store/idempotency_store.hpp"

#include "common/clock.hpp"
#include "store/store.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

using namespace veltrin;
using namespace veltrin::store;
using namespace std::chrono_literals;

namespace {

const Timestamp T0 = *parse_iso("2025-03-01T08:00:00+00:00");
const std::string HASH = std::string(64, 'a');
const std::string OTHER_HASH = std::string(64, 'b');

// Timestamps are kept as the stored text, not parsed, so a comparison also catches a change of
// spelling.
struct Row {
  std::string request_hash;
  std::string status;
  std::optional<std::string> response_json;
  std::string created_at;
  std::string updated_at;
};

class IdempotencyStoreTest : public veltrin::store::testing::TempDirTest {
 protected:
  // The base class is constructed first, so dir() can be used here.
  IdempotencyStoreTest() : store_(Store::open(dir() / "veltrin.sqlite3")) {}

  IdempotencyClaim claim(const std::string& hash, Timestamp now, const std::string& scope = "runs:create",
                         const std::string& key = "key-0001") {
    return claim_idempotent_operation(*store_, scope, key, hash, IDEMPOTENCY_STALE_WINDOW, now);
  }

  // No row gives nullopt. Tests that dereference the result directly rely on an earlier step
  // having left a row.
  std::optional<Row> row(const std::string& scope = "runs:create", const std::string& key = "key-0001") {
    sqlite::Statement select = store_->db().prepare(
        "SELECT request_hash, status, response_json, created_at, updated_at FROM idempotent_operations "
        "WHERE scope = ? AND operation_key = ?");
    select.bind_all(scope, key);
    if (!select.step()) return std::nullopt;
    return Row{select.column_text(0), select.column_text(1), select.column_optional_text(2),
               select.column_text(3), select.column_text(4)};
  }

  // The text is bound as given, so a case can store a timestamp that format_iso would not write.
  // The same value fills created_at and updated_at, and the fixed scope and key match the defaults
  // of claim() and row().
  void insert_row(const std::string& status, const std::optional<std::string>& response,
                  const std::string& updated_at) {
    store_->db()
        .prepare(
            "INSERT INTO idempotent_operations "
            "(scope, operation_key, request_hash, status, response_json, created_at, updated_at) "
            "VALUES ('runs:create', 'key-0001', ?, ?, ?, ?, ?)")
        .bind_all(HASH, status, response, updated_at, updated_at)
        .execute();
  }

  std::unique_ptr<Store> store_;
};

TEST_F(IdempotencyStoreTest, FirstClaimInsertsAnUnfinishedRow) {
  const IdempotencyClaim result = claim(HASH, T0);
  EXPECT_EQ(result.state, IdempotencyState::claimed);
  EXPECT_FALSE(result.response_json);

  const auto stored = row();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->request_hash, HASH);
  EXPECT_EQ(stored->status, "in_progress");
  EXPECT_FALSE(stored->response_json);
  EXPECT_EQ(stored->created_at, "2025-03-01T08:00:00+00:00");
  EXPECT_EQ(stored->updated_at, "2025-03-01T08:00:00+00:00");
}

TEST_F(IdempotencyStoreTest, RepeatWhileRunningIsInProgressAndLeavesTheRow) {
  claim(HASH, T0);
  EXPECT_EQ(claim(HASH, T0 + 1min).state, IdempotencyState::in_progress);
  // The refused repeat must not refresh updated_at; otherwise a client that keeps retrying would
  // keep a dead claim alive past the window.
  EXPECT_EQ(row()->updated_at, "2025-03-01T08:00:00+00:00");
}

TEST_F(IdempotencyStoreTest, CompletedKeyAnswersItsStoredResponse) {
  claim(HASH, T0);
  // Completion moves updated_at to 08:00:02 and leaves created_at at the first claim.
  complete_idempotent_operation(*store_, "runs:create", "key-0001", R"({"id":"r1"})", T0 + 2s);

  const auto stored = row();
  EXPECT_EQ(stored->status, "completed");
  EXPECT_EQ(stored->response_json, R"({"id":"r1"})");
  EXPECT_EQ(stored->created_at, "2025-03-01T08:00:00+00:00");
  EXPECT_EQ(stored->updated_at, "2025-03-01T08:00:02+00:00");

  // Long after any window: a completed key stays bound to its response.
  const IdempotencyClaim result = claim(HASH, T0 + 24h);
  EXPECT_EQ(result.state, IdempotencyState::cached);
  EXPECT_EQ(result.response_json, R"({"id":"r1"})");
}

TEST_F(IdempotencyStoreTest, DifferentRequestConflictsInEveryStateWithoutTouchingTheRow) {
  claim(HASH, T0);
  EXPECT_EQ(claim(OTHER_HASH, T0 + 1min).state, IdempotencyState::conflict);
  // Even a stale claim is not taken over by a different request.
  EXPECT_EQ(claim(OTHER_HASH, T0 + 1h).state, IdempotencyState::conflict);
  EXPECT_EQ(row()->request_hash, HASH);
  EXPECT_EQ(row()->updated_at, "2025-03-01T08:00:00+00:00");

  // The completion call takes no request hash: scope and key alone pick the row, which still
  // carries HASH for the next claim to be compared with.
  complete_idempotent_operation(*store_, "runs:create", "key-0001", "{}", T0 + 1s);
  EXPECT_EQ(claim(OTHER_HASH, T0 + 2s).state, IdempotencyState::conflict);
  EXPECT_EQ(row()->status, "completed");
}

TEST_F(IdempotencyStoreTest, UnfinishedClaimBlocksForTheStaleWindowThenIsTakenOver) {
  struct Case {
    const char* name;
    std::string updated_at;
    Timestamp now;
    IdempotencyState expected;
  };
  // Ages count from 08:00 UTC. One microsecond short of 15 minutes still blocks and exactly 15
  // minutes is taken over, so the bound belongs to the stale side. 09:00+01:00 is the same instant
  // as 08:00 UTC, so that claim is 14 minutes old. 08:00:00.5 seen at T0 + 16min is 15 minutes
  // 59.5 seconds old and stale. Unreadable text counts as now, so its age is zero even a day
  // later.
  const Case cases[] = {
      {"14 minutes old", "2025-03-01T08:00:00+00:00", T0 + 14min, IdempotencyState::in_progress},
      {"just under the window", "2025-03-01T08:00:00+00:00", T0 + 15min - 1us, IdempotencyState::in_progress},
      {"exactly the window", "2025-03-01T08:00:00+00:00", T0 + 15min, IdempotencyState::claimed},
      {"16 minutes old", "2025-03-01T08:00:00+00:00", T0 + 16min, IdempotencyState::claimed},
      {"Z suffix", "2025-03-01T08:00:00Z", T0 + 16min, IdempotencyState::claimed},
      {"other offset", "2025-03-01T09:00:00+01:00", T0 + 14min, IdempotencyState::in_progress},
      {"no offset counts as UTC, fresh", "2025-03-01T08:00:00", T0 + 14min, IdempotencyState::in_progress},
      {"no offset counts as UTC, stale", "2025-03-01T08:00:00.5", T0 + 16min, IdempotencyState::claimed},
      {"unreadable counts as now", "not a time", T0 + 24h, IdempotencyState::in_progress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one scope and key, so the previous row has to go before the next insert.
    store_->db().exec("DELETE FROM idempotent_operations");
    insert_row("in_progress", std::nullopt, c.updated_at);

    EXPECT_EQ(claim(HASH, c.now).state, c.expected);
    // A takeover stamps the row with the claim's own time in format_iso's spelling; a refused
    // claim leaves the old text exactly as it was, even "not a time".
    const std::string expected_updated =
        c.expected == IdempotencyState::claimed ? format_iso(c.now) : c.updated_at;
    EXPECT_EQ(row()->updated_at, expected_updated);
    EXPECT_EQ(row()->status, "in_progress");
  }
}

TEST_F(IdempotencyStoreTest, CompletedRowWithoutResponseIsTakenOver) {
  for (const std::optional<std::string>& response : {std::optional<std::string>(), std::optional<std::string>("")}) {
    store_->db().exec("DELETE FROM idempotent_operations");
    insert_row("completed", response, "2025-03-01T08:00:00+00:00");

    // One minute is well inside the stale window, so the takeover here is due to the missing
    // response and not to age.
    EXPECT_EQ(claim(HASH, T0 + 1min).state, IdempotencyState::claimed);
    const auto stored = row();
    EXPECT_EQ(stored->status, "in_progress");
    EXPECT_FALSE(stored->response_json);
    // A takeover restarts updated_at but keeps the created_at of the row it reuses.
    EXPECT_EQ(stored->created_at, "2025-03-01T08:00:00+00:00");
    EXPECT_EQ(stored->updated_at, "2025-03-01T08:01:00+00:00");
  }
}

TEST_F(IdempotencyStoreTest, AbandonRemovesOnlyAnUnfinishedClaim) {
  claim(HASH, T0);
  abandon_idempotent_operation(*store_, "runs:create", "key-0001");
  EXPECT_FALSE(row());
  // The key is free again, even for a different request.
  EXPECT_EQ(claim(OTHER_HASH, T0 + 1s).state, IdempotencyState::claimed);

  // The row now belongs to OTHER_HASH. Once it is completed, abandoning must leave it, or a repeat
  // of the request would run the operation again.
  complete_idempotent_operation(*store_, "runs:create", "key-0001", "{}", T0 + 2s);
  abandon_idempotent_operation(*store_, "runs:create", "key-0001");
  ASSERT_TRUE(row());
  EXPECT_EQ(row()->status, "completed");
}

// The two claims carry different hashes, which within one scope would be a conflict. Both being
// claimed shows that the scope is part of the identity.
TEST_F(IdempotencyStoreTest, SameKeyInTwoScopesIsTwoOperations) {
  EXPECT_EQ(claim(HASH, T0, "runs:r1:cancel").state, IdempotencyState::claimed);
  EXPECT_EQ(claim(OTHER_HASH, T0, "runs:r2:cancel").state, IdempotencyState::claimed);
  complete_idempotent_operation(*store_, "runs:r1:cancel", "key-0001", R"({"id":"r1"})", T0);

  EXPECT_EQ(claim(HASH, T0, "runs:r1:cancel").state, IdempotencyState::cached);
  EXPECT_EQ(claim(OTHER_HASH, T0, "runs:r2:cancel").state, IdempotencyState::in_progress);
  // Abandoning in one scope must not reach the completed row that has the same key in the other.
  abandon_idempotent_operation(*store_, "runs:r2:cancel", "key-0001");
  EXPECT_TRUE(row("runs:r1:cancel"));
  EXPECT_FALSE(row("runs:r2:cancel"));
}

}  // namespace
