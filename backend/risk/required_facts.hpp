#pragma once

#include "risk/risk_records.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrin::risk {

struct FactDefinition {
  std::string_view domain;
  std::string_view fact_id;  // unique across the whole table
  std::string_view name;
  std::string_view description;
};

// The critical facts of each domain, grouped by domain in rule order, with
// the "general_high_risk" fallback last.
extern const std::array<FactDefinition, 17> DOMAIN_FACTS;

// The facts a case with this assessment must have stated: those of each
// detected domain in order (the fallback's for a domain without its own),
// each fact once, all required and critical.
std::vector<RequiredFact> required_facts_for(const RiskAssessment& assessment);

// The domain whose table lists the fact; nullopt for an unknown id, which
// callers treat as "general_high_risk".
std::optional<std::string_view> domain_for_fact_id(std::string_view fact_id);

}  // namespace veltrin::risk
