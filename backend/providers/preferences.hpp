#pragma once

// The user's preferences that reach model calls: whether seats' answers are
// streamed as they are written, and what models cost. Kept as one row of
// `app_settings`; nothing changes on the wire or in the records while the
// live switch is off and no price is set.

#include "common/enum_text.hpp"
#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin {
class JsonReader;
}

namespace veltrin::store {
class Store;
}

namespace veltrin::providers {

inline constexpr const char* PREFERENCES_SETTING_KEY = "preferences";
inline constexpr std::size_t MAX_MODEL_PRICES = 200;

enum class Currency { cny, usd };

// What one model costs, per million tokens, in the preferences' currency.
struct ModelPrice {
  std::string provider_id;  // required, 1 to 80 characters
  std::string model;        // required, 1 to 200 characters
  double input_per_million = 0;   // at least 0
  double output_per_million = 0;  // at least 0

  static ModelPrice from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const ModelPrice&, const ModelPrice&) = default;
};

struct Preferences {
  bool live_seat_output = false;
  std::vector<ModelPrice> model_prices;  // at most MAX_MODEL_PRICES
  Currency currency = Currency::cny;

  // Every key must be present and no other is taken: a body that misspells
  // one is refused rather than silently reset to its default.
  static Preferences from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

nlohmann::json to_json(const ModelPrice& value);
nlohmann::json to_json(const Preferences& value);
void validate(const Preferences& value);

// The price of the provider's model; the last entry wins when one is listed twice.
const ModelPrice* find_price(const Preferences& preferences, std::string_view provider_id, std::string_view model);

// Input tokens at the input price plus output tokens at the output price,
// both per million; nothing when the model has no price.
std::optional<double> estimated_cost(const Preferences& preferences, std::string_view provider_id,
                                     std::string_view model, std::int64_t input_tokens, std::int64_t output_tokens);

// The stored preferences, kept in memory for the process: model calls ask
// for them on every turn, and only `replace` changes them.
class PreferenceStore {
 public:
  // Reads the stored row; a missing or unreadable one gives the defaults.
  explicit PreferenceStore(store::Store& store);

  const Preferences& current() const { return current_; }
  // Checks, writes and keeps the new preferences.
  void replace(const Preferences& preferences);

 private:
  store::Store& store_;
  Preferences current_;
};

}  // namespace veltrin::providers

namespace veltrin {
template <>
struct EnumText<providers::Currency> {
  static constexpr std::array<std::string_view, 2> names{"CNY", "USD"};
};
}  // namespace veltrin
