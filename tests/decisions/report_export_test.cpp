/*
 * Renders run records as Markdown and as HTML and checks what each format shows, omits and
 * escapes. The fixtures grow from a bare run to a completed one; the tests then add sources, a
 * review, a brief, claims or a high-risk report, and pass the same data to run_markdown and
 * run_html. The two outputs are not mirror images: some details appear in Markdown only, and the
 * review lines come in a different order. The last test puts markup into free-text fields and
 * requires that HTML escapes it while the Markdown title keeps it unchanged.
 */
#include "decisions/report_export.hpp"

#include "decisions/brief_builder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>

using namespace veltrin;
using namespace veltrin::decisions;
using engine::RunRecord;

namespace {

// Sets only what the bare report prints; mode, template and project keep their defaults, which the
// exact Markdown comparison then shows as standard, 开放讨论 and 无. The token line is the sum of both
// counters, 100 + 20 = 120. The timestamp is dereferenced at once, so the literal must stay
// parseable.
RunRecord plain_run() {
  RunRecord run;
  run.id = "abc";
  run.question = "该用微服务还是单体？";
  run.status = engine::RunStatus::awaiting_final_input;
  run.created_at = *parse_iso("2026-01-02T03:04:05+00:00");
  run.usage.model_calls = 4;
  run.usage.input_tokens = 100;
  run.usage.output_tokens = 20;
  engine::DiscussionTurn turn;
  turn.id = "t1";
  turn.speaker_id = "analyst";
  turn.speaker_name = "析理";
  turn.role_label = "拆解者";
  turn.content = "先看目标。";
  turn.provider_name = "本地演示";
  turn.model = "veltrin-mock";
  run.discussion_turns.push_back(turn);
  return run;
}

// Adds a decision to the bare run. The answer holds a line break on purpose, since HTML has to
// turn it into a br tag.
RunRecord completed_run() {
  RunRecord run = plain_run();
  run.status = engine::RunStatus::completed;
  engine::FinalDecision decision;
  decision.final_answer = "建议：先做试点。\n第二行";
  decision.disagreements = {"预算"};
  decision.risks_and_limitations = {"模型共识不等于事实验证"};
  run.final_decision = decision;
  return run;
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Names of every tag opened or closed in the markup, lower-cased.
std::set<std::string> tag_names(const std::string& html) {
  std::set<std::string> names;
  // Looks at each '<' in the page, wherever it stands, so text that was left unescaped is picked
  // up as a tag as well.
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    std::size_t pos = at + 1;
    // Skipping the slash gives an opening and a closing tag the same name.
    if (pos < html.size() && html[pos] == '/') ++pos;
    std::string name;
    // The '!' is let in so that the doctype yields "!doctype". The name ends at the first other
    // character, so attributes are left out. The casts matter because UTF-8 bytes can be negative
    // as char, which isalnum and tolower do not accept.
    while (pos < html.size() && (std::isalnum(static_cast<unsigned char>(html[pos])) || html[pos] == '!')) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[pos++])));
    }
    // A '<' with no name after it adds an empty string. That is not in the allowed set of the
    // markup test, so a stray bracket fails there too.
    names.insert(name);
  }
  return names;
}

}  // namespace

TEST(ReportExport, BareRunHasHeaderDiscussionAndFooterOnly) {
  // No high-risk report, no brief and no claims: their sections must vanish entirely, without
  // leaving empty headings.
  const std::string md = run_markdown(plain_run(), std::nullopt, std::nullopt, {});
  EXPECT_EQ(md,
            "# 该用微服务还是单体？\n"
            "\n"
            "- 状态：awaiting_final_input\n"
            "- 模式：standard\n"
            "- 模板：开放讨论\n"
            "- 资料空间：无\n"
            "- 创建时间：2026-01-02T03:04:05+00:00\n"
            "- 发言策略：连续审议\n"
            "- 模型调用：4\n"
            "- Token：120\n"
            "\n"
            "## 公开讨论\n"
            "\n"
            "### 析理 · 拆解者 · 本地演示 / veltrin-mock\n"
            "\n"
            "先看目标。\n"
            "\n"
            "---\n"
            "由 Veltrin Lab 导出。模型共识不等于事实验证；关键结论请核对第一方资料。\n");
  const std::string html = run_html(plain_run(), std::nullopt, std::nullopt, {});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(html.rfind("<!doctype html>\n<html lang=\"zh-CN\">", 0), 0u);
  EXPECT_NE(html.find("<title>该用微服务还是单体？ · Veltrin</title>"), std::string::npos);
  EXPECT_NE(html.find("开放讨论 · 连续审议 · 独立审议 · 2026-01-02"), std::string::npos);
  // The class names are searched together with the attribute syntax, so a matching selector in the
  // stylesheet does not count. The last entry is the provider name, which Markdown prints beside
  // the speaker and HTML leaves out.
  for (const char* absent : {"class=\"decision-brief\"", "class=\"decision-claims\"", "class=\"answer\"",
                             "class=\"review\"", "class=\"high-risk\"", "class=\"sources\"",
                             "本地演示"}) {
    EXPECT_EQ(html.find(absent), std::string::npos) << absent;
  }
}

TEST(ReportExport, FullRunInOrderWithBriefClaimsAnswerAndReview) {
  RunRecord run = completed_run();
  run.source_snapshots.emplace_back(
      nlohmann::json{{"title", "报告"}, {"url", "https://example.com/r"}, {"sha256", "ab12"}, {"content", "正文"}});
  // The null date and the empty result exercise the placeholders 未设置 and 尚未填写. The additional
  // brace level makes seat_outcomes an array with one object in it.
  run.decision_review = nlohmann::json{{"selected_decision", "选单体"},
                                       {"expected_result", "按期上线"},
                                       {"review_date", nullptr},
                                       {"actual_result", ""},
                                       {"outcome_status", "pending"},
                                       {"seat_outcomes", {{{"role", "analyst"}, {"status", "supported"}, {"note", "对"}}}},
                                       {"updated_at", "2026-02-01T00:00:00+00:00"}};
  DecisionBrief brief = build_decision_brief(run);
  // Added after the brief is built, so the entry does not depend on what the builder derives from
  // the run.
  brief.rejected_alternatives.push_back({"全部重写", "风险过高"});
  DecisionClaimView cited;
  cited.claim.run_id = run.id;
  cited.claim.text = "引用的主张";
  cited.claim.citation = ClaimCitation{"https://example.com/c", CitationProvider::model, false};
  cited.current_basis = ClaimBasis::cited_unverified;
  // Copies the cited claim and then removes the citation, so the second claim must print no
  // citation line. Its basis comes from current_basis and differs from the first one.
  DecisionClaimView reviewed = cited;
  reviewed.claim.text = "回访过的主张";
  reviewed.claim.citation.reset();
  reviewed.current_basis = ClaimBasis::outcome_supported;
  reviewed.latest_outcome = ClaimOutcome{};
  // An outcome is present but its note is blank, and a blank note must not produce a 回访依据 line in
  // either format.
  reviewed.latest_outcome->note = "";

  const std::string md = run_markdown(run, std::nullopt, brief, {cited, reviewed});
  const std::vector<std::string> order = {"# ",          "## 资料快照",     "### [S1] 报告",   "来源：https://example.com/r  \n",
                                          "SHA-256：`ab12`", "## 结构化决策简报", "- 简报版本：v1 / schema v2",
                                          "### 当前建议", "### 被否决的备选项", "- 全部重写 — 风险过高",
                                          "### 一般决策契约", "### 限制", "## 关键主张与依据",
                                          "- **有引用，未核验**：引用的主张",
                                          "  - 引用：https://example.com/c（model 提供，未外部核验）",
                                          "- **后续结果支持**：回访过的主张", "## 公开讨论", "## 圆桌最终答案",
                                          "> **未经过外部事实核验。**", "### 保留分歧", "### 风险与限制", "## 决策回访",
                                          "- 复盘日期：未设置", "- 结果状态：pending", "- 实际结果：尚未填写",
                                          "### 席位观点验证", "- analyst: supported — 对", "---"};
  // Each search starts where the previous match ended, so a part that exists but stands too early
  // is not found. The assertion has to stop the test, because advancing from npos would wrap
  // around and restart the search near the beginning.
  std::size_t at = 0;
  for (const std::string& part : order) {
    const std::size_t found = md.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found + part.size();
  }
  EXPECT_EQ(md.find("回访依据"), std::string::npos);

  const std::string html = run_html(run, std::nullopt, brief, {cited, reviewed});
  // The rejected alternative was found in the Markdown above; HTML leaves it out.
  EXPECT_EQ(html.find("全部重写"), std::string::npos);
  EXPECT_NE(html.find("建议：先做试点。<br>第二行"), std::string::npos);
  EXPECT_EQ(html.find("回访依据"), std::string::npos);
  // HTML puts the actual result before the status, the reverse of the Markdown order.
  EXPECT_LT(html.find("实际结果："), html.find("结果状态："));
  EXPECT_NE(html.find("<li>analyst: supported — 对</li>"), std::string::npos);
  EXPECT_NE(html.find("class=\"contract-extension\""), std::string::npos);
}

TEST(ReportExport, HighRiskBlockInBothFormats) {
  HighRiskReport report;
  report.status = "DRAFT";
  report.risk_tier = "high";
  // The 1/2 line is printed from these two counters and not from the facts list, which holds a
  // single entry here.
  report.facts_total = 2;
  report.facts_filled = 1;
  // The two empty optionals are the source and the time; both must show a placeholder instead of a
  // blank.
  report.facts.push_back({"诊断", "unverified", std::nullopt, std::nullopt});
  const std::string md = run_markdown(plain_run(), report, std::nullopt, {});
  EXPECT_NE(md.find("## 高风险决策支持状态\n\n> " + std::string(HIGH_RISK_REPORT_WARNING) + "\n\n- 控制状态：DRAFT\n"),
            std::string::npos);
  // None of these states is set on the report, so the lines show what its default values print:
  // gate not met, no conflict, review incomplete and no emergency flag.
  for (const char* line : {"- 检测领域：未分类\n", "- 关键事实：1/2 已填写\n", "- 证据门禁：未满足\n", "- 证据冲突：无\n",
                           "- 专业复核：未完成或已过期\n", "- 医疗紧急红旗：未触发\n",
                           "- 诊断：unverified；来源：未记录来源；时间：无时间戳\n"}) {
    EXPECT_NE(md.find(line), std::string::npos) << line;
  }
  const std::string html = run_html(plain_run(), report, std::nullopt, {});
  EXPECT_NE(html.find("<section class=\"high-risk\">"), std::string::npos);
  EXPECT_NE(html.find("关键事实证据状态"), std::string::npos);
}

TEST(ReportExport, HostileTextStaysInertText) {
  // Each string tries a different way out of plain text: a script element, an event handler, a
  // script link, a closed attribute, a closed style block and an external stylesheet.
  const std::vector<std::string> hostile = {
      "<script>alert(1)</script>",
      "<img src=x onerror=\"alert(2)\">",
      "<a href=\"javascript:alert(3)\">点我</a>",
      "\"><svg onload=alert(4)>",
      "'; </style><script>alert(5)</script>",
      "<link rel=stylesheet href=https://evil.example/x.css>",
  };
  for (const std::string& text : hostile) {
    RunRecord run = completed_run();
    run.question = text;
    run.template_name = text;
    run.project_name = text;
    run.discussion_turns[0].content = text;
    run.discussion_turns[0].speaker_name = text;
    // The text appears on two lines, so the inserted br stands between two escaped copies and must
    // not be escaped itself.
    run.final_decision->final_answer = text + "\n" + text;
    run.source_snapshots.emplace_back(nlohmann::json{{"title", text}, {"url", text}, {"sha256", text}, {"content", text}});
    run.decision_review = nlohmann::json{{"selected_decision", text}, {"expected_result", text}, {"actual_result", text},
                                         {"seat_outcomes", {{{"role", "analyst"}, {"note", text}}}}};
    // Built after the fields are filled, so whatever the brief takes over from the run carries the
    // markup too.
    const DecisionBrief brief = build_decision_brief(run);
    DecisionClaimView claim;
    claim.claim.run_id = run.id;
    claim.claim.text = text;
    claim.claim.citation = ClaimCitation{text, CitationProvider::user, false};
    claim.claim.dispute_summary = text;
    claim.latest_outcome = ClaimOutcome{};
    claim.latest_outcome->note = text;
    HighRiskReport report;
    report.status = text;
    report.domains = {text};
    report.facts.push_back({text, text, text, std::nullopt});

    const std::string html = run_html(run, report, brief, {claim});
    // Only the tags the renderer writes itself, so no record text became markup.
    const std::set<std::string> written = {"!doctype", "html", "head", "meta", "title", "style", "body", "main",
                                           "header", "h1", "h2", "h3", "h4", "p", "section", "article", "ul",
                                           "li", "strong", "small", "br", "code", "pre", "aside", "footer"};
    for (const std::string& tag : tag_names(html)) EXPECT_TRUE(written.contains(tag)) << tag << " from " << text;
    // The word onerror may remain as visible text. What must not occur is the word with a real
    // quote after it, since escaping turns that quote into &quot;.
    EXPECT_EQ(html.find("onerror=\""), std::string::npos);
    // The single closing tag belongs to the page's own stylesheet; the fifth string would add
    // another if it came through raw.
    EXPECT_EQ(count_of(html, "</style>"), 1u) << text;
    // Guards against passing by omission: if the renderer dropped the texts, no foreign tag would
    // show up either. Each string has at least one '<' and is placed in many fields, so more than
    // ten escaped ones must appear.
    EXPECT_GT(count_of(html, "&lt;"), 10u);
    // The page stays self-contained: nothing it could fetch.
    EXPECT_EQ(html.find("@import"), std::string::npos);
    EXPECT_EQ(html.find("url("), std::string::npos);
    // Markdown keeps the text as written.
    const std::string md = run_markdown(run, report, brief, {claim});
    // The title is the unchanged question followed directly by a line break, with no escaping.
    EXPECT_EQ(md.rfind("# " + text + "\n", 0), 0u);
  }
  // The ampersands of the new entities must not be escaped again: '<' becomes &lt; and not
  // &amp;lt;. Both kinds of quote are covered, so the result also fits inside a quoted attribute.
  EXPECT_EQ(escape_html("a&b<c>\"'"), "a&amp;b&lt;c&gt;&quot;&#x27;");
}
