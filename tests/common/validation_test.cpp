/*
 * Checks how a list of field errors becomes one message for the user: paths are joined with dots,
 * and the leading segment that says where the value came from is dropped.
 */
#include "common/validation.hpp"

#include <gtest/gtest.h>

using namespace veltrin;

namespace {
// Puts "body" in front of the given segments, as in the paths a request body's faults carry.
FieldPath body(std::initializer_list<PathSegment> rest) {
  FieldPath path{std::string("body")};
  path.insert(path.end(), rest.begin(), rest.end());
  return path;
}
}  // namespace

TEST(ValidationMessage, ListsFieldPathsWithoutLocationSegments) {
  const std::vector<FieldError> errors = {
      {body({std::string("question")}), "missing", "missing"},
      {body({std::string("limits"), std::string("max_tokens")}), "too big", "less_than_equal"},
  };
  EXPECT_EQ(validation_message(errors),
            "请求参数不完整或格式不正确。 请检查字段：question, limits.max_tokens。");
}

TEST(ValidationMessage, JoinsListIndexesAndQueryNames) {
  // An index is a segment of its own type and is written as a plain number: seats, 0, model gives
  // "seats.0.model". "query" is dropped just as "body" is.
  const std::vector<FieldError> errors = {
      {body({std::string("seats"), std::size_t{0}, std::string("model")}), "", ""},
      {FieldPath{std::string("query"), std::string("limit")}, "", ""},
  };
  EXPECT_EQ(validation_message(errors), "请求参数不完整或格式不正确。 请检查字段：seats.0.model, limit。");
}

TEST(ValidationMessage, NamesRepeatedFieldOnceAndSkipsRootErrors) {
  // The root error has nothing left once "body" is dropped, so it adds no name. When no names
  // remain, as in the two checks below, the sentence that lists fields is left out.
  const std::vector<FieldError> repeated = {
      {body({std::string("mode")}), "a", ""},
      {FieldPath{std::string("body")}, "root", ""},
      {body({std::string("mode")}), "b", ""},
  };
  EXPECT_EQ(validation_message(repeated), "请求参数不完整或格式不正确。 请检查字段：mode。");
  EXPECT_EQ(validation_message({{FieldPath{std::string("body")}, "not json", "json_invalid"}}),
            "请求参数不完整或格式不正确。");
  EXPECT_EQ(validation_message({}), "请求参数不完整或格式不正确。");
}
