/*
 * Gathers the state of the application into a JSON report and packs it with a README into a ZIP
 * held in memory. build_diagnostic_bundle takes one time stamp and drives the rest:
 * diagnostic_report sorts and numbers the providers, then hands those numbers to the seat entries,
 * so a seat points at its provider without showing the provider's id. Log files enter by metadata
 * alone, from the directory log_dir picks. The entry helpers turn keys, model names and error
 * texts into flags; a new field needs the same care, because the privacy flags and the README are
 * fixed text.
 */
#include "maintenance/diagnostics.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "maintenance/version.hpp"
#include "maintenance/zip_archive.hpp"
#include "providers/assignment_records.hpp"
#include "providers/provider_map.hpp"
#include "store/data_dir.hpp"
#include "store/run_store.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

namespace veltrin::maintenance {

namespace fs = std::filesystem;

namespace {

// Names must match exactly. Another .log file in the same directory is left out, so its name does
// not reach the report.
constexpr std::array<std::string_view, 7> VELTRIN_LOG_NAMES = {
    "update.log",         "backend.log",        "frontend.log",        "backend.stderr.log",
    "backend.stdout.log", "frontend.stderr.log", "frontend.stdout.log",
};

// Platform::other leaves the switch and is settled at compile time: "linux" in a Linux build,
// "unknown" elsewhere.
const char* platform_name() {
  switch (store::host_platform()) {
    case store::Platform::macos: return "darwin";
    case store::Platform::windows: return "win32";
    case store::Platform::other: break;
  }
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Only the machine field is used; the same struct also holds the host name, which the bundle
// promises to leave out.
std::string architecture() {
  utsname name{};
  if (uname(&name) != 0) return "unknown";
  return name.machine;
}

// __VERSION__ is fixed when this file is compiled, so the text names the compiler of the build,
// not anything installed on the user's machine.
std::string runtime_version() {
  std::string text = "C++ (g++ ";
  text.append(__VERSION__).append(")");
  return text;
}

// A credential counts as configured when the profile says one is saved, or else when the
// environment variable it refers to holds a non-empty value. The value is tested for emptiness and
// goes no further.
nlohmann::json provider_entry(const providers::ProviderProfile& profile, const std::string& reference) {
  bool credential = profile.credential_saved;
  if (!credential && profile.api_key_reference && !profile.api_key_reference->empty()) {
    const std::optional<std::string> value = env_value(profile.api_key_reference->c_str());
    credential = value && !value->empty();
  }
  // The default model is reduced to whether anything but white space is set, and the last error to
  // whether there is one, since either text could reveal more than the report may carry.
  return {
      {"provider_ref", reference},
      {"type", enum_text(profile.provider_type)},
      {"enabled", profile.enabled},
      {"active", profile.is_active},
      {"local_only", profile.local_only},
      {"credential_configured", credential},
      {"default_model_configured", !trim_unicode(profile.default_model).empty()},
      {"model_source", enum_text(profile.model_source)},
      {"model_count", profile.available_models.size()},
      {"last_health_check",
       profile.last_health_check ? nlohmann::json(format_iso(*profile.last_health_check)) : nlohmann::json(nullptr)},
      {"has_error", profile.last_error.has_value() && !profile.last_error->empty()},
  };
}

// Looks the seat's provider up by id in the references made by diagnostic_report. A seat whose
// provider is not among the profiles gets "unavailable" instead of the unknown id.
nlohmann::json assignment_entry(const providers::AgentModelAssignment& assignment, std::string role,
                                const std::map<std::string, std::string>& references) {
  const auto reference = references.find(assignment.provider_id);
  return {
      {"role", std::move(role)},
      {"provider_ref", reference == references.end() ? std::string("unavailable") : reference->second},
      {"model_configured", !trim_unicode(assignment.model).empty()},
      {"protocol", enum_text(assignment.protocol)},
      {"reasoning_effort", enum_text(assignment.reasoning_effort)},
      {"max_output_tokens", assignment.max_output_tokens},
      {"timeout_seconds", assignment.timeout_seconds},
  };
}

}  // namespace

fs::path log_dir() {
  const store::EnvLookup env = [](const char* name) { return env_value(name); };
  const store::Platform platform = store::host_platform();
  if (const auto configured = env("VELTRIN_LOG_DIR"); configured && !configured->empty()) {
    return store::resolve_path(store::expand_home(*configured, platform, env));
  }
  const fs::path home = store::home_dir(platform, env);
  // An empty variable counts as unset here; otherwise the result would be a relative path starting
  // at the application's own folder name.
  const auto non_empty = [&](const char* name) -> std::optional<fs::path> {
    const auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return fs::path(*value);
  };
  switch (platform) {
    case store::Platform::macos: return home / "Library" / "Logs" / "Veltrin";
    case store::Platform::windows:
      return non_empty("LOCALAPPDATA").value_or(home / "AppData" / "Local") / "Veltrin" / "logs";
    case store::Platform::other: break;
  }
  // With XDG_STATE_HOME set to /var/state this gives /var/state/veltrin/logs; without it,
  // .local/state/veltrin/logs under the home directory.
  return non_empty("XDG_STATE_HOME").value_or(home / ".local" / "state") / "veltrin" / "logs";
}

nlohmann::json log_manifest(const fs::path& dir) {
  nlohmann::json entries = nlohmann::json::array();
  // The error code overloads keep an unreadable directory from throwing: the listing ends at the
  // first error and the names found until then are still reported.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return entries;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".log")) continue;
    if (std::find(VELTRIN_LOG_NAMES.begin(), VELTRIN_LOG_NAMES.end(), name) == VELTRIN_LOG_NAMES.end()) continue;
    names.push_back(name);
  }
  // Directory iteration has no defined order, so sorting keeps two manifests of the same files
  // comparable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat info {};
    // A file can vanish between the listing and this call, for instance when logs are rotated; it
    // is then skipped and the report goes on.
    if (::stat((dir / name).c_str(), &info) != 0) continue;
    // Seconds and nanoseconds are joined at microsecond precision: 123456789 ns becomes 123456 µs,
    // the rest being cut off, not rounded.
    const auto modified = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec)) +
                          std::chrono::microseconds(info.st_mtim.tv_nsec / 1000);
    entries.push_back({
        {"name", name},
        {"size_bytes", static_cast<std::uint64_t>(info.st_size)},
        {"modified_at", format_iso(std::chrono::time_point_cast<std::chrono::microseconds>(modified))},
        {"content_included", false},
    });
  }
  return entries;
}

nlohmann::json diagnostic_report(store::RunStore& runs, const providers::ProviderMap& providers,
                                 const providers::AgentAssignmentsConfig& assignments, Timestamp generated_at) {
  std::vector<const providers::ProviderProfile*> profiles;
  for (const providers::ProviderProfile& profile : providers) profiles.push_back(&profile);
  // Numbering follows the id order, not the order of the provider map. Profiles with ids "b" and
  // "a" become P2 and P1, however they are stored.
  std::sort(profiles.begin(), profiles.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  std::map<std::string, std::string> references;
  nlohmann::json provider_entries = nlohmann::json::array();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    // Appended, not "P" + ...: g++ 12 at -O3 takes that for an overlapping copy.
    std::string reference("P");
    reference.append(std::to_string(i + 1));
    // The table has to be complete before the assignments are built below, as they find their
    // provider through it.
    references.emplace(profiles[i]->id, reference);
    provider_entries.push_back(provider_entry(*profiles[i], reference));
  }
  nlohmann::json assignment_entries = nlohmann::json::array();
  for (const providers::AgentModelAssignment& seat : assignments.seats) {
    assignment_entries.push_back(assignment_entry(seat, seat.role, references));
  }
  // The finalizer is held apart from the seats, so its role is supplied here; its entry comes
  // after theirs.
  assignment_entries.push_back(
      assignment_entry(assignments.finalizer, std::string(providers::FINALIZER_ROLE), references));

  // Sorted at every level: the snapshot keeps its tables in order, the
  // report does not.
  nlohmann::json storage = nlohmann::json::parse(runs.diagnostic_snapshot().dump());
  // The privacy values are constants, not the result of a check. Whoever adds a field must make
  // sure they still hold; the log directory, for example, is used to build the manifest but is not
  // itself written.
  return {
      {"schema_version", DIAGNOSTICS_SCHEMA_VERSION},
      {"generated_at", format_iso(generated_at)},
      {"application",
       {
           {"name", "Veltrin Lab"},
           {"version", current_version()},
           {"runtime_version", runtime_version()},
           {"platform", platform_name()},
           {"architecture", architecture()},
       }},
      {"storage", std::move(storage)},
      {"providers", std::move(provider_entries)},
      {"assignments", std::move(assignment_entries)},
      {"logs", log_manifest(log_dir())},
      {"privacy",
       {
           {"conversation_content_included", false},
           {"log_content_included", false},
           {"credentials_included", false},
           {"cookies_or_pairing_tokens_included", false},
           {"filesystem_paths_included", false},
       }},
  };
}

std::string diagnostic_readme(Timestamp generated_at) {
  std::string text = "Veltrin Lab diagnostic bundle\n";
  text.append("Generated: ").append(format_iso(generated_at)).append("\n");
  text.append("\n");
  text.append("This bundle contains runtime, storage-integrity, provider-readiness, and log-file metadata.\n");
  text.append(
      "It intentionally excludes prompts, model responses, source documents, API keys, cookies, pairing tokens,\n");
  text.append("log contents, hostnames, usernames, IP addresses, and filesystem paths.\n");
  return text;
}

std::string build_diagnostic_bundle(store::RunStore& runs, const providers::ProviderMap& providers,
                                    const providers::AgentAssignmentsConfig& assignments) {
  // Taken once, so the README, the report and the modification times in the archive agree.
  const Timestamp generated_at = utc_now();
  const nlohmann::json report = diagnostic_report(runs, providers, assignments, generated_at);
  const std::int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(generated_at.time_since_epoch()).count();
  std::vector<ZipEntry> entries(2);
  entries[0].name = "README.txt";
  entries[0].content = diagnostic_readme(generated_at);
  entries[1].name = "diagnostics.json";
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw and the user would get no bundle.
  entries[1].content = report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  for (ZipEntry& entry : entries) {
    // The mode holds the file type as well as the permissions: a regular file, writable by its
    // owner and readable by all.
    entry.unix_mode = S_IFREG | 0644;
    entry.modified = seconds;
  }
  return write_zip(entries);
}

std::string diagnostic_file_name(Timestamp now) {
  const std::string compact = format_compact(now);  // "20260301T081530123456Z"
  std::string name("veltrin-diagnostics-");
  // Copies the 8 date digits from position 0 and the 6 time digits from position 9, stepping over
  // the "T" at 8. The example above yields veltrin-diagnostics-20260301-081530.zip.
  name.append(compact, 0, 8).append("-").append(compact, 9, 6).append(".zip");
  return name;
}

}  // namespace veltrin::maintenance
