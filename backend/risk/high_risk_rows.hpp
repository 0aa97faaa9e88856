#pragma once

// The rows of high-risk cases: reading and writing the case, its evidence,
// verifications, professional reviews, approvals and audit trail. Callers
// hold the transaction; nothing here opens one.

#include "risk/high_risk_records.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::risk::rows {

std::string time_text(Timestamp ts);
// A stored time without an offset is read as UTC.
Timestamp stored_time(std::string_view text);

// The stored columns of a case; evidence, reviews and assurance left empty.
std::optional<HighRiskRun> read_case(sqlite::Database& db, std::string_view run_id);
bool case_exists(sqlite::Database& db, std::string_view run_id);
std::optional<HighRiskRunStatus> read_case_status(sqlite::Database& db, std::string_view run_id);
void insert_case(sqlite::Database& db, const HighRiskRun& value);
// Raises the version by one and stores the case only where the version read
// is still the stored one; 409 "HIGH_RISK_STATE_CONFLICT" otherwise.
void store_case(sqlite::Database& db, HighRiskRun& value, Timestamp now);

// Evidence in submission order, each with the status of its latest
// verification ("expired" once its expiry has passed).
std::vector<EvidenceRecord> read_evidence(sqlite::Database& db, std::string_view run_id, Timestamp now);
void insert_evidence(sqlite::Database& db, const EvidenceRecord& value);
void insert_verification(sqlite::Database& db, const EvidenceVerificationRecord& value);
std::optional<EvidenceVerificationRecord> read_verification(sqlite::Database& db, std::string_view run_id,
                                                            std::string_view verification_id);

std::vector<ProfessionalReviewRecord> read_reviews(sqlite::Database& db, std::string_view run_id);
void insert_review(sqlite::Database& db, const ProfessionalReviewRecord& value);

std::optional<ApprovalRecord> read_approval(sqlite::Database& db, std::string_view run_id,
                                            std::string_view approval_id);
std::optional<ApprovalRecord> latest_approval(sqlite::Database& db, std::string_view run_id);
// Approvals of the run still "pending" or "approved" and not consumed.
std::vector<ApprovalRecord> open_approvals(sqlite::Database& db, std::string_view run_id);
// Every open approval of every run whose expiry is at or before `now`.
std::vector<ApprovalRecord> stale_approvals(sqlite::Database& db, Timestamp now);
void insert_approval(sqlite::Database& db, const ApprovalRecord& value);
// Moves the approval out of `from` (decided now); false when it was no longer in it.
bool decide_approval_row(sqlite::Database& db, std::string_view approval_id, ApprovalStatus from, ApprovalStatus to,
                         Timestamp decided_at, const std::optional<std::string>& decided_by,
                         const std::optional<std::string>& reason);
// Marks the approval expired while it is still pending or approved and unconsumed.
bool expire_approval_row(sqlite::Database& db, std::string_view approval_id, Timestamp now);
// Revokes every open (pending or approved, unconsumed) approval of the run;
// answers how many.
int revoke_open_approvals(sqlite::Database& db, std::string_view run_id, const std::string& actor,
                          const std::string& reason, Timestamp now);
bool consume_approval_row(sqlite::Database& db, std::string_view approval_id, Timestamp now);

struct AuditEntry {
  std::string run_id;
  std::string event_type;
  ActorType actor_type = ActorType::system;
  std::optional<std::string> actor_id;
  std::optional<HighRiskRunStatus> previous_status;
  std::optional<HighRiskRunStatus> new_status;
  std::optional<std::string> request_hash;
  std::optional<std::string> response_hash;
  nlohmann::json metadata = nlohmann::json::object();
};

// Keeps only whitelisted metadata keys with plain values, strings cut to 256
// characters, so no user, model or document text enters the trail.
nlohmann::json filter_audit_metadata(const nlohmann::json& metadata);
void append_audit(sqlite::Database& db, const AuditEntry& entry, Timestamp now);
std::vector<AuditEvent> read_audit(sqlite::Database& db, std::string_view run_id);
// The public projection of the trail, built straight from the stored columns.
nlohmann::json read_public_audit(sqlite::Database& db, std::string_view run_id);

}  // namespace veltrin::risk::rows
