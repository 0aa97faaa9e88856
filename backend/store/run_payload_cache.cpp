#include "store/run_payload_cache.hpp"

#include "common/hashing.hpp"
#include "common/json_reader.hpp"
#include "engine/run_record_parts.hpp"
#include "store/record_check.hpp"

#include <nlohmann/json.hpp>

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

template <class T>
std::size_t text_bytes(const RunPayloadCache::ListTexts<T>& list) {
  std::size_t bytes = 0;
  for (const std::string& text : list.texts) bytes += text.size();
  return bytes;
}

}  // namespace

std::string RunPayloadCache::checked_text(const engine::RunRecord& run) { return write(run, true); }

std::string RunPayloadCache::text(const engine::RunRecord& run) { return write(run, false); }

std::string RunPayloadCache::write(const engine::RunRecord& run, bool check) {
  Entry fresh;
  Entry* kept = nullptr;
  if (const auto found = entries_.find(run.id); found != entries_.end()) {
    kept = &*found->second;
  } else if (check) {
    fresh.run_id = run.id;
    kept = &fresh;
  }

  bool readable = true;
  const nlohmann::json head = engine::to_json_without_parts(run);
  if (check) {
    try {
      (void)read_record<engine::RunRecord>(head);
    } catch (const ValidationError&) {
      readable = false;
    }
  }

  // A compact object is its members in key order, each `"key":value`, so
  // the kept parts can be written in place of the empty arrays and nulls and
  // the result is exactly the whole record's compact form.
  std::string out;
  out.reserve(kept != nullptr && kept->bytes > 0 ? kept->bytes + 4096 : 16384);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : head.items()) {
    if (!first) out += ',';
    first = false;
    out += compact_json(nlohmann::json(key));
    out += ':';
    if (key == "discussion_turns") {
      write_list(out, run.discussion_turns, kept ? &kept->discussion_turns : nullptr, check, readable);
    } else if (key == "candidates") {
      write_list(out, run.candidates, kept ? &kept->candidates : nullptr, check, readable);
    } else if (key == "provider_attempts") {
      write_list(out, run.provider_attempts, kept ? &kept->provider_attempts : nullptr, check, readable);
    } else if (key == "seat_assignments") {
      write_list(out, run.seat_assignments, kept ? &kept->seat_assignments : nullptr, check, readable);
    } else if (key == "analysis") {
      write_part(out, run.analysis, kept ? &kept->analysis : nullptr, check, readable);
    } else if (key == "final_decision") {
      write_part(out, run.final_decision, kept ? &kept->final_decision : nullptr, check, readable);
    } else if (key == "finalizer_assignment") {
      write_part(out, run.finalizer_assignment, kept ? &kept->finalizer_assignment : nullptr, check, readable);
    } else {
      out += compact_json(value);
    }
  }
  out += '}';
  if (!check) return out;

  if (!readable) {
    // Texts of elements that did not read back must never be reused as
    // checked; the whole record is checked once more for the same message
    // the user would have had from a whole-record check.
    erase(run.id);
    return checked_payload(RUN_WHAT, run.id, run);
  }

  if (kept == &fresh) {
    order_.push_front(std::move(fresh));
    entries_[run.id] = order_.begin();
    kept = &order_.front();
  } else {
    order_.splice(order_.begin(), order_, entries_.at(run.id));
  }
  bytes_ -= kept->bytes;
  // Each text stands beside a copy of the element it was written from, of
  // about the same size.
  kept->bytes = 2 * (text_bytes(kept->discussion_turns) + text_bytes(kept->candidates) +
                     text_bytes(kept->provider_attempts) + text_bytes(kept->seat_assignments) +
                     kept->analysis.text.size() + kept->final_decision.text.size() +
                     kept->finalizer_assignment.text.size());
  bytes_ += kept->bytes;
  while (!order_.empty() && (order_.size() > max_runs_ || bytes_ > max_bytes_)) {
    bytes_ -= order_.back().bytes;
    entries_.erase(order_.back().run_id);
    order_.pop_back();
  }
  return out;
}

void RunPayloadCache::erase(const std::string& run_id) {
  const auto found = entries_.find(run_id);
  if (found == entries_.end()) return;
  bytes_ -= found->second->bytes;
  order_.erase(found->second);
  entries_.erase(found);
}

}  // namespace veltrin::store
