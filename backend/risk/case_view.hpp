#pragma once

// The derived view of a case and the gate checks the operations share.

#include "risk/high_risk_records.hpp"

#include <string>
#include <vector>

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::risk {

// The canonical hash of a fact value: the hash of its JSON string form.
std::string fact_value_hash(const std::string& value);

// The hash that binds professional reviews to the evidence as it stood.
std::string evidence_snapshot_hash(const std::vector<EvidenceRecord>& evidence);

// Fills the case's evidence and reviews from their rows and derives its facts'
// evidence fields and its assurance, as of `now`.
void derive_case(sqlite::Database& db, HighRiskRun& value, Timestamp now);

// The same derivation over evidence and reviews already at hand.
void derive_assurance(HighRiskRun& value, Timestamp now);

std::size_t missing_critical_count(const HighRiskRun& value);

// The reviews that still count: per domain, the newest unexpired one bound to
// the current report and evidence snapshot.
std::vector<ProfessionalReviewRecord> valid_professional_reviews(const HighRiskRun& value, Timestamp now);

// Whether the actor gave an approving review that is unexpired and bound to
// the current report and evidence snapshot. Every review counts, not only the
// one that decides its domain: a later review by someone else for the same
// domain does not free the first reviewer to approve the report too.
bool gave_approving_review(const HighRiskRun& value, const std::string& actor_id, Timestamp now);

// 409 refusals, tested in order: red flag, conflict, incomplete or stale evidence.
void check_evidence_ready(const HighRiskRun& value);
// Evidence ready, then every detected domain approved by a valid review.
void check_professional_review_ready(const HighRiskRun& value);

}  // namespace veltrin::risk
