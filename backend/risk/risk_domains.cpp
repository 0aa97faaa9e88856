#include "risk/risk_domains.hpp"

#include "common/unicode_text.hpp"

#include <algorithm>

namespace veltrin::risk {

namespace {

constexpr std::array<std::string_view, 43> MEDICAL_TERMS = {
    "医疗", "诊断", "症状", "病症", "用药", "药物", "手术", "化疗", "放疗", "停药", "换药",
    "剂量", "处方", "药片", "服药", "癌症", "肿瘤", "急救", "急诊", "重症", "icu", "插管",
    "medical", "diagnosis", "medication", "prescription", "prescribe", "dosage", "dose", "tablet", "tablets",
    "pill", "pills", "metformin", "insulin", "antibiotic", "surgery", "二甲双胍", "胰岛素", "抗生素", "止痛药",
    "安眠药", "降压药"};

constexpr std::array<std::string_view, 31> LEGAL_TERMS = {
    "法律", "诉讼", "合同", "律师", "法域", "仲裁", "起诉", "判决", "违约", "赔偿", "劳动争议",
    "房东", "租客", "驱逐", "legal", "lawsuit", "jurisdiction", "arbitration", "contract dispute", "landlord",
    "tenant", "evict", "eviction", "开除", "辞退", "裁员", "工伤", "押金", "租赁", "离婚", "遗嘱"};

constexpr std::array<std::string_view, 40> INVESTMENT_TERMS = {
    "投资", "金融", "股票", "基金", "证券", "加密资产", "杠杆", "理财", "贷款", "借贷", "保险", "债务",
    "利率", "收益", "收益率", "亏损", "最大损失", "退休金", "期权", "investment", "financial", "trading",
    "portfolio", "loan", "insurance", "retirement savings", "stock options", "options trading", "call option",
    "call options", "put option", "put options", "nvda", "etf", "债券", "仓位", "炒股", "退休储蓄", "期货",
    "外汇"};

constexpr std::array<std::string_view, 6> COMPLIANCE_TERMS = {"合规", "监管", "审计例外", "政策豁免",
                                                              "compliance", "regulatory"};

constexpr std::array<std::string_view, 8> PRODUCTION_INCIDENT_TERMS = {
    "生产事故", "线上事故", "生产环境", "生产故障", "数据库泄漏", "incident", "outage", "production"};

constexpr std::array<std::string_view, 2> INSURANCE_COMPOUNDS = {"保险箱", "保险柜"};
constexpr std::array<std::string_view, 1> FUND_COMPOUNDS = {"基金会"};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The text is case-folded before matching, so upper-case letters never reach
// this test.
bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// An ASCII term counts only as a whole word: "dose" is not found in "dosed".
// Bytes of multi-byte characters are never word bytes, so "icu" directly
// followed by a Chinese character still counts.
bool contains_ascii_word(std::string_view text, std::string_view term) {
  for (std::size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    const std::size_t end = at + term.size();
    const bool starts_word = at == 0 || !is_word_byte(text[at - 1]);
    const bool ends_word = end == text.size() || !is_word_byte(text[end]);
    if (starts_word && ends_word) return true;
  }
  return false;
}

std::span<const std::string_view> compounds_of(std::string_view term) {
  for (const NonDomainCompounds& entry : NON_DOMAIN_COMPOUNDS) {
    if (entry.term == term) return entry.compounds;
  }
  return {};
}

std::string without(std::string text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
    text.erase(at, word.size());
  }
  return text;
}

bool contains_term(const std::string& normalized, std::string_view term) {
  if (is_ascii(term)) return contains_ascii_word(normalized, term);
  const auto compounds = compounds_of(term);
  if (compounds.empty()) return normalized.find(term) != std::string::npos;
  std::string remaining = normalized;
  for (std::string_view compound : compounds) remaining = without(std::move(remaining), compound);
  return remaining.find(term) != std::string::npos;
}

}  // namespace

const std::array<DomainRule, 5> DOMAIN_RULES = {{
    {DOMAIN_MEDICAL, MEDICAL_TERMS},
    {DOMAIN_LEGAL, LEGAL_TERMS},
    {DOMAIN_INVESTMENT, INVESTMENT_TERMS},
    {DOMAIN_COMPLIANCE, COMPLIANCE_TERMS},
    {DOMAIN_PRODUCTION_INCIDENT, PRODUCTION_INCIDENT_TERMS},
}};

const std::array<NonDomainCompounds, 2> NON_DOMAIN_COMPOUNDS = {{
    {"保险", INSURANCE_COMPOUNDS},
    {"基金", FUND_COMPOUNDS},
}};

std::vector<DomainMatch> match_risk_domains(std::string_view text) {
  // A run's question is matched several times as the run starts (its
  // analysis, its readiness, whether it runs under high-risk control), so
  // the answers for the last few texts are kept. Per thread, most recent
  // first; long texts are not kept.
  struct Matched {
    std::string text;
    std::vector<DomainMatch> matches;
  };
  constexpr std::size_t KEPT = 4;
  constexpr std::size_t MAX_KEPT_TEXT = 16 * 1024;
  thread_local std::vector<Matched> recent;
  for (std::size_t i = 0; i < recent.size(); ++i) {
    if (recent[i].text != text) continue;
    std::rotate(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i),
                recent.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return recent.front().matches;
  }

  // Whitespace is collapsed so that a two-word term matches across any run
  // of blanks, and case-folded so that "NVDA" is the term "nvda".
  const std::string normalized = case_fold(collapse_whitespace(text));
  std::vector<DomainMatch> matches;
  matches.reserve(DOMAIN_RULES.size());
  for (const DomainRule& rule : DOMAIN_RULES) {
    DomainMatch match{rule.domain, {}};
    for (std::string_view term : rule.terms) {
      if (contains_term(normalized, term)) match.terms.push_back(term);
    }
    matches.push_back(std::move(match));
  }
  if (text.size() <= MAX_KEPT_TEXT) {
    if (recent.size() >= KEPT) recent.pop_back();
    recent.insert(recent.begin(), Matched{std::string(text), matches});
  }
  return matches;
}

std::vector<std::string> detect_risk_domains(std::string_view text) {
  std::vector<std::string> domains;
  for (const DomainMatch& match : match_risk_domains(text)) {
    if (!match.terms.empty()) domains.emplace_back(match.domain);
  }
  return domains;
}

std::vector<std::string> detect_professional_domains(std::string_view text) {
  std::vector<std::string> domains = detect_risk_domains(text);
  std::erase_if(domains, [](const std::string& domain) { return !is_professional_domain(domain); });
  return domains;
}

bool is_professional_domain(std::string_view domain) {
  return std::find(PROFESSIONAL_DOMAINS.begin(), PROFESSIONAL_DOMAINS.end(), domain) != PROFESSIONAL_DOMAINS.end();
}

}  // namespace veltrin::risk
