/*
 * Stores a run's saved changes as small JSON patches beside its row in `runs`, and turns base plus
 * patches back into one record. Patches are numbered per run and read back in that order, since a
 * later patch builds on the list lengths and values left by earlier ones. Folding writes the
 * merged text into the row and deletes the run's patches, after which numbering starts at 1 again.
 * Settling does this for every run that has patches, keeping those of a run whose merge fails.
 */
#include "store/run_payload_patches.hpp"

#include "common/hashing.hpp"
#include "store/store_logger.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

namespace veltrin::store {

namespace {

// Keyed by run and order within the run, without a separate rowid tree: an
// append touches one b-tree, one page fewer for each commit to write.
constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS run_payload_patches ("
    "run_id TEXT NOT NULL, sequence INTEGER NOT NULL, patch TEXT NOT NULL, "
    "PRIMARY KEY (run_id, sequence)) WITHOUT ROWID";

// Changes `record` in place, so a throw halfway leaves it partly patched; the caller then drops
// the whole record. Whole members under "keys" go in first, so "lists" may then edit a list the
// same patch has just set.
void apply_patch(nlohmann::json& record, const nlohmann::json& patch) {
  if (!patch.is_object()) throw std::runtime_error("a run payload patch is not an object");
  if (const auto keys = patch.find("keys"); keys != patch.end()) {
    if (!keys->is_object()) throw std::runtime_error("a run payload patch's keys are not an object");
    for (const auto& [key, value] : keys->items()) record[key] = value;
  }
  if (const auto lists = patch.find("lists"); lists != patch.end()) {
    if (!lists->is_object()) throw std::runtime_error("a run payload patch's lists are not an object");
    for (const auto& [key, change] : lists->items()) {
      // A missing key is created as null here and so fails the array check: a patch can't start a
      // list through "lists".
      nlohmann::json& list = record[key];
      if (!list.is_array()) throw std::runtime_error("a patched run member is not a list: " + key);
      const auto length = change.find("length");
      if (length == change.end() || !length->is_number_unsigned()) {
        throw std::runtime_error("a run payload patch has no list length: " + key);
      }
      // Resizing comes before the element writes, as it makes room for appended ones. With three
      // elements stored, length 4 and "3" under "at", a null is added at index 3 and then
      // overwritten; length 2 would drop the last element.
      list.get_ref<nlohmann::json::array_t&>().resize(length->get<std::size_t>());
      if (const auto at = change.find("at"); at != change.end()) {
        for (const auto& [index_text, element] : at->items()) {
          std::size_t index = 0;
          try {
            index = std::stoul(index_text);
          } catch (const std::exception&) {
            throw std::runtime_error("a run payload patch has a bad list index: " + index_text);
          }
          if (index >= list.size()) throw std::runtime_error("a run payload patch writes past its list: " + key);
          list[index] = element;
        }
      }
    }
  }
}

}  // namespace

void ensure_run_payload_patches(sqlite::Database& db) {
  // Only a file that lacks them is written, so opening an up-to-date file
  // changes nothing.
  if (!db.has_table(RUN_PAYLOAD_PATCHES_TABLE)) db.exec(CREATE_TABLE);
}

std::string apply_run_payload_patches(std::string_view base, const std::vector<std::string>& patches) {
  // Parsing without exceptions gives a discarded value for bad text, which is no object either, so
  // one check covers both cases.
  nlohmann::json record = nlohmann::json::parse(base, nullptr, false);
  if (!record.is_object()) throw std::runtime_error("a patched run payload is not an object");
  for (const std::string& text : patches) {
    const nlohmann::json patch = nlohmann::json::parse(text, nullptr, false);
    if (patch.is_discarded()) throw std::runtime_error("a run payload patch is not JSON");
    apply_patch(record, patch);
  }
  return compact_json(record);
}

std::vector<std::string> read_run_payload_patches(sqlite::Database& db, std::string_view run_id) {
  auto& select = db.cached("SELECT patch FROM run_payload_patches WHERE run_id = ? ORDER BY sequence");
  select.bind(1, run_id);
  std::vector<std::string> patches;
  while (select.step()) patches.push_back(select.column_text(0));
  select.reset();
  return patches;
}

void delete_run_payload_patches(sqlite::Database& db, std::string_view run_id) {
  auto& remove = db.cached("DELETE FROM run_payload_patches WHERE run_id = ?");
  remove.bind(1, run_id);
  remove.execute();
}

// Opens no transaction itself; `settle_run_payload_patches` wraps the update and the delete in
// one, so that they take effect together.
void fold_run_payload_patches(sqlite::Database& db, std::string_view run_id, const std::string& record) {
  auto& update = db.cached("UPDATE runs SET payload = ? WHERE id = ?");
  update.bind_all(record, run_id);
  update.execute();
  delete_run_payload_patches(db, run_id);
}

// MAX over no rows is NULL, so a run without patches gets 1; one holding 1 and 2 gets 3.
std::int64_t next_run_payload_patch(sqlite::Database& db, std::string_view run_id) {
  auto& select = db.cached("SELECT COALESCE(MAX(sequence), 0) + 1 FROM run_payload_patches WHERE run_id = ?");
  select.bind(1, run_id);
  select.step();
  const std::int64_t next = select.column_int64(0);
  select.reset();
  return next;
}

std::vector<std::string> patched_run_ids(sqlite::Database& db) {
  auto select = db.prepare("SELECT DISTINCT run_id FROM run_payload_patches");
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.column_text(0));
  return ids;
}

// Returns the ids that could not be merged. The ids are collected before the loop starts deleting
// from the table they are read from.
std::vector<std::string> settle_run_payload_patches(sqlite::Database& db) {
  const std::vector<std::string> ids = patched_run_ids(db);
  std::vector<std::string> unsettled;
  if (ids.empty()) return unsettled;
  sqlite::Transaction transaction(db);
  for (const std::string& id : ids) {
    auto& select = db.cached("SELECT payload FROM runs WHERE id = ?");
    select.bind(1, id);
    const std::optional<std::string> base = select.step() ? std::optional(select.column_text(0)) : std::nullopt;
    select.reset();
    // Without a row in `runs` there is no base to apply the patches to, so they are dropped.
    if (!base) {
      delete_run_payload_patches(db, id);
      continue;
    }
    // The merge is complete before anything is written, so a bad patch leaves that run's row and
    // patches as they were, and the loop goes on to the others.
    try {
      fold_run_payload_patches(db, id, apply_run_payload_patches(*base, read_run_payload_patches(db, id)));
    } catch (const std::exception& error) {
      store_logger()->warn("运行记录的增量写入无法合并 id={}：{}", id, error.what());
      unsettled.push_back(id);
    }
  }
  transaction.commit();
  return unsettled;
}

}  // namespace veltrin::store
