#pragma once

// A run as a self-contained report, in Markdown or HTML: pure functions of the
// records, so the route only loads them and sets the download headers.

#include "common/clock.hpp"
#include "decisions/decision_brief.hpp"
#include "decisions/decision_claims.hpp"
#include "engine/run_record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace veltrin::decisions {

// One required fact of a high-risk case as the report lists it.
struct HighRiskFactLine {
  std::string name;
  std::string verification_status;
  std::optional<std::string> source_title;
  std::optional<Timestamp> source_time;
};

// What the report shows of a run's high-risk case, derived by the high-risk
// service from the case and its evidence.
struct HighRiskReport {
  std::string status;     // the case status
  std::string risk_tier;  // the current risk tier
  std::vector<std::string> domains;
  int facts_filled = 0;  // required facts that have a value
  int facts_total = 0;
  bool evidence_complete = false;
  bool evidence_current = false;
  bool evidence_conflict = false;
  bool professional_review_complete = false;  // every domain covered and current
  bool medical_red_flag = false;
  std::vector<HighRiskFactLine> facts;
};

inline constexpr std::string_view HIGH_RISK_REPORT_WARNING =
    "非约束性决策支持；证据核验和专业角色均以本地记录为准，专业角色为复核人声明而非系统执照验证。不得直接用于开药、交易、法律提交、合规放行或生产变更。";

std::string run_markdown(const engine::RunRecord& run, const std::optional<HighRiskReport>& high_risk,
                         const std::optional<DecisionBrief>& decision_brief,
                         const std::vector<DecisionClaimView>& decision_claims);

// Every text taken from a record is escaped; the page fetches nothing.
std::string run_html(const engine::RunRecord& run, const std::optional<HighRiskReport>& high_risk,
                     const std::optional<DecisionBrief>& decision_brief,
                     const std::vector<DecisionClaimView>& decision_claims);

// Ampersand, angle brackets and both quote characters as entities.
std::string escape_html(std::string_view text);

}  // namespace veltrin::decisions
