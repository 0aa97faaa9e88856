/*
 * Renders one run as a Markdown document or as an HTML page with its style sheet inside.
 * run_markdown and run_html go through the page in the same order: run facts, high-risk status,
 * source snapshots, decision brief, claims, public discussion, final answer, review and footer.
 * Optional parts that are absent are left out. Small helpers turn records into text or label and
 * value pairs used by both formats, and extension_view does this for contract extensions.
 * MarkdownLines and HtmlWriter only append to a string, so the order of calls is the order of the
 * output.
 */
#include "decisions/report_export.hpp"

#include "engine/run_source_snapshot.hpp"

#include "common/json_record_reader.hpp"
#include "decisions/decision_review.hpp"

namespace veltrin::decisions {

namespace {

using engine::RunRecord;

constexpr const char* FOOTER = "由 Veltrin Lab 导出。模型共识不等于事实验证；关键结论请核对第一方资料。";
// The warning is split in two so that each format can set the first part in bold, Markdown with **
// and HTML with a strong element.
constexpr const char* ANSWER_WARNING_HEAD = "未经过外部事实核验。";
constexpr const char* ANSWER_WARNING_TEXT = "模型共识不等于事实；关键结论请使用第一方资料或可复现测试核对。";

// The last case shares its branch with default, so a value outside the enumerators reads as "no
// decision yet" and never as approval. support_label and basis_label fall back in the same way, to
// the contested and the contradicted label.
const char* status_label(BriefStatus status) {
  switch (status) {
    case BriefStatus::proceed: return "可以推进";
    case BriefStatus::conditional: return "满足条件后推进";
    case BriefStatus::no_decision: default: return "暂不形成决定";
  }
}

const char* support_label(SeatSupport support) {
  switch (support) {
    case SeatSupport::unanimous: return "一致支持";
    case SeatSupport::majority: return "多数支持";
    case SeatSupport::contested: default: return "存在明确反对";
  }
}

const char* basis_label(ClaimBasis basis) {
  switch (basis) {
    case ClaimBasis::user_provided: return "用户提供";
    case ClaimBasis::model_inference: return "模型推断";
    case ClaimBasis::cited_unverified: return "有引用，未核验";
    case ClaimBasis::seat_disputed: return "席位间有争议";
    case ClaimBasis::outcome_supported: return "后续结果支持";
    case ClaimBasis::outcome_contradicted: default: return "后续结果反驳";
  }
}

const char* strategy_label(const RunRecord& run) {
  return run.workflow_strategy == engine::WorkflowStrategy::independent ? "先独立初答" : "连续审议";
}

// One extension type serves several professional contracts, so the heading depends on the contract
// id. Any id other than the medical and legal ones gets the financial heading.
const char* professional_heading(OutputContractId contract) {
  switch (contract) {
    case OutputContractId::medical_second_opinion: return "医疗信息整理契约";
    case OutputContractId::legal_risk_review: return "法律风险梳理契约";
    default: return "财务决策分析契约";
  }
}

// Gives an empty string when the value is not an object, the key is missing or the field is not a
// string. The contains test has to come before the subscript, because reading a missing key of a
// const json object is undefined.
std::string text_field(const JsonValue& object, const char* key) {
  const nlohmann::json& j = *object;
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Tries the url, then the file name, then a fixed label for local text. Since text_field gives ""
// for a missing field as well, an empty url and an absent one both fall through: url "" with
// filename "notes.txt" gives "notes.txt".
std::string source_origin(const JsonValue& source) {
  std::string origin = text_field(source, "url");
  if (origin.empty()) origin = text_field(source, "filename");
  if (origin.empty()) origin = "本地文字资料";
  return origin;
}

std::string assumption_text(const DecisionAssumption& item) {
  return item.claim + "（依据：" + std::string(enum_text(item.basis)) + "）";
}

// The prefix keeps blocking issues recognisable once they are plain strings in a list.
std::string issue_text(const UnresolvedIssue& item) { return (item.blocking ? "[阻塞] " : "") + item.issue; }

std::string trigger_text(const ReopenTrigger& item) {
  return item.condition + "（" + std::string(enum_text(item.severity)) + "）";
}

// The separator goes in front of an item as soon as the result holds some text. "a" and "b" with
// "、" give "a、b", one item gives no separator, and an empty list gives "".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

std::string domains_text(const HighRiskReport& report) {
  return report.domains.empty() ? std::string("未分类") : join(report.domains, "、");
}

// Label and value stay apart so that the exporters can join them as they need. The evidence gate
// counts as met only when the evidence is both complete and current; either flag alone gives
// "未满足". With 3 of 5 facts filled in, the facts line reads "3/5 已填写".
std::vector<std::pair<std::string, std::string>> high_risk_items(const HighRiskReport& report) {
  return {
      {"控制状态：", report.status},
      {"风险等级：", report.risk_tier},
      {"检测领域：", domains_text(report)},
      {"关键事实：", std::to_string(report.facts_filled) + "/" + std::to_string(report.facts_total) + " 已填写"},
      {"证据门禁：", report.evidence_complete && report.evidence_current ? "完整且当前有效" : "未满足"},
      {"证据冲突：", report.evidence_conflict ? "有" : "无"},
      {"专业复核：", report.professional_review_complete ? "已覆盖全部领域" : "未完成或已过期"},
      {"医疗紧急红旗：", report.medical_red_flag ? "有，必须升级" : "未触发"},
  };
}

// A missing source title or time is spelled out in words, so a gap in the evidence stays visible
// in the report.
std::string fact_text(const HighRiskFactLine& fact) {
  return fact.name + "：" + fact.verification_status + "；来源：" + fact.source_title.value_or("未记录来源") +
         "；时间：" + (fact.source_time ? format_iso(*fact.source_time) : std::string("无时间戳"));
}

// The latest review the store filled in; a value that does not read as a
// review is left out of the report rather than failing the export.
std::optional<DecisionReview> review_of(const RunRecord& run) {
  // A run without a review holds no object here, so this is not an error.
  if (!run.decision_review.is_object()) return std::nullopt;
  JsonReader reader;
  DecisionReview review = DecisionReview::from_json(*run.decision_review, reader, FieldPath{});
  // from_json hands back a value even when fields were refused, so the reader must be asked before
  // the review is used.
  if (reader.failed()) return std::nullopt;
  return review;
}

// The heading is a bare pointer and is not owned; extension_view sets it from string literals,
// which outlive the view.
struct ListSection {
  const char* heading;
  std::vector<std::string> items;
};

// Labelled lists of a contract extension, in report order.
struct ExtensionView {
  std::string heading;
  std::vector<std::pair<std::string, std::string>> leading;  // label and single value
  std::vector<ListSection> lists;
  std::vector<std::pair<std::string, std::string>> trailing;
};

// Copies the texts of an extension into one common shape, so the view does not depend on the
// extension afterwards. Validation experiments and alternative architectures are records and not
// plain strings; they are not in the view, and both renderers fetch them from the extension
// themselves.
ExtensionView extension_view(const ContractExtension& extension) {
  ExtensionView view;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branches must be if constexpr: each extension type has other fields, and only the
        // matching branch is compiled for it. The last else takes every remaining type, so a new
        // extension type needs its own branch above it unless it has the fields of the general
        // one.
        if constexpr (std::is_same_v<T, ProductReviewExtension>) {
          view.heading = "产品评审契约";
          view.leading = {{"用户问题：", v.user_problem}, {"价值主张：", v.value_proposition}};
          view.lists = {{"目标用户", v.target_users}, {"失败条件", v.failure_conditions}, {"停止条件", v.stop_conditions}};
        } else if constexpr (std::is_same_v<T, TechnicalArchitectureExtension>) {
          view.heading = "技术架构评审契约";
          view.leading = {{"建议架构：", v.proposed_architecture}};
          view.lists = {{"需求", v.requirements},           {"约束", v.constraints},       {"故障模式", v.failure_modes},
                        {"迁移计划", v.migration_plan},     {"回滚计划", v.rollback_plan}, {"可观测性", v.observability_requirements}};
        } else if constexpr (std::is_same_v<T, ProfessionalDomainExtension>) {
          view.heading = professional_heading(v.contract);
          view.leading = {{"范围：", v.scope}};
          view.lists = {{"已核验信息", v.verified_information},
                        {"未核验信息", v.unverified_information},
                        {"风险因素", v.risk_factors},
                        {"专业确认问题", v.professional_questions}};
          // The disclaimer goes into trailing so that it is printed after the lists.
          view.trailing = {{"免责声明：", v.required_disclaimer}};
        } else {
          view.heading = "一般决策契约";
          view.lists = {{"决策标准", v.decision_criteria}, {"关键取舍", v.key_tradeoffs}};
        }
      },
      extension);
  return view;
}

std::string experiment_text(const ProductValidationExperiment& e) {
  return e.hypothesis + "；方法：" + e.method + "；成功阈值：" + e.success_threshold;
}

// --- Markdown ---------------------------------------------------------------------

class MarkdownLines {
 public:
  // Without an argument this writes an empty line, which Markdown needs to keep headings,
  // paragraphs and lists apart.
  void line(std::string_view text = {}) {
    text_.append(text);
    text_ += '\n';
  }
  void item(std::string_view text) {
    text_ += "- ";
    line(text);
  }
  // Writes nothing at all for an empty list, so callers can pass every list without testing it
  // first. It ends with an empty line, which lets the next block start directly.
  void section(std::string_view heading, const std::vector<std::string>& items) {
    if (items.empty()) return;
    text_ += "### ";
    line(heading);
    line();
    for (const std::string& entry : items) item(entry);
    line();
  }
  // Moves the text out, so this is the last call on the object; HtmlWriter::take works the same
  // way.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Turns records into strings with the given function or lambda, keeping their order. An empty
// input gives an empty list, which section and titled_list then drop together with the heading.
template <class Item, class Text>
std::vector<std::string> texts(const std::vector<Item>& items, Text text) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const Item& entry : items) out.push_back(text(entry));
  return out;
}

// Writes the lists as one flat run of bullets under a single heading, so each bullet repeats its
// list's name: two target users give two bullets that both start with "目标用户：".
void markdown_extension(MarkdownLines& md, const ContractExtension& extension) {
  const ExtensionView view = extension_view(extension);
  md.line("### " + view.heading);
  md.line();
  for (const auto& [label, value] : view.leading) md.item(label + value);
  const bool general = std::holds_alternative<GeneralDecisionExtension>(extension);
  for (const ListSection& list : view.lists) {
    for (const std::string& entry : list.items) md.item(std::string(list.heading) + "：" + entry);
  }
  if (general) {
    // Nothing beyond the two lists.
  } else if (const auto* product = std::get_if<ProductReviewExtension>(&extension)) {
    for (const auto& e : product->validation_experiments) md.item("验证实验：" + experiment_text(e));
  } else if (const auto* technical = std::get_if<TechnicalArchitectureExtension>(&extension)) {
    for (const auto& alternative : technical->alternatives) {
      md.item("备选架构：" + alternative.option + "；取舍：" + join(alternative.tradeoffs, "；"));
    }
  }
  // Comes after the type-specific bullets, so a disclaimer stays the last entry of the section.
  for (const auto& [label, value] : view.trailing) md.item(label + value);
  md.line();
}

// Lists written through section vanish when they are empty. The headings for the recommendation
// and the limitations are written directly and therefore appear in every brief.
void markdown_brief(MarkdownLines& md, const DecisionBrief& brief) {
  md.line("## 结构化决策简报");
  md.line();
  md.item("简报版本：v" + std::to_string(brief.version) + " / schema v" + std::to_string(brief.schema_version));
  md.item(std::string("决策状态：") + status_label(brief.status));
  md.item(std::string("席位支持：") + support_label(brief.support) + "（只表示公开表态，不代表事实正确概率）");
  md.line();
  md.line("### 当前建议");
  md.line();
  md.line(brief.recommendation);
  md.line();
  md.section("决定性理由", texts(brief.decisive_reasons, [](const DecisionReason& r) { return r.summary; }));
  md.section("被否决的备选项", texts(brief.rejected_alternatives,
                                     [](const RejectedAlternative& a) { return a.option + " — " + a.reason; }));
  md.section("尚未解决的问题", texts(brief.unresolved, issue_text));
  md.section("假设与依据", texts(brief.assumptions, assumption_text));
  md.section("下一步行动", texts(brief.actions, [](const DecisionAction& a) { return a.action; }));
  md.section("停止条件", brief.stop_conditions);
  md.section("重新审议条件", texts(brief.reopen_triggers, trigger_text));
  if (brief.minority_report) {
    md.line("### 少数意见");
    md.line();
    md.item("反对席位：" + join(brief.minority_report->seat_ids, ", "));
    md.item("意见：" + brief.minority_report->summary);
    md.line();
  }
  if (brief.contract_extension) markdown_extension(md, *brief.contract_extension);
  md.line("### 限制");
  md.line();
  // Written without section, so the heading above stays even if there are no limitations.
  for (const std::string& limitation : brief.limitations) md.item(limitation);
  md.line();
}

// Shows each claim under its current basis, which is taken from the view and not from the claim
// itself. The caller skips this function when there are no claims, since the heading is written
// without a test.
void markdown_claims(MarkdownLines& md, const std::vector<DecisionClaimView>& claims) {
  md.line("## 关键主张与依据");
  md.line();
  for (const DecisionClaimView& view : claims) {
    md.item(std::string("**") + basis_label(view.current_basis) + "**：" + view.claim.text);
    if (view.claim.citation) {
      // The two leading spaces nest this bullet under its claim; item would start a new bullet at
      // the top level.
      md.line("  - 引用：" + view.claim.citation->url + "（" + std::string(enum_text(view.claim.citation->provided_by)) +
              " 提供，未外部核验）");
    }
    if (view.claim.dispute_summary) md.line("  - 争议：" + *view.claim.dispute_summary);
    // An outcome without a note adds no line here; it can still show through the basis label.
    if (view.latest_outcome && !view.latest_outcome->note.empty()) {
      md.line("  - 回访依据：" + view.latest_outcome->note);
    }
  }
  md.line();
}

// --- HTML -------------------------------------------------------------------------

constexpr const char* STYLE = R"(
:root{color-scheme:light}
body{margin:0;background:#f7f3ee;color:#292724;font:15px/1.7 -apple-system,BlinkMacSystemFont,"Segoe UI","PingFang SC","Hiragino Sans GB","Microsoft YaHei",sans-serif}
main{max-width:860px;margin:0 auto;padding:32px 20px 48px}
h1,h2,h3,h4{font-family:Georgia,"Songti SC",serif;line-height:1.35}
header,section.answer,article,section.sources,section.review,section.high-risk,section.decision-brief,section.decision-claims{background:#fffdf9;border:1px solid #ded7cd;border-radius:7px;padding:16px 20px;margin:16px 0}
section.answer{border-left:4px solid #c76645}
section.decision-brief{border-left:4px solid #456d64}
section.decision-claims{border-left:4px solid #987137}
section.high-risk{border-left:4px solid #a8333e}
aside.verification-warning{background:#fff4df;border:1px solid #d9a54b;color:#61420d;border-radius:7px;padding:10px 14px;margin:12px 0}
pre{white-space:pre-wrap;word-break:break-word}
code{word-break:break-all}
small{color:#6b645b;font-weight:normal}
p.support-note{color:#6b645b}
)";

// Appends markup and text to one string and keeps no record of open tags, so the caller has to
// close them in the right order. Fixed markup goes through raw, open and close, record text
// through text, text_with_breaks or element. Record text passed to raw would be read as tags by
// the browser.
class HtmlWriter {
 public:
  // Markup written by this code; never record text.
  void raw(std::string_view markup) { html_.append(markup); }
  // Line breaks stay plain newlines, which a browser shows as spaces unless the element is a pre.
  void text(std::string_view value) { append_escaped(value, false); }
  // Record text whose line breaks stay visible.
  void text_with_breaks(std::string_view value) { append_escaped(value, true); }
  // The value is escaped, so it cannot hold nested tags; content that mixes tags and text needs
  // open and close.
  void element(std::string_view tag, std::string_view value) {
    open(tag);
    text(value);
    close(tag);
  }
  // Tag and class are written unescaped and must therefore be fixed names from this code.
  void open(std::string_view tag, std::string_view css_class = {}) {
    html_ += '<';
    html_.append(tag);
    if (!css_class.empty()) {
      html_ += " class=\"";
      html_.append(css_class);
      html_ += '"';
    }
    html_ += '>';
  }
  void close(std::string_view tag) {
    html_ += "</";
    html_.append(tag);
    // The newline after the closing tag shows as a space between inline elements.
    html_ += ">\n";
  }
  void list(const std::vector<std::string>& items) {
    open("ul");
    for (const std::string& item : items) element("li", item);
    close("ul");
  }
  // Drops the heading together with an empty list, as section does for Markdown; list alone would
  // write an empty ul.
  void titled_list(std::string_view tag, std::string_view heading, const std::vector<std::string>& items) {
    if (items.empty()) return;
    element(tag, heading);
    list(items);
  }
  std::string take() { return std::move(html_); }

 private:
  // Replaces the special characters in a single pass, so an ampersand it has just written is not
  // escaped again: "a<b & c" becomes "a&lt;b &amp; c". Going byte by byte does not harm Chinese
  // text, because the bytes of a multi-byte UTF-8 character never equal an ASCII character. Both
  // quote marks are covered as well, which keeps the result usable inside an attribute value.
  void append_escaped(std::string_view value, bool breaks) {
    for (const char c : value) {
      switch (c) {
        case '&': html_ += "&amp;"; break;
        case '<': html_ += "&lt;"; break;
        case '>': html_ += "&gt;"; break;
        case '"': html_ += "&quot;"; break;
        case '\'': html_ += "&#x27;"; break;
        case '\n':
          // The <br> takes the place of the newline; otherwise the newline is copied unchanged.
          if (breaks) {
            html_ += "<br>";
          } else {
            html_ += c;
          }
          break;
        default: html_ += c;
      }
    }
  }

  std::string html_;
};

// Takes the heading and the single values from the shared view, but the lists of product and
// technical extensions straight from the extension. A list added to extension_view for one of
// these two types shows up in Markdown by itself and has to be added here by hand.
void html_extension(HtmlWriter& h, const ContractExtension& extension) {
  const ExtensionView view = extension_view(extension);
  h.open("section", "contract-extension");
  h.element("h3", view.heading);
  for (const auto& [label, value] : view.leading) {
    h.open("p");
    h.open("strong");
    h.text(label);
    // Written raw because close would add a newline, which would show as a gap between label and
    // value.
    h.raw("</strong>");
    h.text(value);
    h.close("p");
  }
  if (const auto* product = std::get_if<ProductReviewExtension>(&extension)) {
    h.titled_list("h4", "目标用户", product->target_users);
    h.titled_list("h4", "失败条件", product->failure_conditions);
    // Reading the extension directly puts the experiments between the failure and the stop
    // conditions, where the view has no place for them.
    h.titled_list("h4", "验证实验", texts(product->validation_experiments, experiment_text));
    h.titled_list("h4", "停止条件", product->stop_conditions);
  } else if (const auto* technical = std::get_if<TechnicalArchitectureExtension>(&extension)) {
    h.titled_list("h4", "需求", technical->requirements);
    h.titled_list("h4", "约束", technical->constraints);
    h.titled_list("h4", "备选架构", texts(technical->alternatives, [](const ArchitectureAlternative& a) {
                    return a.option + "：" + join(a.tradeoffs, "；");
                  }));
    h.titled_list("h4", "故障模式", technical->failure_modes);
    h.titled_list("h4", "迁移计划", technical->migration_plan);
    h.titled_list("h4", "回滚计划", technical->rollback_plan);
    h.titled_list("h4", "可观测性", technical->observability_requirements);
  } else {
    // General and professional extensions hold only string lists, so the view covers them fully.
    for (const ListSection& list : view.lists) h.titled_list("h4", list.heading, list.items);
  }
  for (const auto& [label, value] : view.trailing) {
    h.open("p");
    h.open("strong");
    h.text(label);
    h.raw("</strong>");
    h.text(value);
    h.close("p");
  }
  h.close("section");
}

// Uses the same text helpers as markdown_brief, so labels and wording of the shared parts stay
// equal. titled_list leaves out empty lists, while the recommendation and the limitations keep
// their headings.
void html_brief(HtmlWriter& h, const DecisionBrief& brief) {
  h.open("section", "decision-brief");
  h.element("h2", "结构化决策简报");
  h.raw("<p><strong>决策状态：</strong>");
  h.text(status_label(brief.status));
  h.raw(" · <strong>席位支持：</strong>");
  h.text(support_label(brief.support));
  h.raw("</p>\n<p class=\"support-note\">支持度只表示公开表态，不代表事实正确概率。</p>\n");
  h.element("h3", "当前建议");
  h.open("p");
  // The recommendation can run over several lines, so its line breaks are turned into <br>.
  h.text_with_breaks(brief.recommendation);
  h.close("p");
  h.titled_list("h3", "决定性理由", texts(brief.decisive_reasons, [](const DecisionReason& r) { return r.summary; }));
  h.titled_list("h3", "尚未解决的问题", texts(brief.unresolved, issue_text));
  h.titled_list("h3", "假设与依据", texts(brief.assumptions, assumption_text));
  h.titled_list("h3", "下一步行动", texts(brief.actions, [](const DecisionAction& a) { return a.action; }));
  h.titled_list("h3", "停止条件", brief.stop_conditions);
  h.titled_list("h3", "重新审议条件", texts(brief.reopen_triggers, trigger_text));
  if (brief.minority_report) {
    h.element("h3", "少数意见");
    h.open("p");
    h.text("反对席位：" + join(brief.minority_report->seat_ids, ", "));
    h.close("p");
    h.open("p");
    h.text_with_breaks(brief.minority_report->summary);
    h.close("p");
  }
  if (brief.contract_extension) html_extension(h, *brief.contract_extension);
  h.element("h3", "限制");
  h.list(brief.limitations);
  h.close("section");
}

// Puts citation, dispute and follow-up note inside the claim's own li, each after a <br>, where
// the Markdown version uses nested bullets. The conditions for the three additions are the same
// there.
void html_claims(HtmlWriter& h, const std::vector<DecisionClaimView>& claims) {
  h.open("section", "decision-claims");
  h.element("h2", "关键主张与依据");
  h.open("ul");
  for (const DecisionClaimView& view : claims) {
    h.open("li");
    h.element("strong", basis_label(view.current_basis));
    h.raw("：");
    h.text(view.claim.text);
    if (view.claim.citation) {
      h.raw("<br><small>引用：");
      h.text(view.claim.citation->url + "（" + std::string(enum_text(view.claim.citation->provided_by)) +
             " 提供，未外部核验）");
      h.raw("</small>");
    }
    if (view.claim.dispute_summary) {
      h.raw("<br><small>争议：");
      h.text(*view.claim.dispute_summary);
      h.raw("</small>");
    }
    if (view.latest_outcome && !view.latest_outcome->note.empty()) {
      h.raw("<br><small>回访依据：");
      h.text(view.latest_outcome->note);
      h.raw("</small>");
    }
    h.close("li");
  }
  h.close("ul");
  h.close("section");
}

// Keeps the first ten characters of the ISO text, which is the YYYY-MM-DD part: 4 + 1 + 2 + 1 + 2.
std::string date_only(Timestamp ts) { return format_iso(ts).substr(0, 10); }

}  // namespace

// Goes through HtmlWriter, so callers elsewhere get exactly the escaping of the exported page.
// Newlines are left as they are.
std::string escape_html(std::string_view text) {
  HtmlWriter writer;
  writer.text(text);
  return writer.take();
}

// High-risk report, brief and claims come as separate arguments and are not looked up in the run.
// An empty optional or an empty list leaves out the whole section.
std::string run_markdown(const RunRecord& run, const std::optional<HighRiskReport>& high_risk,
                         const std::optional<DecisionBrief>& decision_brief,
                         const std::vector<DecisionClaimView>& decision_claims) {
  MarkdownLines md;
  md.line("# " + run.question);
  md.line();
  md.item("状态：" + std::string(enum_text(run.status)));
  md.item("模式：" + std::string(enum_text(run.mode)));
  md.item("模板：" + run.template_name);
  md.item("资料空间：" + (run.project_name.empty() ? std::string("无") : run.project_name));
  md.item("创建时间：" + format_iso(run.created_at));
  md.item(std::string("发言策略：") + strategy_label(run));
  md.item("模型调用：" + std::to_string(run.usage.model_calls));
  // One figure for both directions: 1200 input and 300 output tokens are shown as 1500.
  md.item("Token：" + std::to_string(run.usage.input_tokens + run.usage.output_tokens));
  md.line();

  if (high_risk) {
    md.line("## 高风险决策支持状态");
    md.line();
    md.line("> " + std::string(HIGH_RISK_REPORT_WARNING));
    md.line();
    for (const auto& [label, value] : high_risk_items(*high_risk)) md.item(label + value);
    md.line();
    for (const HighRiskFactLine& fact : high_risk->facts) md.item(fact_text(fact));
    // The list above already ended with an empty line, so another one is needed only if facts were
    // written.
    if (!high_risk->facts.empty()) md.line();
  }

  if (!run.source_snapshots.empty()) {
    md.line("## 资料快照");
    md.line();
    int number = 0;
    for (const JsonValue& source : run.source_snapshots) {
      // The number is raised before use, so the sources count from S1. run_html walks the same
      // list in the same way, which gives a source the same number in both formats.
      md.line("### [S" + std::to_string(++number) + "] " + text_field(source, "title"));
      md.line();
      // Two spaces at the end of a Markdown line force a line break; without them the hash would
      // run on in the same line.
      md.line("来源：" + source_origin(source) + "  ");
      md.line("SHA-256：`" + text_field(source, "sha256") + "`");
      md.line();
      md.line(engine::snapshot_content(*source));
      md.line();
    }
  }

  if (decision_brief) markdown_brief(md, *decision_brief);
  if (!decision_claims.empty()) markdown_claims(md, decision_claims);

  md.line("## 公开讨论");
  md.line();
  for (const engine::DiscussionTurn& turn : run.discussion_turns) {
    std::string heading = "### " + turn.speaker_name + " · " + turn.role_label;
    // Provider and model are added only when the turn has a provider name; a provider without a
    // model leaves the part after the slash empty.
    if (turn.provider_name) heading += " · " + *turn.provider_name + " / " + turn.model.value_or("");
    md.line(heading);
    md.line();
    md.line(turn.content);
    md.line();
  }

  if (run.final_decision) {
    md.line("## 圆桌最终答案");
    md.line();
    md.line(std::string("> **") + ANSWER_WARNING_HEAD + "** " + ANSWER_WARNING_TEXT);
    md.line();
    md.line(run.final_decision->final_answer);
    md.line();
    md.section("保留分歧", run.final_decision->disagreements);
    md.section("风险与限制", run.final_decision->risks_and_limitations);
  }

  // The review is read from the run's JSON at this point; a missing or unreadable one skips the
  // whole section.
  if (const std::optional<DecisionReview> review = review_of(run)) {
    md.line("## 决策回访");
    md.line();
    md.item("最终选择：" + review->selected_decision);
    md.item("预期结果：" + review->expected_result);
    // The date is optional, so a fixed text stands in for it; an empty actual result is handled
    // alike below.
    md.item("复盘日期：" + review->review_date.value_or("未设置"));
    md.item("结果状态：" + std::string(enum_text(review->outcome_status)));
    md.item("实际结果：" + (review->actual_result.empty() ? std::string("尚未填写") : review->actual_result));
    md.line();
    if (!review->seat_outcomes.empty()) {
      md.line("### 席位观点验证");
      md.line();
      for (const SeatOutcomeReview& seat : review->seat_outcomes) {
        std::string text = std::string(enum_text(seat.role)) + ": " + std::string(enum_text(seat.status));
        if (!seat.note.empty()) text += " — " + seat.note;
        md.item(text);
      }
      md.line();
    }
  }

  // Every block above ends with an empty line. Directly under a line of text, "---" would turn
  // that text into a heading and not draw a rule.
  md.line("---");
  md.line(FOOTER);
  return md.take();
}

// Writes the whole page, from the doctype to the closing html tag, under the same rule for absent
// parts as run_markdown. The question appears twice, in the title and in the h1, and is escaped
// both times.
std::string run_html(const RunRecord& run, const std::optional<HighRiskReport>& high_risk,
                     const std::optional<DecisionBrief>& decision_brief,
                     const std::vector<DecisionClaimView>& decision_claims) {
  HtmlWriter h;
  h.raw("<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n");
  h.raw("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
  h.text(run.question);
  h.raw(" · Veltrin</title>\n<style>");
  // The style sheet has to go in raw: browsers do not decode entities inside a style element, so
  // escaped quotes around the font names would break it.
  h.raw(STYLE);
  h.raw("</style>\n</head>\n<body>\n<main>\n");

  h.open("header");
  h.element("h1", run.question);
  h.open("p");
  h.text(run.template_name + " · " + strategy_label(run) + " · " +
         (run.project_name.empty() ? std::string("独立审议") : run.project_name) + " · " + date_only(run.created_at));
  h.close("p");
  h.close("header");

  if (high_risk) {
    h.open("section", "high-risk");
    h.element("h2", "高风险决策支持状态");
    h.open("p");
    h.element("strong", HIGH_RISK_REPORT_WARNING);
    h.close("p");
    std::vector<std::string> items;
    // list takes finished strings, so each pair is joined into one entry first.
    for (const auto& [label, value] : high_risk_items(*high_risk)) items.push_back(label + value);
    h.list(items);
    h.element("h3", "关键事实证据状态");
    h.list(texts(high_risk->facts, fact_text));
    h.close("section");
  }

  if (!run.source_snapshots.empty()) {
    h.open("section", "sources");
    h.element("h2", "资料快照");
    int number = 0;
    for (const JsonValue& source : run.source_snapshots) {
      h.open("article", "source");
      h.element("h3", "[S" + std::to_string(++number) + "] " + text_field(source, "title"));
      h.element("p", source_origin(source));
      h.open("p");
      h.element("code", text_field(source, "sha256"));
      h.close("p");
      // Inside pre the newlines of the source text are shown as they are, so text without <br> is
      // enough.
      h.element("pre", engine::snapshot_content(*source));
      h.close("article");
    }
    h.close("section");
  }

  if (decision_brief) html_brief(h, *decision_brief);
  if (!decision_claims.empty()) html_claims(h, decision_claims);

  h.open("section");
  h.element("h2", "公开讨论");
  for (const engine::DiscussionTurn& turn : run.discussion_turns) {
    h.open("article");
    h.open("h3");
    h.text(turn.speaker_name);
    h.raw(" ");
    h.element("small", turn.role_label);
    h.close("h3");
    h.open("p");
    // Outside a pre element, line breaks in a contribution show only as <br>.
    h.text_with_breaks(turn.content);
    h.close("p");
    h.close("article");
  }
  h.close("section");

  if (run.final_decision) {
    h.open("section", "answer");
    h.element("h2", "圆桌最终答案");
    // Written raw because the strong element follows directly, without the helpers' newline.
    h.raw("<aside class=\"verification-warning\"><strong>");
    h.text(ANSWER_WARNING_HEAD);
    h.raw("</strong>");
    h.text(ANSWER_WARNING_TEXT);
    h.raw("</aside>\n");
    h.open("p");
    h.text_with_breaks(run.final_decision->final_answer);
    h.close("p");
    h.close("section");
  }

  if (const std::optional<DecisionReview> review = review_of(run)) {
    h.open("section", "review");
    h.element("h2", "决策回访");
    h.element("p", "最终选择：" + review->selected_decision);
    h.element("p", "预期结果：" + review->expected_result);
    h.element("p", "复盘日期：" + review->review_date.value_or("未设置"));
    h.element("p", "实际结果：" + (review->actual_result.empty() ? std::string("尚未填写") : review->actual_result));
    h.element("p", "结果状态：" + std::string(enum_text(review->outcome_status)));
    if (!review->seat_outcomes.empty()) {
      // The seat lines are built as in run_markdown, with the note added only if there is one.
      h.list(texts(review->seat_outcomes, [](const SeatOutcomeReview& seat) {
        std::string text = std::string(enum_text(seat.role)) + ": " + std::string(enum_text(seat.status));
        if (!seat.note.empty()) text += " — " + seat.note;
        return text;
      }));
    }
    h.close("section");
  }

  h.element("footer", FOOTER);
  h.raw("</main>\n</body>\n</html>\n");
  return h.take();
}

}  // namespace veltrin::decisions
