/*
 * Classifies a question with cue words, regular expressions and risk domain detection, without
 * calling a model. The text is normalised first, then reduced to independent flags, and the flags
 * decide the question type, the size of the table and the reasons given. Type and route are
 * separate results: the type follows from the text, while the short route also needs quick mode. A
 * decision cue or a risk domain rules out the short route.
 */
#include "engine/question_analyzer.hpp"

#include "common/unicode_regex.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "risk/risk_domains.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

namespace veltrin::engine {

namespace {

// Cue words, matched as substrings of the lower-cased question.
constexpr std::array<std::string_view, 8> CURRENT_DATA_CUES = {"今天", "最新", "当前", "今年",
                                                               "实时", "now",  "latest", "current"};
// Latin cues must be written in lower case, because they are compared with lower-cased text; "GDP"
// here would never match.
constexpr std::array<std::string_view, 9> FORECAST_CUES = {"预测", "预计",     "趋势", "增长", "gdp",
                                                           "用户会", "市场规模", "几率", "概率"};
// These cues also block the short route. A question such as "什么是风险" contains a definition cue, but
// "风险" makes it a decision and keeps the full table.
constexpr std::array<std::string_view, 18> DECISION_CUES = {
    "是否", "应该", "选择", "选型", "方案", "决策", "商业模式", "上线", "融资",
    "风险", "合规", "哪个", "哪种", "比较", "对比", "值得",     "要不要", "能买吗"};
// The blanks around "bug" keep words such as "debugger" out.
constexpr std::array<std::string_view, 11> CODING_CUES = {"代码",   "报错",       "异常",       "函数",
                                                          "脚本",   "调试",       "python",     "javascript",
                                                          "typescript", " bug", "bug "};
constexpr std::array<std::string_view, 5> DEFINITION_CUES = {"一句话解释", "用一句话", "什么是", "是什么意思", "定义"};
constexpr std::array<std::string_view, 5> CALCULATION_CUES = {"计算", "算一下", "等于多少", "得多少", "结果是多少"};
constexpr std::array<std::string_view, 3> MATHEMATICS_CUES = {"计算", "公式", "equation"};

constexpr std::string_view REASON_SHORT_TASK = "问题被保守识别为可由单席作答、总结席复核的短定义或确定性计算";
constexpr std::string_view REASON_DECISION = "问题包含决策、方案或风险权衡，需要完整圆桌";
constexpr std::string_view REASON_CURRENT_DATA = "问题依赖当前数据、预测或不确定数量，不能按确定性计算降席";
constexpr std::string_view REASON_HIGH_RISK = "问题涉及高风险领域，保持完整圆桌和人工控制";

// Tests for presence only, not position or count. An empty cue would match every text, so the
// lists must not contain one.
bool contains_any(std::string_view text, std::span<const std::string_view> cues) {
  return std::any_of(cues.begin(), cues.end(),
                     [&](std::string_view cue) { return text.find(cue) != std::string_view::npos; });
}

struct ExpressionPatterns {
  UnicodeRegex digit{R"(\d)"};
  // "12 × 8", "3.5/7", "10 - 4": a minus needs a blank beside it, so ranges
  // and dates such as "2024-05" are not sums.
  UnicodeRegex symbolic{R"(\d[\d., ]*\s*(?:[+×÷*/]|-\s|\s-)\s*[\d., ]*\d)"};
  // "3 乘以 4", "200 打 8 折后减 20": an operator word followed later by a number.
  UnicodeRegex worded{R"((?s)\d[\d., ]*\s*(?:加|减|乘以|乘|除以|除|打\s*\d+(?:\.\d+)?\s*折).*\d)"};
  UnicodeRegex number{R"(\d+(?:\.\d+)?)"};
};

// Compiles the expressions once, on first use, and shares them between calls, so each question
// does not pay for compilation.
const ExpressionPatterns& patterns() {
  static const ExpressionPatterns compiled;
  return compiled;
}

// True when the question reads as arithmetic on given numbers.
bool has_expression(const std::string& text) {
  const ExpressionPatterns& p = patterns();
  // A percent sign needs two numbers to count as arithmetic: "200 的 15%" has 200 and 15 and
  // passes, while "15%" alone does not. A decimal such as 3.5 counts as one number.
  const bool percentage = text.find('%') != std::string::npos && p.number.count(text) >= 2;
  return percentage || p.symbolic.search(text) || p.worded.search(text);
}

}  // namespace

QuestionAnalysis analyze_question(std::string_view question, Mode mode, int token_limit) {
  const std::string text = collapse_whitespace(question);
  const std::string lower = to_lower(text);
  // Counts code points after blanks are collapsed, so the limits below measure characters and not
  // bytes: "什么是熵" is 4 long, though it takes 12 bytes in UTF-8.
  const std::size_t length = code_point_count(text);
  const std::vector<std::string> domains = risk::detect_risk_domains(text);
  const bool high_risk = !domains.empty();

  const bool current_data = contains_any(lower, CURRENT_DATA_CUES);
  const bool forecast = contains_any(lower, FORECAST_CUES);
  const bool decision = contains_any(lower, DECISION_CUES);
  const bool has_digit = patterns().digit.search(text);

  // "200 打 8 折后减 20" passes if no risk domain is found: it is short, has digits, matches the
  // worded pattern and contains no forecast or decision cue. In quick mode it then gets 2 expected
  // calls and a confidence of 0.9.
  const bool deterministic_calculation =
      length <= MAX_CALCULATION_LENGTH && has_digit &&
      (contains_any(lower, CALCULATION_CUES) || has_expression(text)) && !forecast && !decision && !high_risk;
  // Wider than the test above: "计算" without a digit, or in a text over the length limit, still
  // gives the mathematical type but does not open the short route.
  const bool mathematics = deterministic_calculation || contains_any(lower, MATHEMATICS_CUES);
  const bool short_definition = length <= MAX_DEFINITION_LENGTH && contains_any(lower, DEFINITION_CUES) &&
                                !decision && !current_data && !high_risk;
  // Other modes keep the full table even for a plain sum.
  const bool short_task = mode == Mode::quick && (deterministic_calculation || short_definition);

  QuestionType type = QuestionType::open_ended;
  // The first match wins, so the order is a priority. "python 最新版本" becomes coding; needs_realtime
  // is then true while needs_web stays false, because the latter follows the type.
  if (contains_any(lower, CODING_CUES)) {
    type = QuestionType::coding;
  } else if (mathematics) {
    type = QuestionType::mathematical;
  } else if (current_data || forecast) {
    type = QuestionType::current_factual;
  } else if (short_definition) {
    type = QuestionType::definition;
  } else if (decision) {
    type = QuestionType::decision;
  }

  // needs_file and faulty_premise are not set below and keep their default of false.
  QuestionAnalysis analysis;
  analysis.question_type = type;
  analysis.needs_realtime = current_data;
  analysis.needs_web = type == QuestionType::current_factual;
  // A risk domain asks for evidence whatever the type is, without turning on needs_web.
  analysis.needs_external_evidence = type == QuestionType::current_factual || high_risk;
  analysis.needs_code_execution = type == QuestionType::coding;
  analysis.needs_math = type == QuestionType::mathematical;
  analysis.high_risk_domain = high_risk;
  analysis.high_risk_domains = domains;
  analysis.suitable_for_multi_agent = !short_task;
  analysis.recommended_agents = short_task ? SHORT_TASK_AGENTS : FULL_TABLE_AGENTS;
  analysis.recommended_mode = std::string(enum_text(mode));
  // One seat and the summary seat, or four seats and the summary seat.
  analysis.expected_model_calls = short_task ? 2 : 5;
  analysis.expected_token_limit = token_limit;
  analysis.expected_tool_calls = 0;
  analysis.confidence = short_task ? 0.9 : 0.75;
  // The reasons are tested independently, so several can apply, or none for a plain open question.
  // The short task reason never appears beside the decision or high risk one, since both short
  // forms exclude those flags.
  if (short_task) analysis.reasons.emplace_back(REASON_SHORT_TASK);
  if (decision) analysis.reasons.emplace_back(REASON_DECISION);
  if (current_data || forecast) analysis.reasons.emplace_back(REASON_CURRENT_DATA);
  if (high_risk) analysis.reasons.emplace_back(REASON_HIGH_RISK);
  analysis.short_task_route = short_task;
  return analysis;
}

}  // namespace veltrin::engine
