/*
 * Reads and writes the preferences as one JSON payload in the settings table and turns token
 * counts into a cost. At construction PreferenceStore pulls the row through load and
 * Preferences::from_json, and falls back to defaults if that yields nothing. Later changes go the
 * other way through replace: check, to_json, write, commit, then the copy in memory. The cost
 * functions never touch the database; they work on whichever Preferences they are handed.
 */
#include "providers/preferences.hpp"

#include "common/compact_json.hpp"
#include "common/json_record_reader.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::providers {

namespace {

constexpr std::size_t MAX_PROVIDER_ID_LENGTH = 80;
constexpr std::size_t MAX_MODEL_LENGTH = 200;
constexpr double TOKENS_PER_PRICE_UNIT = 1'000'000.0;

std::optional<Preferences> load(store::Store& store) {
  // Four cases give nullopt: no row, text that is not JSON, JSON that is not an object, and any
  // field that fails its check. Reading is all or nothing, so one negative price drops the whole
  // record, including the currency and the live switch.
  sqlite::Statement& select = store.db().cached("SELECT payload FROM app_settings WHERE key = ?");
  select.bind(1, PREFERENCES_SETTING_KEY);
  std::optional<std::string> payload;
  if (select.step()) payload = select.column_text(0);
  // The text was copied into payload above, so the cached statement can end its read here, before
  // the parsing and its early returns.
  select.reset();
  if (!payload) return std::nullopt;
  // With exceptions off, bad text parses to a discarded value. That is not an object, so the next
  // line covers it too.
  const nlohmann::json j = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  JsonReader reader;
  Preferences value = Preferences::from_json(j, reader, FieldPath{});
  if (reader.failed()) return std::nullopt;
  return value;
}

}  // namespace

ModelPrice ModelPrice::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ModelPrice v;
  ObjectFields f(j, r, at);
  // The length is checked only after a successful read, so a missing field is not also reported as
  // too short.
  if (f.required("provider_id", v.provider_id)) check_length(f, "provider_id", v.provider_id, 1, MAX_PROVIDER_ID_LENGTH);
  if (f.required("model", v.model)) check_length(f, "model", v.model, 1, MAX_MODEL_LENGTH);
  if (f.required("input_per_million", v.input_per_million)) {
    check_at_least(f, "input_per_million", v.input_per_million, 0.0);
  }
  if (f.required("output_per_million", v.output_per_million)) {
    check_at_least(f, "output_per_million", v.output_per_million, 0.0);
  }
  f.reject_unknown();
  return v;
}

Preferences Preferences::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  Preferences v;
  ObjectFields f(j, r, at);
  f.required("live_seat_output", v.live_seat_output);
  // Only the number of entries is limited. Two entries for the same model pass, and find_price
  // settles which one counts.
  if (f.required("model_prices", v.model_prices)) check_max_items(f, "model_prices", v.model_prices.size(), MAX_MODEL_PRICES);
  f.required("currency", v.currency);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const ModelPrice& v) {
  nlohmann::json j = nlohmann::json::object();
  j["provider_id"] = v.provider_id;
  j["model"] = v.model;
  j["input_per_million"] = v.input_per_million;
  j["output_per_million"] = v.output_per_million;
  return j;
}

nlohmann::json to_json(const Preferences& v) {
  nlohmann::json prices = nlohmann::json::array();
  for (const ModelPrice& price : v.model_prices) prices.push_back(to_json(price));
  nlohmann::json j = nlohmann::json::object();
  j["live_seat_output"] = v.live_seat_output;
  j["model_prices"] = std::move(prices);
  j["currency"] = enum_json(v.currency);
  return j;
}

void validate(const Preferences& value) { validate_by_reading(value); }

const ModelPrice* find_price(const Preferences& preferences, std::string_view provider_id, std::string_view model) {
  const ModelPrice* found = nullptr;
  for (const ModelPrice& price : preferences.model_prices) {
    // There is no early exit, so a later match overwrites an earlier one. The pointer leads into
    // preferences.model_prices and is good only while that vector is alive and unchanged.
    if (price.provider_id == provider_id && price.model == model) found = &price;
  }
  return found;
}

std::optional<double> estimated_cost(const Preferences& preferences, std::string_view provider_id,
                                     std::string_view model, std::int64_t input_tokens, std::int64_t output_tokens) {
  const ModelPrice* price = find_price(preferences, provider_id, model);
  if (!price) return std::nullopt;
  // 2000 input tokens at 3.0 and 500 output tokens at 6.0 give (6000 + 3000) / 1,000,000 = 0.009.
  // A model priced at zero answers 0.0, which callers can tell apart from nullopt for a model with
  // no price.
  return (static_cast<double>(input_tokens) * price->input_per_million +
          static_cast<double>(output_tokens) * price->output_per_million) /
         TOKENS_PER_PRICE_UNIT;
}

// Falling back to defaults writes nothing; a row that could not be read stays in the table until
// replace overwrites it.
PreferenceStore::PreferenceStore(store::Store& store) : store_(store), current_(load(store).value_or(Preferences{})) {}

void PreferenceStore::replace(const Preferences& preferences) {
  // Checked before the transaction opens, so a validate that throws leaves both the row and
  // current_ as they were.
  validate(preferences);
  sqlite::Transaction transaction(store_.db());
  store_.db()
      .cached("INSERT OR REPLACE INTO app_settings (key, payload) VALUES (?, ?)")
      .bind_all(PREFERENCES_SETTING_KEY, compact_json(to_json(preferences)))
      .execute();
  transaction.commit();
  // Assigned only after the commit: if the write throws, memory still holds the old preferences.
  // References handed out by current() see the new values from here on.
  current_ = preferences;
}

}  // namespace veltrin::providers
