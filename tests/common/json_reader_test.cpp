#include "common/json_reader.hpp"

#include <gtest/gtest.h>

using namespace veltrin;
using nlohmann::json;

namespace {

struct Seat {
  std::string role;
  std::string model;
  int timeout_seconds = 60;

  static Seat from_json(const json& j, JsonReader& r, const FieldPath& at) {
    Seat seat;
    ObjectFields fields(j, r, at);
    fields.required("role", seat.role);
    fields.required("model", seat.model);
    if (fields.optional("timeout_seconds", seat.timeout_seconds) &&
        (seat.timeout_seconds < 1 || seat.timeout_seconds > 600)) {
      fields.fail("timeout_seconds", "超时时间超出范围");
    }
    fields.reject_unknown();
    return seat;
  }
};

struct Request {
  std::string question;
  std::optional<std::string> note;
  std::vector<Seat> seats;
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
  EXPECT_THROW(read_record<Seat>(json::parse(R"({"role":"a","model":"m","timeout_seconds":99999999999})")),
               ValidationError);
}

namespace {

// What reading one field gives: the value read, or the faults reported.
template <class T>
std::string read_outcome(const json& value, bool through_fields) {
  JsonReader reader;
  T out{};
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
    for (const auto& e : error.errors()) faults += field_path_text(e.location) + " " + e.message + " " + e.type + ";";
    return faults;
  }
  json written;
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
  const std::vector<json> values = {
      "文本", "", true, false, 0, -1, 42, 2147483647, 2147483648LL, -2147483649LL, 18446744073709551615ULL,
      3.0, 1.5, -0.0, nullptr, json::array(), json::array({"a", "b"}), json::array({1, 2}),
      json::array({1, "x"}), json::object()};
  for (const json& value : values) {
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
