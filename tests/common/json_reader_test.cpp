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
