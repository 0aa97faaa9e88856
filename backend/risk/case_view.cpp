/*
 * Turns the raw rows of a case into the assurance that the gate checks read. derive_case loads
 * evidence and reviews, then derive_assurance ties each fact to its latest matching evidence,
 * copies that evidence's details onto the fact, and decides whether the case is complete, current,
 * free of conflict and fully reviewed. Reviews count only while their stored hashes equal the
 * current report and evidence snapshot, so a change to either drops them without touching their
 * rows. The check functions compute nothing themselves: they throw on the flags left in the case,
 * so a derivation has to come first.
 */
#include "risk/case_view.hpp"

#include "common/hashing.hpp"
#include "risk/high_risk_error.hpp"
#include "risk/high_risk_policy.hpp"
#include "risk/high_risk_rows.hpp"

#include <algorithm>
#include <map>

namespace veltrin::risk {

namespace {

nlohmann::json optional_canonical_time(const std::optional<Timestamp>& ts) {
  return ts ? nlohmann::json(canonical_timestamp_text(*ts)) : nlohmann::json(nullptr);
}

// Keeps first-seen order and drops an exact repeat, so two facts with the same name and the same
// problem give one reason.
void add_reason(std::vector<std::string>& reasons, std::string reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(std::move(reason));
}

// Unexpired and bound to what the case holds now.
bool review_is_bound(const ProfessionalReviewRecord& r, const std::string& report, const std::string& snapshot,
                     Timestamp now) {
  // The comparison is strict: a review whose expires_at equals now has already lapsed.
  return r.expires_at > now && constant_time_equals(r.report_hash, report) &&
         constant_time_equals(r.evidence_snapshot_hash, snapshot);
}

}  // namespace

std::string fact_value_hash(const std::string& value) { return canonical_hash(nlohmann::json(value)); }

std::string evidence_snapshot_hash(const std::vector<EvidenceRecord>& evidence) {
  nlohmann::json list = nlohmann::json::array();
  // Status and expiry are part of each entry, so re-verifying a record changes the snapshot just
  // as adding one does, and reviews signed against the earlier snapshot stop counting.
  for (const EvidenceRecord& e : evidence) {
    list.push_back({{"evidence_id", e.evidence_id},
                    {"fact_id", e.fact_id},
                    {"fact_value_hash", e.fact_value_hash},
                    {"status", std::string(enum_text(e.verification_status))},
                    {"content_sha256", e.content_sha256 ? nlohmann::json(*e.content_sha256) : nlohmann::json()},
                    {"source_timestamp", canonical_timestamp_text(e.source_timestamp)},
                    {"expires_at", optional_canonical_time(e.expires_at)}});
  }
  return canonical_hash(list);
}

void derive_case(sqlite::Database& db, HighRiskRun& c, Timestamp now) {
  c.evidence_records = rows::read_evidence(db, c.run_id, now);
  c.professional_reviews = rows::read_reviews(db, c.run_id);
  derive_assurance(c, now);
}

// Works in three passes: bind evidence to facts, judge each fact, then judge the reviews. It
// overwrites the facts' evidence fields and the whole assurance, so it can be run again after a
// change to the case.
void derive_assurance(HighRiskRun& c, Timestamp now) {
  HighRiskAssuranceStatus assurance;
  std::vector<std::string> reasons;

  // A later evidence for the same value replaces an earlier one.
  std::map<std::string, const EvidenceRecord*> binding;
  for (const EvidenceRecord& e : c.evidence_records) {
    for (const RequiredFact& fact : c.required_facts) {
      // Evidence is tied to the value it was given for, not just to the fact. If a fact changes
      // from "10" to "12", evidence hashed for "10" no longer binds and the fact falls back to
      // unverified.
      if (fact.fact_id == e.fact_id && fact.value && constant_time_equals(e.fact_value_hash, fact_value_hash(*fact.value))) {
        binding[fact.fact_id] = &e;
      }
    }
  }

  // The flags start at the favourable answer and a fact can only worsen them, so one bad fact is
  // enough and the order of facts does not matter.
  bool current = true;
  bool conflict = false;
  bool complete = true;
  for (RequiredFact& fact : c.required_facts) {
    if (!fact.value) add_reason(reasons, "关键事实未填写：" + fact.name);
    const auto bound = binding.find(fact.fact_id);
    // A fact without a value also lands here, since the binding pass skips it.
    if (bound == binding.end()) {
      if (fact.required) add_reason(reasons, "缺少证据：" + fact.name);
      fact.verified = false;
      fact.verification_status = VerificationStatus::unverified;
      current = false;
      if (fact.required) complete = false;
      continue;
    }
    const EvidenceRecord& e = *bound->second;
    const bool evidence_current = evidence_is_current(e.expires_at, now);
    if (!evidence_current) current = false;
    // Tests the record's own status, before expiry is applied, so rejected evidence stays a
    // conflict after it runs out. Only the bound record is looked at: a later verified record for
    // the same value clears the conflict.
    if (e.verification_status == VerificationStatus::rejected ||
        e.verification_status == VerificationStatus::conflicting) {
      conflict = true;
    }
    // Expiry outranks the stored status. A verified record past its expiry becomes expired here,
    // which adds a reason, makes a required fact incomplete and sets fact.verified to false.
    const VerificationStatus status = evidence_current ? e.verification_status : VerificationStatus::expired;
    if (fact.required && status != VerificationStatus::verified) {
      add_reason(reasons, "证据未有效核验：" + fact.name + "（" + std::string(enum_text(status)) + "）");
    }
    if (fact.required && (!fact.value || status != VerificationStatus::verified)) complete = false;
    fact.source = e.source_type == EvidenceSourceType::manual ? FactSource::user
                  : e.source_type == EvidenceSourceType::document ? FactSource::document
                                                                   : FactSource::tool;
    fact.source_ref = e.source_ref;
    fact.source_title = e.source_title;
    fact.source_version = e.source_version;
    fact.source_timestamp = e.source_timestamp;
    fact.expires_at = e.expires_at;
    fact.verification_method = e.verification_method;
    fact.verified_by = e.verified_by;
    fact.verified_at = e.verified_at;
    fact.verification_status = status;
    fact.verified = status == VerificationStatus::verified;
  }
  for (const RequiredFact& fact : c.required_facts) {
    if (fact.required && !fact.value) complete = false;
  }

  assurance.medical_red_flag = medical_red_flag(c.risk_assessment, c.required_facts);
  if (assurance.medical_red_flag) add_reason(reasons, "医疗紧急红旗需要线下急救或专业人员接管");
  assurance.evidence_complete = complete;
  assurance.evidence_current = current;
  assurance.evidence_conflict = conflict;
  c.assurance = assurance;

  bool review_complete = false;
  // Without a report there is nothing to review, so the flag stays false and no reason is added.
  if (c.report_hash) {
    const std::vector<ProfessionalReviewRecord> valid = valid_professional_reviews(c, now);
    review_complete = true;
    // One unapproved domain fails the whole case. For two detected domains with a valid approval
    // for only the first, the second finds no entry and the flag turns false.
    for (const std::string& domain : c.risk_assessment.detected_domains) {
      const auto it = std::find_if(valid.begin(), valid.end(),
                                   [&](const ProfessionalReviewRecord& r) { return r.domain == domain; });
      if (it == valid.end() || it->decision != ProfessionalReviewDecision::approved) review_complete = false;
    }
    if (!review_complete) add_reason(reasons, "专业复核未覆盖全部高风险领域或已过期");
  }
  c.assurance.professional_review_complete = review_complete;
  c.assurance.blocking_reasons = std::move(reasons);
}

std::size_t missing_critical_count(const HighRiskRun& c) {
  return static_cast<std::size_t>(std::count_if(c.required_facts.begin(), c.required_facts.end(), [](const RequiredFact& f) {
    return f.materiality == Materiality::critical && !f.value;
  }));
}

std::vector<ProfessionalReviewRecord> valid_professional_reviews(const HighRiskRun& c, Timestamp now) {
  const std::string report = c.report_hash.value_or("");
  const std::string snapshot = evidence_snapshot_hash(c.evidence_records);
  std::vector<ProfessionalReviewRecord> latest;  // one per domain, in first-seen order
  // Relies on the list running from oldest to newest: a later bound review overwrites the kept one
  // for its domain. An approval followed by a rejection therefore leaves the rejection.
  for (const ProfessionalReviewRecord& r : c.professional_reviews) {
    if (!review_is_bound(r, report, snapshot, now)) continue;
    const auto same = std::find_if(latest.begin(), latest.end(),
                                   [&](const ProfessionalReviewRecord& kept) { return kept.domain == r.domain; });
    if (same == latest.end()) {
      latest.push_back(r);
    } else {
      *same = r;
    }
  }
  return latest;
}

bool gave_approving_review(const HighRiskRun& c, const std::string& actor_id, Timestamp now) {
  const std::string report = c.report_hash.value_or("");
  const std::string snapshot = evidence_snapshot_hash(c.evidence_records);
  // Walks the full list because valid_professional_reviews would already have dropped a review
  // that was later replaced.
  return std::any_of(c.professional_reviews.begin(), c.professional_reviews.end(),
                     [&](const ProfessionalReviewRecord& r) {
                       return r.decision == ProfessionalReviewDecision::approved &&
                              constant_time_equals(r.reviewer_id, actor_id) &&
                              review_is_bound(r, report, snapshot, now);
                     });
}

void check_evidence_ready(const HighRiskRun& c) {
  // Reads only the assurance stored in the case, which is as fresh as the last derive_assurance on
  // this object.
  if (c.assurance.medical_red_flag) {
    throw HighRiskError(409, "MEDICAL_RED_FLAG_ESCALATION_REQUIRED",
                        "检测到医疗紧急红旗，系统不能形成可执行结论；请立即联系当地急救或具备资质的医疗人员。");
  }
  if (c.assurance.evidence_conflict) {
    throw HighRiskError(409, "HIGH_RISK_EVIDENCE_CONFLICT", "证据存在冲突或被复核人否定，必须先解决冲突。");
  }
  if (!c.assurance.evidence_complete || !c.assurance.evidence_current) {
    throw HighRiskError(409, "HIGH_RISK_EVIDENCE_NOT_READY", "每项关键事实都必须有当前有效且经授权人员核验的证据。");
  }
}

void check_professional_review_ready(const HighRiskRun& c) {
  check_evidence_ready(c);
  if (!c.assurance.professional_review_complete) {
    throw HighRiskError(409, "PROFESSIONAL_REVIEW_REQUIRED",
                        "医疗、法律、投资或合规领域的专业复核尚未覆盖全部领域，或复核已过期。");
  }
}

}  // namespace veltrin::risk
