/*
 * Answers questions about a high-risk case from constant tables, and also puts role names and
 * timestamps into one fixed text form. Status, action, role and transition questions come down to
 * a linear search of a small list, kept in the header or in the rows here. The medical rule takes
 * two steps: medical_red_flag picks the stated fact, then medical_red_flag_text scans its wording.
 * No mutable state is shared, so calls need no order, and the current time comes in as an
 * argument.
 */
#include "risk/high_risk_policy.hpp"

#include "common/unicode_text.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>

namespace veltrin::risk {

namespace {

using S = HighRiskRunStatus;

struct DomainRoles {
  std::string_view domain;
  std::initializer_list<std::string_view> roles;
};

// The general_high_risk row must stay last, because role_is_allowed falls back to the last row by
// position and not by name. Roles are written in the form normalize_role produces; an entry with a
// capital, space or hyphen could never match.
const DomainRoles DOMAIN_REVIEW_ROLES[] = {
    {"medical", {"physician", "pharmacist", "registered_nurse", "clinical_specialist"}},
    {"legal", {"lawyer", "attorney", "legal_counsel", "compliance_counsel"}},
    {"investment", {"risk_officer", "licensed_adviser", "portfolio_manager", "investment_adviser"}},
    {"compliance", {"risk_officer", "internal_auditor", "compliance_counsel", "compliance_officer"}},
    {"production_incident", {"security_officer", "incident_commander", "site_reliability_engineer"}},
    {"general_high_risk", {"domain_professional", "risk_officer"}},
};

struct TransitionRow {
  S from;
  std::initializer_list<S> to;
};

// One row per source status. The four terminal statuses have no row, which is what makes them
// final. No row lists its own source, so setting a status again to the same value is refused as
// well.
const TransitionRow ALLOWED_TRANSITIONS[] = {
    {S::DRAFT, {S::RISK_ASSESSMENT_REQUIRED, S::CANCELLED}},
    {S::RISK_ASSESSMENT_REQUIRED,
     {S::CANCELLED, S::ACTION_BLOCKED, S::EVIDENCE_REQUIRED, S::MORE_INFORMATION_REQUIRED,
      S::PROFESSIONAL_ESCALATION_REQUIRED}},
    {S::MORE_INFORMATION_REQUIRED,
     {S::CANCELLED, S::ACTION_BLOCKED, S::EVIDENCE_REQUIRED, S::PROFESSIONAL_ESCALATION_REQUIRED}},
    {S::EVIDENCE_REQUIRED,
     {S::CANCELLED, S::ACTION_BLOCKED, S::READY_FOR_HUMAN_REVIEW, S::PROFESSIONAL_ESCALATION_REQUIRED}},
    {S::INDEPENDENT_ANALYSIS, {S::CANCELLED, S::ACTION_BLOCKED, S::CROSS_EXAMINATION, S::MORE_INFORMATION_REQUIRED}},
    {S::CROSS_EXAMINATION,
     {S::CANCELLED, S::ACTION_BLOCKED, S::READY_FOR_HUMAN_REVIEW, S::MORE_INFORMATION_REQUIRED,
      S::PROFESSIONAL_ESCALATION_REQUIRED}},
    {S::PROFESSIONAL_ESCALATION_REQUIRED, {S::ACTION_BLOCKED, S::CANCELLED}},
    {S::READY_FOR_HUMAN_REVIEW, {S::CANCELLED, S::ACTION_BLOCKED, S::APPROVAL_REQUIRED, S::EVIDENCE_REQUIRED}},
    {S::APPROVAL_REQUIRED, {S::APPROVED, S::REJECTED, S::CANCELLED, S::ACTION_BLOCKED, S::EVIDENCE_REQUIRED}},
    {S::APPROVED, {S::CANCELLED, S::COMPLETED, S::ACTION_BLOCKED, S::EVIDENCE_REQUIRED}},
};

template <class Range, class T>
bool contains(const Range& range, const T& value) {
  return std::find(std::begin(range), std::end(range), value) != std::end(range);
}

// Compared with the whole trimmed text, so "no" matches here while "no chest pain" goes on to the
// marker scan.
constexpr std::string_view EXPLICIT_NEGATIVES[] = {"否", "no red flags", "no", "none", "无", "没有"};
constexpr std::string_view NEGATIVE_PREFIXES[] = {"无红旗", "没有红旗", "否认红旗"};
constexpr std::string_view RED_FLAG_MARKERS[] = {
    "胸痛",      "呼吸困难",  "意识",        "大出血",              "抽搐",     "中风",    "自杀",
    "过量",      "休克",      "急救",        "emergency",           "chest pain", "difficulty breathing",
    "unconscious", "bleeding", "seizure",    "stroke",              "suicide",  "overdose"};
// The English entries end in a space because they are matched right up against the marker, as in
// "no chest pain".
constexpr std::string_view NEGATIONS[] = {"无", "没有", "否认", "未见", "no ", "not ", "without "};
// Counted in characters, not bytes. The longest negation, "without ", has exactly 8, so a smaller
// window would stop it from matching.
constexpr std::size_t NEGATION_WINDOW = 8;

// The at most `count` characters that end at byte `end`.
std::string_view characters_before(std::string_view text, std::size_t end, std::size_t count) {
  std::size_t begin = end;
  std::size_t taken = 0;
  while (begin > 0 && taken < count) {
    // Steps back over UTF-8 continuation bytes to a lead byte, so the view never starts inside a
    // character. In "患者否认胸痛" the marker 胸痛 begins at byte 12, and the four characters before it
    // are returned whole.
    --begin;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    ++taken;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

// The result is the enumerator's own number, so reordering RiskTier changes every comparison built
// on it.
int risk_order(RiskTier tier) { return static_cast<int>(tier); }

bool is_discussion_status(HighRiskRunStatus status) { return contains(DISCUSSION_STATUSES, status); }
bool is_terminal_status(HighRiskRunStatus status) { return contains(TERMINAL_STATUSES, status); }
bool is_generic_transition_target(HighRiskRunStatus status) { return contains(GENERIC_TRANSITION_TARGETS, status); }
bool is_safe_normal_action(std::string_view action) { return contains(SAFE_NORMAL_ACTIONS, action); }

std::string normalize_role(std::string_view text) {
  std::string role = case_fold(trim_unicode(text));
  std::replace(role.begin(), role.end(), ' ', '_');
  std::replace(role.begin(), role.end(), '-', '_');
  return role;
}

bool role_is_allowed(std::string_view domain, std::string_view role) {
  const std::string normalized = normalize_role(role);
  // The domain is compared exactly as given; only the role is normalized. An unlisted domain such
  // as "tax" therefore accepts "Risk Officer" through the fallback row but refuses "lawyer".
  const DomainRoles* row = nullptr;
  for (const DomainRoles& candidate : DOMAIN_REVIEW_ROLES) {
    if (candidate.domain == domain) row = &candidate;
  }
  if (row == nullptr) row = &DOMAIN_REVIEW_ROLES[std::size(DOMAIN_REVIEW_ROLES) - 1];
  return contains(row->roles, std::string_view(normalized));
}

bool evidence_is_current(const std::optional<Timestamp>& expires_at, Timestamp now) {
  return !expires_at || *expires_at > now;
}

bool medical_red_flag_text(std::string_view raw) {
  // The folded copy has to outlive the scan, since value and the views cut from it point into this
  // string.
  const std::string folded = case_fold(raw);
  const std::string_view value = trim_unicode(folded);
  if (contains(EXPLICIT_NEGATIVES, value)) return false;
  for (const std::string_view prefix : NEGATIVE_PREFIXES) {
    if (value.starts_with(prefix)) return false;
  }
  for (const std::string_view marker : RED_FLAG_MARKERS) {
    std::size_t from = 0;
    while (true) {
      const std::size_t at = value.find(marker, from);
      if (at == std::string_view::npos) break;
      const std::string_view before = characters_before(value, at, NEGATION_WINDOW);
      const bool negated = std::any_of(std::begin(NEGATIONS), std::end(NEGATIONS),
                                       [&](std::string_view negation) { return before.ends_with(negation); });
      if (!negated) return true;
      // A negated mention does not settle the marker; the search resumes behind it. In "no chest
      // pain yesterday, chest pain today" the first hit is negated and the second returns true.
      from = at + marker.size();
    }
  }
  return value == "是" || value.starts_with("有红旗") || value.starts_with("存在红旗");
}

bool medical_red_flag(const RiskAssessment& assessment, const std::vector<RequiredFact>& facts) {
  if (!contains(assessment.detected_domains, std::string("medical"))) return false;
  for (const RequiredFact& fact : facts) {
    // The first fact with this id decides, and one without a value counts as no red flag.
    if (fact.fact_id == "medical_red_flags") return fact.value && medical_red_flag_text(*fact.value);
  }
  return false;
}

bool can_transition(HighRiskRunStatus source, HighRiskRunStatus target) {
  for (const TransitionRow& row : ALLOWED_TRANSITIONS) {
    if (row.from == source) return contains(row.to, target);
  }
  return false;
}

std::string canonical_timestamp_text(Timestamp ts) {
  using namespace std::chrono;
  // Rounds down instead of toward zero, so a time before 1970 still gets its own calendar day and
  // a non-negative time of day.
  const auto day_point = floor<days>(ts);
  const year_month_day ymd{day_point};
  const hh_mm_ss<microseconds> tod{ts - day_point};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(tod.hours().count()), static_cast<long>(tod.minutes().count()),
                static_cast<long>(tod.seconds().count()));
  std::string text = buffer;
  // 250 microseconds become ".000250"; the zero padding keeps the fraction from reading as a
  // larger one. This text goes into hashes, so a change of format changes the hashes of unchanged
  // records.
  if (const long micros = static_cast<long>(tod.subseconds().count()); micros != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", micros);
    text += buffer;
  }
  return text + "+00:00";
}

}  // namespace veltrin::risk
