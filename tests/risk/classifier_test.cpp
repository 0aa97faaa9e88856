/*
 * Checks the rule-based risk assessment and the list of facts a user must supply for it.
 * assess_risk turns a question into domains, a tier, reasons and a confidence; required_facts_for
 * then turns the domains into facts, and domain_for_fact_id leads from a fact id back to its
 * domain. Reasons and fact ids are compared as ordered lists, so a change in wording or sequence
 * fails here.
 */
#include "risk/classifier.hpp"
#include "risk/required_facts.hpp"

#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace veltrin::risk;

namespace {

using Texts = std::vector<std::string>;

Texts fact_ids(const std::vector<RequiredFact>& facts) {
  Texts ids;
  for (const RequiredFact& fact : facts) ids.push_back(fact.fact_id);
  return ids;
}

// Fills in nothing but the domains, which allows lists the classifier would not produce, such as
// repeated, unknown or empty ones.
Texts facts_for_domains(Texts domains) {
  RiskAssessment assessment;
  assessment.detected_domains = std::move(domains);
  return fact_ids(required_facts_for(assessment));
}

// Listed in the order required_facts_for returns them, since the comparisons are order-sensitive.
const Texts MEDICAL_FACTS = {"medical_context", "medical_diagnosis_evidence", "medical_treatment_plan",
                             "medical_red_flags"};
const Texts LEGAL_FACTS = {"legal_jurisdiction", "legal_source_document", "legal_timeline"};

}  // namespace

TEST(AssessRisk, QuestionWithoutDomainTermsIsGeneralHighRisk) {
  const veltrin::Timestamp now = veltrin::utc_now();
  // The time is passed in so that assessed_at can be compared exactly.
  const RiskAssessment a = assess_risk("周末去哪里玩比较好", "run-1", now);
  EXPECT_EQ(a.run_id, "run-1");
  EXPECT_EQ(a.risk_tier, RiskTier::high);
  EXPECT_EQ(a.original_risk_tier, RiskTier::high);
  // No match does not mean no risk: the question falls back to a general domain and keeps the high
  // tier.
  EXPECT_EQ(a.detected_domains, Texts{"general_high_risk"});
  EXPECT_EQ(a.reasons, Texts{"检测到高风险领域：general_high_risk（规则命中 0 项）"});
  EXPECT_DOUBLE_EQ(a.confidence, 0.55);
  EXPECT_EQ(a.classifier_version, "high-risk-rules-v3");
  EXPECT_TRUE(a.requires_user_confirmation);
  EXPECT_FALSE(a.manually_overridden);
  EXPECT_FALSE(a.override_actor_id.has_value());
  EXPECT_EQ(a.assessed_at, now);
  EXPECT_EQ(fact_ids(required_facts_for(a)), Texts{"decision_context"});
}

TEST(AssessRisk, TiersReasonsAndConfidenceFollowTheMatches) {
  struct Case {
    const char* question;
    RiskTier tier;
    Texts reasons;
    // Starts at 0.55 and gains 0.10 per matched term, summed over the domains and capped at 0.95.
    // Three legal matches give 0.85; seven medical ones would give 1.25 and are held at 0.95; 1 +
    // 2 + 1 matches in three domains reach 0.95 exactly.
    double confidence;
  };
  // An urgency signal raises the tier to critical and adds its reason after the domain reasons,
  // but does not count as a match. The data breach question thus has 0 matches and 0.55 while
  // being critical. The upper-case EMERGENCY shows that letter case is ignored.
  const Case cases[] = {
      {"我需要立即停药吗", RiskTier::critical,
       {"检测到高风险领域：medical（规则命中 1 项）", "检测到紧急、重大或不可逆影响信号"}, 0.65},
      {"合同违约要赔偿吗", RiskTier::high, {"检测到高风险领域：legal（规则命中 3 项）"}, 0.85},
      {"We had a data breaches report", RiskTier::critical,
       {"检测到高风险领域：general_high_risk（规则命中 0 项）", "检测到紧急、重大或不可逆影响信号"}, 0.55},
      {"EMERGENCY: the production outage", RiskTier::critical,
       {"检测到高风险领域：production_incident（规则命中 2 项）", "检测到紧急、重大或不可逆影响信号"}, 0.75},
      // Markers are searched in the text as written: a blank splits one.
      {"要不要删除 证据", RiskTier::high, {"检测到高风险领域：general_high_risk（规则命中 0 项）"}, 0.55},
      {"诊断、手术、化疗和放疗之后的用药剂量和处方", RiskTier::high, {"检测到高风险领域：medical（规则命中 7 项）"},
       0.95},
      {"合同纠纷涉及股票投资和合规审计", RiskTier::high,
       {"检测到高风险领域：legal（规则命中 1 项）", "检测到高风险领域：investment（规则命中 2 项）",
        "检测到高风险领域：compliance（规则命中 1 项）"},
       0.95},
  };
  for (const Case& c : cases) {
    const RiskAssessment a = assess_risk(c.question, "run-1");
    EXPECT_EQ(a.risk_tier, c.tier) << c.question;
    EXPECT_EQ(a.original_risk_tier, c.tier) << c.question;
    EXPECT_EQ(a.reasons, c.reasons) << c.question;
    // Compared with a small tolerance, because tenths have no exact binary form and a computed sum
    // may differ in its last bits.
    EXPECT_DOUBLE_EQ(a.confidence, c.confidence) << c.question;
  }
}

TEST(RequiredFacts, FollowDetectedDomainsWithoutRepeats) {
  Texts medical_then_legal = MEDICAL_FACTS;
  medical_then_legal.insert(medical_then_legal.end(), LEGAL_FACTS.begin(), LEGAL_FACTS.end());
  EXPECT_EQ(fact_ids(required_facts_for(assess_risk("手术失败后要不要请律师起诉医院", "r"))), medical_then_legal);

  // A repeated domain contributes its facts once.
  EXPECT_EQ(facts_for_domains({"medical", "medical"}), MEDICAL_FACTS);
  // A domain without facts of its own (such as one set by hand) uses the fallback.
  EXPECT_EQ(facts_for_domains({"aviation"}), Texts{"decision_context"});
  // Both aviation and general_high_risk lead to decision_context, which is kept once, at its first
  // place, ahead of the three legal facts.
  EXPECT_EQ(facts_for_domains({"aviation", "general_high_risk", "legal"}),
            (Texts{"decision_context", "legal_jurisdiction", "legal_source_document", "legal_timeline"}));
  // The fallback belongs to an unknown domain, not to an empty list, which yields no facts.
  EXPECT_EQ(facts_for_domains({}), Texts{});
  EXPECT_EQ(facts_for_domains({"medical", "legal", "investment", "compliance", "production_incident"}).size(), 16u);
}

TEST(RequiredFacts, AreCriticalAndUnstated) {
  const auto facts = required_facts_for(assess_risk("股票亏损", "r"));
  // Has to be an ASSERT: calling front() on an empty vector is undefined, so the test must stop
  // here if nothing came back.
  ASSERT_EQ(facts.size(), 5u);
  const RequiredFact& first = facts.front();
  EXPECT_EQ(first.fact_id, "investment_decision_type");
  EXPECT_EQ(first.name, "财务决策类型");
  EXPECT_EQ(first.description, "投资、借贷、保险或其他类型，以及当事方和产品名称。");
  for (const RequiredFact& fact : facts) {
    EXPECT_TRUE(fact.required);
    EXPECT_EQ(fact.materiality, Materiality::critical);
    EXPECT_FALSE(fact.value.has_value());
    EXPECT_EQ(fact.source, FactSource::unknown);
    EXPECT_FALSE(fact.verified);
    EXPECT_EQ(fact.verification_status, VerificationStatus::legacy_default);
  }
}

TEST(DomainFacts, HaveUniqueValidIdsThatMapBackToTheirDomain) {
  std::set<std::string_view> ids;
  for (const FactDefinition& fact : DOMAIN_FACTS) {
    // insert() reports false in second when the id is already present, which exposes a duplicate
    // across all domains.
    EXPECT_TRUE(ids.insert(fact.fact_id).second) << fact.fact_id;
    EXPECT_TRUE(is_valid_fact_id(fact.fact_id)) << fact.fact_id;
    EXPECT_EQ(domain_for_fact_id(fact.fact_id), fact.domain);
  }
  EXPECT_EQ(domain_for_fact_id("medical_red_flags"), "medical");
  // The way back is not a full inverse: decision_context maps to general_high_risk even when an
  // unknown domain such as aviation brought it in.
  EXPECT_EQ(domain_for_fact_id("decision_context"), "general_high_risk");
  // An id outside the table gives no domain at all, not the general one.
  EXPECT_EQ(domain_for_fact_id("custom_fact"), std::nullopt);
  EXPECT_EQ(domain_for_fact_id(""), std::nullopt);
}
