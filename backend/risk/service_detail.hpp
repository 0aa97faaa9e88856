#pragma once

// Helpers shared by the operations of HighRiskService.

#include "risk/high_risk_error.hpp"
#include "risk/high_risk_records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace veltrin::sqlite {
class Database;
}

namespace veltrin::risk::detail {

[[noreturn]] void throw_case_missing();
// The derived case, or nothing when the run has none.
std::optional<HighRiskRun> load_case(sqlite::Database& db, const std::string& run_id, Timestamp now);
HighRiskRun require_case(sqlite::Database& db, const std::string& run_id, Timestamp now);
// 403 "HIGH_RISK_ACTOR_NOT_AUTHORIZED" unless the actor is the one who asked.
void require_requester(const std::string& requested_by, const std::string& actor_id);
HighRiskError reviewer_refusal();
// Audits that an operation on the case revoked `revoked` pending or granted
// approvals at once; nothing is written when none was revoked.
void audit_approvals_revoked(sqlite::Database& db, const HighRiskRun& c, const std::string& actor_id,
                             const std::string& reason_code, int revoked, Timestamp at);

}  // namespace veltrin::risk::detail
