/*
 * Picks a run's list fields out of its full JSON and reduces the final decision to a flag.
 */
#include "engine/run_summary.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::engine {

nlohmann::json run_summary(const nlohmann::json& full_record) {
  nlohmann::json summary;
  for (const char* key : {"id", "question", "mode", "status", "created_at", "provider_id", "participant_roles",
                          "seat_assignments", "usage"}) {
    // at() throws on a missing key, so the input must be a complete record.
    summary[key] = full_record.at(key);
  }
  summary["has_final_decision"] = !full_record.at("final_decision").is_null();
  return summary;
}

nlohmann::json run_summary(const RunRecord& run) { return run_summary(to_json(run)); }

}  // namespace veltrin::engine
