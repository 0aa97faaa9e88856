#pragma once

// The diagnostics bundle a user can hand to anyone helping them: a README and
// one report on the runtime, the database's health, the readiness of the
// providers and seats, and which log files exist. It is built from counts,
// flags and references only, so it carries no conversation, log content,
// credential, cookie, token, host name or path.

#include "common/clock.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>

namespace veltrin::store {
class RunStore;
}

namespace veltrin::providers {
class ProviderMap;
struct AgentAssignmentsConfig;
}  // namespace veltrin::providers

namespace veltrin::maintenance {

inline constexpr int DIAGNOSTICS_SCHEMA_VERSION = 1;

// VELTRIN_LOG_DIR when set and not empty ("~" expanded, absolute, links
// resolved); otherwise the platform's place for the application's logs.
std::filesystem::path log_dir();

// The known log files of `dir` by name, size and modification time, in name
// order; never their content. Empty when `dir` is not a directory.
nlohmann::json log_manifest(const std::filesystem::path& dir);

nlohmann::json diagnostic_report(store::RunStore& runs, const providers::ProviderMap& providers,
                                 const providers::AgentAssignmentsConfig& assignments, Timestamp generated_at);

std::string diagnostic_readme(Timestamp generated_at);

// The ZIP archive: README.txt, then diagnostics.json (keys sorted at every
// level, two-space indent, UTF-8), both DEFLATE-compressed, made in memory.
std::string build_diagnostic_bundle(store::RunStore& runs, const providers::ProviderMap& providers,
                                    const providers::AgentAssignmentsConfig& assignments);

// "veltrin-diagnostics-YYYYMMDD-HHMMSS.zip" for `now`.
std::string diagnostic_file_name(Timestamp now);

}  // namespace veltrin::maintenance
