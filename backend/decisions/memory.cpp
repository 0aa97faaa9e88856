/*
 * Reads and writes the memory records as JSON, derives memory proposals from a decision brief, and
 * turns selected memories into text for a run's context. The readers share one pattern: declared
 * keys are read into a default-built record, bounds are checked, and leftover keys are refused.
 * The text path runs from snapshot items through render_memory_context, whose result
 * with_memory_context appends to the project context. Lengths cut here are counted in code points,
 * so a Chinese character counts as one. Nothing in this code touches the database.
 */
#include "decisions/memory.hpp"

#include "common/json_record_reader.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <utility>

namespace veltrin::decisions {

namespace {

constexpr std::size_t MAX_RATIONALE = 1000;
constexpr std::size_t MAX_RELATED_ENTITIES = 30;
// These caps add up to 21, and the recommendation makes 22, which is more than
// MAX_MEMORY_PROPOSALS allows. With every list full, the last two limitations are the ones left
// out.
constexpr std::size_t PROPOSED_ASSUMPTIONS = 6;
constexpr std::size_t PROPOSED_ISSUES = 6;
constexpr std::size_t PROPOSED_ACTIONS = 6;
constexpr std::size_t PROPOSED_LIMITATIONS = 3;

// An absent time is written as null, so the key is present either way.
nlohmann::json optional_time_json(const std::optional<Timestamp>& value) {
  if (!value) return nullptr;
  return format_iso(*value);
}

}  // namespace

// Keys read as optional keep the struct's defaults when missing, so a proposal without an id gets
// a fresh random one and its created_at is the time of reading.
MemoryProposal MemoryProposal::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  MemoryProposal v;
  ObjectFields f(j, r, at);
  f.optional("id", v.id);
  f.optional("workspace_id", v.workspace_id);
  f.required("source_run_id", v.source_run_id);
  f.required("type", v.type);
  // The length is checked only when the read reports success, so a field that could not be read is
  // not measured as well.
  if (f.required("content", v.content)) check_length(f, "content", v.content, 1, MAX_MEMORY_CONTENT);
  if (f.required("rationale", v.rationale)) check_length(f, "rationale", v.rationale, 1, MAX_RATIONALE);
  if (f.optional("related_entity_ids", v.related_entity_ids)) {
    check_max_items(f, "related_entity_ids", v.related_entity_ids.size(), MAX_RELATED_ENTITIES);
  }
  f.optional("created_at", v.created_at);
  // Comes after the last field, because a key counts as unknown only once all declared ones have
  // been named.
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const MemoryProposal& v) {
  return {{"id", v.id},
          {"workspace_id", v.workspace_id},
          {"source_run_id", v.source_run_id},
          {"type", enum_json(v.type)},
          {"content", v.content},
          {"rationale", v.rationale},
          {"related_entity_ids", v.related_entity_ids},
          {"created_at", format_iso(v.created_at)}};
}

MemoryProposalDecision MemoryProposalDecision::from_json(const nlohmann::json& j, JsonReader& r,
                                                         const FieldPath& at) {
  MemoryProposalDecision v;
  ObjectFields f(j, r, at);
  // A null content passes the read but leaves nothing to trim, hence the second test. Missing and
  // null both end as no edited text.
  if (f.optional("content", v.content) && v.content) {
    // What is kept is the trimmed text, so that is what the bounds apply to:
    // white space alone is no memory.
    v.content = std::string(trim_unicode(*v.content));
    if (v.content->empty()) {
      // Blank text gets its own message and skips the length check, which would refuse it a second
      // time for the same reason.
      f.fail("content", "不能为空白", "string_too_short");
    } else {
      check_length(f, "content", *v.content, 1, MAX_MEMORY_CONTENT);
    }
  }
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const MemoryProposalDecision& v) { return {{"content", optional_json(v.content)}}; }

// The links to the source run and the proposal are required, so a memory can be traced back to
// where it came from. A missing valid_until stays empty and is written back as null, while a
// missing valid_from becomes the time of reading.
ApprovedMemory ApprovedMemory::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ApprovedMemory v;
  ObjectFields f(j, r, at);
  f.optional("id", v.id);
  f.optional("workspace_id", v.workspace_id);
  f.required("source_run_id", v.source_run_id);
  f.required("proposal_id", v.proposal_id);
  f.required("type", v.type);
  if (f.required("content", v.content)) check_length(f, "content", v.content, 1, MAX_MEMORY_CONTENT);
  f.optional("verification_status", v.verification_status);
  f.optional("valid_from", v.valid_from);
  f.optional("valid_until", v.valid_until);
  f.optional("supersedes_memory_id", v.supersedes_memory_id);
  f.optional("created_at", v.created_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const ApprovedMemory& v) {
  return {{"id", v.id},
          {"workspace_id", v.workspace_id},
          {"source_run_id", v.source_run_id},
          {"proposal_id", v.proposal_id},
          {"type", enum_json(v.type)},
          {"content", v.content},
          {"verification_status", enum_json(v.verification_status)},
          {"valid_from", format_iso(v.valid_from)},
          {"valid_until", optional_time_json(v.valid_until)},
          {"supersedes_memory_id", optional_json(v.supersedes_memory_id)},
          {"created_at", format_iso(v.created_at)}};
}

MemoryAction MemoryAction::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  MemoryAction v;
  ObjectFields f(j, r, at);
  f.optional("id", v.id);
  f.optional("workspace_id", v.workspace_id);
  f.required("action", v.action);
  f.optional("proposal_id", v.proposal_id);
  f.optional("memory_id", v.memory_id);
  // A missing actor keeps the default and passes; any other value than user is refused, as the
  // field allows one literal.
  if (f.optional("actor", v.actor) && v.actor != "user") f.fail("actor", "应为 'user'", "literal_error");
  f.optional("created_at", v.created_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const MemoryAction& v) {
  return {{"id", v.id},
          {"workspace_id", v.workspace_id},
          {"action", enum_json(v.action)},
          {"proposal_id", optional_json(v.proposal_id)},
          {"memory_id", optional_json(v.memory_id)},
          {"actor", v.actor},
          {"created_at", format_iso(v.created_at)}};
}

// The proposal inside is required, while memory_id and reviewed_at may be missing and then stay
// empty.
MemoryProposalView MemoryProposalView::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  MemoryProposalView v;
  ObjectFields f(j, r, at);
  f.required("proposal", v.proposal);
  f.required("status", v.status);
  f.optional("memory_id", v.memory_id);
  f.optional("reviewed_at", v.reviewed_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const MemoryProposalView& v) {
  return {{"proposal", to_json(v.proposal)},
          {"status", enum_json(v.status)},
          {"memory_id", optional_json(v.memory_id)},
          {"reviewed_at", optional_time_json(v.reviewed_at)}};
}

// All five fields are required, so the struct's defaults, such as a last_action_at of now, never
// stand in for a missing value.
MemoryView MemoryView::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  MemoryView v;
  ObjectFields f(j, r, at);
  f.required("memory", v.memory);
  f.required("active", v.active);
  f.required("deleted", v.deleted);
  f.required("last_action", v.last_action);
  f.required("last_action_at", v.last_action_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const MemoryView& v) {
  return {{"memory", to_json(v.memory)},
          {"active", v.active},
          {"deleted", v.deleted},
          {"last_action", enum_json(v.last_action)},
          {"last_action_at", format_iso(v.last_action_at)}};
}

MemoryPreviewRequest MemoryPreviewRequest::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  MemoryPreviewRequest v;
  ObjectFields f(j, r, at);
  // A body without the key is accepted as an empty selection. When it is there, both the count and
  // the uniqueness of the ids are checked.
  if (f.optional("selected_memory_ids", v.selected_memory_ids)) {
    check_max_items(f, "selected_memory_ids", v.selected_memory_ids.size(), MAX_SELECTED_MEMORIES);
    check_unique_items(f, "selected_memory_ids", v.selected_memory_ids, "记忆 ID 不能重复");
  }
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const MemoryPreviewRequest& v) { return {{"selected_memory_ids", v.selected_memory_ids}}; }

// The verification status is a plain string here, not the enum that ApprovedMemory uses, so it is
// read and written without a check against the enum's names.
RunMemorySnapshotItem RunMemorySnapshotItem::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RunMemorySnapshotItem v;
  ObjectFields f(j, r, at);
  f.required("memory_id", v.memory_id);
  f.required("source_run_id", v.source_run_id);
  f.required("type", v.type);
  f.required("content", v.content);
  f.required("verification_status", v.verification_status);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const RunMemorySnapshotItem& v) {
  return {{"memory_id", v.memory_id},
          {"source_run_id", v.source_run_id},
          {"type", enum_json(v.type)},
          {"content", v.content},
          {"verification_status", v.verification_status}};
}

// Written only: the struct declares no from_json.
nlohmann::json to_json(const MemoryPreview& v) {
  return {{"workspace_id", v.workspace_id},
          {"selected_memory_ids", v.selected_memory_ids},
          {"included", list_json(v.included)},
          {"excluded_memory_ids", v.excluded_memory_ids},
          {"rendered_context", v.rendered_context}};
}

// Works in order of priority, since the overall cap drops whatever comes last: recommendation,
// assumptions, unresolved issues, actions, limitations. The lambda applies the shared rules for
// cap, blanks, cutting and time stamps, so each loop only picks its text, rationale and related
// id.
std::vector<MemoryProposal> build_memory_proposals(const DecisionBrief& brief) {
  std::vector<MemoryProposal> proposals;
  const Timestamp stamp = utc_now();
  const auto add = [&](MemoryType type, std::string_view text, const char* rationale,
                       std::optional<std::string> related) {
    if (proposals.size() >= MAX_MEMORY_PROPOSALS) return;
    // Collapsed before the blank test and the cut, so text made of white space alone is skipped
    // and runs of spaces don't use up the 3000 characters.
    std::string content = collapse_whitespace(text);
    if (content.empty()) return;
    MemoryProposal proposal;
    proposal.source_run_id = brief.run_id;
    proposal.type = type;
    proposal.content = std::string(code_point_prefix(content, MAX_MEMORY_CONTENT));
    proposal.rationale = rationale;
    if (related) proposal.related_entity_ids.push_back(std::move(*related));
    // The offset is the number of proposals already kept: the first gets 0, the twentieth 19
    // microseconds. Skipped texts leave no gap. Reading the clock once keeps the stamps strictly
    // rising.
    proposal.created_at = stamp + std::chrono::microseconds(proposals.size());
    proposals.push_back(std::move(proposal));
  };

  // Without a decision the recommendation is not offered as one, but the lists below still yield
  // proposals.
  if (brief.status != BriefStatus::no_decision) {
    add(MemoryType::decision, brief.recommendation, "结构化简报中的当前建议", std::nullopt);
  }
  // The limit applies to positions in the brief, not to proposals kept. If the second of eight
  // assumptions is blank, five are proposed and the seventh is not pulled in.
  for (std::size_t i = 0; i < std::min(brief.assumptions.size(), PROPOSED_ASSUMPTIONS); ++i) {
    add(MemoryType::assumption, brief.assumptions[i].claim, "仍需在后续决策中核对的假设", brief.assumptions[i].id);
  }
  for (std::size_t i = 0; i < std::min(brief.unresolved.size(), PROPOSED_ISSUES); ++i) {
    add(MemoryType::unresolved_question, brief.unresolved[i].issue, "结构化简报中尚未解决的问题",
        brief.unresolved[i].id);
  }
  for (std::size_t i = 0; i < std::min(brief.actions.size(), PROPOSED_ACTIONS); ++i) {
    add(MemoryType::action, brief.actions[i].action, "结构化简报中的后续行动", brief.actions[i].id);
  }
  for (std::size_t i = 0; i < std::min(brief.limitations.size(), PROPOSED_LIMITATIONS); ++i) {
    // Limitations are plain strings without an id, so one is made from the position, counted from
    // 1. It follows the brief's order even if an earlier limitation was blank: the third is always
    // limitation-3.
    add(MemoryType::risk, brief.limitations[i], "结构化简报披露的限制或风险", "limitation-" + std::to_string(i + 1));
  }
  return proposals;
}

std::string_view memory_type_label(MemoryType type) {
  // Has a case for each enumerator and no default, which lets a compiler warn when a type is added
  // without a label. The return after the switch covers values outside the enum.
  switch (type) {
    case MemoryType::decision: return "已批准的历史决策";
    case MemoryType::superseded_decision: return "已被取代的历史决策";
    case MemoryType::assumption: return "待验证假设";
    case MemoryType::risk: return "已知风险";
    case MemoryType::unresolved_question: return "未决问题";
    case MemoryType::action: return "后续行动";
    case MemoryType::outcome: return "先前结果";
  }
  return "";
}

// Groups point at the items' content instead of copying it, which holds because items outlive the
// call. For a risk, a decision and another risk, the risk group comes first with both its lines,
// followed by the decision group.
std::string render_memory_context(const std::vector<RunMemorySnapshotItem>& items) {
  if (items.empty()) return {};
  // Groups in the order their labels first occur; at most seven of them.
  std::vector<std::pair<std::string_view, std::vector<const std::string*>>> groups;
  for (const RunMemorySnapshotItem& item : items) {
    const std::string_view label = memory_type_label(item.type);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == label; });
    // Inserting may move the vector's storage, so the iterator is taken anew from insert rather
    // than reused.
    if (group == groups.end()) group = groups.insert(groups.end(), {label, {}});
    group->second.push_back(&item.content);
  }
  std::string text;
  for (const auto& [label, contents] : groups) {
    if (!text.empty()) text += "\n\n";
    text += '[';
    text += label;
    text += ']';
    for (const std::string* content : contents) {
      text += "\n- ";
      text += *content;
    }
  }
  // The cut falls at the end of the text, so groups whose labels occur last are shortened or lost
  // first, and the final line may stop midway.
  if (code_point_count(text) <= MAX_MEMORY_CONTEXT) return text;
  return std::string(code_point_prefix(text, MAX_MEMORY_CONTEXT));
}

std::string with_memory_context(const std::string& project_context, const std::string& rendered_context) {
  // With no memories the project context is returned unchanged, without a heading and without the
  // length limit below.
  if (rendered_context.empty()) return project_context;
  std::string joined = project_context;
  if (!joined.empty()) joined += "\n\n";
  joined += SELECTED_MEMORY_HEADING;
  joined += '\n';
  joined += rendered_context;
  // The limit covers the joined text, and the project context comes first. If that holds 10000
  // characters, 2000 remain for the blank line, the heading and the memories together.
  return std::string(code_point_prefix(joined, MAX_MEMORY_CONTEXT));
}

// Keeps the order of the items, which render_memory_context depends on for its groups.
std::vector<JsonValue> snapshot_json(const std::vector<RunMemorySnapshotItem>& items) {
  std::vector<JsonValue> values;
  values.reserve(items.size());
  for (const RunMemorySnapshotItem& item : items) values.emplace_back(to_json(item));
  return values;
}

}  // namespace veltrin::decisions
