#include "common/hashing.hpp"
#include "common/random.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

using namespace veltrin;

TEST(Hashing, Sha256IsLowerCaseHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hashing, CanonicalJsonSortsKeysWithoutSpacesAndKeepsNonAscii) {
  const auto value = nlohmann::json::parse(R"({"b": [1, {"z": 1, "a": "析理"}], "a": null})");
  EXPECT_EQ(canonical_json(value), R"({"a":null,"b":[1,{"a":"析理","z":1}]})");
  EXPECT_EQ(canonical_hash(value), sha256_hex(canonical_json(value)));
}

TEST(Hashing, ConstantTimeEqualsComparesWholeStrings) {
  EXPECT_TRUE(constant_time_equals("secret-token", "secret-token"));
  EXPECT_FALSE(constant_time_equals("secret-token", "secret-tokeN"));
  EXPECT_FALSE(constant_time_equals("secret-token", "secret-toke"));
  EXPECT_FALSE(constant_time_equals("", "x"));
}

TEST(Random, UuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string hex = random_uuid_hex();
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex[12], '4');
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
    EXPECT_TRUE(seen.insert(hex).second);
  }
  EXPECT_EQ(random_uuid().size(), 36u);
}

TEST(Random, Base64UrlHasNoPadding) {
  EXPECT_EQ(base64url(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64url(random_bytes(32)).size(), 43u);
}
