#pragma once

// Indexes that let run listings, filters and start-up recovery read only the
// rows they answer with. They sit beside the numbered schema rather than in a
// migration step: adding them changes nothing a build of the same schema
// version reads or writes, and SQLite keeps them current for every build that
// writes the file, so files keep opening in both directions.

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::store {

// The stored status and question, NULL for a payload that is not JSON, so a
// damaged row can neither break the index nor a write of another row. A
// query must spell an expression exactly like this to be served by its index.
inline constexpr const char* RUN_STATUS_EXPRESSION =
    "(CASE WHEN json_valid(payload) THEN json_extract(payload, '$.status') END)";
inline constexpr const char* RUN_QUESTION_EXPRESSION =
    "(CASE WHEN json_valid(payload) THEN json_extract(payload, '$.question') END)";

// Listing order with the question alongside, so a text search scans the index
// instead of parsing every stored run.
inline constexpr const char* RUN_ORDER_INDEX = "idx_runs_listing_order";
// The same per status: status filters, recovery, and both filters at once.
inline constexpr const char* RUN_STATUS_INDEX = "idx_runs_listing_status";

// Creates the indexes that are missing; a file that has them is not written.
void ensure_run_listing_indexes(sqlite::Database& db);

}  // namespace veltrin::store
