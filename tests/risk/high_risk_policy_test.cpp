/*
 * Pins the small rules that high-risk handling rests on: hashing in a canonical form, reading red
 * flags from free text, reviewer roles and credentials, evidence expiry and the moves between run
 * statuses. The tests share no state, and each calls the policy functions directly with fixed
 * input. Most cases sit on a boundary, where a small change of rule would flip the result.
 */
#include "common/hashing.hpp"
#include "risk/high_risk_policy.hpp"
#include "risk/reviewer_table.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace veltrin;
using namespace veltrin::risk;
using nlohmann::json;

TEST(CanonicalHash, HashesStringsInTheirQuotedFormAndIgnoresKeyOrder) {
  EXPECT_EQ(canonical_hash(json("abc")), sha256_hex("\"abc\""));
  EXPECT_NE(canonical_hash(json("abc")), sha256_hex("abc"));
  // Same content with the keys swapped at both levels. Only key order may be ignored; the array
  // [1,2] keeps its sequence.
  const json a = json::parse(R"({"b":1,"a":{"y":"胸痛","x":[1,2]}})");
  const json b = json::parse(R"({"a":{"x":[1,2],"y":"胸痛"},"b":1})");
  EXPECT_EQ(canonical_hash(a), canonical_hash(b));
  // Non-ASCII text is hashed as itself, not escaped.
  EXPECT_EQ(canonical_json(a), R"({"a":{"x":[1,2],"y":"胸痛"},"b":1})");
}

TEST(CanonicalTimestampText, UsesASpaceAndAFractionOnlyWhenNonZero) {
  EXPECT_EQ(canonical_timestamp_text(*parse_iso("2026-03-01T08:30:00Z")), "2026-03-01 08:30:00+00:00");
  // The fraction is padded to six digits, so .25 becomes .250000. In the line above, Z is written
  // out as +00:00 and a zero fraction is dropped.
  EXPECT_EQ(canonical_timestamp_text(*parse_iso("2026-03-01T08:30:00.25+00:00")),
            "2026-03-01 08:30:00.250000+00:00");
}

TEST(MedicalRedFlag, ReadsNegationsOnlyDirectlyBeforeTheMarker) {
  // A negation counts only when it touches the marker. "无胸痛" is negative, but in "无明显胸痛" the word
  // between them breaks the link and the flag is raised. A bare "是" or "否" answers for itself, and
  // text with no marker, such as "头晕", raises nothing.
  const struct {
    const char* value;
    bool red_flag;
  } cases[] = {
      {"没有胸痛", false},       {"无明显胸痛，但有抽搐", true}, {"有红旗", true},     {"No red flags", false},
      {"NO RED FLAGS", false},   {"无胸痛", false},             {"无明显胸痛", true}, {"是", true},
      {"否", false},             {"none", false},               {"无红旗症状", false}, {"patient has chest pain", true},
      {"no chest pain", false},  {"头晕", false},               {"存在红旗：发热", true},
  };
  for (const auto& c : cases) EXPECT_EQ(medical_red_flag_text(c.value), c.red_flag) << c.value;
}

TEST(MedicalRedFlag, NeedsTheMedicalDomain) {
  RiskAssessment assessment;
  assessment.detected_domains = {"legal"};
  RequiredFact fact;
  fact.fact_id = "medical_red_flags";
  fact.value = "胸痛";
  EXPECT_FALSE(medical_red_flag(assessment, {fact}));
  // Medical may stand anywhere in the list; it need not be the first domain.
  assessment.detected_domains = {"legal", "medical"};
  EXPECT_TRUE(medical_red_flag(assessment, {fact}));
  // A fact nobody has answered raises no flag.
  fact.value.reset();
  EXPECT_FALSE(medical_red_flag(assessment, {fact}));
}

TEST(ReviewerRoles, NormaliseAndFallBackToTheGeneralSet) {
  // Outer blanks go, letters become lower case, and inner blanks and hyphens turn into
  // underscores, so differently typed forms of one role compare equal.
  EXPECT_EQ(normalize_role("  Registered Nurse "), "registered_nurse");
  EXPECT_EQ(normalize_role("registered-nurse"), "registered_nurse");
  EXPECT_TRUE(role_is_allowed("medical", "Clinical-Specialist"));
  EXPECT_FALSE(role_is_allowed("medical", "doctor"));
  // A domain without its own role list uses the general one, which includes risk_officer but not
  // lawyer.
  EXPECT_TRUE(role_is_allowed("unknown_domain", "Risk Officer"));
  EXPECT_FALSE(role_is_allowed("unknown_domain", "lawyer"));
}

TEST(EvidenceCurrency, EvidenceExpiringNowIsNotCurrent) {
  // One reading of the clock serves both sides, which makes the equal-times case exact.
  const Timestamp now = utc_now();
  // Evidence without an expiry time counts as current.
  EXPECT_TRUE(evidence_is_current(std::nullopt, now));
  EXPECT_FALSE(evidence_is_current(now, now));
  EXPECT_TRUE(evidence_is_current(now + std::chrono::seconds(1), now));
}

TEST(TransitionTable, AllowsOnlyItsRows) {
  using S = HighRiskRunStatus;
  EXPECT_TRUE(can_transition(S::APPROVED, S::COMPLETED));
  EXPECT_TRUE(can_transition(S::PROFESSIONAL_ESCALATION_REQUIRED, S::ACTION_BLOCKED));
  EXPECT_FALSE(can_transition(S::PROFESSIONAL_ESCALATION_REQUIRED, S::EVIDENCE_REQUIRED));
  for (const S terminal : {S::REJECTED, S::ACTION_BLOCKED, S::COMPLETED, S::CANCELLED}) {
    // Tries every status as a target, the terminal one itself included. The cast relies on the
    // enum values running from 0 in step with the names table.
    for (std::size_t target = 0; target < EnumText<S>::names.size(); ++target) {
      EXPECT_FALSE(can_transition(terminal, static_cast<S>(target)));
    }
  }
}

TEST(ReviewerTable, ParsesEntriesAsConfigured) {
  // Entries split at commas and lose outer blanks, and the first colon ends the id, so the lawyer
  // secret keeps its five colons. The entry with a seven-character secret and the one without a
  // colon are dropped. The two dr-li entries share one slot, which leaves a table of 2.
  const ReviewerTable table =
      ReviewerTable::parse("  dr-li:secret-one-1 ,short:1234567,nocolon, lawyer:a:b:c:d:e:f, dr-li:second-secret");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.authenticates("dr-li", "secret-one-1"));  // replaced by the later entry
  EXPECT_TRUE(table.authenticates("dr-li", "second-secret"));
  EXPECT_TRUE(table.authenticates("lawyer", "a:b:c:d:e:f"));
  EXPECT_FALSE(table.authenticates("short", "1234567"));
  EXPECT_FALSE(table.authenticates("lawyer", ""));
  // The secret is valid for another reviewer, so this shows that it counts only together with its
  // own id.
  EXPECT_FALSE(table.authenticates("nobody", "a:b:c:d:e:f"));
  EXPECT_EQ(ReviewerTable::parse("").size(), 0u);
}
