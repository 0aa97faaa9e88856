/*
 * Checks how JSON is read into typed records and how faults are gathered. Two small records stand
 * in for real ones: each from_json wraps the object in ObjectFields, asks for its fields, then
 * rejects what is left. Faults collect in one JsonReader shared by nested records, and surface as
 * a single ValidationError with a path for each kept fault. The tests cover defaults, paths,
 * number ranges, the cap on kept faults, and agreement between the two ways of reading a field.
 */
#include "common/json_reader.hpp"

#include <gtest/gtest.h>

using namespace veltrin;
using nlohmann::json;

namespace {

// Nested inside Request, and also read alone where a test needs just one integer field.
struct Seat {
  std::string role;
  std::string model;
  int timeout_seconds = 60;

  static Seat from_json(const json& j, JsonReader& r, const FieldPath& at) {
    Seat seat;
    ObjectFields fields(j, r, at);
    fields.required("role", seat.role);
    fields.required("model", seat.model);
    // The range is looked at only when optional reports a value read, so a value of the wrong
    // type, such as 1.5, gives one fault and not two.
    if (fields.optional("timeout_seconds", seat.timeout_seconds) &&
        (seat.timeout_seconds < 1 || seat.timeout_seconds > 600)) {
      fields.fail("timeout_seconds", "超时时间超出范围");
    }
    // Must follow the reads: the names asked for above are all that tells ObjectFields which keys
    // are known.
    fields.reject_unknown();
    return seat;
  }
};

struct Request {
  std::string question;
  // A null in the input leaves this empty without a fault, unlike the required question, where
  // null is refused.
  std::optional<std::string> note;
  std::vector<Seat> seats;
  // Starts as an empty object, since a default json value would be null.
  json extra = json::object();

  static Request from_json(const json& j, JsonReader& r, const FieldPath& at) {
    Request request;
    ObjectFields fields(j, r, at);
    fields.required("question", request.question);
    fields.optional("note", request.note);
    fields.optional("seats", request.seats);
    fields.optional("extra", request.extra);
    fields.reject_unknown();
    return request;
  }
};

// Gives the paths in the order they were reported, or an empty list when the input reads without
// fault. The leading "body" does not appear in them, so a fault of the whole input shows as one
// empty path, as for "[]".
std::vector<std::string> failing_paths(const json& input) {
  try {
    read_record<Request>(input, FieldPath{std::string("body")});
  } catch (const ValidationError& error) {
    std::vector<std::string> paths;
    for (const auto& e : error.errors()) paths.push_back(field_path_text(e.location));
    return paths;
  }
  return {};
}

}  // namespace

TEST(JsonReader, ReadsNestedRecordsAndKeepsDefaults) {
  const auto request = read_record<Request>(json::parse(
      R"({"question":"q","note":null,"seats":[{"role":"analyst","model":"m"}],"extra":{"k":[1,"二"]}})"));
  EXPECT_EQ(request.question, "q");
  EXPECT_FALSE(request.note.has_value());
  ASSERT_EQ(request.seats.size(), 1u);
  EXPECT_EQ(request.seats[0].timeout_seconds, 60);
  EXPECT_EQ(request.extra, json::parse(R"({"k":[1,"二"]})"));
}

TEST(JsonReader, ReportsEveryProblemWithItsFieldPath) {
  struct Case {
    const char* input;
    std::vector<std::string> paths;
  };
  // List indexes count from 0, so the second seat without a model gives "seats.1.model". The case
  // with two bad fields shows that reading goes on after the first fault.
  const Case cases[] = {
      {R"({})", {"question"}},
      {R"({"question": 5})", {"question"}},
      {R"({"question":"q","seats":[{"role":"a","model":"m"},{"role":"b"}]})", {"seats.1.model"}},
      {R"({"question":"q","seats":[{"role":"a","model":"m","timeout_seconds":0}]})", {"seats.0.timeout_seconds"}},
      {R"({"question":"q","seats":[{"role":"a","model":"m","timeout_seconds":1.5}]})", {"seats.0.timeout_seconds"}},
      {R"({"question":"q","unknown":1})", {"unknown"}},
      {R"({"seats":"x","question":null})", {"question", "seats"}},
      {R"([])", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failing_paths(json::parse(c.input)), c.paths) << c.input;
  }
}

TEST(JsonReader, AcceptsIntegralFloatsAndRejectsOutOfRangeIntegers) {
  const auto seat = read_record<Seat>(json::parse(R"({"role":"a","model":"m","timeout_seconds":30.0})"));
  EXPECT_EQ(seat.timeout_seconds, 30);
  // 99999999999 fits a 64-bit integer but not the int field, whose maximum is 2147483647.
  EXPECT_THROW(read_record<Seat>(json::parse(R"({"role":"a","model":"m","timeout_seconds":99999999999})")),
               ValidationError);
}

// A float read into an integer field is converted only when it lies inside
// the type; at the edge of a 64-bit type the type's maximum is not a double,
// and a value just above it must be refused, not converted (which would be
// undefined).
TEST(JsonReader, FloatsAtTheEdgesOfIntegerTypesAreRangeChecked) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> as_int64;
    std::optional<std::uint64_t> as_uint64;
    std::optional<int> as_int;
  };
  // Doubles are 1024 apart just below 2^63 and 2048 apart just above. So 9223372036854775807.0
  // rounds up to 2^63, which int64 can't hold, while 9223372036854774784.0, the next double down,
  // still fits. The lower edge differs: -2^63 is itself a double and is accepted. For uint64 the
  // last value that fits is 2^64 - 2048.
  const Case cases[] = {
      {"9223372036854775808.0", std::nullopt, 9223372036854775808ULL, std::nullopt},
      {"9223372036854775807.0", std::nullopt, 9223372036854775808ULL, std::nullopt},  // the same double
      {"9223372036854774784.0", 9223372036854774784LL, 9223372036854774784ULL, std::nullopt},
      {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt},
      {"-9223372036854777856.0", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551616.0", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709549568.0", std::nullopt, 18446744073709549568ULL, std::nullopt},
      {"1e300", std::nullopt, std::nullopt, std::nullopt},
      {"-1e300", std::nullopt, std::nullopt, std::nullopt},
      {"2147483647.0", 2147483647, 2147483647, 2147483647},
      {"2147483648.0", 2147483648LL, 2147483648ULL, std::nullopt},
      {"-2147483648.0", -2147483648LL, std::nullopt, std::numeric_limits<int>::min()},
      {"-2147483649.0", -2147483649LL, std::nullopt, std::nullopt},
      {"-1.0", -1, std::nullopt, -1},
      {"-0.0", 0, 0, 0},
  };
  // The type of the second argument picks the integer type to read. Each call has its own reader,
  // so a refusal for one type does not carry over to the next.
  const auto read = [](const json& value, auto out) -> std::optional<decltype(out)> {
    JsonReader reader;
    read_value(value, out, reader, FieldPath{std::string("n")});
    if (reader.failed()) return std::nullopt;
    return out;
  };
  for (const Case& c : cases) {
    const json value = json::parse(c.text);
    // Makes sure the text was parsed as a float; an integer would take another path and leave the
    // conversion untested.
    ASSERT_TRUE(value.is_number_float()) << c.text;
    EXPECT_EQ(read(value, std::int64_t{}), c.as_int64) << c.text;
    EXPECT_EQ(read(value, std::uint64_t{}), c.as_uint64) << c.text;
    EXPECT_EQ(read(value, int{}), c.as_int) << c.text;
  }
  // Through a record's fields the refusal names the field.
  EXPECT_EQ(failing_paths(json::parse(
                R"({"question":"q","seats":[{"role":"a","model":"m","timeout_seconds":9223372036854775808.0}]})")),
            std::vector<std::string>{"seats.0.timeout_seconds"});
}

// A body with a fault in each of many keys: the reader keeps the first
// faults for the answer, in order, yet still counts every one, so a value
// whose fault came after the kept ones is not taken as read.
TEST(JsonReader, KeepsTheFirstFaultsOfAManyKeyedBodyAndCountsTheRest) {
  json body = {{"question", "q"}};
  constexpr std::size_t EXTRA = 90000;
  // Starting at 100000 gives every key six digits, so the object's alphabetical order is also the
  // numeric one, and the kept faults can be checked by counting up from k100000.
  for (std::size_t i = 0; i < EXTRA; ++i) body["k" + std::to_string(100000 + i)] = i;
  JsonReader reader;
  (void)Request::from_json(body, reader, FieldPath{std::string("body")});
  // Exactly the added keys are counted, as "question" is known and valid.
  EXPECT_EQ(reader.error_count(), EXTRA);
  try {
    reader.throw_if_failed();
    FAIL() << "no fault";
  } catch (const ValidationError& error) {
    ASSERT_EQ(error.errors().size(), JsonReader::MAX_KEPT_ERRORS);
    // The kept faults must be the first ones, without gaps. The message below ends at k100099, so
    // it names 100 fields.
    for (std::size_t i = 0; i < error.errors().size(); ++i) {
      EXPECT_EQ(field_path_text(error.errors()[i].location), "k" + std::to_string(100000 + i));
    }
    const std::string message = validation_message(error.errors());
    EXPECT_TRUE(message.starts_with("请求参数不完整或格式不正确。 请检查字段：k100000, k100001, ")) << message;
    EXPECT_TRUE(message.ends_with(", k100099。")) << message;
  }

  JsonReader full;
  // Fills the reader to its cap, so the next fault can be counted but no longer kept.
  for (std::size_t i = 0; i < JsonReader::MAX_KEPT_ERRORS; ++i) full.fail(FieldPath{std::string("x")}, "filler");
  std::optional<Seat> seat;
  // The seat has no model. Its fault leaves the kept list unchanged, so a check that watched only
  // that list would take the half-read seat as good.
  read_value(json{{"role", "a"}}, seat, full, FieldPath{std::string("seat")});
  EXPECT_FALSE(seat.has_value()) << "a record whose fault was only counted must not be taken";
  EXPECT_EQ(full.error_count(), JsonReader::MAX_KEPT_ERRORS + 1);
}

namespace {

// What reading one field gives: the value read, or the faults reported.
template <class T>
std::string read_outcome(const json& value, bool through_fields) {
  JsonReader reader;
  T out{};
  // Both branches read the same value at the same path, body.f: one lets ObjectFields supply the
  // last segment, the other passes the whole path to read_value.
  if (through_fields) {
    const json object = {{"f", value}};
    ObjectFields fields(object, reader, FieldPath{std::string("body")});
    fields.optional("f", out);
  } else {
    read_value(value, out, reader, FieldPath{std::string("body"), std::string("f")});
  }
  try {
    reader.throw_if_failed();
  } catch (const ValidationError& error) {
    std::string faults;
    // Path, message and type are all joined in, so a difference in any of them makes the two
    // outcomes differ.
    for (const auto& e : error.errors()) faults += field_path_text(e.location) + " " + e.message + " " + e.type + ";";
    return faults;
  }
  json written;
  // An empty optional gets a text of its own, which keeps "no value" apart from a number that was
  // read, including 0.
  if constexpr (std::is_same_v<T, std::optional<int>>) {
    written = out ? json(*out) : json("(none)");
  } else {
    written = out;
  }
  return "read " + written.dump();
}

}  // namespace

// Plain fields (text, numbers, flags, lists of them) are read without their
// path being built; what they give, and every fault they report, must be
// what the general reader gives.
TEST(JsonReader, PlainFieldsReadExactlyAsTheGeneralReader) {
  // The large integers sit just outside a type: 2147483648 and -2147483649 are one past either end
  // of int, and 18446744073709551615 is the uint64 maximum, too big for long long. The array with
  // 1 and "x" has one good element for either list type.
  const std::vector<json> values = {
      "文本", "", true, false, 0, -1, 42, 2147483647, 2147483648LL, -2147483649LL, 18446744073709551615ULL,
      3.0, 1.5, -0.0, nullptr, json::array(), json::array({"a", "b"}), json::array({1, 2}),
      json::array({1, "x"}), json::object()};
  for (const json& value : values) {
    // Adds the value to a failure's output, which would otherwise show only the two outcomes.
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(read_outcome<std::string>(value, true), read_outcome<std::string>(value, false));
    EXPECT_EQ(read_outcome<bool>(value, true), read_outcome<bool>(value, false));
    EXPECT_EQ(read_outcome<double>(value, true), read_outcome<double>(value, false));
    EXPECT_EQ(read_outcome<int>(value, true), read_outcome<int>(value, false));
    EXPECT_EQ(read_outcome<long long>(value, true), read_outcome<long long>(value, false));
    EXPECT_EQ(read_outcome<std::uint32_t>(value, true), read_outcome<std::uint32_t>(value, false));
    EXPECT_EQ(read_outcome<std::optional<int>>(value, true), read_outcome<std::optional<int>>(value, false));
    EXPECT_EQ(read_outcome<std::vector<std::string>>(value, true),
              read_outcome<std::vector<std::string>>(value, false));
    EXPECT_EQ(read_outcome<std::vector<int>>(value, true), read_outcome<std::vector<int>>(value, false));
  }
}
