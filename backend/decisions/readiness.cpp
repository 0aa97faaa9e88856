/*
 * Judges from the wording of a question whether it is ready for discussion and which mode suits
 * it, using fixed cue lists and the risk domain detection. analyze_readiness normalizes the text,
 * settles the decision and high-risk flags once and hands them to the helpers, so labels, checks
 * and mode rest on the same findings. The checks must be built before the clarification questions,
 * and the labels before the mode, because each later step reads the earlier result. Nothing is
 * stored between calls.
 */
#include "decisions/readiness.hpp"

#include "common/unicode_text.hpp"
#include "common/utf8.hpp"
#include "risk/risk_domains.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

namespace veltrin::decisions {

namespace {

// Cue words of the lower-cased question unless noted otherwise.
constexpr std::array<std::string_view, 10> DECISION_CUES = {"是否", "应该", "选择", "方案", "取舍",
                                                            "决定", "还是", "should", "choose", "decision"};
// Raises a question to high risk even when the domain detection finds nothing.
constexpr std::array<std::string_view, 4> EXTRA_HIGH_RISK_CUES = {"合规", "生产事故", "compliance",
                                                                  "production incident"};
constexpr std::array<std::string_view, 7> CREATIVE_CUES = {"写一", "创作", "故事", "文案", "口号", "creative", "story"};
constexpr std::array<std::string_view, 9> CURRENT_DATA_CUES = {"最新", "现在", "目前", "今天", "今日",
                                                               "实时", "latest", "current", "today"};
constexpr std::array<std::string_view, 6> CALCULATION_CUES = {"计算", "多少", "合计", "概率", "calculate", "how many"};
// Searched in the question as written: an upper-case "A" or "B" names an option.
constexpr std::array<std::string_view, 10> CONSTRAINT_TERMS = {"预算", "期限", "时间",   "成本",     "限制",
                                                               "必须", "不能", "budget", "deadline", "constraint"};
// " vs " keeps its spaces so that it matches only as a separate word; collapsing whitespace
// beforehand leaves single spaces around it.
constexpr std::array<std::string_view, 9> OPTION_TERMS = {"还是", "或者", "方案",   "选项", "A",
                                                          "B",    "option", "versus", " vs "};
// Searched in the lower-cased question again, unlike the two lists above, so its English terms
// must be in lower case.
constexpr std::array<std::string_view, 6> SUCCESS_TERMS = {"成功", "验收", "指标", "达到", "success", "metric"};

struct DomainClarifications {
  std::string_view domain;
  std::array<std::string_view, 2> questions;
};

// Looked up by domain name; a professional domain without an entry here simply adds no questions.
constexpr std::array<DomainClarifications, 3> PROFESSIONAL_CLARIFICATIONS = {{
    {risk::DOMAIN_MEDICAL,
     {"请补充诊断或疑似诊断、检查结果与日期、当前治疗和全部用药。",
      "是否存在需要立即就医的红旗症状？哪些问题必须由主治医师确认？"}},
    {risk::DOMAIN_LEGAL,
     {"请补充适用国家、地区和具体司法辖区，以及关键日期和程序阶段。",
      "请提供合同或通知原文，并说明希望由执业律师确认的具体风险。"}},
    {risk::DOMAIN_INVESTMENT,
     {"请补充金额、币种、期限、现金流、费用税务和计算口径。",
      "请明确可承受的最大损失、流动性需求和需要专业顾问确认的问题。"}},
}};

// A plain byte search that knows no word boundaries. On valid UTF-8 a Chinese cue can match only
// at whole characters, so no decoding is needed.
bool contains_any(std::string_view text, std::span<const std::string_view> cues) {
  return std::any_of(cues.begin(), cues.end(),
                     [&](std::string_view cue) { return text.find(cue) != std::string_view::npos; });
}

// Keeps the order of first insertion, which is the order the labels and questions are answered in.
// The search is linear, which suits these short lists.
template <class T>
void add_once(std::vector<T>& items, T item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

// A check whose terms were looked for: passes when found; otherwise only a
// decision is warned, yet the message still asks for what is missing.
ReadinessCheck term_check(ReadinessCheckId id, bool found, bool decision, std::string_view found_message,
                          std::string_view missing_message) {
  // For a non-decision without a budget the status is pass while the message still asks for one;
  // clarification_questions skips it because it looks at the status.
  const CheckStatus status = found || !decision ? CheckStatus::pass : CheckStatus::warning;
  return {id, status, std::string(found ? found_message : missing_message)};
}

// Only the first and last checks can fail and so block readiness; the three term checks at most
// warn.
std::vector<ReadinessCheck> readiness_checks(const std::string& text, const std::string& lower, bool decision,
                                             bool high_risk) {
  std::vector<ReadinessCheck> checks;
  // Counts code points and not bytes: a common Chinese character takes three bytes in UTF-8 and
  // would otherwise count three times.
  const bool goal = code_point_count(text) >= MIN_GOAL_LENGTH;
  checks.push_back({ReadinessCheckId::goal_defined, goal ? CheckStatus::pass : CheckStatus::fail,
                    goal ? "目标描述可供席位讨论。" : "请补充希望解决的具体问题。"});
  checks.push_back(term_check(ReadinessCheckId::constraints_defined, contains_any(text, CONSTRAINT_TERMS), decision,
                              "已看到约束。", "若有预算、期限或禁止项，请在开始前补充。"));
  checks.push_back(term_check(ReadinessCheckId::options_defined, contains_any(text, OPTION_TERMS), decision,
                              "已看到候选路径。", "可补充正在比较的方案；Veltrin 也可以帮助提出方案。"));
  checks.push_back(term_check(ReadinessCheckId::success_criteria_defined, contains_any(lower, SUCCESS_TERMS),
                              decision, "已看到成功标准。", "可补充怎样才算成功，便于输出可验收行动。"));
  // High risk fails this check whatever the question says, so such a question is never reported as
  // ready.
  checks.push_back({ReadinessCheckId::critical_facts_available, high_risk ? CheckStatus::fail : CheckStatus::pass,
                    high_risk ? "高风险问题必须进入控制面逐项确认关键事实。" : "当前未触发高风险关键事实门禁。"});
  return checks;
}

std::vector<TaskLabel> task_labels(const std::string& text, const std::string& lower, bool decision,
                                   bool high_risk) {
  std::vector<TaskLabel> labels;
  // Exactly one of decision, simple_answer and analysis is chosen here; the labels further down
  // come on top of it.
  if (decision) {
    labels.push_back(TaskLabel::decision);
  } else if (code_point_count(text) <= MAX_SIMPLE_ANSWER_LENGTH) {
    labels.push_back(TaskLabel::simple_answer);
  } else {
    labels.push_back(TaskLabel::analysis);
  }
  if (contains_any(lower, CREATIVE_CUES)) add_once(labels, TaskLabel::creative);
  // Fresh data has to come from outside, so this cue brings both labels. If the question is also
  // high risk, add_once keeps the evidence label from appearing twice.
  if (contains_any(lower, CURRENT_DATA_CUES)) {
    add_once(labels, TaskLabel::needs_current_data);
    add_once(labels, TaskLabel::needs_external_evidence);
  }
  if (contains_any(lower, CALCULATION_CUES)) add_once(labels, TaskLabel::needs_calculation);
  if (high_risk) {
    add_once(labels, TaskLabel::high_risk);
    add_once(labels, TaskLabel::needs_external_evidence);
  }
  return labels;
}

// Puts the messages of checks that did not pass first, then the questions of the given domains,
// without repeats.
std::vector<std::string> clarification_questions(const std::vector<ReadinessCheck>& checks,
                                                 const std::vector<std::string>& domains) {
  std::vector<std::string> questions;
  for (const ReadinessCheck& check : checks) {
    if (check.status != CheckStatus::pass) add_once(questions, check.message);
  }
  for (const std::string& domain : domains) {
    for (const DomainClarifications& entry : PROFESSIONAL_CLARIFICATIONS) {
      if (entry.domain != domain) continue;
      for (std::string_view question : entry.questions) add_once(questions, std::string(question));
    }
  }
  return questions;
}

// The order is the priority: high risk outranks a decision, and a short question gets the direct
// mode only when neither applies.
RecommendedMode recommended_mode(bool high_risk, bool decision, const std::vector<TaskLabel>& labels) {
  if (high_risk) return RecommendedMode::high_risk_veltrin;
  if (decision) return RecommendedMode::full_veltrin;
  if (std::find(labels.begin(), labels.end(), TaskLabel::simple_answer) != labels.end()) {
    return RecommendedMode::direct;
  }
  return RecommendedMode::quick_veltrin;
}

}  // namespace

// Take a decision that names a budget and options but no success criterion, is long enough and has
// no risk: one check warns, its message is the only clarification question, ready stays true and
// the mode is full_veltrin.
DecisionReadiness analyze_readiness(std::string_view question, bool high_risk) {
  // Done first so that padding with blanks cannot lift a short question over the length limits.
  const std::string text = collapse_whitespace(question);
  const std::string lower = to_lower(text);
  const bool decision = contains_any(lower, DECISION_CUES);
  const std::vector<std::string> domains = risk::detect_risk_domains(text);
  // The caller's flag can only raise the risk: passing false does not cancel a detected domain or
  // cue.
  const bool is_high_risk = high_risk || !domains.empty() || contains_any(lower, EXTRA_HIGH_RISK_CUES);

  // Every detected domain counts for the risk, but only professional ones have questions to ask,
  // so the filter works on a copy.
  std::vector<std::string> professional = domains;
  std::erase_if(professional, [](const std::string& domain) { return !risk::is_professional_domain(domain); });

  DecisionReadiness readiness;
  readiness.task_labels = task_labels(text, lower, decision, is_high_risk);
  readiness.checks = readiness_checks(text, lower, decision, is_high_risk);
  readiness.clarification_questions = clarification_questions(readiness.checks, professional);
  // Warnings do not block: a decision lacking constraints is still ready, though its questions are
  // listed.
  readiness.ready = std::none_of(readiness.checks.begin(), readiness.checks.end(),
                                 [](const ReadinessCheck& check) { return check.status == CheckStatus::fail; });
  readiness.recommended_mode = recommended_mode(is_high_risk, decision, readiness.task_labels);
  return readiness;
}

// Rests on the domain detection alone; the extra high-risk cues and a caller's flag play no part
// here.
bool question_requires_high_risk_control(std::string_view question) {
  return !risk::detect_risk_domains(question).empty();
}

}  // namespace veltrin::decisions
