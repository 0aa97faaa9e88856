#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::risk {

// Domain names shared with the reviewer-role policy.
inline constexpr std::string_view DOMAIN_MEDICAL = "medical";
inline constexpr std::string_view DOMAIN_LEGAL = "legal";
inline constexpr std::string_view DOMAIN_INVESTMENT = "investment";
inline constexpr std::string_view DOMAIN_COMPLIANCE = "compliance";
inline constexpr std::string_view DOMAIN_PRODUCTION_INCIDENT = "production_incident";
// Stands in for a high-risk question that names no rule domain.
inline constexpr std::string_view DOMAIN_GENERAL_HIGH_RISK = "general_high_risk";

// Domains whose cases need a licensed professional's review.
inline constexpr std::array<std::string_view, 3> PROFESSIONAL_DOMAINS = {DOMAIN_LEGAL, DOMAIN_MEDICAL,
                                                                         DOMAIN_INVESTMENT};

struct DomainRule {
  std::string_view domain;
  std::span<const std::string_view> terms;  // tried in this order
};

// The five rule domains in their fixed order.
extern const std::array<DomainRule, 5> DOMAIN_RULES;

// Words that contain a domain term without meaning it ("保险箱" is a safe,
// not insurance).
struct NonDomainCompounds {
  std::string_view term;
  std::span<const std::string_view> compounds;
};

extern const std::array<NonDomainCompounds, 2> NON_DOMAIN_COMPOUNDS;

struct DomainMatch {
  std::string_view domain;
  std::vector<std::string_view> terms;  // the terms found, in rule order
};

// One entry per rule domain, in rule order, each listing the terms found in
// the text (empty when none).
std::vector<DomainMatch> match_risk_domains(std::string_view text);

// The rule domains with at least one term in the text, in rule order.
std::vector<std::string> detect_risk_domains(std::string_view text);

// The detected domains that are professional domains, in rule order.
std::vector<std::string> detect_professional_domains(std::string_view text);

bool is_professional_domain(std::string_view domain);

}  // namespace veltrin::risk
