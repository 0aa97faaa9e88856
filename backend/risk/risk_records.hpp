#pragma once

#include "common/clock.hpp"
#include "common/enum_text.hpp"
#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::risk {

// Severity of a high-risk case; the classifier yields only high and critical,
// the lower tiers come from a reviewer's override.
enum class RiskTier { normal, elevated, high, critical };

enum class VerificationStatus { unverified, pending, verified, rejected, conflicting, expired, legacy_default };

// Who supplied a fact's value.
enum class FactSource { user, document, tool, system, unknown };

enum class Materiality { low, medium, high, critical };

// The classification stored with every high-risk case.
struct RiskAssessment {
  std::string run_id;
  RiskTier risk_tier = RiskTier::high;
  RiskTier original_risk_tier = RiskTier::high;
  std::vector<std::string> detected_domains;
  std::vector<std::string> reasons;
  std::string classifier_version;
  double confidence = 0.5;
  bool requires_user_confirmation = true;
  Timestamp assessed_at = utc_now();
  bool manually_overridden = false;
  std::optional<std::string> override_actor_id;
  std::optional<std::string> override_reason;

  static RiskAssessment from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RiskAssessment&, const RiskAssessment&) = default;
};

// A critical fact a human must state (and later prove) before a case may
// reach a conclusion.
struct RequiredFact {
  std::string fact_id;
  std::string name;
  std::string description;
  bool required = true;
  std::optional<std::string> value;
  FactSource source = FactSource::unknown;
  bool verified = false;
  Materiality materiality = Materiality::critical;
  std::optional<std::string> source_ref;
  std::optional<std::string> source_title;
  std::optional<std::string> source_version;
  std::optional<Timestamp> source_timestamp;
  std::optional<Timestamp> expires_at;
  std::optional<std::string> verification_method;
  std::optional<std::string> verified_by;
  std::optional<Timestamp> verified_at;
  VerificationStatus verification_status = VerificationStatus::legacy_default;

  // Strict: undeclared keys are refused. The value is trimmed and a blank
  // value reads as no value.
  static RequiredFact from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const RequiredFact&, const RequiredFact&) = default;
};

nlohmann::json to_json(const RiskAssessment& value);
nlohmann::json to_json(const RequiredFact& value);
void validate(const RiskAssessment& value);
void validate(const RequiredFact& value);

// "^[a-z0-9][a-z0-9_-]{1,63}$"
bool is_valid_fact_id(std::string_view text);

}  // namespace veltrin::risk

namespace veltrin {

template <>
struct EnumText<risk::RiskTier> {
  static constexpr std::array<std::string_view, 4> names{"normal", "elevated", "high", "critical"};
};

template <>
struct EnumText<risk::VerificationStatus> {
  static constexpr std::array<std::string_view, 7> names{"unverified", "pending",  "verified",      "rejected",
                                                          "conflicting", "expired", "legacy_default"};
};

template <>
struct EnumText<risk::FactSource> {
  static constexpr std::array<std::string_view, 5> names{"user", "document", "tool", "system", "unknown"};
};

template <>
struct EnumText<risk::Materiality> {
  static constexpr std::array<std::string_view, 4> names{"low", "medium", "high", "critical"};
};

}  // namespace veltrin
