/*
 * Checks how analyze_question turns the wording of a question and the mode into a type, a route,
 * reasons and cost estimates. A table fixes type and route for many questions, then separate tests
 * cover the remaining flags, the token limit and the length limits. Each call depends on its
 * arguments alone, so cases can be added or reordered freely. Reasons are compared as whole texts
 * in a fixed order.
 */
#include "engine/question_analyzer.hpp"
#include "engine/workflow_tier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrin::engine;

namespace {

using Texts = std::vector<std::string>;

// These four texts must equal the engine's reasons character for character, so rewording one there
// means changing it here too. When several apply, the table expects decision first, then current
// data, then high risk.
const std::string SHORT_TASK = "问题被保守识别为可由单席作答、总结席复核的短定义或确定性计算";
const std::string DECISION = "问题包含决策、方案或风险权衡，需要完整圆桌";
const std::string CURRENT_DATA = "问题依赖当前数据、预测或不确定数量，不能按确定性计算降席";
const std::string HIGH_RISK = "问题涉及高风险领域，保持完整圆桌和人工控制";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(AnalyzeQuestion, TypesAndRoutesQuestions) {
  struct Case {
    std::string question;
    Mode mode;
    QuestionType type;
    bool short_task;
    Texts reasons;
  };
  // The first three rows ask the same calculation in each mode: the type stays mathematical, but
  // only quick takes the short route. Other rows settle competing cues. A medicine's name keeps
  // "500 mg × 2" from being mathematical, and a question with both decision and current-data cues
  // becomes current_factual while still reporting both reasons.
  const Case cases[] = {
      {"计算 12 × 8", Mode::quick, QuestionType::mathematical, true, {SHORT_TASK}},
      {"计算 12 × 8", Mode::standard, QuestionType::mathematical, false, {}},
      {"计算 12 × 8", Mode::rigorous, QuestionType::mathematical, false, {}},
      {"什么是熵？", Mode::quick, QuestionType::definition, true, {SHORT_TASK}},
      {"What is 15 * 4?", Mode::quick, QuestionType::mathematical, true, {SHORT_TASK}},
      {"3 乘以 4 是多少", Mode::quick, QuestionType::mathematical, true, {SHORT_TASK}},
      {"200打8折后再减20", Mode::quick, QuestionType::mathematical, true, {SHORT_TASK}},
      {"120 的 15% 是", Mode::quick, QuestionType::mathematical, true, {SHORT_TASK}},
      {"１２ × ８ 等于", Mode::quick, QuestionType::mathematical, true, {SHORT_TASK}},  // full-width digits
      {"10 - 4", Mode::quick, QuestionType::mathematical, true, {SHORT_TASK}},
      // A hyphen between numbers is a date or a range, not a subtraction.
      {"版本 2024-05-01 的说明", Mode::quick, QuestionType::open_ended, false, {}},
      {"预测明年 GDP 增长 5% 还是 6%", Mode::quick, QuestionType::current_factual, false, {CURRENT_DATA}},
      {"今天的汇率是多少", Mode::quick, QuestionType::current_factual, false, {CURRENT_DATA}},
      {"What is the latest version of SQLite?", Mode::standard, QuestionType::current_factual, false,
       {CURRENT_DATA}},
      {"应该选择方案A还是方案B", Mode::standard, QuestionType::decision, false, {DECISION}},
      {"比较 3 + 4 和 5 哪个大", Mode::quick, QuestionType::decision, false, {DECISION}},
      {"用 python 计算 3 的平方", Mode::standard, QuestionType::coding, false, {}},
      {"There is a bug in my loop", Mode::quick, QuestionType::coding, false, {}},
      {"debugging tips for beginners", Mode::quick, QuestionType::open_ended, false, {}},
      {"什么是二甲双胍", Mode::quick, QuestionType::open_ended, false, {HIGH_RISK}},
      {"二甲双胍 500 mg × 2 是多少", Mode::quick, QuestionType::open_ended, false, {HIGH_RISK}},
      {"要不要投资这只股票", Mode::quick, QuestionType::decision, false, {DECISION, HIGH_RISK}},
      {"现在应该买哪个股票，最新趋势如何", Mode::rigorous, QuestionType::current_factual, false,
       {DECISION, CURRENT_DATA, HIGH_RISK}},
      {"写一首关于秋天的诗", Mode::quick, QuestionType::open_ended, false, {}},
  };
  for (const Case& c : cases) {
    const QuestionAnalysis a = analyze_question(c.question, c.mode);
    EXPECT_EQ(a.question_type, c.type) << c.question;
    EXPECT_EQ(a.short_task_route, c.short_task) << c.question;
    EXPECT_EQ(a.reasons, c.reasons) << c.question;
    // The estimates follow from the route alone: a short task means one agent and two model calls,
    // anything else four agents and five calls. In both cases there is one call more than there
    // are agents.
    EXPECT_EQ(a.recommended_agents, c.short_task ? 1 : 4) << c.question;
    EXPECT_EQ(a.suitable_for_multi_agent, !c.short_task) << c.question;
    EXPECT_EQ(a.expected_model_calls, c.short_task ? 2 : 5) << c.question;
    EXPECT_DOUBLE_EQ(a.confidence, c.short_task ? 0.9 : 0.75) << c.question;
  }
}

TEST(AnalyzeQuestion, ShortTaskRecordsEveryRoutingField) {
  // The third argument is the token limit and comes back unchanged as 8000. Without it, the
  // standard-mode call at the end of this test reports 40000.
  const QuestionAnalysis a = analyze_question("计算 12 × 8", Mode::quick, 8000);
  EXPECT_EQ(a.question_type, QuestionType::mathematical);
  EXPECT_TRUE(a.needs_math);
  EXPECT_FALSE(a.needs_web);
  EXPECT_FALSE(a.needs_realtime);
  EXPECT_FALSE(a.needs_external_evidence);
  EXPECT_FALSE(a.needs_code_execution);
  EXPECT_FALSE(a.needs_file);
  EXPECT_FALSE(a.faulty_premise);
  EXPECT_FALSE(a.high_risk_domain);
  EXPECT_TRUE(a.high_risk_domains.empty());
  EXPECT_EQ(a.recommended_mode, "quick");
  EXPECT_EQ(a.expected_token_limit, 8000);
  EXPECT_EQ(a.expected_tool_calls, 0);
  EXPECT_EQ(analyze_question("计算 12 × 8", Mode::standard).expected_token_limit, 40000);
  EXPECT_EQ(analyze_question("计算 12 × 8", Mode::standard).recommended_mode, "standard");
}

TEST(AnalyzeQuestion, SetsNeedsFromTypeAndRisk) {
  const QuestionAnalysis forecast = analyze_question("预测明年 GDP 增长 5% 还是 6%", Mode::quick);
  EXPECT_TRUE(forecast.needs_web);
  EXPECT_TRUE(forecast.needs_external_evidence);
  EXPECT_FALSE(forecast.needs_realtime);  // a forecast is not current data

  const QuestionAnalysis current = analyze_question("今天的汇率是多少", Mode::quick);
  EXPECT_TRUE(current.needs_realtime);
  EXPECT_TRUE(current.needs_web);

  const QuestionAnalysis coding = analyze_question("这段 Python 脚本报错了怎么办", Mode::standard);
  EXPECT_EQ(coding.question_type, QuestionType::coding);
  EXPECT_TRUE(coding.needs_code_execution);
  EXPECT_FALSE(coding.needs_math);

  // A legal question needs outside evidence because of its risk, not because it is current, so
  // needs_web stays false. The forecast above sets both.
  const QuestionAnalysis risky = analyze_question("房东不退押金，我该起诉吗？", Mode::standard);
  EXPECT_TRUE(risky.high_risk_domain);
  EXPECT_EQ(risky.high_risk_domains, Texts{"legal"});
  EXPECT_TRUE(risky.needs_external_evidence);
  EXPECT_FALSE(risky.needs_web);
}

TEST(AnalyzeQuestion, LengthLimitsCountCharactersOfTheNormalisedQuestion) {
  // 121 characters: too long for a plain calculation, still mathematical by
  // its "计算" cue.
  const std::string long_calculation = "计算 12 × 8 " + repeat("的", 111);
  const QuestionAnalysis long_a = analyze_question(long_calculation, Mode::quick);
  EXPECT_EQ(long_a.question_type, QuestionType::mathematical);
  EXPECT_FALSE(long_a.short_task_route);

  // "计算 12 × 8 " is ten characters, so 110 more make 120, which is still short enough. Counting
  // UTF-8 bytes would give far more. The padded variant below reaches the same 120 only if its
  // leading white space is dropped as well as its inner runs collapsed.
  const std::string at_limit = "计算 12 × 8 " + repeat("的", 110);
  EXPECT_TRUE(analyze_question(at_limit, Mode::quick).short_task_route);
  // Runs of white space count as one character.
  EXPECT_TRUE(analyze_question("  计算 12 \n\t\t  × 8   " + repeat("的", 110), Mode::quick).short_task_route);

  // Three characters and 77 more make 80, the longest definition accepted here. The added question
  // mark makes 81, and then the type is lost along with the short route, unlike the overlong
  // calculation, which stays mathematical.
  const std::string definition_at_limit = "什么是" + repeat("熵", 77);
  EXPECT_TRUE(analyze_question(definition_at_limit, Mode::quick).short_task_route);
  const QuestionAnalysis long_definition = analyze_question(definition_at_limit + "？", Mode::quick);
  EXPECT_FALSE(long_definition.short_task_route);
  EXPECT_EQ(long_definition.question_type, QuestionType::open_ended);
}

TEST(WorkflowEffort, FollowsTheMode) {
  EXPECT_EQ(workflow_effort(Mode::quick), ReasoningEffort::low);
  EXPECT_EQ(workflow_effort(Mode::standard), ReasoningEffort::high);
  EXPECT_EQ(workflow_effort(Mode::rigorous), ReasoningEffort::ultra);
}
