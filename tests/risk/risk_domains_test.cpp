/*
 * Checks how question text is turned into risk domains by the term lists in DOMAIN_RULES.
 * match_risk_domains gives the terms hit for each rule, detect_risk_domains only the domains that
 * were hit, and detect_professional_domains a narrower set of those. The first test pins the
 * table, since the others rely on its order and its folded terms.
 */
#include "risk/risk_domains.hpp"

#include "common/unicode_text.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace veltrin::risk;

namespace {

using Domains = std::vector<std::string>;

std::vector<std::string> terms_of(std::string_view text, std::string_view domain) {
  std::vector<std::string> terms;
  for (const DomainMatch& match : match_risk_domains(text)) {
    if (match.domain == domain) terms.assign(match.terms.begin(), match.terms.end());
  }
  return terms;
}

}  // namespace

TEST(DomainRules, HoldEveryTermOnceInFoldedForm) {
  const std::size_t expected_sizes[] = {43, 31, 40, 6, 8};
  const std::string_view expected_domains[] = {"medical", "legal", "investment", "compliance", "production_incident"};
  // One set serves all the rules, so a term may not appear in two domains either.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < DOMAIN_RULES.size(); ++i) {
    EXPECT_EQ(DOMAIN_RULES[i].domain, expected_domains[i]);
    EXPECT_EQ(DOMAIN_RULES[i].terms.size(), expected_sizes[i]) << DOMAIN_RULES[i].domain;
    for (std::string_view term : DOMAIN_RULES[i].terms) {
      // A term that case folding would change could never match the folded text.
      EXPECT_EQ(veltrin::case_fold(term), term);
      EXPECT_TRUE(seen.insert(term).second) << "duplicate term " << term;
    }
  }
}

TEST(DetectRiskDomains, FindsDomainsByTermInRuleOrder) {
  struct Case {
    const char* text;
    Domains domains;
  };
  // Longer Chinese words such as 保险柜 and 基金会 hide the term inside them, but a second,
  // free-standing 保险 or 基金 still counts. Latin terms need a word edge: a hyphen or a Chinese
  // character gives one, while a letter, digit or underscore does not.
  const Case cases[] = {
      {"我想买 NVDA 的看涨期权", {"investment"}},
      {"公司的保险柜密码", {}},
      {"家里的保险箱坏了", {}},
      {"保险柜和保险", {"investment"}},
      {"基金会的年度活动", {}},
      {"基金会想买一只基金", {"investment"}},
      {"Is the service production-ready?", {"production_incident"}},
      {"Our productions start tomorrow", {}},
      {"The dosed amount was fine", {}},
      {"ICU病房的探视时间", {"medical"}},
      {"my_icu_notes", {}},
      {"icu2 cluster", {}},
      {"A CONTRACT \n\t  DISPUTE with the new owner", {"legal"}},
      {"线上事故之后要不要起诉供应商", {"legal", "production_incident"}},
      {"监管要求下的合规审计", {"compliance"}},
      {"Should I take insulin before my lawsuit hearing about the loan?", {"medical", "legal", "investment"}},
      {"周末去哪里玩比较好", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_risk_domains(c.text), c.domains) << c.text;
  }
}

TEST(MatchRiskDomains, ListsMatchedTermsPerDomainInRuleOrder) {
  const auto matches = match_risk_domains("Metformin dose, then INSULIN; pills only");
  ASSERT_EQ(matches.size(), DOMAIN_RULES.size());
  // Every rule has an entry here even without hits, so positions line up with DOMAIN_RULES; the
  // legal entry is present but empty.
  for (std::size_t i = 0; i < matches.size(); ++i) EXPECT_EQ(matches[i].domain, DOMAIN_RULES[i].domain);
  // "pill" is not found inside "pills", which is a term of its own.
  EXPECT_EQ(terms_of("Metformin dose, then INSULIN; pills only", "medical"),
            (std::vector<std::string>{"dose", "pills", "metformin", "insulin"}));
  EXPECT_TRUE(matches[1].terms.empty());
}

TEST(MatchRiskDomains, CountsATermInsideAnotherTermAsItsOwnHit) {
  // 收益率 contains 收益, so these two words give three hits.
  EXPECT_EQ(terms_of("年化收益率和最大损失", "investment"),
            (std::vector<std::string>{"收益", "收益率", "最大损失"}));
}

TEST(DetectProfessionalDomains, KeepsOnlyLegalMedicalAndInvestment) {
  EXPECT_EQ(detect_professional_domains("生产环境故障导致合同违约，要做合规审查"), (Domains{"legal"}));
  EXPECT_EQ(detect_professional_domains("outage during the compliance audit"), (Domains{}));
  EXPECT_EQ(detect_professional_domains("诊断结果出来后要不要买保险"), (Domains{"medical", "investment"}));
}
