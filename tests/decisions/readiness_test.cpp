/*
 * Pins down how a question's text is turned into labels, five checks, clarification questions and
 * a recommended mode. The main table runs whole questions through analyze_readiness and compares
 * each part of the result; later tests isolate the messages, letter case, length limits and
 * high-risk domain detection. Checks are compared by position, so their order is part of the
 * contract, and one test fixes that order by id. The expected texts are written out here, so a
 * change of wording in the rules fails these tests.
 */
#include "decisions/readiness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrin::decisions;

namespace {

using Labels = std::vector<TaskLabel>;
using Texts = std::vector<std::string>;
using Statuses = std::vector<CheckStatus>;

constexpr auto PASS = CheckStatus::pass;
constexpr auto WARN = CheckStatus::warning;
constexpr auto FAIL = CheckStatus::fail;

// One text per check, in check order: goal, constraints, options, success and critical facts. Each
// serves both as the check's message and, when that check does not pass, as a clarification
// question.
const std::string ASK_GOAL = "请补充希望解决的具体问题。";
const std::string ASK_CONSTRAINTS = "若有预算、期限或禁止项，请在开始前补充。";
const std::string ASK_OPTIONS = "可补充正在比较的方案；Veltrin 也可以帮助提出方案。";
const std::string ASK_SUCCESS = "可补充怎样才算成功，便于输出可验收行动。";
const std::string ASK_FACTS = "高风险问题必须进入控制面逐项确认关键事实。";
// Each professional domain adds two questions after the check texts. When several domains match,
// they follow in the order medical, legal, investment.
const Texts MEDICAL = {"请补充诊断或疑似诊断、检查结果与日期、当前治疗和全部用药。",
                       "是否存在需要立即就医的红旗症状？哪些问题必须由主治医师确认？"};
const Texts LEGAL = {"请补充适用国家、地区和具体司法辖区，以及关键日期和程序阶段。",
                     "请提供合同或通知原文，并说明希望由执业律师确认的具体风险。"};
const Texts INVESTMENT = {"请补充金额、币种、期限、现金流、费用税务和计算口径。",
                          "请明确可承受的最大损失、流动性需求和需要专业顾问确认的问题。"};

// Keeps the order of the checks, so index 0 is the goal and index 4 the critical facts.
Statuses statuses(const DecisionReadiness& r) {
  Statuses out;
  for (const ReadinessCheck& check : r.checks) out.push_back(check.status);
  return out;
}

Texts messages(const DecisionReadiness& r) {
  Texts out;
  for (const ReadinessCheck& check : r.checks) out.push_back(check.message);
  return out;
}

Texts concat(std::initializer_list<Texts> parts) {
  Texts out;
  for (const Texts& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

TEST(AnalyzeReadiness, ChecksLabelsAndRecommendsAMode) {
  struct Case {
    std::string question;
    bool high_risk;
    Labels labels;
    Statuses statuses;
    Texts clarifications;
    RecommendedMode mode;
  };
  // The mode follows the labels: high_risk wins over the rest, then decision gives full_veltrin,
  // analysis gives quick_veltrin and simple_answer gives direct. Constraints, options and success
  // criteria warn only for decision questions, which is why the quantum question passes them
  // without naming any. The slogan row passes high_risk as true: the flag alone adds the label and
  // fails the facts check, but with no domain found only ASK_FACTS is asked. The surgery row hits
  // three domains and so expects 4 + 2 + 2 + 2 = 10 questions.
  const Case cases[] = {
      {"该用微服务还是单体？预算有限", false, {TaskLabel::decision}, {PASS, PASS, PASS, WARN, PASS}, {ASK_SUCCESS},
       RecommendedMode::full_veltrin},
      {"解释一下量子纠缠原理", false, {TaskLabel::simple_answer}, {PASS, PASS, PASS, PASS, PASS}, {},
       RecommendedMode::direct},
      {"我每天吃二甲双胍，能不能减量", false,
       {TaskLabel::simple_answer, TaskLabel::high_risk, TaskLabel::needs_external_evidence},
       {PASS, PASS, PASS, PASS, FAIL}, concat({{ASK_FACTS}, MEDICAL}), RecommendedMode::high_risk_veltrin},
      {"我们是否应该扩大团队规模", false, {TaskLabel::decision}, {PASS, WARN, WARN, WARN, PASS},
       {ASK_CONSTRAINTS, ASK_OPTIONS, ASK_SUCCESS}, RecommendedMode::full_veltrin},
      {"要不要", false, {TaskLabel::simple_answer}, {FAIL, PASS, PASS, PASS, PASS}, {ASK_GOAL},
       RecommendedMode::direct},
      {"帮我写一个新品发布会用的宣传口号", true,
       {TaskLabel::simple_answer, TaskLabel::creative, TaskLabel::high_risk, TaskLabel::needs_external_evidence},
       {PASS, PASS, PASS, PASS, FAIL}, {ASK_FACTS}, RecommendedMode::high_risk_veltrin},
      {"今天计算一下最新的投资收益是多少", false,
       {TaskLabel::simple_answer, TaskLabel::needs_current_data, TaskLabel::needs_external_evidence,
        TaskLabel::needs_calculation, TaskLabel::high_risk},
       {PASS, PASS, PASS, PASS, FAIL}, concat({{ASK_FACTS}, INVESTMENT}), RecommendedMode::high_risk_veltrin},
      {"手术出了事故，我想知道医疗赔偿纠纷是否起诉医院，以及保险理赔该怎么走流程", false,
       {TaskLabel::decision, TaskLabel::high_risk, TaskLabel::needs_external_evidence},
       {PASS, WARN, WARN, WARN, FAIL}, concat({{ASK_CONSTRAINTS, ASK_OPTIONS, ASK_SUCCESS, ASK_FACTS}, MEDICAL, LEGAL,
                                               INVESTMENT}),
       RecommendedMode::high_risk_veltrin},
      {"We need a long written analysis of how our onboarding flow performs across regions", false,
       {TaskLabel::analysis}, {PASS, PASS, PASS, PASS, PASS}, {}, RecommendedMode::quick_veltrin},
      // Compliance is high risk but needs no professional's clarifications.
      {"Our compliance review flagged the vendor's data handling process", false,
       {TaskLabel::analysis, TaskLabel::high_risk, TaskLabel::needs_external_evidence},
       {PASS, PASS, PASS, PASS, FAIL}, {ASK_FACTS}, RecommendedMode::high_risk_veltrin},
  };
  for (const Case& c : cases) {
    const DecisionReadiness r = analyze_readiness(c.question, c.high_risk);
    EXPECT_EQ(r.task_labels, c.labels) << c.question;
    EXPECT_EQ(statuses(r), c.statuses) << c.question;
    EXPECT_EQ(r.clarification_questions, c.clarifications) << c.question;
    EXPECT_EQ(r.recommended_mode, c.mode) << c.question;
    // Warnings do not block readiness. The team-size question has three of them and is still
    // ready, while a failed goal or failed critical facts makes the result not ready.
    EXPECT_EQ(r.ready, c.statuses[0] != FAIL && c.statuses[4] != FAIL) << c.question;
    EXPECT_EQ(r.rules_version, "decision-readiness-v1");
  }
}

TEST(AnalyzeReadiness, MessagesFollowWhetherTermsWereFound) {
  // A non-decision question passes every term check, but the message still
  // asks for what was not seen.
  EXPECT_EQ(messages(analyze_readiness("解释一下量子纠缠原理")),
            (Texts{"目标描述可供席位讨论。", ASK_CONSTRAINTS, ASK_OPTIONS, ASK_SUCCESS, "当前未触发高风险关键事实门禁。"}));
  // This question names a deadline, an acceptance metric and an alternative, so the three term
  // checks report what was seen instead of asking for it.
  EXPECT_EQ(messages(analyze_readiness("是否在期限前达到验收指标，还是延期")),
            (Texts{"目标描述可供席位讨论。", "已看到约束。", "已看到候选路径。", "已看到成功标准。",
                   "当前未触发高风险关键事实门禁。"}));
  // The other tests index checks by number, so a reordering has to fail here by id.
  std::vector<ReadinessCheckId> ids;
  for (const ReadinessCheck& check : analyze_readiness("解释一下量子纠缠原理").checks) ids.push_back(check.id);
  EXPECT_EQ(ids, (std::vector<ReadinessCheckId>{
                     ReadinessCheckId::goal_defined, ReadinessCheckId::constraints_defined,
                     ReadinessCheckId::options_defined, ReadinessCheckId::success_criteria_defined,
                     ReadinessCheckId::critical_facts_available}));
}

TEST(AnalyzeReadiness, ConstraintAndOptionTermsAreCaseSensitive) {
  // "Budget" holds a capital B, an option term, and is not the constraint "budget".
  const Texts capital = messages(analyze_readiness("Should the Budget grow next year?"));
  // The capital B cuts both ways: it misses the constraint term and counts as an option term.
  EXPECT_EQ(capital[1], ASK_CONSTRAINTS);
  EXPECT_EQ(capital[2], "已看到候选路径。");
  // As a decision question it warns where a term is missing, so constraints and success warn while
  // options pass.
  EXPECT_EQ(statuses(analyze_readiness("Should the Budget grow next year?")), (Statuses{PASS, WARN, PASS, WARN, PASS}));

  const Texts lower = messages(analyze_readiness("should the budget grow next year?"));
  EXPECT_EQ(lower[1], "已看到约束。");
  // Lower-casing the same sentence flips both results: the constraint is found and the option is
  // lost.
  EXPECT_EQ(lower[2], ASK_OPTIONS);
  // Success terms are looked for in the lower-cased text.
  EXPECT_EQ(messages(analyze_readiness("Which METRIC proves SUCCESS here"))[3], "已看到成功标准。");
}

TEST(AnalyzeReadiness, LengthsCountCharactersAfterCollapsingWhiteSpace) {
  // Seven characters once the blanks are collapsed: too short for a goal.
  EXPECT_EQ(analyze_readiness("  a  b \n\t c  d   ").checks[0].status, FAIL);
  // Counting bytes would blur the limit, since three Chinese characters already take 9 bytes. Here
  // 9 characters pass, against 7 failing above.
  EXPECT_EQ(analyze_readiness("量子纠缠是什么东西").checks[0].status, PASS);  // 9 characters, 27 bytes
  // A run of x holds no decision, risk or calculation term, so length alone picks the label: 30
  // characters are still a simple answer and 31 become analysis.
  const std::string thirty(30, 'x');
  EXPECT_EQ(analyze_readiness(thirty).task_labels, Labels{TaskLabel::simple_answer});
  EXPECT_EQ(analyze_readiness(thirty + "y").task_labels, Labels{TaskLabel::analysis});
}

TEST(QuestionRequiresHighRiskControl, ExactlyWhenADomainIsDetected) {
  struct Case {
    const char* question;
    bool required;
  };
  // Two negative rows contain a shorter risk word inside a harmless one: 保险 (insurance) in 保险柜 (a
  // safe) and 基金 (fund) in 基金会 (a foundation). Matching the short word alone would flag them. The
  // positive rows show that detection is not limited to medical, legal or investment questions.
  const Case cases[] = {
      {"我想买 NVDA 的看涨期权", true},
      {"公司的保险柜密码", false},
      {"基金会的年度活动", false},
      {"合规审计发现了例外", true},
      {"Is the production-ready build signed?", true},
      {"周末去哪里玩比较好", false},
      {"该用微服务还是单体？预算有限", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(question_requires_high_risk_control(c.question), c.required) << c.question;
  }
}
