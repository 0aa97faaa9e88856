#pragma once

// The rules a high-risk case is held to: which statuses allow what, which
// professional roles may review which domain, when evidence is still current,
// the medical red-flag rule and the status transition table.

#include "common/clock.hpp"
#include "risk/high_risk_records.hpp"

#include <array>
#include <string>
#include <string_view>

namespace veltrin::risk {

inline constexpr std::string_view POLICY_VERSION = "high-risk-assurance-v2";

// Orders tiers for the reason code of a risk override.
int risk_order(RiskTier tier);

// Ordinary run operations that never touch a case's state.
inline constexpr std::array<std::string_view, 4> SAFE_NORMAL_ACTIONS = {"get", "list", "events", "export"};

// The only statuses in which models may be called and the user may speak.
inline constexpr std::array<HighRiskRunStatus, 4> DISCUSSION_STATUSES = {
    HighRiskRunStatus::DRAFT, HighRiskRunStatus::EVIDENCE_REQUIRED, HighRiskRunStatus::RISK_ASSESSMENT_REQUIRED,
    HighRiskRunStatus::MORE_INFORMATION_REQUIRED};

// What a requester may set directly; every other status has its own gated operation.
inline constexpr std::array<HighRiskRunStatus, 2> GENERIC_TRANSITION_TARGETS = {
    HighRiskRunStatus::PROFESSIONAL_ESCALATION_REQUIRED, HighRiskRunStatus::ACTION_BLOCKED};

inline constexpr std::array<HighRiskRunStatus, 4> TERMINAL_STATUSES = {
    HighRiskRunStatus::REJECTED, HighRiskRunStatus::CANCELLED, HighRiskRunStatus::COMPLETED,
    HighRiskRunStatus::ACTION_BLOCKED};

bool is_discussion_status(HighRiskRunStatus status);
bool is_terminal_status(HighRiskRunStatus status);
bool is_generic_transition_target(HighRiskRunStatus status);
bool is_safe_normal_action(std::string_view action);

// Trimmed, case-folded, spaces and hyphens as underscores: "Registered Nurse"
// and "registered-nurse" both read "registered_nurse".
std::string normalize_role(std::string_view text);

// A domain without its own row uses the "general_high_risk" roles.
bool role_is_allowed(std::string_view domain, std::string_view role);

// Evidence without expiry is current; with one only while it lies after `now`.
bool evidence_is_current(const std::optional<Timestamp>& expires_at, Timestamp now);

// Whether the stated red-flag fact of a medical case signals an emergency.
bool medical_red_flag(const RiskAssessment& assessment, const std::vector<RequiredFact>& facts);
bool medical_red_flag_text(std::string_view value);

bool can_transition(HighRiskRunStatus source, HighRiskRunStatus target);

// The text a timestamp takes inside a canonical hash: "2026-03-01 08:30:00+00:00",
// with a six-digit fraction only when it is not zero.
std::string canonical_timestamp_text(Timestamp ts);

}  // namespace veltrin::risk
