/*
 * Converts risk assessments and required facts between JSON and their structs, and holds the
 * limits a record must meet on reading. Each from_json starts from the struct's defaults and reads
 * key by key through one ObjectFields, so an absent optional key leaves its default standing. A
 * size or range check is chained to the read of its field and runs when that read succeeded.
 * to_json writes the same keys back without checking them, and validate hands a built struct to
 * validate_by_reading.
 */
#include "risk/risk_records.hpp"

#include "common/json_record_reader.hpp"

namespace veltrin::risk {

namespace {

constexpr std::size_t MAX_DETECTED_DOMAINS = 10;
constexpr std::size_t MAX_REASONS = 20;

// Explicit ASCII ranges keep the answer independent of the locale. Upper-case letters and the
// bytes of non-ASCII characters fall outside them.
bool is_fact_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Reads an optional text field that may be null, with an upper bound.
void read_bounded(ObjectFields& fields, const char* key, std::optional<std::string>& out, std::size_t max) {
  // A key that is present may still hold null, so the second test guards the dereference.
  if (fields.optional(key, out) && out) check_max_length(fields, key, *out, max);
}

}  // namespace

// "a1" and "0_x" pass; "a" is too short, "-a" starts with a separator and "A1" has an upper-case
// letter. The size check comes first, so front() never sees an empty view.
bool is_valid_fact_id(std::string_view text) {
  if (text.size() < 2 || text.size() > 64) return false;
  if (text.front() == '_' || text.front() == '-') return false;
  for (const char c : text) {
    if (!is_fact_id_char(c)) return false;
  }
  return true;
}

RiskAssessment RiskAssessment::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RiskAssessment v;
  ObjectFields f(j, r, at);
  if (f.required("run_id", v.run_id)) check_length(f, "run_id", v.run_id, 1, 128);
  f.required("risk_tier", v.risk_tier);
  f.required("original_risk_tier", v.original_risk_tier);
  if (f.optional("detected_domains", v.detected_domains)) {
    check_max_items(f, "detected_domains", v.detected_domains.size(), MAX_DETECTED_DOMAINS);
  }
  if (f.optional("reasons", v.reasons)) check_max_items(f, "reasons", v.reasons.size(), MAX_REASONS);
  if (f.required("classifier_version", v.classifier_version)) {
    check_length(f, "classifier_version", v.classifier_version, 1, 64);
  }
  // Without the key the confidence stays at 0.5, inside the range.
  if (f.optional("confidence", v.confidence)) check_range(f, "confidence", v.confidence, 0.0, 1.0);
  f.optional("requires_user_confirmation", v.requires_user_confirmation);
  // When the key is absent, the time stays the one at which v was constructed above, so two
  // readings of the same JSON can compare unequal.
  f.optional("assessed_at", v.assessed_at);
  f.optional("manually_overridden", v.manually_overridden);
  read_bounded(f, "override_actor_id", v.override_actor_id, 128);
  read_bounded(f, "override_reason", v.override_reason, 1000);
  return v;
}

nlohmann::json to_json(const RiskAssessment& v) {
  return {
      {"run_id", v.run_id},
      {"risk_tier", enum_json(v.risk_tier)},
      {"original_risk_tier", enum_json(v.original_risk_tier)},
      {"detected_domains", v.detected_domains},
      {"reasons", v.reasons},
      {"classifier_version", v.classifier_version},
      {"confidence", v.confidence},
      {"requires_user_confirmation", v.requires_user_confirmation},
      {"assessed_at", timestamp_json(v.assessed_at)},
      {"manually_overridden", v.manually_overridden},
      {"override_actor_id", optional_json(v.override_actor_id)},
      {"override_reason", optional_json(v.override_reason)},
  };
}

RequiredFact RequiredFact::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RequiredFact v;
  ObjectFields f(j, r, at);
  // The pattern is tested after a successful read, so a missing id is not also reported as a
  // malformed one.
  if (f.required("fact_id", v.fact_id) && !is_valid_fact_id(v.fact_id)) {
    f.fail("fact_id", "事实编号只能由小写字母、数字、下划线和连字符组成，长度 2 到 64", "string_pattern_mismatch");
  }
  if (f.required("name", v.name)) check_length(f, "name", v.name, 1, 160);
  if (f.optional("description", v.description)) check_max_length(f, "description", v.description, 1000);
  f.optional("required", v.required);
  if (f.optional("value", v.value) && v.value) {
    // trimmed points into the string held by v.value. It is copied into a new string before the
    // assignment replaces that buffer, and must not be used afterwards.
    const std::string_view trimmed = trim_unicode(*v.value);
    if (trimmed.empty()) {
      v.value.reset();
    } else {
      v.value = std::string(trimmed);
      // The limit counts what is left after trimming: 4000 letters with a space on each side still
      // fit.
      check_max_length(f, "value", *v.value, 4000);
    }
  }
  f.optional("source", v.source);
  f.optional("verified", v.verified);
  f.optional("materiality", v.materiality);
  read_bounded(f, "source_ref", v.source_ref, 2000);
  read_bounded(f, "source_title", v.source_title, 300);
  read_bounded(f, "source_version", v.source_version, 160);
  f.optional("source_timestamp", v.source_timestamp);
  f.optional("expires_at", v.expires_at);
  read_bounded(f, "verification_method", v.verification_method, 500);
  read_bounded(f, "verified_by", v.verified_by, 128);
  f.optional("verified_at", v.verified_at);
  // An absent status stays legacy_default, which keeps such a record apart from one explicitly
  // marked unverified.
  f.optional("verification_status", v.verification_status);
  // The call takes no list of keys, so the read of a new field belongs above it.
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const RequiredFact& v) {
  // An unset time is written as an explicit null, so the key is present in the output either way.
  const auto optional_timestamp = [](const std::optional<Timestamp>& ts) {
    return ts ? timestamp_json(*ts) : nlohmann::json(nullptr);
  };
  return {
      {"fact_id", v.fact_id},
      {"name", v.name},
      {"description", v.description},
      {"required", v.required},
      {"value", optional_json(v.value)},
      {"source", enum_json(v.source)},
      {"verified", v.verified},
      {"materiality", enum_json(v.materiality)},
      {"source_ref", optional_json(v.source_ref)},
      {"source_title", optional_json(v.source_title)},
      {"source_version", optional_json(v.source_version)},
      {"source_timestamp", optional_timestamp(v.source_timestamp)},
      {"expires_at", optional_timestamp(v.expires_at)},
      {"verification_method", optional_json(v.verification_method)},
      {"verified_by", optional_json(v.verified_by)},
      {"verified_at", optional_timestamp(v.verified_at)},
      {"verification_status", enum_json(v.verification_status)},
  };
}

void validate(const RiskAssessment& value) { validate_by_reading(value); }
void validate(const RequiredFact& value) { validate_by_reading(value); }

}  // namespace veltrin::risk
