#pragma once

// Runs and their event log, with live waiters for clients that follow a run.

#include "common/stored_record_error.hpp"
#include "engine/run_event.hpp"
#include "engine/run_record.hpp"
#include "store/run_item_cache.hpp"
#include "store/run_listing_cache.hpp"
#include "store/recent_events.hpp"
#include "store/run_payload_cache.hpp"
#include "store/live_turns.hpp"
#include "store/run_waiters.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace veltrin::store {

class Store;

// A stored payload that no longer reads back as its record.
class CorruptRecordError : public StoredRecordError {
 public:
  using StoredRecordError::StoredRecordError;
};

// A record that would not read back once stored; it is refused instead of
// being written.
class UnsavableRecordError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A readiness override saved together with its run's first save.
struct ReadinessOverrideRow {
  std::string id;
  std::string payload_json;
  std::string created_at;
};

// The lineage row of a forked run, written together with the run.
struct ForkRow {
  std::string id;
  std::string parent_run_id;
  std::string checkpoint;
  std::string payload_json;
  std::string created_at;
};

// Rows another module keeps with a run, written by that module inside the
// transaction that stores the run (`Store::db()` is in it when called).
using RunRowsWriter = std::function<void()>;
// Removes another module's rows of a run inside the transaction that deletes
// the run; the store itself never names those tables.
using RunRowsDeleter = std::function<void(Store& store, std::string_view run_id)>;

struct RunListOptions {
  std::optional<long long> limit;  // none: every matching run
  long long offset = 0;
  bool include_total = false;
  std::string search;                 // case-insensitive part of the question
  std::optional<std::string> status;  // exact status
};

struct RunPage {
  std::vector<engine::RunRecord> runs;
  std::optional<long long> total;  // with include_total only
};

enum class RunItemForm { full, summary };

inline constexpr long long MAX_RUN_PAGE = 200;
inline constexpr long long DEFAULT_EVENT_PAGE = 500;
inline constexpr long long MAX_EVENT_PAGE = 1000;
inline constexpr int MAX_EVENT_STREAMS_PER_RUN = 8;

// One per store: it alone knows which runs have patches not yet folded into
// their payload (store/run_payload_patches.hpp), and folds them at a clean
// stop.
class RunStore {
 public:
  explicit RunStore(Store& store);
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;
  ~RunStore();

  // Both saves refuse (UnsavableRecordError) a record that would not read back.
  void save_run(const engine::RunRecord& run);
  // A new run: checked here (UnsavableRecordError), stored with its first
  // event ("run_created") in one commit, and with its override row when it
  // has one: all of them or none. The commit is the run's next save, which
  // stores the run as it is by then together with that save's events, or
  // `write_creation`, whichever comes first. A new run's task saves before it
  // first waits, so its start and its creation share one commit.
  // `with_run` writes rows of other modules that must exist exactly when the
  // run does, in the same commit.
  void create_run(const engine::RunRecord& run, const std::optional<ReadinessOverrideRow>& readiness_override,
                  RunRowsWriter with_run = {});
  // Stores a created run that no save has stored yet, as it was created, and
  // answers its first event; nothing when it is stored already.
  std::optional<engine::RunEvent> write_creation(std::string_view run_id);
  // A fork's first save: the run and its lineage row, both or neither. Throws
  // std::runtime_error when the parent run no longer exists, so a child never
  // exists without its lineage.
  void save_forked_run(const engine::RunRecord& run, const ForkRow& fork);

  // Throws CorruptRecordError when the stored row no longer reads back.
  std::optional<engine::RunRecord> get_run(std::string_view run_id);
  // A row that no longer reads back is left out with one log line naming it,
  // so one damaged run cannot hide all others.
  RunPage list_runs(const RunListOptions& options = {});
  // The listing the HTTP API answers with: one page (at most MAX_RUN_PAGE
  // items, newest first) as a compact JSON array, and the number of all
  // matching runs. Read through the listing indexes, the listing cache and
  // the item cache.
  RunListingAnswer list_run_items(const RunListOptions& options, RunItemForm form);
  // Runs that were queued or running when the process last stopped, newest
  // first, without reading any other run.
  std::vector<engine::RunRecord> list_unfinished_runs();
  // The newest completed runs of a project that carry a final decision, at
  // most `count`, newest first; reads only the project's completed runs and
  // stops once it has found them.
  std::vector<engine::RunRecord> list_project_decisions(std::string_view project_id, std::size_t count);
  // How many runs name each project (runs without one are not counted).
  // Reads the project of every run: the retired workspace asks rarely.
  std::map<std::string, std::int64_t, std::less<>> count_runs_by_project();
  bool has_high_risk_control(std::string_view run_id);
  bool has_checkpoint(std::string_view run_id);
  // Deletes the run with every dependent row and its checkpoints; true when
  // a run row was removed.
  bool delete_run(std::string_view run_id);
  // Adds the deleter of a module whose rows go with their run.
  void add_run_rows_deleter(RunRowsDeleter deleter);

  // Appends the event (its sequence assigned here) and wakes the run's waiters.
  engine::RunEvent publish(engine::RunEvent event);
  // Saves the run and appends the event that announces the change in one
  // commit, then wakes the waiters: the event is never visible before the
  // state it announces, and a crash keeps both or neither.
  engine::RunEvent save_and_publish(const engine::RunRecord& run, engine::RunEvent event);
  // The same for several events, appended in their order; the state saved is
  // the newest, which every one of them announces a part of.
  std::vector<engine::RunEvent> save_and_publish(const engine::RunRecord& run, std::vector<engine::RunEvent> events);
  // `compact_json(to_json(run))`, cheaply for a run saved a moment ago.
  std::string run_text(const engine::RunRecord& run);
  engine::RunEvent seed_events(std::string_view run_id);
  std::vector<engine::RunEvent> list_events(std::string_view run_id, long long after_sequence = 0,
                                            long long limit = DEFAULT_EVENT_PAGE);
  boost::asio::awaitable<std::vector<engine::RunEvent>> wait_for_events(
      std::string run_id, long long after_sequence, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The same listing and wait, without parsing the stored records.
  std::vector<StoredEvent> list_stored_events(std::string_view run_id, long long after_sequence = 0,
                                              long long limit = DEFAULT_EVENT_PAGE);
  boost::asio::awaitable<std::vector<StoredEvent>> wait_for_stored_events(
      std::string run_id, long long after_sequence, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The first page of what `wait_for_stored_events` would answer at once,
  // without waiting: empty when nothing is stored after the cursor yet.
  std::vector<StoredEvent> ready_stored_events(const std::string& run_id, long long after_sequence);

  bool try_open_event_stream(const std::string& run_id, int limit = MAX_EVENT_STREAMS_PER_RUN);
  void close_event_stream(const std::string& run_id);

  // Folds every run's patches into its payload, so the file at rest holds
  // whole records; a clean stop does this.
  void settle_payloads();
  // How to run work after the current turn of the event loop. With it, a
  // run whose patches outgrow their allowance is written whole after its
  // save's events have gone out, not inside the save; without it (tests
  // without a loop), inside the save.
  void set_deferral(std::function<void(std::function<void()>)> defer);

  // Counts keep the order of the tables they describe.
  nlohmann::ordered_json diagnostic_snapshot();

  Store& store() { return store_; }
  RunWaiters& waiters() { return waiters_; }

  // The speaking seat's text as it is written, for the run's open streams;
  // each change wakes them. Nothing of it reaches the database.
  void begin_live_turn(const std::string& run_id, std::string speaker_id, int attempt);
  void append_live_text(const std::string& run_id, std::string_view text);
  // A finished try's text stays until the run's open streams have sent it
  // (until the next try or the last stream closes); a failed one goes at once.
  void end_live_turn(const std::string& run_id, bool finished);
  const LiveTurn* live_turn(const std::string& run_id) const { return live_.find(run_id); }
  const LiveTurn* previous_live_turn(const std::string& run_id) const { return live_.previous(run_id); }

 private:
  // A created run not stored yet: its text as created, its override row and
  // the other rows stored with it.
  struct Creation {
    std::string text;
    std::string created_at;
    std::optional<ReadinessOverrideRow> readiness_override;
    RunRowsWriter with_run;
  };

  engine::RunRecord read_run(std::string_view run_id, const std::string& payload);
  // Forgets what another connection's commit may have changed: held events
  // and which stored payloads this store wrote. Saves write a patch only
  // when this store wrote what is stored and no transaction of someone
  // else's is open (it could still be rolled back under the patch).
  void look_for_foreign_commits();
  void write_run(const engine::RunRecord& run, const PayloadWrite& write);
  // The rows of a created run: the run (a plain insert, so an id already
  // stored is refused) and its override.
  void insert_created(const std::string& run_id, const std::string& text, const Creation& creation);
  // After the save's commit; `own_transaction`: the save ran its own.
  void saved(const engine::RunRecord& run, const PayloadWrite& write, bool own_transaction);
  void fold_due_runs();
  // The record's whole text: the row's payload, with its patches applied
  // when it has any.
  std::string current_payload(const std::string& run_id, std::string payload);
  // Returns the stored text of the event.
  std::string append_event(engine::RunEvent& event);
  void committed(const engine::RunEvent& event, std::string payload);
  static engine::RunEvent run_created_event(std::string_view run_id);
  std::vector<StoredEvent> stored_events_after(const std::string& run_id, long long after_sequence,
                                              bool look_for_foreign_commits);
  // Returns the connection's data version it looked at.
  std::int64_t drop_held_events_after_foreign_commits();
  std::int64_t read_data_version();
  std::optional<nlohmann::json> latest_review(std::string_view run_id);
  const std::string& item_text(const std::string& run_id, std::string_view payload, std::uint64_t stamp,
                               RunItemForm form);
  std::string read_run_items(const std::string& from_where, const std::vector<std::string>& arguments, long long limit,
                             long long offset, RunItemForm form, bool cacheable);
  long long count_runs(const std::string& from_where, const std::vector<std::string>& arguments, bool filtered);
  std::uint64_t database_stamp();

  Store& store_;
  RunWaiters waiters_;
  StreamCounts streams_;
  // Two pages of the largest size: a user paging back and forth, or several
  // windows on the same page, are served without parsing.
  RunItemCache items_{2 * MAX_RUN_PAGE};
  RunListingCache listings_;
  // Runs being worked on; a save writes only what changed since the last.
  RunPayloadCache payloads_{256, 32u << 20};
  // The newest events of followed runs; a stream whose cursor is older reads
  // the database.
  RecentEvents recent_{64};
  LiveTurns live_;
  std::int64_t recent_data_version_ = -1;
  std::unordered_map<std::string, Creation> creations_;
  std::vector<RunRowsDeleter> row_deleters_;
  // Runs that may have patches (a superset: a failed commit leaves its id).
  std::unordered_set<std::string> patched_;
  std::function<void(std::function<void()>)> defer_;
  std::unordered_set<std::string> fold_due_;
  bool fold_posted_ = false;
  // Deferred work finds the store gone after it was destroyed.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::int64_t payload_data_version_ = -1;
  std::uint64_t stamp_ = 1;
  std::int64_t seen_changes_ = -1;
  std::int64_t seen_data_version_ = -1;
};

}  // namespace veltrin::store
