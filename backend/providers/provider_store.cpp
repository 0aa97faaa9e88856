/*
 * Keeps profiles and the seat configuration as JSON text in SQLite. Loading parses each payload
 * through the record reader and yields nothing for one that fails; saving validates first and then
 * writes one row inside a transaction. The statements are cached on the connection, so the load
 * functions reset theirs after reading.
 */
#include "providers/provider_store.hpp"

#include "common/hashing.hpp"
#include "common/json_reader.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace veltrin::providers {

namespace {

// The record a stored payload holds, or nullopt when it is not JSON or not
// a valid record.
template <JsonRecord T>
std::optional<T> parse_payload(const std::string& payload) {
  // With exceptions off, malformed text gives a discarded value, which fails the object test just
  // as an array or number does.
  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  JsonReader reader;
  T value = T::from_json(j, reader, FieldPath{});
  if (reader.failed()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<ProviderProfile> load_providers(store::Store& store) {
  // Rowid order is the order rows were written; a replaced row moves last.
  sqlite::Statement& select = store.db().cached("SELECT payload FROM provider_profiles ORDER BY rowid");
  std::vector<ProviderProfile> profiles;
  while (select.step()) {
    if (auto profile = parse_payload<ProviderProfile>(select.column_text(0))) profiles.push_back(std::move(*profile));
  }
  // Ends the read, so the cached statement is ready for its next use and holds no cursor open.
  select.reset();
  return profiles;
}

void save_provider(store::Store& store, const ProviderProfile& profile) {
  // Runs before the transaction opens, so a refused profile leaves the old row untouched.
  validate(profile);
  sqlite::Transaction transaction(store.db());
  store.db()
      .cached("INSERT OR REPLACE INTO provider_profiles (id, payload) VALUES (?, ?)")
      .bind_all(profile.id, compact_json(to_json(profile)))
      .execute();
  transaction.commit();
}

void delete_provider(store::Store& store, std::string_view provider_id) {
  // The commit is reached only when the delete has not thrown.
  sqlite::Transaction transaction(store.db());
  store.db().cached("DELETE FROM provider_profiles WHERE id = ?").bind(1, provider_id).execute();
  transaction.commit();
}

std::optional<AgentAssignmentsConfig> load_assignment_config(store::Store& store) {
  sqlite::Statement& select = store.db().cached("SELECT payload FROM app_settings WHERE key = ?");
  select.bind(1, ASSIGNMENTS_SETTING_KEY);
  std::optional<std::string> payload;
  // Copied into its own string before the reset, because SQLite's column text does not outlive it.
  if (select.step()) payload = select.column_text(0);
  select.reset();
  if (!payload) return std::nullopt;
  // The record reader takes a missing `schema_version` as version 1.
  return parse_payload<AgentAssignmentsConfig>(*payload);
}

void save_assignment_config(store::Store& store, const AgentAssignmentsConfig& config) {
  // Validation comes first here too, so an invalid configuration cannot displace the stored one.
  validate(config);
  sqlite::Transaction transaction(store.db());
  store.db()
      .cached("INSERT OR REPLACE INTO app_settings (key, payload) VALUES (?, ?)")
      .bind_all(ASSIGNMENTS_SETTING_KEY, compact_json(to_json(config)))
      .execute();
  transaction.commit();
}

}  // namespace veltrin::providers
