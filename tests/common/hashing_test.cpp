/*
 * Checks hashing, canonical JSON and token comparison against fixed answers, and random
 * identifiers by their shape and by never seeing one twice. Identifiers come from a block held in
 * the process, so one test forks and compares what parent and child draw next, passing the child's
 * identifiers back through a pipe.
 */
#include "common/hashing.hpp"
#include "common/random.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include <sys/wait.h>
#include <unistd.h>

using namespace veltrin;

TEST(Hashing, Sha256IsLowerCaseHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hashing, CanonicalJsonSortsKeysWithoutSpacesAndKeepsNonAscii) {
  // Keys are given out of order at both levels, so sorting only the outer object would fail.
  const auto value = nlohmann::json::parse(R"({"b": [1, {"z": 1, "a": "析理"}], "a": null})");
  EXPECT_EQ(canonical_json(value), R"({"a":null,"b":[1,{"a":"析理","z":1}]})");
  EXPECT_EQ(canonical_hash(value), sha256_hex(canonical_json(value)));
}

TEST(Hashing, ConstantTimeEqualsComparesWholeStrings) {
  EXPECT_TRUE(constant_time_equals("secret-token", "secret-token"));
  // The first pair differs only in its last byte; the next is a prefix one byte short.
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
    // The variant sits in the top two bits of this digit, fixed at binary 10, which leaves 8, 9, a
    // or b.
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
    EXPECT_TRUE(seen.insert(hex).second);
  }
  EXPECT_EQ(random_uuid().size(), 36u);
}

TEST(Random, HyphenatedUuidsKeepTheirShapeAcrossManyBlocks) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = random_uuid();
    ASSERT_EQ(id.size(), 36u);
    // The hyphens shift later digits: version digit 12 of the plain form is at 14 here, after two
    // hyphens, and variant digit 16 is at 19, after three.
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// Identifiers are drawn ahead in blocks; a forked child must not repeat the
// ones its parent hands out next.
TEST(Random, AForkedChildDoesNotRepeatTheParentsNextUuids) {
  (void)random_uuid();  // a block is held now
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit: returning would run the rest of the test and the remaining
  // tests a second time.
  if (child == 0) {
    const std::string ids = random_uuid() + random_uuid();
    const bool written = ::write(pipe_ends[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  const std::string parent_ids = random_uuid() + random_uuid();
  std::string child_ids(72, '\0');
  std::size_t got = 0;
  // A pipe may deliver fewer bytes than asked for, so reading goes on until both identifiers of 36
  // characters are in. The parent has closed its own write end by now; otherwise a child that
  // wrote too little would leave this read waiting forever instead of seeing the end.
  while (got < child_ids.size()) {
    const ssize_t n = ::read(pipe_ends[0], child_ids.data() + got, child_ids.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, child_ids.size());
  // Compared position by position, as a copied block would give both processes the same
  // identifiers in the same order.
  EXPECT_NE(child_ids.substr(0, 36), parent_ids.substr(0, 36));
  EXPECT_NE(child_ids.substr(36), parent_ids.substr(36));
}

TEST(Random, Base64UrlHasNoPadding) {
  // The 16 bits split into 62, 63 and, with two zero bits added, 60: "-", "_" and "8".
  EXPECT_EQ(base64url(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("foobar"), "Zm9vYmFy");
  // 32 bytes are 256 bits, which need 43 characters of 6 bits.
  EXPECT_EQ(base64url(random_bytes(32)).size(), 43u);
}
