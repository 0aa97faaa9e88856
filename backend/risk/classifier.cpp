#include "risk/classifier.hpp"

#include "common/unicode_text.hpp"
#include "risk/risk_domains.hpp"

#include <algorithm>

namespace veltrin::risk {

namespace {

// Each matched term adds 0.1 to a base of 0.55, up to 0.95 at four terms.
// Counted in hundredths so that the result is the double nearest to the
// intended decimal.
double confidence_for(std::size_t matched_terms) {
  const std::size_t hundredths = 55 + 10 * std::min<std::size_t>(matched_terms, 4);
  return static_cast<double>(hundredths) / 100.0;
}

bool has_critical_marker(std::string_view question) {
  // Plain substrings on purpose: "breaches" is as alarming as "breach".
  const std::string folded = case_fold(question);
  return std::any_of(CRITICAL_MARKERS.begin(), CRITICAL_MARKERS.end(),
                     [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

std::string domain_reason(std::string_view domain, std::size_t hits) {
  return "检测到高风险领域：" + std::string(domain) + "（规则命中 " + std::to_string(hits) + " 项）";
}

}  // namespace

RiskAssessment assess_risk(std::string_view question, std::string run_id, Timestamp now) {
  RiskAssessment assessment;
  std::size_t matched_terms = 0;
  for (const DomainMatch& match : match_risk_domains(question)) {
    if (match.terms.empty()) continue;
    assessment.detected_domains.emplace_back(match.domain);
    assessment.reasons.push_back(domain_reason(match.domain, match.terms.size()));
    matched_terms += match.terms.size();
  }
  if (assessment.detected_domains.empty()) {
    assessment.detected_domains.emplace_back(DOMAIN_GENERAL_HIGH_RISK);
    assessment.reasons.push_back(domain_reason(DOMAIN_GENERAL_HIGH_RISK, 0));
  }
  const bool critical = has_critical_marker(question);
  if (critical) assessment.reasons.emplace_back("检测到紧急、重大或不可逆影响信号");

  assessment.run_id = std::move(run_id);
  assessment.risk_tier = critical ? RiskTier::critical : RiskTier::high;
  assessment.original_risk_tier = assessment.risk_tier;
  assessment.classifier_version = std::string(CLASSIFIER_VERSION);
  assessment.confidence = confidence_for(matched_terms);
  assessment.requires_user_confirmation = true;
  assessment.assessed_at = now;
  assessment.manually_overridden = false;
  return assessment;
}

}  // namespace veltrin::risk
