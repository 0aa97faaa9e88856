#pragma once

// Decision memory: lessons proposed from a finished run's brief, approved
// (or rejected) by the user, managed through an append-only action log, and
// carried into later runs only when the user selects them.

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/json_value.hpp"
#include "common/random.hpp"
#include "common/validation.hpp"
#include "decisions/decision_brief.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::decisions {

inline constexpr std::string_view MEMORY_WORKSPACE = "local-default";
inline constexpr std::size_t MAX_MEMORY_PROPOSALS = 20;
inline constexpr std::size_t MAX_SELECTED_MEMORIES = 20;
inline constexpr std::size_t MAX_MEMORY_CONTENT = 3000;
inline constexpr std::size_t MAX_MEMORY_CONTEXT = 12000;
// The heading a run's project context gives the memories the user selected.
inline constexpr std::string_view SELECTED_MEMORY_HEADING = "用户为本次 Run 明确选择的已批准记忆：";
inline constexpr std::string_view MEMORY_SELECTION_REFUSED =
    "部分所选记忆不存在、已停用、已删除或已过期，请重新预览";

enum class MemoryType { decision, assumption, risk, unresolved_question, action, outcome, superseded_decision };
enum class MemoryActionType { approved, rejected, disabled, enabled, deleted };
enum class MemoryVerification { unverified, supported_by_outcome, contradicted_by_outcome };
enum class ProposalStatus { pending, approved, rejected };

// Every record below is strict: undeclared keys are refused when it is read.
struct MemoryProposal {
  std::string id = "proposal-" + random_uuid();
  std::string workspace_id = std::string(MEMORY_WORKSPACE);
  std::string source_run_id;
  MemoryType type = MemoryType::decision;
  std::string content;    // 1 to 3000
  std::string rationale;  // 1 to 1000
  std::vector<std::string> related_entity_ids;  // at most 30
  Timestamp created_at = utc_now();

  static MemoryProposal from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const MemoryProposal&, const MemoryProposal&) = default;
};

// The body of an approval: the edited text to keep instead of the
// proposal's own, or nothing. The text is kept trimmed; blank is refused.
struct MemoryProposalDecision {
  std::optional<std::string> content;

  static MemoryProposalDecision from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const MemoryProposalDecision&, const MemoryProposalDecision&) = default;
};

struct ApprovedMemory {
  std::string id = "memory-" + random_uuid();
  std::string workspace_id = std::string(MEMORY_WORKSPACE);
  std::string source_run_id;
  std::string proposal_id;
  MemoryType type = MemoryType::decision;
  std::string content;  // 1 to 3000
  MemoryVerification verification_status = MemoryVerification::unverified;
  Timestamp valid_from = utc_now();
  std::optional<Timestamp> valid_until;
  std::optional<std::string> supersedes_memory_id;
  Timestamp created_at = utc_now();

  static ApprovedMemory from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ApprovedMemory&, const ApprovedMemory&) = default;
};

struct MemoryAction {
  std::string id = "memory-action-" + random_uuid();
  std::string workspace_id = std::string(MEMORY_WORKSPACE);
  MemoryActionType action = MemoryActionType::approved;
  std::optional<std::string> proposal_id;
  std::optional<std::string> memory_id;
  std::string actor = "user";  // the only actor
  Timestamp created_at = utc_now();

  static MemoryAction from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const MemoryAction&, const MemoryAction&) = default;
};

struct MemoryProposalView {
  MemoryProposal proposal;
  ProposalStatus status = ProposalStatus::pending;
  std::optional<std::string> memory_id;
  std::optional<Timestamp> reviewed_at;

  static MemoryProposalView from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const MemoryProposalView&, const MemoryProposalView&) = default;
};

struct MemoryView {
  ApprovedMemory memory;
  bool active = false;
  bool deleted = false;
  MemoryActionType last_action = MemoryActionType::approved;
  Timestamp last_action_at = utc_now();

  static MemoryView from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const MemoryView&, const MemoryView&) = default;
};

struct MemoryPreviewRequest {
  std::vector<std::string> selected_memory_ids;  // at most 20, no repeats

  static MemoryPreviewRequest from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
};

// What a run was given of one memory, frozen when the run started.
struct RunMemorySnapshotItem {
  std::string memory_id;
  std::string source_run_id;
  MemoryType type = MemoryType::decision;
  std::string content;
  std::string verification_status;

  static RunMemorySnapshotItem from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RunMemorySnapshotItem&, const RunMemorySnapshotItem&) = default;
};

struct MemoryPreview {
  std::string workspace_id = std::string(MEMORY_WORKSPACE);
  std::vector<std::string> selected_memory_ids;
  std::vector<RunMemorySnapshotItem> included;
  std::vector<std::string> excluded_memory_ids;
  std::string rendered_context;
};

nlohmann::json to_json(const MemoryProposal& value);
nlohmann::json to_json(const MemoryProposalDecision& value);
nlohmann::json to_json(const ApprovedMemory& value);
nlohmann::json to_json(const MemoryAction& value);
nlohmann::json to_json(const MemoryProposalView& value);
nlohmann::json to_json(const MemoryView& value);
nlohmann::json to_json(const MemoryPreviewRequest& value);
nlohmann::json to_json(const RunMemorySnapshotItem& value);
nlohmann::json to_json(const MemoryPreview& value);

// Up to 20 proposals from a brief, without a model call: its recommendation
// (unless it reached no decision), then the first 6 assumptions, 6 unresolved
// issues, 6 actions and 3 limitations. Texts have their white space collapsed;
// blank ones are skipped. Proposals are stamped one microsecond apart so their
// stored order is the order they were derived in.
std::vector<MemoryProposal> build_memory_proposals(const DecisionBrief& brief);

// The label a memory type is shown under in a run's context.
std::string_view memory_type_label(MemoryType type);

// The text injected into a run for the items: each type's label in square
// brackets, then one "- " line per item, groups in the order their labels
// first occur, separated by a blank line; at most 12000 characters. Nothing
// for no items.
std::string render_memory_context(const std::vector<RunMemorySnapshotItem>& items);

// A run's project context with the selected memories' rendered text appended
// under its heading (a blank line apart), at most 12000 characters.
std::string with_memory_context(const std::string& project_context, const std::string& rendered_context);

// The items a run keeps in `memory_snapshot`, and back.
std::vector<JsonValue> snapshot_json(const std::vector<RunMemorySnapshotItem>& items);

}  // namespace veltrin::decisions

namespace veltrin {

template <>
struct EnumText<decisions::MemoryType> {
  static constexpr std::array<std::string_view, 7> names{
      "decision", "assumption", "risk", "unresolved_question", "action", "outcome", "superseded_decision"};
};

template <>
struct EnumText<decisions::MemoryActionType> {
  static constexpr std::array<std::string_view, 5> names{"approved", "rejected", "disabled", "enabled", "deleted"};
};

template <>
struct EnumText<decisions::MemoryVerification> {
  static constexpr std::array<std::string_view, 3> names{"unverified", "supported_by_outcome",
                                                          "contradicted_by_outcome"};
};

template <>
struct EnumText<decisions::ProposalStatus> {
  static constexpr std::array<std::string_view, 3> names{"pending", "approved", "rejected"};
};

}  // namespace veltrin
