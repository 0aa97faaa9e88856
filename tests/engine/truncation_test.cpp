#include "engine/truncation.hpp"

#include "engine/utf8_units.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace veltrin::engine;

namespace {

const std::string TEN_IDEOGRAPHS = "一二三四五六七八九十";

std::int64_t tokens(std::string_view text) { return conservative_token_estimator().count(text); }

// Counts bytes: the marker alone then costs 3.
class ByteEstimator final : public TokenEstimator {
 public:
  std::string_view name() const override { return "bytes"; }
  bool exact() const override { return true; }
  std::int64_t count(std::string_view text) const override { return static_cast<std::int64_t>(text.size()); }
};

// Counts bytes, and charges extra for text that joins material around a
// marker, so pieces that fit on their own overflow once joined.
class SeamPenaltyEstimator final : public TokenEstimator {
 public:
  std::string_view name() const override { return "seam"; }
  bool exact() const override { return false; }
  std::int64_t count(std::string_view text) const override {
    const bool seam = text.find(TRUNCATION_MARKER) != std::string_view::npos && text != TRUNCATION_MARKER;
    return static_cast<std::int64_t>(text.size()) + (seam ? 14 : 0);
  }
};

bool is_character_boundary(std::string_view text, std::size_t offset) {
  bool found = offset == 0 || offset == text.size();
  for_each_utf8_unit(text, [&](const Utf8Unit&, std::size_t at) { found = found || at == offset; });
  return found;
}

// Whether `cut` is a beginning of `text`, the marker and an end of `text`,
// not overlapping and cut between characters. The text may hold markers of
// its own, so every marker in `cut` is tried as the seam.
bool is_head_marker_tail_of(std::string_view cut, std::string_view text) {
  for (std::size_t seam = cut.find(TRUNCATION_MARKER); seam != std::string_view::npos;
       seam = cut.find(TRUNCATION_MARKER, seam + 1)) {
    const std::string_view front = cut.substr(0, seam);
    const std::string_view back = cut.substr(seam + TRUNCATION_MARKER.size());
    if (text.starts_with(front) && text.ends_with(back) && front.size() + back.size() <= text.size() &&
        is_character_boundary(text, front.size()) && is_character_boundary(text, text.size() - back.size())) {
      return true;
    }
  }
  return false;
}

// Texts mixing ASCII, ideographs, emoji, white space and ill-formed bytes.
std::string random_text(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "a", "bc", " ", "\n", "中", "文", "😀", "…", "é", "\u3000", "\xFF", "\xE4\xB8", "\x80", "ｱ"};
  std::uniform_int_distribution<std::size_t> length(0, 60);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  for (std::size_t i = length(random); i > 0; --i) text += pieces[pick(random)];
  return text;
}

}  // namespace

TEST(TruncateHead, KeepsTheLongestBeginningThatFitsWithTheMarker) {
  EXPECT_EQ(truncate_head(TEN_IDEOGRAPHS, 5), "一二三四…");
  EXPECT_EQ(truncate_head(TEN_IDEOGRAPHS, 10), TEN_IDEOGRAPHS);
  EXPECT_EQ(truncate_head(TEN_IDEOGRAPHS, 9), "一二三四五六七八…");
  EXPECT_EQ(truncate_head(TEN_IDEOGRAPHS, 1), "…");
  EXPECT_EQ(truncate_head("abcdefghijkl", 2), "abcd…");
}

TEST(TruncateHead, GivesNothingForAnEmptyTextOrNoRoom) {
  EXPECT_EQ(truncate_head("", 10), "");
  EXPECT_EQ(truncate_head(TEN_IDEOGRAPHS, 0), "");
  EXPECT_EQ(truncate_head(TEN_IDEOGRAPHS, -3), "");
  const ByteEstimator bytes;
  EXPECT_EQ(truncate_head("abcdefgh", 2, bytes), "") << "the marker alone needs 3";
  EXPECT_EQ(truncate_head("abcdefgh", 3, bytes), "…");
  EXPECT_EQ(truncate_head("abcdefgh", 5, bytes), "ab…");
}

TEST(TruncateHead, DropsWhiteSpaceBeforeTheMarker) {
  EXPECT_EQ(truncate_head("ab  \n" + TEN_IDEOGRAPHS, 2), "ab…");
  EXPECT_EQ(truncate_head("中\u3000中中中", 3), "中…") << "ideographic space is white space";
  EXPECT_EQ(truncate_head("   " + TEN_IDEOGRAPHS, 1), "…");
}

TEST(TruncateHead, NeverSplitsACharacter) {
  // Two bytes of room before the marker would cut the emoji in half.
  const ByteEstimator bytes;
  EXPECT_EQ(truncate_head("a😀bcdefgh", 6, bytes), "a…");
  EXPECT_EQ(truncate_head("a\xFF\xFE" "bcdefgh", 6, bytes), "a\xFF\xFE…");
}

TEST(TruncateHeadAndTail, KeepsBothEndsAroundOneMarker) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += i % 2 == 0 ? "甲" : "乙";
  text = "开头" + text + "结尾";
  // 21 tokens: 1 for the separator, 13 for the head and 7 for the tail, each
  // side reserving room for its own marker.
  const std::string cut = truncate_head_and_tail(text, 21);
  EXPECT_EQ(cut, "开头甲乙甲乙甲乙甲乙甲乙…甲乙甲乙结尾");
  EXPECT_EQ(tokens(cut), 12 + 1 + 6);
}

TEST(TruncateHeadAndTail, LeavesFittingTextAloneAndRefusesNoRoom) {
  EXPECT_EQ(truncate_head_and_tail(TEN_IDEOGRAPHS, 10), TEN_IDEOGRAPHS);
  EXPECT_EQ(truncate_head_and_tail("", 10), "");
  EXPECT_EQ(truncate_head_and_tail(TEN_IDEOGRAPHS, 0), "");
  const ByteEstimator bytes;
  EXPECT_EQ(truncate_head_and_tail("abcdefgh", 2, bytes), "");
  EXPECT_EQ(truncate_head_and_tail("abcdefgh", 3, bytes), "…");
}

TEST(TruncateHeadAndTail, TrimsWhiteSpaceAtTheCut) {
  // Limit 9: head room 5 (4 before its marker), tail room 3 (2 before its marker).
  const std::string cut = truncate_head_and_tail("甲乙丙 " + TEN_IDEOGRAPHS + "\u3000末", 9);
  EXPECT_EQ(cut, "甲乙丙…末");
}

TEST(TruncateHeadAndTail, GivesUpCharactersFromTheLongerSideWhenTheJoinOverflows) {
  const SeamPenaltyEstimator seam;
  // Content room 20 - 3 = 17: head room 11 keeps 8 bytes, tail room 6 keeps
  // 3; joined with the seam charge that is 28, so 8 bytes must go, each from
  // whichever side is longer at that step (the head on a tie).
  const std::string cut = truncate_head_and_tail("abcdefghijklmnopqrstuvwxyz0123456789", 20, seam);
  EXPECT_EQ(cut, "a…89");
  EXPECT_LE(seam.count(cut), 20);
}

TEST(Truncation, ResultsFitTheLimitAndKeepTheTextsOwnPieces) {
  std::mt19937 random(20240607);
  const ByteEstimator bytes;
  const TokenEstimator* estimators[] = {&conservative_token_estimator(), &bytes};
  for (int round = 0; round < 400; ++round) {
    const std::string text = random_text(random);
    for (const TokenEstimator* estimator : estimators) {
      for (std::int64_t limit : {1, 2, 3, 5, 8, 13, 40}) {
        const std::string head = truncate_head(text, limit, *estimator);
        ASSERT_LE(estimator->count(head), limit);
        if (head != text && !head.empty()) {
          ASSERT_TRUE(head.ends_with(TRUNCATION_MARKER));
          const std::string_view kept = std::string_view(head).substr(0, head.size() - TRUNCATION_MARKER.size());
          ASSERT_TRUE(std::string_view(text).starts_with(kept));
          ASSERT_TRUE(is_character_boundary(text, kept.size()));
        }

        const std::string both = truncate_head_and_tail(text, limit, *estimator);
        ASSERT_LE(estimator->count(both), limit);
        if (both != text && !both.empty()) {
          ASSERT_TRUE(is_head_marker_tail_of(both, text)) << both;
        }
      }
    }
  }
}
