#pragma once

#include "common/clock.hpp"
#include "risk/risk_records.hpp"

#include <array>
#include <string>
#include <string_view>

namespace veltrin::risk {

inline constexpr std::string_view CLASSIFIER_VERSION = "high-risk-rules-v3";

// Signals of an emergency, a major incident or an irreversible step; any of
// them makes a case critical.
inline constexpr std::array<std::string_view, 13> CRITICAL_MARKERS = {
    "紧急", "立即", "急救", "自杀", "大出血", "删除证据", "数据泄漏", "重大事故", "全站故障", "不可逆",
    "emergency", "suicide", "breach"};

// Classifies a question by its domain terms and critical markers. The result
// always calls for high-risk control: a question without domain terms is
// "general_high_risk", and the tier is "high" or "critical", never lower.
RiskAssessment assess_risk(std::string_view question, std::string run_id, Timestamp now = utc_now());

}  // namespace veltrin::risk
