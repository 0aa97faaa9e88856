/*
 * Checks how preferences are read from JSON, written back, used to price token counts and kept in
 * the database. Malformed bodies go through the strict reader, and the faults it throws are
 * flattened into one string that a table of cases can match exactly. The pricing cases work on
 * in-memory values alone. The store cases use a database fixture and build new store objects over
 * the same database, so that a value has to survive outside the object that saved it.
 */
#include "providers/preferences.hpp"

#include "common/json_reader.hpp"
#include "common/validation.hpp"
#include "providers/provider_db_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <string>

namespace veltrin::providers {
namespace {

using nlohmann::json;
using PreferenceStoreTest = testing::ProviderDbTest;

// The two amounts are json rather than double so that a case can pass text such as "1" and reach
// the reader's type check.
json price(const std::string& provider, const std::string& model, json input, json output) {
  return {{"provider_id", provider}, {"model", model}, {"input_per_million", input}, {"output_per_million", output}};
}

// The defaults form a complete, valid body, so a case that changes one argument gets a fault from
// that change alone.
json body(json prices = json::array(), json live = false, json currency = "CNY") {
  return {{"live_seat_output", live}, {"model_prices", prices}, {"currency", currency}};
}

// The paths of every fault a body has, in the reader's order.
std::string faults_of(const json& j) {
  try {
    // The record itself is dropped, since only the exception matters. A body that reads without
    // one gives the empty string.
    read_record<Preferences>(j);
    return "";
  } catch (const ValidationError& error) {
    std::string out;
    for (const FieldError& e : error.errors()) {
      if (!out.empty()) out += ";";
      // A segment is either an object key or an array index, so a bad price in the first entry
      // becomes "/model_prices/0/input_per_million". A fault on the body as a whole has no
      // segments and leaves just "=model_type".
      for (const PathSegment& segment : e.location) {
        out += "/";
        out += std::holds_alternative<std::string>(segment) ? std::get<std::string>(segment)
                                                              : std::to_string(std::get<std::size_t>(segment));
      }
      out += "=" + e.type;
    }
    return out;
  }
}

TEST(PreferencesTest, ReadsOnlyCompleteBodiesWithinBounds) {
  json too_many = json::array();
  // The inclusive bound builds one entry more than the limit. Erasing the last one below gives
  // exactly the limit, so both sides of the boundary are tested.
  for (int i = 0; i <= static_cast<int>(MAX_MODEL_PRICES); ++i) too_many.push_back(price("p", "m" + std::to_string(i), 1, 1));
  json just_enough = too_many;
  just_enough.erase(just_enough.size() - 1);
  json missing_currency = body();
  missing_currency.erase("currency");
  json extra = body();
  extra["theme"] = "dark";
  json price_extra = price("p", "m", 1, 2);
  price_extra["cached_per_million"] = 1;

  // The fault string is compared whole, so a case also fails when the reader reports an additional
  // fault or a different path.
  const struct {
    const char* name;
    json body;
    std::string faults;
  } cases[] = {
      {"defaults", body(), ""},
      {"usd and live", body(json::array({price("openai", "gpt", 2.5, 10)}), true, "USD"), ""},
      {"zero prices", body(json::array({price("p", "m", 0, 0)})), ""},
      {"200 prices", body(just_enough), ""},
      {"201 prices", body(too_many), "/model_prices=too_long"},
      {"missing key", missing_currency, "/currency=missing"},
      {"unknown key", extra, "/theme=extra_forbidden"},
      {"unknown price key", body(json::array({price_extra})), "/model_prices/0/cached_per_million=extra_forbidden"},
      {"negative input", body(json::array({price("p", "m", -0.01, 1)})), "/model_prices/0/input_per_million=greater_than_equal"},
      {"negative output", body(json::array({price("p", "m", 1, -3)})), "/model_prices/0/output_per_million=greater_than_equal"},
      {"price as text", body(json::array({price("p", "m", "1", 1)})), "/model_prices/0/input_per_million=float_type"},
      {"empty model", body(json::array({price("p", "", 1, 1)})), "/model_prices/0/model=string_too_short"},
      {"empty provider", body(json::array({price("", "m", 1, 1)})), "/model_prices/0/provider_id=string_too_short"},
      {"other currency", body(json::array(), false, "EUR"), "/currency=enum"},
      {"lower-case currency", body(json::array(), false, "cny"), "/currency=enum"},
      {"switch as text", body(json::array(), "true"), "/live_seat_output=bool_type"},
      {"not an object", json::array(), "=model_type"},
  };
  for (const auto& c : cases) EXPECT_EQ(faults_of(c.body), c.faults) << c.name;
}

TEST(PreferencesTest, WritesTheKeysInOneOrderAndReadsBackWhatItWrote) {
  Preferences p;
  // The exact text pins the key order and the default values, with an empty price list written as
  // [] and not left out.
  EXPECT_EQ(to_json(p).dump(), R"({"currency":"CNY","live_seat_output":false,"model_prices":[]})");
  p.live_seat_output = true;
  p.currency = Currency::usd;
  p.model_prices = {ModelPrice{"openai", "gpt-x", 2.5, 10}};
  EXPECT_EQ(read_record<Preferences>(to_json(p)), p);
}

TEST(PreferencesTest, CostIsTokensAtThePricesPerMillionAndNothingWithoutAPrice) {
  Preferences p;
  // The relay pair appears twice with different prices to make the choice visible: 1,000,000 input
  // and 500,000 output tokens cost 3 + 3 = 6 by the later entry, but would cost 1 + 2 = 3 by the
  // earlier one.
  p.model_prices = {ModelPrice{"openai", "gpt-x", 2.5, 10}, ModelPrice{"relay", "gpt-x", 1, 4},
                    ModelPrice{"free", "local", 0, 0}, ModelPrice{"relay", "gpt-x", 3, 6}};
  const struct {
    const char* provider;
    const char* model;
    std::int64_t input;
    std::int64_t output;
    std::optional<double> cost;
  } cases[] = {
      {"openai", "gpt-x", 1'000'000, 1'000'000, 12.5},
      {"openai", "gpt-x", 400, 100, (400 * 2.5 + 100 * 10) / 1e6},
      {"openai", "gpt-x", 0, 0, 0.0},
      {"openai", "gpt-x", 2'000'000'000, 0, 5000.0},
      {"relay", "gpt-x", 1'000'000, 500'000, 6.0},  // the later entry of a pair wins
      {"free", "local", 123, 456, 0.0},
      {"openai", "gpt-y", 1000, 1000, std::nullopt},  // model not priced
      {"mock", "gpt-x", 1000, 1000, std::nullopt},    // provider not priced
      {"OpenAI", "gpt-x", 1000, 1000, std::nullopt},  // names match exactly
  };
  for (const auto& c : cases) {
    const std::optional<double> cost = estimated_cost(p, c.provider, c.model, c.input, c.output);
    // This has to be an ASSERT: it leaves the test on a mismatch, so the dereference of the
    // expected cost below never meets an empty optional.
    ASSERT_EQ(cost.has_value(), c.cost.has_value()) << c.provider << "/" << c.model;
    if (cost) {
      // Near 5000 neighbouring doubles lie about 9e-13 apart, so this tolerance allows roughly one
      // rounding step there.
      EXPECT_NEAR(*cost, *c.cost, 1e-12) << c.provider << "/" << c.model << " " << c.input;
    }
  }
  // An empty price list gives no cost at all, which differs from the cost of 0.0 that a free model
  // gets.
  EXPECT_FALSE(estimated_cost(Preferences{}, "openai", "gpt-x", 10, 10));
}

TEST_F(PreferenceStoreTest, StartsFromDefaultsAndKeepsWhatWasStored) {
  EXPECT_EQ(PreferenceStore(db()).current(), Preferences{});
  Preferences p;
  p.live_seat_output = true;
  p.model_prices = {ModelPrice{"openai", "gpt-x", 2.5, 10}};
  // Saving and reading use separate temporary stores, so the next check cannot be met by a value
  // remembered in the object.
  PreferenceStore(db()).replace(p);
  EXPECT_EQ(PreferenceStore(db()).current(), p);
  // The seat assignments share the table and are left alone.
  EXPECT_EQ(store::testing::query_int(db().db(), "SELECT COUNT(*) FROM app_settings"), 1);
}

TEST_F(PreferenceStoreTest, AnUnreadableRowGivesTheDefaultsAndARefusedRecordIsNotKept) {
  // The rows fail at different depths: not JSON, JSON of the wrong shape, keys missing, and one
  // bad value. The last two set live_seat_output to true, so keeping the readable part of a row
  // would differ from the defaults and be noticed.
  const char* rows[] = {"not json", "[1]", R"({"live_seat_output": true})",
                        R"({"live_seat_output": true, "model_prices": [], "currency": "EUR"})"};
  for (const char* row : rows) {
    insert_raw("app_settings", PREFERENCES_SETTING_KEY, row);
    EXPECT_EQ(PreferenceStore(db()).current(), Preferences{}) << row;
  }
  PreferenceStore kept(db());
  Preferences broken;
  // Zero is an allowed price, so the negative input amount is the sole reason for the refusal.
  broken.model_prices = {ModelPrice{"openai", "gpt-x", -1, 0}};
  EXPECT_THROW(kept.replace(broken), ValidationError);
  EXPECT_EQ(kept.current(), Preferences{});
}

}  // namespace
}  // namespace veltrin::providers
