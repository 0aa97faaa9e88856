/*
 * Compares the project's compact JSON writer with the JSON library's own dump, which serves as the
 * expected text. Fixed cases cover known edges, and values built from seeded random numbers cover
 * combinations of them. The later tests check appending to a string that already has content,
 * sorted keys in canonical form, and members kept in insertion order.
 */
#include "common/compact_json.hpp"
#include "common/hashing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <random>
#include <string>

using nlohmann::json;

namespace {

// What stored payloads were written with before, and must stay byte for byte.
std::string library_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Joins 0 to 12 pieces. Since pieces meet at random, a cut sequence such as e4 bd may be completed
// by a following 80 or broken by a letter, so validity depends on neighbours and not on single
// pieces.
std::string random_bytes(std::mt19937& random) {
  // Mostly pieces that matter: Chinese, escapes, control characters, broken
  // and overlong sequences, surrogates, four-byte characters.
  static const std::string PIECES[] = {"议",   "题",   "a",    " ",      "\"",   "\\",   "\n",   "\t",
                                       "\b",   "\f",   "\r",   "\x01",   "\x1f", "\x7f", "/",    "\xc3\xa9",
                                       "\xe4", "\xbd", "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                                       "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80", "\xff", "\xf0\x9f", "\xe4\xbd"};
  std::uniform_int_distribution<std::size_t> length(0, 12);
  // Both bounds of this distribution are included, hence the minus one.
  std::uniform_int_distribution<std::size_t> piece(0, std::size(PIECES) - 1);
  std::string text;
  for (std::size_t n = length(random); n > 0; --n) text += PIECES[piece(random)];
  return text;
}

// Builds a value by recursion, drawing everything from the one generator, so adding or removing a
// draw changes all the values after it.
json random_value(std::mt19937& random, int depth) {
  // Kinds 6 and 7 are the containers. From depth 4 only 0 to 5 can be drawn, which ends the
  // recursion: at most four containers lie inside one another.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 5 : 7);
  switch (kind(random)) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    // Widened before subtracting, as the generator's results are unsigned and would wrap instead
    // of going negative.
    case 2: return static_cast<std::int64_t>(random()) - static_cast<std::int64_t>(random());
    case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(random);
    case 4: return static_cast<std::uint64_t>(random()) << 32 | random();
    case 5: return random_bytes(random);
    case 6: {
      json object = json::object();
      // Up to three members are set; a key drawn twice overwrites the earlier member, so the
      // object may end up smaller.
      for (int n = static_cast<int>(random() % 4); n > 0; --n) object[random_bytes(random)] = random_value(random, depth + 1);
      return object;
    }
    default: {
      json array = json::array();
      for (int n = static_cast<int>(random() % 4); n > 0; --n) array.push_back(random_value(random, depth + 1));
      return array;
    }
  }
}

}  // namespace

TEST(CompactJsonTest, WritesWhatTheLibraryWrites) {
  // The library writes NaN and infinity as null, and a binary value as an object with its bytes
  // and subtype. The text with an embedded NUL is given its length of 9, since it would otherwise
  // end after "nul".
  const json cases[] = {
      json::object(),
      json::array(),
      nullptr,
      true,
      0,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -2.5e-300,
      1e300,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      "",
      "我们团队应该如何安排下季度的工作重点？",
      "引号\"反斜杠\\换行\n制表\t退格\b换页\f回车\r",
      std::string("nul\0and\x1f\x7f", 9),
      "\xf0\x9f\x98\x80 emoji",
      // Invalid UTF-8: cut short at the end, a lone continuation byte,
      // overlong, a surrogate, beyond U+10FFFF.
      "结尾被截断\xe4\xbd",
      "\x80lone",
      "\xc0\xaf\xe0\x80\xaf",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      json{{"b", 1}, {"a", json::array({"x", nullptr, 2.0})}, {"键\n", json{{"z", false}}}},
      json::binary({1, 2, 3}),
  };
  for (const json& value : cases) {
    EXPECT_EQ(veltrin::compact_json(value), library_text(value)) << library_text(value);
  }
}

TEST(CompactJsonTest, MatchesTheLibraryOnRandomValues) {
  // The fixed seed lets a failing case number be reached again by running the same build.
  std::mt19937 random(20261215);
  for (int i = 0; i < 20000; ++i) {
    const json value = random_value(random, 0);
    const std::string expected = library_text(value);
    ASSERT_EQ(veltrin::compact_json(value), expected) << "case " << i;
  }
}

TEST(CompactJsonTest, AppendsAfterWhatIsThere) {
  std::string out = "prefix:";
  // The lone ff byte is not valid UTF-8, so the expected text holds the replacement character in
  // its place.
  veltrin::append_compact_json(out, json{{"k", "值\xff"}});
  EXPECT_EQ(out, "prefix:" + library_text(json{{"k", "值\xff"}}));
  EXPECT_EQ(veltrin::canonical_json(json{{"b", 1}, {"a", "\x01"}}), R"({"a":"\u0001","b":1})");
}

// A value that keeps its members in insertion order is written in that
// order, nested objects included, and otherwise as the library writes it.
TEST(CompactJsonTest, AnOrderedValueKeepsItsMembersInOrder) {
  std::mt19937 random(20261218);
  for (int i = 0; i < 2000; ++i) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["z"] = nlohmann::ordered_json(random_value(random, 0));
    value["a"] = nlohmann::ordered_json{{"y", random_bytes(random)}, {"b", nlohmann::ordered_json::array({3, "三"})}};
    // The drawn key can be "a", which replaces that member where it stands. It can't be "z", as no
    // piece contains that letter, so "z" stays first.
    value[random_bytes(random)] = 1.5;
    const std::string expected = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    ASSERT_EQ(veltrin::compact_json(value), expected) << "case " << i;
    // Checks the expected text itself: had the members been sorted, "a" would come before "z" and
    // the comparison above would prove nothing about order.
    ASSERT_TRUE(expected.starts_with("{\"z\":")) << expected;
  }
  EXPECT_EQ(veltrin::compact_json(nlohmann::ordered_json{{"b", 1}, {"a", nlohmann::ordered_json{{"d", 2}, {"c", 3}}}}),
            R"({"b":1,"a":{"d":2,"c":3}})");
}
