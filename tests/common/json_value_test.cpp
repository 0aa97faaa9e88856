#include "common/json_value.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <utility>

namespace veltrin {
namespace {

// Copies share their value until one is written; whatever the order of
// copies, writes and mutable references, each box must behave as if it had
// a copy of its own.
TEST(JsonValueTest, CopiesStayIndependentWhicheverSideIsWritten) {
  const nlohmann::json start = {{"seat", "析理"}, {"n", 1}};

  JsonValue original(start);
  JsonValue copy = original;
  EXPECT_EQ(copy, original);
  (*copy)["n"] = 2;  // the copy is written
  EXPECT_EQ((*std::as_const(original))["n"], 1);
  EXPECT_NE(copy, original);

  JsonValue second = original;
  (*original)["n"] = 3;  // the source is written
  EXPECT_EQ((*std::as_const(second))["n"], 1);

  // A mutable reference handed out before a copy must not write into it.
  JsonValue held(start);
  nlohmann::json& reference = *held;
  JsonValue later = held;
  reference["n"] = 4;
  EXPECT_EQ((*std::as_const(later))["n"], 1);
  EXPECT_EQ((*std::as_const(held))["n"], 4);
  JsonValue assigned;
  assigned = held;
  reference["n"] = 5;
  EXPECT_EQ((*std::as_const(assigned))["n"], 4);

  // Moves carry the value; equality still compares values.
  JsonValue moved = std::move(later);
  EXPECT_EQ((*std::as_const(moved))["n"], 1);
  EXPECT_EQ(moved, JsonValue(start));
  EXPECT_EQ(JsonValue(), JsonValue(nlohmann::json()));
  JsonValue null_box;
  (void)*null_box;  // a mutable reference to null
  EXPECT_EQ(null_box, JsonValue());
  EXPECT_NE(JsonValue(start), JsonValue());
}

}  // namespace
}  // namespace veltrin
