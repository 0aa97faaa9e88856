#include "store/run_payload_cache.hpp"

#include "common/hashing.hpp"
#include "common/json_reader.hpp"
#include "common/json_record_reader.hpp"
#include "engine/run_record_parts.hpp"
#include "store/record_check.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <type_traits>

namespace veltrin::store {

namespace {

constexpr std::string_view RUN_WHAT = "运行记录";

// Writes one list as compact JSON, reusing the text of every element equal to
// the one it was written from. With `keep`, changed elements are checked and
// `kept` is brought up to date with the list; without it, `kept` is only read.
template <class T>
void write_list(std::string& out, const std::vector<T>& values, RunPayloadCache::ListTexts<T>* kept, bool keep,
                bool& readable) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    if (kept != nullptr && i < kept->values.size() && kept->values[i] == values[i]) {
      out += kept->texts[i];
      continue;
    }
    const nlohmann::json element = to_json(values[i]);
    if (keep) {
      try {
        (void)read_record<T>(element);
      } catch (const ValidationError&) {
        readable = false;
      }
    }
    std::string text = compact_json(element);
    out += text;
    if (keep && kept != nullptr) {
      if (i < kept->values.size()) {
        kept->values[i] = values[i];
        kept->texts[i] = std::move(text);
      } else {
        kept->values.push_back(values[i]);
        kept->texts.push_back(std::move(text));
      }
    }
  }
  out += ']';
  if (keep && kept != nullptr && kept->values.size() > values.size()) {
    kept->values.resize(values.size());
    kept->texts.resize(values.size());
  }
}

// The same for one optional sub-record.
template <class T>
void write_part(std::string& out, const std::optional<T>& value, RunPayloadCache::PartText<T>* kept, bool keep,
                bool& readable) {
  if (kept != nullptr && kept->written && kept->value == value) {
    out += kept->text;
    return;
  }
  std::string text = "null";
  if (value) {
    const nlohmann::json part = to_json(*value);
    if (keep) {
      try {
        (void)read_record<T>(part);
      } catch (const ValidationError&) {
        readable = false;
      }
    }
    text = compact_json(part);
  }
  out += text;
  if (keep && kept != nullptr) {
    kept->written = true;
    kept->value = value;
    kept->text = std::move(text);
  }
}

// Where the checked texts of values that recur across runs are looked up
// and remembered: nowhere for most values,
template <class T>
struct NoRecentTexts {
  const std::string* find(const T&) const { return nullptr; }
  void remember(const T&, const std::string&) {}
};

// and a short list for seat assignments.
constexpr std::size_t MAX_RECENT_ASSIGNMENTS = 16;

struct RecentAssignmentTexts {
  std::vector<RunPayloadCache::RecentAssignment>& kept;

  const std::string* find(const providers::ResolvedAgentAssignment& value) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!(kept[i].value == value)) continue;
      std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i),
                  kept.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return &kept.front().text;
    }
    return nullptr;
  }
  void remember(const providers::ResolvedAgentAssignment& value, const std::string& text) {
    if (kept.size() >= MAX_RECENT_ASSIGNMENTS) kept.pop_back();
    kept.insert(kept.begin(), RunPayloadCache::RecentAssignment{value, text});
  }
};

template <class T>
auto recent_texts(std::vector<RunPayloadCache::RecentAssignment>& kept) {
  if constexpr (std::is_same_v<T, providers::ResolvedAgentAssignment>) {
    return RecentAssignmentTexts{kept};
  } else {
    return NoRecentTexts<T>{};
  }
}

// The checked text of a value not written before; `readable` turns false
// when it would not read back (and it is then not remembered).
template <class T, class Recent>
std::string checked_element_text(const T& value, Recent& recent, bool& readable) {
  if (const std::string* known = recent.find(value)) return *known;
  const nlohmann::json element = to_json(value);
  bool reads_back = true;
  try {
    (void)read_record<T>(element);
  } catch (const ValidationError&) {
    reads_back = false;
    readable = false;
  }
  std::string text = compact_json(element);
  if (reads_back) recent.remember(value, text);
  return text;
}

template <class T>
std::size_t text_bytes(const RunPayloadCache::ListTexts<T>& list) {
  std::size_t bytes = 0;
  for (const std::string& text : list.texts) bytes += text.size();
  return bytes;
}

// Brings `kept` up to date with the list, checking every element that was
// not written before; the changed elements go to `at` as `"index":text`.
// True when the stored list changed.
template <class T, class Recent>
bool update_list(const std::vector<T>& values, RunPayloadCache::ListTexts<T>& kept, bool& readable, std::string& at,
                 Recent& recent) {
  bool changed = kept.values.size() != values.size();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i < kept.values.size() && kept.values[i] == values[i]) continue;
    changed = true;
    std::string text = checked_element_text(values[i], recent, readable);
    if (!at.empty()) at += ',';
    at += '"';
    at += std::to_string(i);
    at += "\":";
    at += text;
    if (i < kept.values.size()) {
      kept.values[i] = values[i];
      kept.texts[i] = std::move(text);
    } else {
      kept.values.push_back(values[i]);
      kept.texts.push_back(std::move(text));
    }
  }
  kept.values.resize(values.size());
  kept.texts.resize(values.size());
  return changed;
}

// The same for one optional sub-record; true when its text changed.
template <class T, class Recent>
bool update_part(const std::optional<T>& value, RunPayloadCache::PartText<T>& kept, bool& readable, Recent& recent) {
  if (kept.written && kept.value == value) return false;
  std::string text = value ? checked_element_text(*value, recent, readable) : std::string("null");
  const bool changed = !kept.written || text != kept.text;
  kept.written = true;
  kept.value = value;
  kept.text = std::move(text);
  return changed;
}

template <class T>
void compose_list(std::string& out, const RunPayloadCache::ListTexts<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.texts.size(); ++i) {
    if (i > 0) out += ',';
    out += list.texts[i];
  }
  out += ']';
}

enum Part {
  CANDIDATES,
  PROVIDER_ATTEMPTS,
  DISCUSSION_TURNS,
  SEAT_ASSIGNMENTS,
  ANALYSIS,
  FINAL_DECISION,
  FINALIZER,
  CONTEXT_SNAPSHOT,
  READINESS,
  PARTICIPANT_ROLES,
  PROJECT_CONTEXT,
  SOURCE_SNAPSHOTS,
  MEMORY_SNAPSHOT,
  DECISION_REVIEW,
};

nlohmann::json value_json(const engine::ContextSnapshot& value) { return engine::to_json(value); }
nlohmann::json value_json(const JsonValue& value) { return *value; }
nlohmann::json value_json(const std::vector<JsonValue>& value) { return list_json(value); }
nlohmann::json value_json(const std::string& value) { return value; }

// Brings a kept member up to date; its JSON when it was written anew.
template <class T>
std::optional<nlohmann::json> update_value(const T& value, RunPayloadCache::ValueText<T>& kept, bool& changed) {
  changed = false;
  if (kept.written && kept.value == value) return std::nullopt;
  nlohmann::json json = value_json(value);
  std::string text = compact_json(json);
  changed = !kept.written || text != kept.text;
  kept.written = true;
  kept.value = value;
  kept.text = std::move(text);
  return json;
}

template <class T>
void write_value(std::string& out, const T& value, const RunPayloadCache::ValueText<T>* kept) {
  if (kept != nullptr && kept->written && kept->value == value) {
    out += kept->text;
    return;
  }
  out += compact_json(value_json(value));
}

int part_of(std::string_view key) {
  if (key == "candidates") return CANDIDATES;
  if (key == "provider_attempts") return PROVIDER_ATTEMPTS;
  if (key == "discussion_turns") return DISCUSSION_TURNS;
  if (key == "seat_assignments") return SEAT_ASSIGNMENTS;
  if (key == "analysis") return ANALYSIS;
  if (key == "final_decision") return FINAL_DECISION;
  if (key == "finalizer_assignment") return FINALIZER;
  if (key == "context_snapshot") return CONTEXT_SNAPSHOT;
  if (key == "readiness") return READINESS;
  if (key == "participant_roles") return PARTICIPANT_ROLES;
  if (key == "project_context") return PROJECT_CONTEXT;
  if (key == "source_snapshots") return SOURCE_SNAPSHOTS;
  if (key == "memory_snapshot") return MEMORY_SNAPSHOT;
  if (key == "decision_review") return DECISION_REVIEW;
  return -1;
}

// Every top-level member of the stored object, in the order a compact
// object writes them (key order), each a part or a head member.
const std::vector<RunPayloadCache::Member>& member_layout() {
  static const std::vector<RunPayloadCache::Member> LAYOUT = [] {
    std::vector<RunPayloadCache::Member> layout;
    const std::span<const engine::RunHeadMember> head = engine::run_head_members();
    for (std::size_t i = 0; i < head.size(); ++i) {
      layout.push_back(RunPayloadCache::Member{head[i].key, -1, static_cast<int>(i), {}});
    }
    for (const char* key : {"candidates", "provider_attempts", "discussion_turns", "seat_assignments", "analysis",
                            "final_decision", "finalizer_assignment", "context_snapshot", "readiness",
                            "participant_roles", "project_context", "source_snapshots", "memory_snapshot",
                            "decision_review"}) {
      layout.push_back(RunPayloadCache::Member{key, part_of(key), -1, {}});
    }
    std::sort(layout.begin(), layout.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return layout;
  }();
  return LAYOUT;
}

// Members the runs table's queries read from the stored payload (listing
// indexes, recovery, project history): a change to one is written whole, so
// the row's payload is always current for them.
bool read_by_queries(std::string_view key) {
  return key == "id" || key == "question" || key == "status" || key == "created_at" || key == "project_id";
}

// The head members a stored run must have (every other member is optional),
// as positions in `engine::run_head_members()`.
const std::vector<std::size_t>& required_head_members() {
  static const std::vector<std::size_t> REQUIRED = [] {
    std::vector<std::size_t> positions;
    const std::span<const engine::RunHeadMember> head = engine::run_head_members();
    for (const std::string_view key :
         {"id", "question", "mode", "provider_id", "model", "status", "created_at", "updated_at"}) {
      for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i].key == key) positions.push_back(i);
      }
    }
    return positions;
  }();
  return REQUIRED;
}

// Patches since the last whole write may reach this much before the record
// is written whole again: at least the record's size twice over, so a whole
// write is paid for by many small ones.
constexpr std::size_t MIN_PATCH_ALLOWANCE = 64 * 1024;

}  // namespace

std::string RunPayloadCache::checked_text(const engine::RunRecord& run) { return checked_write(run, false).text; }

std::string RunPayloadCache::text(const engine::RunRecord& run) { return write(run); }

std::string RunPayloadCache::compose(const Entry& entry) {
  std::string out;
  out.reserve(entry.stored_bytes + entry.patch_bytes + 4096);
  out += '{';
  for (std::size_t i = 0; i < entry.members.size(); ++i) {
    const Member& member = entry.members[i];
    if (i > 0) out += ',';
    out += compact_json(nlohmann::json(member.key));
    out += ':';
    switch (member.part) {
      case CANDIDATES: compose_list(out, entry.candidates); break;
      case PROVIDER_ATTEMPTS: compose_list(out, entry.provider_attempts); break;
      case DISCUSSION_TURNS: compose_list(out, entry.discussion_turns); break;
      case SEAT_ASSIGNMENTS: compose_list(out, entry.seat_assignments); break;
      case ANALYSIS: out += entry.analysis.text; break;
      case FINAL_DECISION: out += entry.final_decision.text; break;
      case FINALIZER: out += entry.finalizer_assignment.text; break;
      case CONTEXT_SNAPSHOT: out += entry.context_snapshot.text; break;
      case READINESS: out += entry.readiness.text; break;
      case PARTICIPANT_ROLES: out += entry.participant_roles.text; break;
      case PROJECT_CONTEXT: out += entry.project_context.text; break;
      case SOURCE_SNAPSHOTS: out += entry.source_snapshots.text; break;
      case MEMORY_SNAPSHOT: out += entry.memory_snapshot.text; break;
      case DECISION_REVIEW: out += entry.decision_review.text; break;
      default: out += member.text; break;
    }
  }
  out += '}';
  return out;
}

void RunPayloadCache::account(Entry& entry) {
  bytes_ -= entry.bytes;
  std::size_t head = 0;
  for (const Member& member : entry.members) head += member.key.size() + member.text.size();
  // Each text stands beside a copy of the element it was written from, of
  // about the same size.
  entry.bytes = head + 2 * (text_bytes(entry.discussion_turns) + text_bytes(entry.candidates) +
                            text_bytes(entry.provider_attempts) + text_bytes(entry.seat_assignments) +
                            entry.analysis.text.size() + entry.final_decision.text.size() +
                            entry.finalizer_assignment.text.size() + entry.context_snapshot.text.size() +
                            entry.readiness.text.size() + entry.participant_roles.text.size() +
                            entry.project_context.text.size() + entry.source_snapshots.text.size() +
                            entry.memory_snapshot.text.size() + entry.decision_review.text.size());
  bytes_ += entry.bytes;
}

PayloadWrite RunPayloadCache::checked_write(const engine::RunRecord& run, bool may_patch, bool fold_later) {
  auto found = entries_.find(run.id);
  if (found == entries_.end()) {
    order_.emplace_front();
    order_.front().run_id = run.id;
    found = entries_.emplace(run.id, order_.begin()).first;
  } else {
    order_.splice(order_.begin(), order_, found->second);
  }
  Entry& kept = *found->second;
  const bool was_stored = kept.stored;
  // Until the caller's commit is known to have happened the texts may be
  // ahead of the database; a failed write erases the entry.
  kept.stored = false;

  bool readable = true;
  const std::span<const engine::RunHeadMember> head = engine::run_head_members();
  // The head is checked as the required members and the members whose value
  // changed: a record's members are read independently of one another, and
  // an unchanged value was checked when it was first written.
  nlohmann::json checked = nlohmann::json::object();
  for (const std::size_t i : required_head_members()) checked[head[i].key] = head[i].json(run);
  if (kept.members.empty()) kept.members = member_layout();

  std::string keys;
  std::string lists;
  bool queried_member_changed = false;
  for (Member& member : kept.members) {
    const std::string& key = member.key;
    const auto list_change = [&](auto& texts, const auto& values) {
      std::string at;
      auto recent = recent_texts<typename std::decay_t<decltype(values)>::value_type>(recent_assignments_);
      if (!update_list(values, texts, readable, at, recent)) return;
      if (!lists.empty()) lists += ',';
      lists += compact_json(nlohmann::json(key));
      lists += ":{\"length\":";
      lists += std::to_string(values.size());
      lists += ",\"at\":{";
      lists += at;
      lists += "}}";
    };
    const auto part_change = [&](auto& text, const auto& value) {
      auto recent = recent_texts<typename std::decay_t<decltype(value)>::value_type>(recent_assignments_);
      if (!update_part(value, text, readable, recent)) return;
      if (!keys.empty()) keys += ',';
      keys += compact_json(nlohmann::json(key));
      keys += ':';
      keys += text.text;
    };
    // Checked through the record, which has rules of its own for some of
    // these (objects only, or null).
    const auto value_change = [&](auto& text, const auto& value) {
      bool changed = false;
      std::optional<nlohmann::json> json = update_value(value, text, changed);
      if (!json) return;
      checked[key] = std::move(*json);
      if (!changed) return;
      if (!keys.empty()) keys += ',';
      keys += compact_json(nlohmann::json(key));
      keys += ':';
      keys += text.text;
    };
    switch (member.part) {
      case CANDIDATES: list_change(kept.candidates, run.candidates); break;
      case PROVIDER_ATTEMPTS: list_change(kept.provider_attempts, run.provider_attempts); break;
      case DISCUSSION_TURNS: list_change(kept.discussion_turns, run.discussion_turns); break;
      case SEAT_ASSIGNMENTS: list_change(kept.seat_assignments, run.seat_assignments); break;
      case ANALYSIS: part_change(kept.analysis, run.analysis); break;
      case FINAL_DECISION: part_change(kept.final_decision, run.final_decision); break;
      case FINALIZER: part_change(kept.finalizer_assignment, run.finalizer_assignment); break;
      case CONTEXT_SNAPSHOT: value_change(kept.context_snapshot, run.context_snapshot); break;
      case READINESS: value_change(kept.readiness, run.readiness); break;
      case PARTICIPANT_ROLES: value_change(kept.participant_roles, run.participant_roles); break;
      case PROJECT_CONTEXT: value_change(kept.project_context, run.project_context); break;
      case SOURCE_SNAPSHOTS: value_change(kept.source_snapshots, run.source_snapshots); break;
      case MEMORY_SNAPSHOT: value_change(kept.memory_snapshot, run.memory_snapshot); break;
      case DECISION_REVIEW: value_change(kept.decision_review, run.decision_review); break;
      default: {
        const engine::RunHeadMember& described = head[static_cast<std::size_t>(member.head)];
        if (kept.has_head && described.same(run, kept.head)) break;
        nlohmann::json value = described.json(run);
        std::string text = compact_json(value);
        described.copy(kept.head, run);
        checked[key] = std::move(value);
        if (text == member.text) break;
        if (read_by_queries(key)) queried_member_changed = true;
        if (!keys.empty()) keys += ',';
        keys += compact_json(nlohmann::json(key));
        keys += ':';
        keys += text;
        member.text = std::move(text);
        break;
      }
    }
  }
  kept.has_head = true;
  try {
    (void)read_record<engine::RunRecord>(checked);
  } catch (const ValidationError&) {
    readable = false;
  }

  if (!readable) {
    // Texts of elements that did not read back must never be reused as
    // checked; the whole record is checked once more for the same message
    // the user would have had from a whole-record check.
    erase(run.id);
    return PayloadWrite{true, checked_payload(RUN_WHAT, run.id, run)};
  }

  std::string patch;
  if (!keys.empty() || !lists.empty()) {
    patch = "{";
    if (!keys.empty()) patch += "\"keys\":{" + keys + "}";
    if (!lists.empty()) patch += std::string(keys.empty() ? "" : ",") + "\"lists\":{" + lists + "}";
    patch += "}";
  }
  const bool beyond_allowance =
      kept.patch_bytes + patch.size() > std::max(2 * kept.stored_bytes, MIN_PATCH_ALLOWANCE);
  const bool whole = !may_patch || !was_stored || queried_member_changed || (beyond_allowance && !fold_later);
  PayloadWrite write;
  write.whole = whole;
  write.fold_due = !whole && beyond_allowance;
  if (whole) {
    write.text = compose(kept);
    kept.stored_bytes = write.text.size();
    kept.patch_bytes = 0;
  } else {
    kept.patch_bytes += patch.size();
    write.text = std::move(patch);
  }
  account(kept);
  kept.stored = true;
  while (!order_.empty() && (order_.size() > max_runs_ || bytes_ > max_bytes_)) {
    if (&order_.back() == &kept) break;
    bytes_ -= order_.back().bytes;
    entries_.erase(order_.back().run_id);
    order_.pop_back();
  }
  return write;
}

void RunPayloadCache::folded(const std::string& run_id, std::size_t bytes) {
  const auto found = entries_.find(run_id);
  if (found == entries_.end()) return;
  found->second->stored_bytes = bytes;
  found->second->patch_bytes = 0;
}

std::optional<std::string> RunPayloadCache::stored_text(const std::string& run_id) const {
  const auto found = entries_.find(run_id);
  if (found == entries_.end() || !found->second->stored) return std::nullopt;
  return compose(*found->second);
}

// The text for an answer: kept texts of unchanged elements are reused,
// nothing is remembered.
std::string RunPayloadCache::write(const engine::RunRecord& run) {
  const auto found = entries_.find(run.id);
  Entry* kept = found == entries_.end() ? nullptr : &*found->second;
  bool readable = true;
  const std::span<const engine::RunHeadMember> head = engine::run_head_members();
  const std::vector<Member>& layout = kept != nullptr && !kept->members.empty() ? kept->members : member_layout();
  // A compact object is its members in key order, each `"key":value`, so
  // kept texts can be written in place and the result is exactly the whole
  // record's compact form.
  std::string out;
  out.reserve(kept != nullptr && kept->bytes > 0 ? kept->bytes + 4096 : 16384);
  out += '{';
  bool first = true;
  for (const Member& member : layout) {
    if (!first) out += ',';
    first = false;
    out += compact_json(nlohmann::json(member.key));
    out += ':';
    switch (member.part) {
      case DISCUSSION_TURNS:
        write_list(out, run.discussion_turns, kept ? &kept->discussion_turns : nullptr, false, readable);
        break;
      case CANDIDATES: write_list(out, run.candidates, kept ? &kept->candidates : nullptr, false, readable); break;
      case PROVIDER_ATTEMPTS:
        write_list(out, run.provider_attempts, kept ? &kept->provider_attempts : nullptr, false, readable);
        break;
      case SEAT_ASSIGNMENTS:
        write_list(out, run.seat_assignments, kept ? &kept->seat_assignments : nullptr, false, readable);
        break;
      case ANALYSIS: write_part(out, run.analysis, kept ? &kept->analysis : nullptr, false, readable); break;
      case FINAL_DECISION:
        write_part(out, run.final_decision, kept ? &kept->final_decision : nullptr, false, readable);
        break;
      case FINALIZER:
        write_part(out, run.finalizer_assignment, kept ? &kept->finalizer_assignment : nullptr, false, readable);
        break;
      case CONTEXT_SNAPSHOT: write_value(out, run.context_snapshot, kept ? &kept->context_snapshot : nullptr); break;
      case READINESS: write_value(out, run.readiness, kept ? &kept->readiness : nullptr); break;
      case PARTICIPANT_ROLES:
        write_value(out, run.participant_roles, kept ? &kept->participant_roles : nullptr);
        break;
      case PROJECT_CONTEXT: write_value(out, run.project_context, kept ? &kept->project_context : nullptr); break;
      case SOURCE_SNAPSHOTS: write_value(out, run.source_snapshots, kept ? &kept->source_snapshots : nullptr); break;
      case MEMORY_SNAPSHOT: write_value(out, run.memory_snapshot, kept ? &kept->memory_snapshot : nullptr); break;
      case DECISION_REVIEW: write_value(out, run.decision_review, kept ? &kept->decision_review : nullptr); break;
      default: {
        const engine::RunHeadMember& described = head[static_cast<std::size_t>(member.head)];
        if (kept != nullptr && kept->has_head && described.same(run, kept->head)) {
          out += member.text;
        } else {
          out += compact_json(described.json(run));
        }
        break;
      }
    }
  }
  out += '}';
  return out;
}

void RunPayloadCache::erase(const std::string& run_id) {
  const auto found = entries_.find(run_id);
  if (found == entries_.end()) return;
  bytes_ -= found->second->bytes;
  order_.erase(found->second);
  entries_.erase(found);
}

void RunPayloadCache::unstored(const std::string& run_id) {
  if (const auto found = entries_.find(run_id); found != entries_.end()) found->second->stored = false;
}

void RunPayloadCache::forget_stored() {
  for (Entry& entry : order_) entry.stored = false;
}

}  // namespace veltrin::store
