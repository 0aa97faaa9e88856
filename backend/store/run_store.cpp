/*
 * Stores runs and their events in SQLite and hands them back as records, ready-made JSON listings
 * and event streams. A save goes from the payload cache, which chooses between a whole record and
 * a patch, to write_run inside a transaction, and events reach waiting streams only after the
 * commit. A read takes the opposite way: current_payload completes the stored text with its
 * patches, the text is parsed, and the newest review is laid over the field in the record. A
 * created run waits in creations_ until its first save or event writes it. patched_ names the runs
 * whose payload column may not be the full record, and SQLite's change counters tell the caches
 * when to stop trusting what they hold.
 */
#include "store/run_store.hpp"

#include "common/clock.hpp"
#include "common/hashing.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "engine/run_summary.hpp"
#include "store/record_check.hpp"
#include "store/run_listing_indexes.hpp"
#include "store/run_payload_patches.hpp"
#include "store/schema.hpp"
#include "store/schema_backup.hpp"
#include "store/store.hpp"
#include "store/store_logger.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>

namespace veltrin::store {

namespace {

using engine::RunEvent;
using engine::RunRecord;

// Shared by the two paths that store a run for the first time, creation and fork. Without OR
// REPLACE, a row that conflicts makes the insert fail instead of being overwritten.
constexpr const char* INSERT_RUN = "INSERT INTO runs (id, payload, created_at) VALUES (?, ?, ?)";

// `remedy` tells the user what can still be done with the record.
template <class Record>
Record parse_stored(std::string_view what, std::string_view id, const std::string& payload,
                    std::string_view remedy = {}) {
  // With exceptions switched off, malformed text comes back as a discarded value, so bad JSON and
  // a wrong shape both reach the caller as CorruptRecordError. The listings rely on that single
  // type to skip one damaged run and go on.
  const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) {
    throw CorruptRecordError(std::string(what) + " " + std::string(id) + " 的存储内容不是有效的 JSON，无法读取。" +
                             std::string(remedy));
  }
  try {
    // Only the first validation error goes into the message, so a ValidationError has to carry at
    // least one.
    return read_record<Record>(value);
  } catch (const ValidationError& error) {
    throw CorruptRecordError(std::string(what) + " " + std::string(id) + " 的存储内容无法读取（" +
                             field_path_text(error.errors().front().location) + "：" +
                             error.errors().front().message + "）。" + std::string(remedy));
  }
}

constexpr std::string_view RUN_REMEDY = "可以删除这条运行记录。";

// The rows a listing filter selects, read from the listing indexes: the
// order, the status and the question all come from an index, so neither a
// filter nor a deep offset parses a stored run.
struct RunFilter {
  // Built from constants and placeholders only; the user's status and search text travel in
  // `arguments` and are bound.
  std::string from_where;  // "FROM runs INDEXED BY ... [WHERE ...]"
  std::vector<std::string> arguments;
  // True when there is a WHERE clause. When false, a count can run over the plain table without
  // naming an index.
  bool filtered = false;
  std::string key;  // the same filter gives the same key, another filter another
};

// Conditions and arguments are appended in step, because the placeholders are bound by position.
// Status "completed" with search "Tax" gives two conditions joined by AND, the arguments completed
// and Tax in that order, and the key "s9:completed/q3:Tax".
RunFilter run_filter(const RunListOptions& options) {
  RunFilter filter;
  std::vector<std::string> conditions;
  // INDEXED BY makes SQLite reject the statement when the named index cannot serve it, rather than
  // quietly scanning the table. The expression in the WHERE clause therefore has to stay the one
  // the index was built on.
  if (options.status) {
    filter.from_where = std::string("FROM runs INDEXED BY ") + RUN_STATUS_INDEX;
    conditions.push_back(std::string(RUN_STATUS_EXPRESSION) + " = ?");
    filter.arguments.push_back(*options.status);
  } else {
    filter.from_where = std::string("FROM runs INDEXED BY ") + RUN_ORDER_INDEX;
  }
  // Trimmed before the test, so a search made of blanks counts as no search and shares the key of
  // an unfiltered listing.
  const std::string search(trim_unicode(options.search));
  if (!search.empty()) {
    // instr, not LIKE: the user's % and _ are plain characters. lower()
    // folds ASCII letters only, so a search without any (Chinese, digits,
    // signs) matches the same rows without folding every question first.
    const bool has_letters = std::any_of(search.begin(), search.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    conditions.push_back(has_letters ? std::string("instr(lower(") + RUN_QUESTION_EXPRESSION + "), lower(?)) > 0"
                                     : std::string("instr(") + RUN_QUESTION_EXPRESSION + ", ?) > 0");
    filter.arguments.push_back(search);
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    filter.from_where += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  }
  filter.filtered = !conditions.empty();
  // Lengths first, so no status or search text can pass for another pair.
  const std::string status = options.status ? *options.status : std::string();
  // The sizes are byte counts. A missing status is written "-" and an empty one "s0:", so the two
  // stay apart; with neither status nor search the key is "-/q0:".
  filter.key = (options.status ? "s" + std::to_string(status.size()) + ":" + status : std::string("-")) + "/q" +
               std::to_string(search.size()) + ":" + search;
  return filter;
}

// The id settles ties between equal creation times, so pages cut by OFFSET agree on one order.
constexpr const char* LISTING_ORDER = " ORDER BY created_at DESC, id DESC";

// SQLite numbers parameters from 1. The result is the next free position, where callers go on to
// bind LIMIT and OFFSET.
int bind_arguments(sqlite::Statement& statement, const std::vector<std::string>& arguments) {
  int index = 1;
  for (const std::string& argument : arguments) statement.bind(index++, argument);
  return index;
}

// Runs a statement on the checkpoint database when the file exists; the
// connection never outlives the call.
template <class Work>
void with_checkpoint_db(const std::filesystem::path& path, Work&& work) {
  // Without a checkpoint file the work is skipped, so callers must set their default result before
  // the call, as has_checkpoint does with false.
  if (!std::filesystem::exists(path)) return;
  sqlite::Database db(path, sqlite::OpenMode::read_write);
  // A lock held by another connection is waited for up to five seconds before the statement fails.
  db.busy_timeout(std::chrono::milliseconds(5000));
  work(db);
}

}  // namespace

// patched_ has to be complete from the start: current_payload returns the bare payload for an id
// that is not in it, so a run missing here would be read without its patches.
RunStore::RunStore(Store& store) : store_(store) {
  // Normally empty: opening the file settles patches a crash left behind.
  for (std::string& id : patched_run_ids(store_.db())) patched_.insert(std::move(id));
}

// An exception may not leave a destructor, so a failed merge is only logged. The patches then stay
// in their table, beside the payloads they belong to.
RunStore::~RunStore() {
  try {
    settle_payloads();
  } catch (const std::exception& error) {
    store_logger()->warn("停止时未能合并运行记录的增量写入：{}", error.what());
  }
}

// Inside a write transaction no other connection can commit, so one look
// serves the held events and the payload cache until the commit.
void RunStore::look_for_foreign_commits() {
  const std::int64_t data_version = drop_held_events_after_foreign_commits();
  // Another connection's commit may have rewritten what this store wrote.
  if (data_version != payload_data_version_) {
    // At -1 there is no earlier version to compare with, so the first look only records the
    // current one and forgets nothing.
    if (payload_data_version_ != -1) payloads_.forget_stored();
    payload_data_version_ = data_version;
  }
}

// A whole record is an update in place, not a replace: a replace deletes the
// row and inserts it anew, and SQLite then evaluates the listing indexes'
// expressions over the whole payload several times more.
void RunStore::write_run(const RunRecord& run, const PayloadWrite& write) {
  // Expects an open transaction, since a patch's order number is read by one statement and used by
  // the next. `write.text` is a patch when `whole` is false and the full record when it is true.
  if (!write.whole) {
    if (write.text.empty()) return;  // nothing changed
    // Noted before the commit on purpose. After a rollback a leftover id only makes reads look for
    // patches that are not there, whereas a missing id would make them overlook patches that are.
    patched_.insert(run.id);
    auto& insert = store_.db().cached("INSERT INTO run_payload_patches (run_id, sequence, patch) VALUES (?, ?, ?)");
    insert.bind_all(run.id, next_run_payload_patch(store_.db(), run.id), write.text);
    insert.execute();
    return;
  }
  const std::string created_at = format_iso(run.created_at);
  auto& update = store_.db().cached("UPDATE runs SET payload = ?, created_at = ? WHERE id = ?");
  update.bind_all(write.text, created_at, run.id);
  update.execute();
  // SQLite counts the rows an UPDATE matched, even when the new values equal the old, so zero
  // means the run has no row yet.
  if (store_.db().changes() == 0) {
    auto& upsert = store_.db().cached("INSERT OR REPLACE INTO runs (id, payload, created_at) VALUES (?, ?, ?)");
    upsert.bind_all(run.id, write.text, created_at);
    upsert.execute();
  }
  // The patches describe changes to the payload just replaced; left in place, they would put older
  // values back on top of the new record. The id itself leaves patched_ in saved(), after the
  // commit.
  if (patched_.contains(run.id)) delete_run_payload_patches(store_.db(), run.id);
}

// Does the bookkeeping that holds only once a write is permanent. In a caller's transaction the
// run also stays in patched_, because a rollback would bring its deleted patches back.
void RunStore::saved(const RunRecord& run, const PayloadWrite& write, bool own_transaction) {
  if (!own_transaction) {
    // The caller's transaction may still be rolled back: nothing written
    // here is known to stay.
    payloads_.erase(run.id);
    return;
  }
  if (write.whole) patched_.erase(run.id);
  // A run is queued once, and the first one queued posts a single task that serves all runs added
  // before it starts. defer_ is called without a check here, so fold_due must not be set while
  // there is no deferral; that is why the saves pass `defer_ != nullptr` to checked_write.
  if (write.fold_due && fold_due_.insert(run.id).second && !fold_posted_) {
    fold_posted_ = true;
    // The task may run after the store is gone. The weak pointer expires together with alive_, and
    // the task then does nothing.
    defer_([this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) fold_due_runs();
    });
  }
}

// Until a deferral is set, the saves tell checked_write that no fold can be put off.
void RunStore::set_deferral(std::function<void(std::function<void()>)> defer) { defer_ = std::move(defer); }

// Writes whole the runs whose patches outgrew their allowance: the text this
// store knows is stored (payload plus patches) becomes the payload.
void RunStore::fold_due_runs() {
  // The flag is cleared and the set swapped out before any work, so a run that becomes due from
  // here on posts a new task instead of being added to a set nobody will visit.
  fold_posted_ = false;
  std::unordered_set<std::string> due;
  due.swap(fold_due_);
  for (const std::string& id : due) {
    // A whole save since the posting has already removed this run's patches.
    if (!patched_.contains(id)) continue;
    try {
      // One transaction for each run, so a run that fails to fold does not undo the ones folded
      // before it.
      sqlite::Transaction transaction(store_.db());
      look_for_foreign_commits();
      // Has to come after the look for foreign commits. Asked earlier, the cache could return a
      // text that another connection has since replaced, and folding it would overwrite that newer
      // record.
      const std::optional<std::string> text = payloads_.stored_text(id);
      if (!text) continue;  // its next save is written whole
      fold_run_payload_patches(store_.db(), id, *text);
      transaction.commit();
      // The cache and patched_ learn of the fold only after the commit. If anything above throws,
      // the id stays in patched_ and the cached text is dropped, so the next read goes back to the
      // stored payload and its patches.
      payloads_.folded(id, text->size());
      patched_.erase(id);
    } catch (const std::exception& error) {
      payloads_.erase(id);
      store_logger()->warn("未能合并运行记录的增量写入 id={}：{}", id, error.what());
    }
  }
}

// Saves in one of three ways: a run still waiting in creations_ goes through save_and_publish,
// which also writes its run_created event; otherwise the write gets its own transaction, or joins
// the one the caller has open.
void RunStore::save_run(const RunRecord& run) {
  if (creations_.contains(run.id)) {
    (void)save_and_publish(run, std::vector<RunEvent>{});
    return;
  }
  // Read before the transaction below is opened; afterwards in_transaction() would be true in both
  // cases and could no longer tell whose transaction it is.
  const bool own = !store_.db().in_transaction();
  PayloadWrite write;
  // checked_write runs before the commit, so after a failure the cache may describe a text that
  // was never stored. Dropping the entry keeps the next patch from being built on it.
  try {
    if (own) {
      sqlite::Transaction transaction(store_.db());
      look_for_foreign_commits();
      write = payloads_.checked_write(run, own, defer_ != nullptr);
      write_run(run, write);
      transaction.commit();
    } else {
      look_for_foreign_commits();
      write = payloads_.checked_write(run, own, defer_ != nullptr);
      write_run(run, write);
    }
  } catch (...) {
    payloads_.erase(run.id);
    throw;
  }
  saved(run, write, own);
}

// Writes no row. The text and creation time are fixed now and wait in creations_ until publish or
// a save stores them, so get_run does not find the run before that. A second call for the same id
// replaces the waiting creation.
void RunStore::create_run(const RunRecord& run, const std::optional<ReadinessOverrideRow>& readiness_override,
                          RunRowsWriter with_run) {
  std::string text = payloads_.checked_text(run);
  // Nothing of it is in the database yet: its first save is written whole.
  payloads_.unstored(run.id);
  creations_.insert_or_assign(
      run.id, Creation{std::move(text), format_iso(run.created_at), readiness_override, std::move(with_run)});
}

// `text` is passed apart from the creation because a first save stores the record as it is by
// then, while write_creation stores the text taken in create_run. The caller must hold the
// transaction.
void RunStore::insert_created(const std::string& run_id, const std::string& text, const Creation& creation) {
  auto& insert = store_.db().cached(INSERT_RUN);
  insert.bind_all(run_id, text, creation.created_at);
  insert.execute();
  if (const auto& readiness_override = creation.readiness_override) {
    auto& insert_override = store_.db().cached(
        "INSERT INTO readiness_overrides (id, run_id, payload_json, created_at) VALUES (?, ?, ?, ?)");
    insert_override.bind_all(readiness_override->id, run_id, readiness_override->payload_json,
                             readiness_override->created_at);
    insert_override.execute();
  }
  // Runs inside the same transaction and after the run's row, so the rows it adds can refer to the
  // run and are kept or rolled back with it.
  if (creation.with_run) creation.with_run();
}

// Returns nothing when no creation is waiting, which lets publish call it before every event.
std::optional<RunEvent> RunStore::write_creation(std::string_view run_id) {
  const auto found = creations_.find(std::string(run_id));
  if (found == creations_.end()) return std::nullopt;
  RunEvent event = run_created_event(run_id);
  std::string stored;
  {
    store_.event_sequences().before_append();
    sqlite::Transaction transaction(store_.db());
    look_for_foreign_commits();
    insert_created(found->first, found->second.text, found->second);
    stored = append_event(event);
    transaction.commit();
  }
  // Erased only after the commit: when the transaction fails the creation is still waiting, and
  // the next publish or save tries again.
  creations_.erase(found);
  committed(event, std::move(stored));
  return event;
}

// Stores the child run and its fork row together, so neither exists without the other. The parent
// is looked up in the table, so one that still waits in creations_ does not count as existing and
// the fork is refused with an exception. No event is written here.
void RunStore::save_forked_run(const RunRecord& run, const ForkRow& fork) {
  const bool own = !store_.db().in_transaction();
  try {
    const std::string payload = payloads_.checked_text(run);
    sqlite::Transaction transaction(store_.db());
    auto& parent = store_.db().cached("SELECT 1 FROM runs WHERE id = ?");
    parent.bind(1, fork.parent_run_id);
    const bool parent_exists = parent.step();
    parent.reset();
    if (!parent_exists) throw std::runtime_error("fork parent Run does not exist");
    auto& insert = store_.db().cached(INSERT_RUN);
    insert.bind_all(run.id, payload, format_iso(run.created_at));
    insert.execute();
    auto& insert_fork = store_.db().cached(
        "INSERT INTO run_forks (id, parent_run_id, child_run_id, checkpoint, payload_json, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    insert_fork.bind_all(fork.id, fork.parent_run_id, run.id, fork.checkpoint, fork.payload_json, fork.created_at);
    insert_fork.execute();
    transaction.commit();
  } catch (...) {
    payloads_.erase(run.id);
    throw;
  }
  // The caller can still roll the new row back, so no text may be remembered as stored.
  if (!own) payloads_.erase(run.id);
}

// Turns a payload column into the full record. An unpatched run is returned as it is, a text the
// cache knows to be stored spares reading the patches, and only then are they applied. For example
// {"n":1,"list":["a"]} with the patch
// {"keys":{"n":2},"lists":{"list":{"length":2,"at":{"1":"b"}}}} becomes {"n":2,"list":["a","b"]}.
std::string RunStore::current_payload(const std::string& run_id, std::string payload) {
  if (!patched_.contains(run_id)) return payload;
  if (std::optional<std::string> stored = payloads_.stored_text(run_id)) return std::move(*stored);
  try {
    return apply_run_payload_patches(payload, read_run_payload_patches(store_.db(), run_id));
  } catch (const std::exception& error) {
    store_logger()->warn("运行记录的增量写入无法合并 id={}：{}", run_id, error.what());
    // Rethrown as the type that parsing also uses, so a listing passes over this run and get_run
    // reports it like other damaged records.
    throw CorruptRecordError("运行记录 " + run_id + " 的存储内容无法读取（增量写入无法合并）。" +
                             std::string(RUN_REMEDY));
  }
}

// Works in three passes: build every full text, write them all in one transaction, then update the
// memory. Nothing is forgotten unless the write was committed.
void RunStore::settle_payloads() {
  if (patched_.empty()) return;
  // An empty second value marks a run whose row is gone; its patches are deleted rather than
  // folded.
  std::vector<std::pair<std::string, std::optional<std::string>>> settled;
  for (const std::string& id : patched_) {
    auto& select = store_.db().cached("SELECT payload FROM runs WHERE id = ?");
    select.bind(1, id);
    std::optional<std::string> payload;
    if (select.step()) payload = select.column_text(0);
    select.reset();
    if (payload) {
      try {
        payload = current_payload(id, std::move(*payload));
      } catch (const CorruptRecordError&) {
        continue;  // its patches stay; reads keep failing the same way
      }
    }
    settled.emplace_back(id, std::move(payload));
  }
  sqlite::Transaction transaction(store_.db());
  for (const auto& [id, payload] : settled) {
    if (payload) {
      fold_run_payload_patches(store_.db(), id, *payload);
    } else {
      delete_run_payload_patches(store_.db(), id);
    }
  }
  transaction.commit();
  // Done from the separate list, because erasing from patched_ during the first loop would disturb
  // its iteration, and because runs whose patches did not apply must stay in it.
  for (const auto& [id, payload] : settled) {
    patched_.erase(id);
    payloads_.erase(id);
  }
}

RunRecord RunStore::read_run(std::string_view run_id, const std::string& payload) {
  RunRecord run = parse_stored<RunRecord>("运行记录", run_id, payload, RUN_REMEDY);
  // Without a review in the newest outcome the field keeps what the payload holds.
  if (auto review = latest_review(run_id)) run.decision_review = std::move(*review);
  return run;
}

// The review of the run's newest decision outcome, which replaces the stored
// field when the run is read.
std::optional<nlohmann::json> RunStore::latest_review(std::string_view run_id) {
  // json_extract raises an error on malformed JSON, so the CASE turns such a row into NULL. Only
  // the newest outcome is asked: when it has no review, an older outcome's review is not used.
  auto& review = store_.db().cached(
      "SELECT json_extract(CASE WHEN json_valid(payload_json) THEN payload_json END, '$.review') "
      "FROM decision_outcomes WHERE run_id = ? "
      "ORDER BY sequence DESC LIMIT 1");
  review.bind(1, run_id);
  std::optional<nlohmann::json> found;
  if (review.step() && !review.column_is_null(0)) {
    // json_extract gives an object back as JSON text but a string without its quotes.
    // {"review":{"a":1}} yields {"a":1}, which parses; {"review":"ok"} yields ok, which does not
    // parse and counts as no review.
    nlohmann::json latest = nlohmann::json::parse(review.column_text_view(0), nullptr, false);
    if (!latest.is_discarded() && !latest.is_null()) found = std::move(latest);
  }
  review.reset();
  return found;
}

// A run without a row gives an empty result, while one whose content cannot be read throws
// CorruptRecordError. The listings differ here: they log such a run and leave it out.
std::optional<RunRecord> RunStore::get_run(std::string_view run_id) {
  auto& select = store_.db().cached("SELECT payload FROM runs WHERE id = ?");
  select.bind(1, run_id);
  if (!select.step()) return std::nullopt;
  std::string payload = select.column_text(0);
  select.reset();
  return read_run(run_id, current_payload(std::string(run_id), std::move(payload)));
}

RunPage RunStore::list_runs(const RunListOptions& options) {
  const RunFilter filter = run_filter(options);
  std::string sql = "SELECT id, payload " + filter.from_where + LISTING_ORDER;
  if (options.limit) sql += " LIMIT ? OFFSET ?";
  auto& select = store_.db().cached(sql);
  int index = bind_arguments(select, filter.arguments);
  // A limit of 0 becomes 1 and an offset of -5 becomes 0. Without a limit every matching row is
  // returned and the offset is ignored.
  if (options.limit) {
    select.bind(index++, std::clamp<long long>(*options.limit, 1, MAX_RUN_PAGE));
    select.bind(index++, std::max<long long>(options.offset, 0));
  }
  // All rows are copied out first, so the listing's statement is finished before read_run and
  // current_payload run statements of their own for each run.
  std::vector<std::pair<std::string, std::string>> rows;
  while (select.step()) rows.emplace_back(select.column_text(0), select.column_text(1));
  select.reset();

  RunPage page;
  page.runs.reserve(rows.size());
  for (auto& [id, payload] : rows) {
    try {
      page.runs.push_back(read_run(id, current_payload(id, std::move(payload))));
    } catch (const CorruptRecordError& error) {
      store_logger()->warn("跳过无法读取的运行记录 id={}：{}", id, error.what());
    }
  }
  // The total counts rows, so it can exceed the number of readable runs when some were skipped
  // above.
  if (options.include_total) {
    auto& count = store_.db().cached("SELECT COUNT(*) " + (filter.filtered ? filter.from_where : "FROM runs"));
    bind_arguments(count, filter.arguments);
    count.step();
    page.total = count.column_int64(0);
    count.reset();
  }
  return page;
}

// Only the form asked for is made: paging through history the first time
// parses every run of the page, and rendering a form nobody asked for would
// add a third to that.
const std::string& RunStore::item_text(const std::string& run_id, std::string_view payload, std::uint64_t stamp,
                                       RunItemForm form) {
  const auto form_of = [form](RunItemForms& forms) -> std::string& {
    return form == RunItemForm::summary ? forms.summary : forms.full;
  };
  RunItemForms* forms = items_.find(run_id, payload, stamp);
  // An empty string means this form has not been made yet; the entry may exist because the other
  // form was asked for. The reference returned points into the cache, so callers copy the text at
  // once.
  if (forms != nullptr && !form_of(*forms).empty()) return form_of(*forms);
  const RunRecord run = parse_stored<RunRecord>("运行记录", run_id, std::string(payload), RUN_REMEDY);
  const nlohmann::json full = engine::to_json(run);
  std::string text = compact_json(form == RunItemForm::summary ? engine::run_summary(full) : full);
  // The entry is created only after parsing succeeded, so a damaged run throws without leaving an
  // empty entry behind.
  if (forms == nullptr) forms = &items_.put(run_id, payload, stamp, RunItemForms{});
  return form_of(*forms) = std::move(text);
}

// Changes with every write through this connection (any table, any code) and
// with every commit of another connection, so an unchanged stamp proves no
// stored run changed and a listing may skip reading the payloads.
std::uint64_t RunStore::database_stamp() {
  // Both counters are needed: total_changes sees only this connection's writes and data_version
  // only those of others. With stamp 7, one row saved here raises total_changes and the next call
  // returns 8; a further call with nothing written returns 8 again.
  const std::int64_t data_version = read_data_version();
  const std::int64_t changes = store_.db().total_changes();
  if (changes != seen_changes_ || data_version != seen_data_version_) {
    seen_changes_ = changes;
    seen_data_version_ = data_version;
    ++stamp_;
  }
  return stamp_;
}

// The page's rows come from the index alone, so skipped rows are never read;
// then only the payloads the item cache cannot vouch for.
std::string RunStore::read_run_items(const std::string& from_where, const std::vector<std::string>& arguments,
                                     long long limit, long long offset, RunItemForm form, bool cacheable) {
  // The rowid is kept from the index so that a payload can later be fetched directly, one row at a
  // time and only when it is needed.
  auto& select = store_.db().cached("SELECT rowid, id " + from_where + LISTING_ORDER + " LIMIT ? OFFSET ?");
  int index = bind_arguments(select, arguments);
  select.bind(index++, limit);
  select.bind(index++, offset);
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (select.step()) rows.emplace_back(select.column_int64(0), select.column_text(1));
  select.reset();

  // Taken before the payloads are read. If another connection commits in between, the next stamp
  // differs, and an item cached under this one is compared with its payload again.
  const std::uint64_t stamp = database_stamp();
  std::string items = "[";
  // The opening bracket is already there, so a size above 1 means an item came before and a comma
  // is due. For 50 rows and a first item of 2000 bytes the reserve is 50 * 2001 + 2 = 100052
  // bytes, one extra byte per item for its separator.
  const auto add = [&](const std::string& item) {
    if (items.size() > 1) items += ',';
    // One growth for the whole page: items of a listing are alike in size.
    if (items.capacity() < rows.size() * (item.size() + 1) + 2) items.reserve(rows.size() * (item.size() + 1) + 2);
    items += item;
  };
  auto& read = store_.db().cached("SELECT payload FROM runs WHERE rowid = ?");
  for (const auto& [rowid, run_id] : rows) {
    // The item cache goes by the run's payload, but a review lives in decision_outcomes and can
    // change while the payload stays the same. A full item with a review is therefore built afresh
    // each time; for the summary form no review is looked up.
    const bool reviewed = form == RunItemForm::full && latest_review(run_id).has_value();
    if (!reviewed && cacheable) {
      if (const RunItemForms* unchanged = items_.find_unchanged(run_id, stamp)) {
        const std::string& text = form == RunItemForm::summary ? unchanged->summary : unchanged->full;
        // Empty when only the other form was made so far; the row is then read below.
        if (!text.empty()) {
          add(text);
          continue;
        }
      }
    }
    read.bind(1, rowid);
    // The row can have been deleted by another connection since the page's rows were listed.
    if (!read.step()) {
      read.reset();
      continue;
    }
    // A view into the statement's current row, valid only until the reset at the end of the loop,
    // so that reset must stay behind the last use. For a patched run the view is moved to
    // `patched`, which is declared outside the try block to outlive it.
    std::string_view payload = read.column_text_view(0);
    std::string patched;
    try {
      if (patched_.contains(run_id)) {
        patched = current_payload(run_id, std::string(payload));
        payload = patched;
      }
      if (reviewed) {
        add(compact_json(engine::to_json(read_run(run_id, std::string(payload)))));
      } else if (cacheable) {
        add(item_text(run_id, payload, stamp, form));
      } else {
        const RunRecord run = parse_stored<RunRecord>("运行记录", run_id, std::string(payload), RUN_REMEDY);
        const nlohmann::json full = engine::to_json(run);
        add(compact_json(form == RunItemForm::summary ? engine::run_summary(full) : full));
      }
    } catch (const CorruptRecordError& error) {
      store_logger()->warn("跳过无法读取的运行记录 id={}：{}", run_id, error.what());
    }
    read.reset();
  }
  items += ']';
  return items;
}

long long RunStore::count_runs(const std::string& from_where, const std::vector<std::string>& arguments,
                               bool filtered) {
  auto& count = store_.db().cached("SELECT COUNT(*) " + (filtered ? from_where : std::string("FROM runs")));
  bind_arguments(count, arguments);
  count.step();
  const long long total = count.column_int64(0);
  count.reset();
  return total;
}

// Answers from the narrowest source that will do: the finished page, then items cached for single
// runs, then the database. A missing limit means a full page of MAX_RUN_PAGE.
RunListingAnswer RunStore::list_run_items(const RunListOptions& options, RunItemForm form) {
  const RunFilter filter = run_filter(options);
  const long long limit = std::clamp<long long>(options.limit.value_or(MAX_RUN_PAGE), 1, MAX_RUN_PAGE);
  const long long offset = std::max<long long>(options.offset, 0);
  // Rows written inside an open transaction may still be rolled back, which
  // leaves no mark a stamp could show: such a listing neither uses nor fills
  // any cache.
  const bool cacheable = !store_.db().in_transaction();
  if (!cacheable) {
    return RunListingAnswer{
        std::make_shared<const std::string>(
            read_run_items(filter.from_where, filter.arguments, limit, offset, form, false)),
        count_runs(filter.from_where, filter.arguments, filter.filtered)};
  }
  // The page and total caches are given the current stamp before either is asked, so that they
  // answer for the present state of the database.
  listings_.follow(database_stamp());
  // Built from the clamped values, so limits 0 and 1 share one entry. Completed runs as summaries,
  // 20 from offset 40, have the key "s9:completed/q0:/summary/20/40".
  const std::string page_key = filter.key + (form == RunItemForm::summary ? "/summary/" : "/full/") +
                               std::to_string(limit) + "/" + std::to_string(offset);
  if (std::optional<RunListingAnswer> cached = listings_.page(page_key)) return std::move(*cached);

  RunListingAnswer answer;
  answer.items = std::make_shared<const std::string>(
      read_run_items(filter.from_where, filter.arguments, limit, offset, form, true));
  // The total depends on the filter alone, so one count serves every page and both forms.
  if (const std::optional<long long> total = listings_.total(filter.key)) {
    answer.total = *total;
  } else {
    answer.total = count_runs(filter.from_where, filter.arguments, filter.filtered);
    listings_.put_total(filter.key, answer.total);
  }
  listings_.put_page(page_key, answer);
  return answer;
}

// Has no limit: every queued or running run is returned, newest first. One that cannot be read is
// logged and left out, so it does not keep the others from being returned.
std::vector<RunRecord> RunStore::list_unfinished_runs() {
  auto& select = store_.db().cached(std::string("SELECT id, payload FROM runs INDEXED BY ") + RUN_STATUS_INDEX +
                                    " WHERE " + RUN_STATUS_EXPRESSION + " IN ('queued', 'running')" +
                                    LISTING_ORDER);
  std::vector<std::pair<std::string, std::string>> rows;
  while (select.step()) rows.emplace_back(select.column_text(0), select.column_text(1));
  select.reset();
  std::vector<RunRecord> runs;
  runs.reserve(rows.size());
  for (auto& [id, payload] : rows) {
    try {
      runs.push_back(read_run(id, current_payload(id, std::move(payload))));
    } catch (const CorruptRecordError& error) {
      store_logger()->warn("跳过无法读取的运行记录 id={}：{}", id, error.what());
    }
  }
  return runs;
}

std::vector<RunRecord> RunStore::list_project_decisions(std::string_view project_id, std::size_t count) {
  auto& select = store_.db().cached(
      std::string("SELECT id, payload FROM runs INDEXED BY ") + RUN_STATUS_INDEX + " WHERE " + RUN_STATUS_EXPRESSION +
      " = 'completed' AND json_extract(CASE WHEN json_valid(payload) THEN payload END, '$.project_id') = ?" +
      LISTING_ORDER);
  select.bind(1, project_id);
  std::vector<RunRecord> runs;
  // `count` limits the decisions found, not the rows read, which is why the SQL has no LIMIT. With
  // a count of 2 and rows A (decision), B (none) and C (decision), three rows are read and A and C
  // returned.
  while (runs.size() < count && select.step()) {
    const std::string id = select.column_text(0);
    try {
      RunRecord run = read_run(id, current_payload(id, select.column_text(1)));
      if (run.final_decision) runs.push_back(std::move(run));
    } catch (const CorruptRecordError& error) {
      store_logger()->warn("跳过无法读取的运行记录 id={}：{}", id, error.what());
    }
  }
  // The loop can stop while rows remain, and the cached statement would otherwise stay open in the
  // middle of its read.
  select.reset();
  return runs;
}

std::map<std::string, std::int64_t, std::less<>> RunStore::count_runs_by_project() {
  // Payloads that are not valid JSON, and runs without a project, both yield NULL and are dropped
  // by the outer WHERE. A project with no runs has no entry rather than a zero.
  auto& select = store_.db().cached(
      "SELECT project, COUNT(*) FROM (SELECT json_extract(CASE WHEN json_valid(payload) THEN payload END, "
      "'$.project_id') AS project FROM runs) WHERE project IS NOT NULL GROUP BY project");
  std::map<std::string, std::int64_t, std::less<>> counts;
  while (select.step()) counts[select.column_text(0)] = select.column_int64(1);
  select.reset();
  return counts;
}

bool RunStore::has_high_risk_control(std::string_view run_id) {
  auto& select = store_.db().cached("SELECT 1 FROM high_risk_runs WHERE run_id = ?");
  select.bind(1, run_id);
  const bool found = select.step();
  select.reset();
  return found;
}

// In the checkpoint database the thread id is the run id. A missing file or a missing table both
// mean that there is no checkpoint.
bool RunStore::has_checkpoint(std::string_view run_id) {
  bool found = false;
  with_checkpoint_db(store_.checkpoint_path(), [&](sqlite::Database& db) {
    if (!db.has_table("checkpoints")) return;
    auto select = db.prepare("SELECT 1 FROM checkpoints WHERE thread_id = ? LIMIT 1");
    select.bind(1, run_id);
    found = select.step();
  });
  return found;
}

// Returns whether the run had a row. Everything in the main database goes in one transaction,
// dependents before the run; the checkpoints follow in their own file.
bool RunStore::delete_run(std::string_view run_id) {
  // Each statement takes a single bound value. The run_forks one needs it twice, so it names ?1 in
  // both places and the loop can treat all entries alike.
  static constexpr const char* DEPENDENTS_BEFORE_RUN[] = {
      "DELETE FROM claim_outcomes WHERE run_id = ?",
      "DELETE FROM decision_outcomes WHERE run_id = ?",
      "DELETE FROM decision_claims WHERE run_id = ?",
      "DELETE FROM readiness_overrides WHERE run_id = ?",
      "DELETE FROM decision_briefs WHERE run_id = ?",
      "DELETE FROM run_forks WHERE parent_run_id = ?1 OR child_run_id = ?1",
      "DELETE FROM run_payload_patches WHERE run_id = ?",
  };
  bool deleted = false;
  // Keeps a later publish from storing a run that was deleted before its first save. Such a run
  // has no row yet, so the result is false.
  creations_.erase(std::string(run_id));
  items_.erase(std::string(run_id));
  payloads_.erase(std::string(run_id));
  recent_.forget(std::string(run_id));
  {
    sqlite::Transaction transaction(store_.db());
    for (const char* sql : DEPENDENTS_BEFORE_RUN) {
      auto& statement = store_.db().cached(sql);
      statement.bind(1, run_id);
      statement.execute();
    }
    // Registered deleters run before the run's row is removed and in the same transaction, so
    // their rows stay if the deletion is rolled back.
    for (const RunRowsDeleter& deleter : row_deleters_) deleter(store_, run_id);
    auto& delete_row = store_.db().cached("DELETE FROM runs WHERE id = ?");
    delete_row.bind(1, run_id);
    delete_row.execute();
    // changes() speaks of the latest statement only, so it must be read before the events are
    // deleted below.
    deleted = store_.db().changes() > 0;
    auto& delete_events = store_.db().cached("DELETE FROM run_events WHERE run_id = ?");
    delete_events.bind(1, run_id);
    delete_events.execute();
    transaction.commit();
  }
  // Waits for the commit: had the deletion failed, the patches would still be stored and reads
  // would still have to apply them.
  patched_.erase(std::string(run_id));
  // The checkpoints are in another file with its own transaction, so the two deletions are not one
  // atomic step; an error here arrives when the run itself is already gone.
  with_checkpoint_db(store_.checkpoint_path(), [&](sqlite::Database& db) {
    sqlite::Transaction transaction(db);
    for (const char* table : {"checkpoints", "writes"}) {
      if (!db.has_table(table)) continue;
      auto statement = db.prepare(std::string("DELETE FROM ") + table + " WHERE thread_id = ?");
      statement.bind(1, run_id);
      statement.execute();
    }
    transaction.commit();
  });
  return deleted;
}

// Deleters are called in the order they were added, on every delete_run.
void RunStore::add_run_rows_deleter(RunRowsDeleter deleter) { row_deleters_.push_back(std::move(deleter)); }

// The event goes in whole with the number AUTOINCREMENT would give it (one
// past both the counter and the largest number stored), read inside the
// write transaction: its stored form carries its own number, and inserting
// first and filling in after wrote every event twice.
std::string RunStore::append_event(RunEvent& event) {
  // With a counter of 41 and a largest stored number of 39 the event gets 42; with both empty it
  // gets 1. The counter matters after the newest events were deleted: a reused number could lie at
  // or below a stream's cursor, and `sequence > ?` would hide the event.
  auto& next = store_.db().cached(
      "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'run_events'), 0), "
      "COALESCE((SELECT MAX(sequence) FROM run_events), 0)) + 1");
  next.step();
  // Set on the caller's event before the payload is made, so the stored text, the held copy and
  // the returned event carry the same number.
  event.sequence = next.column_int64(0);
  next.reset();
  std::string payload = checked_payload("运行事件", event.event_id, event);
  auto& insert =
      store_.db().cached("INSERT INTO run_events (sequence, run_id, payload, created_at) VALUES (?, ?, ?, ?)");
  insert.bind_all(event.sequence, event.run_id, payload, format_iso(event.created_at));
  insert.execute();
  return payload;
}

// Only after the commit: an event held here is handed out at once.
void RunStore::committed(const RunEvent& event, std::string payload) {
  // The event is added to the held ones before the waiters are woken, because a woken stream reads
  // from there first.
  store_.event_sequences().before_visible(event.sequence);
  recent_.add(event.run_id, StoredEvent{event.sequence, event.type, std::move(payload)});
  waiters_.notify_all(event.run_id);
}

// A waiting creation is written in a transaction of its own, so the run and its run_created event
// stay stored even if this event then fails. The event returned carries the number it was given.
RunEvent RunStore::publish(RunEvent event) {
  // A created run's first event comes first.
  (void)write_creation(event.run_id);
  store_.event_sequences().before_append();
  std::string stored;
  {
    sqlite::Transaction transaction(store_.db());
    look_for_foreign_commits();
    stored = append_event(event);
    transaction.commit();
  }
  committed(event, std::move(stored));
  return event;
}

RunEvent RunStore::save_and_publish(const RunRecord& run, RunEvent event) {
  std::vector<RunEvent> events;
  events.push_back(std::move(event));
  // For a run still being created a run_created event is put in front, so the result can hold two
  // events; the caller's own is the last.
  return std::move(save_and_publish(run, std::move(events)).back());
}

// Stores the run and its events in one transaction, so a stream does not see an event whose run
// state was rolled back. The events come back numbered, with run_created first when this was the
// run's first save.
std::vector<RunEvent> RunStore::save_and_publish(const RunRecord& run, std::vector<RunEvent> events) {
  const bool own = !store_.db().in_transaction();
  const auto creation = creations_.find(run.id);
  const bool creating = creation != creations_.end();
  if (creating) events.insert(events.begin(), run_created_event(run.id));
  PayloadWrite write;
  std::vector<std::string> stored;
  stored.reserve(events.size());
  try {
    // The count includes the run_created event inserted above.
    store_.event_sequences().before_append(static_cast<std::int64_t>(events.size()));
    sqlite::Transaction transaction(store_.db());
    look_for_foreign_commits();
    write = payloads_.checked_write(run, own, defer_ != nullptr);
    if (creating) {
      // Never stored before, so written whole.
      insert_created(run.id, write.text, creation->second);
    } else {
      write_run(run, write);
    }
    // Each call reads the highest number again and sees the insert before it, so three events
    // after 41 become 42, 43 and 44, in the order of the list.
    for (RunEvent& event : events) stored.push_back(append_event(event));
    transaction.commit();
  } catch (...) {
    payloads_.erase(run.id);
    throw;
  }
  // Not before the commit: a failed transaction leaves the creation waiting, and the next save
  // still treats the run as new.
  if (creating) creations_.erase(creation);
  // The events' streams are woken before a fold is posted, so the fold runs
  // after they have written.
  for (std::size_t i = 0; i < events.size(); ++i) committed(events[i], std::move(stored[i]));
  saved(run, write, own);
  return events;
}

std::string RunStore::run_text(const RunRecord& run) { return payloads_.text(run); }

// The event id is derived from the run id, r1 giving seed-r1. The sequence stays unset until
// append_event assigns it.
RunEvent RunStore::run_created_event(std::string_view run_id) {
  RunEvent event;
  event.event_id = "seed-" + std::string(run_id);
  event.run_id = std::string(run_id);
  event.type = "run_created";
  event.stage = "setup";
  event.message = "审议任务已建立";
  event.progress = 2;
  return event;
}

RunEvent RunStore::seed_events(std::string_view run_id) { return publish(run_created_event(run_id)); }

// The cursor is exclusive: after 41 the first event returned is 42. A negative cursor counts as 0
// and the limit is held between 1 and MAX_EVENT_PAGE. An event that cannot be parsed makes the
// whole call throw.
std::vector<RunEvent> RunStore::list_events(std::string_view run_id, long long after_sequence, long long limit) {
  auto& select = store_.db().cached(
      "SELECT sequence, payload FROM run_events WHERE run_id = ? AND sequence > ? ORDER BY sequence ASC LIMIT ?");
  select.bind_all(run_id, std::max<long long>(after_sequence, 0), std::clamp<long long>(limit, 1, MAX_EVENT_PAGE));
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (select.step()) rows.emplace_back(select.column_int64(0), select.column_text(1));
  select.reset();
  std::vector<RunEvent> events;
  events.reserve(rows.size());
  for (const auto& [sequence, payload] : rows) {
    RunEvent event = parse_stored<RunEvent>("运行事件", std::to_string(sequence), payload);
    // The row's number is the one that cursors are compared with, so it takes precedence over the
    // number inside the payload.
    event.sequence = sequence;
    events.push_back(std::move(event));
  }
  return events;
}

// The id is taken by value because the coroutine can outlive the caller's string while it is
// suspended. Stored events are looked for before waiting, since events committed earlier wake
// nobody; a timeout returns an empty list.
boost::asio::awaitable<std::vector<RunEvent>> RunStore::wait_for_events(std::string run_id, long long after_sequence,
                                                                        std::chrono::milliseconds timeout) {
  std::vector<RunEvent> events = list_events(run_id, after_sequence);
  if (!events.empty()) co_return events;
  if (!co_await waiters_.wait(run_id, timeout)) co_return events;
  co_return list_events(run_id, after_sequence);
}

// Returns the stored text without parsing it into an event. A payload that is not valid JSON, or
// has no type, comes back with an empty type instead of an exception, unlike in list_events.
std::vector<StoredEvent> RunStore::list_stored_events(std::string_view run_id, long long after_sequence,
                                                     long long limit) {
  auto& select = store_.db().cached(
      "SELECT sequence, json_extract(CASE WHEN json_valid(payload) THEN payload END, '$.type'), payload "
      "FROM run_events "
      "WHERE run_id = ? AND sequence > ? ORDER BY sequence ASC LIMIT ?");
  select.bind_all(run_id, std::max<long long>(after_sequence, 0), std::clamp<long long>(limit, 1, MAX_EVENT_PAGE));
  std::vector<StoredEvent> events;
  while (select.step()) {
    events.push_back(StoredEvent{select.column_int64(0), select.column_optional_text(1).value_or(""),
                                 select.column_text(2)});
  }
  select.reset();
  return events;
}

boost::asio::awaitable<std::vector<StoredEvent>> RunStore::wait_for_stored_events(std::string run_id,
                                                                                long long after_sequence,
                                                                                std::chrono::milliseconds timeout) {
  std::vector<StoredEvent> events = ready_stored_events(run_id, after_sequence);
  if (!events.empty()) co_return events;
  // Commits of other connections do not wake the waiters here, so a timeout is the moment to look
  // for them; such an event is noticed at the latest when the wait ends.
  if (!co_await waiters_.wait(run_id, timeout)) co_return stored_events_after(run_id, after_sequence, true);
  // Woken by a commit of this connection, which looked for other
  // connections' commits just before it woke the waiters: a commit of theirs
  // since then comes after this one's events and is found on the next read.
  co_return stored_events_after(run_id, after_sequence, false);
}

// Live text is kept in live_ and is not written as an event by this call. Waking the waiters
// therefore can end a wait with an empty event list, which tells a stream to look at the live
// turn.
void RunStore::begin_live_turn(const std::string& run_id, std::string speaker_id, int attempt) {
  live_.begin(run_id, std::move(speaker_id), attempt);
  waiters_.notify_all(run_id);
}

// append decides whether this piece is worth waking the streams for; otherwise the text is only
// collected.
void RunStore::append_live_text(const std::string& run_id, std::string_view text) {
  if (live_.append(run_id, text)) waiters_.notify_all(run_id);
}

// A finished turn is kept while streams are open, so they can still read its end;
// close_event_stream drops it with the last of them. Without open streams, or when the turn did
// not finish, it is removed at once and nobody is woken.
void RunStore::end_live_turn(const std::string& run_id, bool finished) {
  if (finished && streams_.open_count(run_id) > 0) {
    live_.finish(run_id);
    waiters_.notify_all(run_id);
  } else {
    live_.end(run_id);
  }
}

std::vector<StoredEvent> RunStore::ready_stored_events(const std::string& run_id, long long after_sequence) {
  // A stream that was just handed the run's newest held event can have
  // missed only another connection's commit, which costs a read transaction
  // to look for on every event; it is looked for when a wait times out.
  const bool caught_up = recent_.caught_up(run_id, std::max<long long>(after_sequence, 0));
  return stored_events_after(run_id, after_sequence, !caught_up);
}

// The first page after the cursor, from the run's newest events when they
// reach back far enough, else from the database.
std::vector<StoredEvent> RunStore::stored_events_after(const std::string& run_id, long long after_sequence,
                                                       bool look_for_foreign_commits) {
  if (look_for_foreign_commits) drop_held_events_after_foreign_commits();
  const long long cursor = std::max<long long>(after_sequence, 0);
  // An empty list is an answer too: the held events reach back to the cursor and none is newer, so
  // the database is not read. Only a missing result leads to the query below.
  if (auto held = recent_.after(run_id, cursor,
                                static_cast<std::size_t>(std::clamp<long long>(DEFAULT_EVENT_PAGE, 1, MAX_EVENT_PAGE)))) {
    return std::move(*held);
  }
  std::vector<StoredEvent> events = list_stored_events(run_id, after_sequence);
  // A read short of a page reached the run's last committed event: the
  // stream's next reads are answered from the held events.
  if (static_cast<long long>(events.size()) < DEFAULT_EVENT_PAGE) {
    // With no rows, the cursor itself is the point up to which the stream has seen everything.
    recent_.reached_end(run_id, events.empty() ? cursor : events.back().sequence);
  }
  return events;
}

// Another connection's commit may have added events around the held ones.
std::int64_t RunStore::drop_held_events_after_foreign_commits() {
  const std::int64_t data_version = read_data_version();
  // Kept apart from payload_data_version_ because stream reads come here without touching the
  // payload cache. With one shared value, such a read would use up the change and the next save
  // would not notice it.
  if (data_version != recent_data_version_) {
    recent_.forget_all();
    recent_data_version_ = data_version;
  }
  return data_version;
}

// Changes with every commit of another connection to the file.
std::int64_t RunStore::read_data_version() {
  auto& version = store_.db().cached("PRAGMA data_version");
  version.step();
  const std::int64_t data_version = version.column_int64(0);
  version.reset();
  return data_version;
}

// Events are held for a run only once a stream was admitted. Each successful open needs one
// matching close_event_stream, or the run keeps counting as watched.
bool RunStore::try_open_event_stream(const std::string& run_id, int limit) {
  if (!streams_.try_open(run_id, limit)) return false;
  recent_.follow(run_id);
  return true;
}

// Only the last stream to close releases what was kept for streams. A turn still being written is
// left alone, so a stream opened later can pick it up.
void RunStore::close_event_stream(const std::string& run_id) {
  streams_.close(run_id);
  if (streams_.open_count(run_id) == 0) {
    recent_.unfollow(run_id);
    const LiveTurn* turn = live_.find(run_id);
    if (!turn || turn->finished) live_.end(run_id);
  }
}

nlohmann::ordered_json RunStore::diagnostic_snapshot() {
  static constexpr const char* COUNTED_TABLES[] = {
      "runs",           "projects",         "project_sources",      "run_events",          "decision_briefs",
      "run_forks",      "memory_proposals", "project_memories",     "memory_actions",      "run_memory_snapshots",
      "readiness_overrides", "decision_claims", "decision_outcomes", "claim_outcomes",      "provider_profiles",
  };
  auto& db = store_.db();
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  // A table name cannot be a bound parameter, so it is joined into the SQL; the names come only
  // from the constant list above.
  for (const char* table : COUNTED_TABLES) {
    auto statement = db.prepare(std::string("SELECT COUNT(*) FROM ") + table);
    statement.step();
    counts[table] = statement.column_int64(0);
  }
  // A database without problems answers with the single row "ok". Otherwise there may be several
  // rows, and only the first is reported.
  auto check = db.prepare("PRAGMA quick_check");
  const std::string integrity = check.step() ? check.column_text(0) : std::string();
  const std::string journal_mode = db.journal_mode();
  const int version = db.user_version();

  // The error-code form does not throw, so a checkpoint file that was never created is reported as
  // 0 bytes instead of failing the snapshot.
  const auto file_size = [](const std::filesystem::path& path) -> std::uintmax_t {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
  };
  nlohmann::ordered_json snapshot = {
      {"integrity", integrity},
      {"journal_mode", journal_mode},
      {"schema_version", version},
      {"schema_version_supported", SCHEMA_VERSION},
      {"database_bytes", file_size(store_.path())},
      {"checkpoint_bytes", file_size(store_.checkpoint_path())},
      {"schema_backup_count", list_schema_backups(store_.path()).size()},
  };
  snapshot["counts"] = std::move(counts);
  return snapshot;
}

}  // namespace veltrin::store
