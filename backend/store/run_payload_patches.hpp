#pragma once

// Small writes for runs that change a little at a time. A run's discussion
// grows with every turn and interjection, and writing the whole record for
// each of them made every save cost the size of the record (a long run is
// 50-100 KB, saved some twenty times and once per interjection). A save may
// instead append a patch: the top-level members whose text changed, and for
// the growing lists their new length and the elements that changed. The
// row's payload plus its patches, applied in order, is the record.
//
// Patches are settled (folded into the payload and deleted) when a save
// writes the whole record, at a clean stop, and when a file is opened, so a
// file at rest holds whole payloads only, as every reader of the runs table
// expects.
//
// Text form of a patch, compact JSON:
//   {"keys":{"<member>":<value>,...},
//    "lists":{"<member>":{"length":<n>,"at":{"<index>":<element>,...}},...}}

#include "store/sqlite.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::store {

inline constexpr const char* RUN_PAYLOAD_PATCHES_TABLE = "run_payload_patches";

// Creates the table and its index when missing; nothing is written otherwise.
void ensure_run_payload_patches(sqlite::Database& db);

// The whole record's compact text: `base` with `patches` applied in order.
// Throws std::runtime_error when the base or a patch is not what a save
// writes.
std::string apply_run_payload_patches(std::string_view base, const std::vector<std::string>& patches);

// The patches of one run, oldest first.
std::vector<std::string> read_run_payload_patches(sqlite::Database& db, std::string_view run_id);

// The order number the run's next patch takes.
std::int64_t next_run_payload_patch(sqlite::Database& db, std::string_view run_id);

// Deletes the run's patches.
void delete_run_payload_patches(sqlite::Database& db, std::string_view run_id);
// Makes `record` (its patches applied) the run's payload and deletes the
// patches, inside the caller's transaction.
void fold_run_payload_patches(sqlite::Database& db, std::string_view run_id, const std::string& record);

// Runs that have patches.
std::vector<std::string> patched_run_ids(sqlite::Database& db);

// Folds every run's patches into its payload, one transaction for all; a run
// whose patches do not apply keeps them (its reads then fail as a damaged
// record) and is named in the result. Patches of a run that no longer exists
// are removed.
std::vector<std::string> settle_run_payload_patches(sqlite::Database& db);

}  // namespace veltrin::store
