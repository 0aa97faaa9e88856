/*
 * Reads decision briefs and their parts from JSON, writes them back, and enforces their bounds.
 * Each from_json fills an object field by field and records problems in the shared JsonReader
 * instead of stopping at the first one, so its result can be incomplete and the reader's errors
 * decide whether it may be used. DecisionBrief::from_json checks the rules that span several
 * fields only after its own fields have read without error. The contract extension is a variant
 * whose "contract" key selects the alternative to read. Each to_json must use the key names its
 * from_json expects, because validate relies on both directions.
 */
#include "decisions/decision_brief.hpp"

#include "common/json_record_reader.hpp"

#include <set>

namespace veltrin::decisions {

namespace {

// Counts the whole id: the pattern's first character plus at most 63 more. check_item_id repeats
// that 63 in its message, so the two must change together.
constexpr std::size_t MAX_ITEM_ID_LENGTH = 64;
constexpr std::size_t MAX_BRIEF_ID_LENGTH = 128;
constexpr std::size_t MAX_SEAT_ID_LENGTH = 64;

// `first` bars "_" and "-" from the opening position, while letters and digits may stand anywhere.
bool lower_id_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '_' || c == '-');
}

// `^[a-z0-9][a-z0-9_-]{1,max-1}$`
bool matches_lower_id(std::string_view value, std::size_t max_length) {
  // The pattern needs one opening character and at least one more, so "a" fails and "a1" passes.
  // Counting bytes is enough, since each accepted character is ASCII and takes one byte.
  if (value.size() < 2 || value.size() > max_length) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!lower_id_char(value[i], i == 0)) return false;
  }
  return true;
}

// Looser than the item ids: capitals are allowed and one character is enough, so "R" passes while
// "-R" fails on its first character.
bool matches_run_id(std::string_view value) {
  if (value.empty() || value.size() > 128) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

// Records the failure under "id" and returns, so the caller goes on to read the remaining fields.
// Callers run it only when the id itself could be read.
void check_item_id(ObjectFields& f, const std::string& id) {
  if (!matches_lower_id(id, MAX_ITEM_ID_LENGTH)) {
    f.fail("id", "应匹配 ^[a-z0-9][a-z0-9_-]{1,63}$", "string_pattern_mismatch");
  }
}

// The list may be missing: then `out` keeps its contents and no bound is checked. Lists that need
// at least one entry, such as limitations, are therefore read with f.required instead.
template <class T>
void list_field(ObjectFields& f, const char* key, std::vector<T>& out, std::size_t max_items) {
  if (f.optional(key, out)) check_max_items(f, key, out.size(), max_items);
}

// The extra test of `out` matters because the field can be read and still hold no value; the
// length check dereferences it.
void optional_text(ObjectFields& f, const char* key, std::optional<std::string>& out, std::size_t max) {
  if (f.optional(key, out) && out) check_max_length(f, key, *out, max);
}

// The length is checked only after a successful read, so a missing field is not reported a second
// time as too short. Callers pass a minimum of 1 to refuse empty text.
void required_text(ObjectFields& f, const char* key, std::string& out, std::size_t min, std::size_t max) {
  if (f.required(key, out)) check_length(f, key, out, min, max);
}

// An absent time is written as null, so the key stays in the output.
nlohmann::json optional_timestamp(const std::optional<Timestamp>& value) {
  if (!value) return nullptr;
  return format_iso(*value);
}

// `contract` has to be read first, because it decides which other keys are expected. Each case
// fills a local value and moves it into `out`, so an early return leaves `out` as it was.
void read_extension(const nlohmann::json& j, ContractExtension& out, JsonReader& r, const FieldPath& at) {
  ObjectFields f(j, r, at);
  if (!f.is_object()) return;
  OutputContractId contract = OutputContractId::general_decision;
  if (!f.required("contract", contract)) {
    // Without a known kind nothing else can be read meaningfully.
    return;
  }
  switch (contract) {
    case OutputContractId::general_decision: {
      GeneralDecisionExtension v;
      list_field(f, "decision_criteria", v.decision_criteria, 30);
      list_field(f, "key_tradeoffs", v.key_tradeoffs, 30);
      out = std::move(v);
      break;
    }
    case OutputContractId::product_review: {
      ProductReviewExtension v;
      list_field(f, "target_users", v.target_users, 30);
      required_text(f, "user_problem", v.user_problem, 1, 12000);
      // The same upper bound as the brief's recommendation. The builder copies the final answer
      // into both, so an answer that fits one fits the other; proposed_architecture follows the
      // same bound.
      required_text(f, "value_proposition", v.value_proposition, 1, 50000);
      list_field(f, "failure_conditions", v.failure_conditions, 30);
      list_field(f, "validation_experiments", v.validation_experiments, 20);
      list_field(f, "stop_conditions", v.stop_conditions, 30);
      out = std::move(v);
      break;
    }
    case OutputContractId::technical_architecture: {
      TechnicalArchitectureExtension v;
      list_field(f, "requirements", v.requirements, 30);
      list_field(f, "constraints", v.constraints, 30);
      required_text(f, "proposed_architecture", v.proposed_architecture, 1, 50000);
      list_field(f, "alternatives", v.alternatives, 20);
      list_field(f, "failure_modes", v.failure_modes, 30);
      list_field(f, "migration_plan", v.migration_plan, 30);
      list_field(f, "rollback_plan", v.rollback_plan, 30);
      list_field(f, "observability_requirements", v.observability_requirements, 30);
      out = std::move(v);
      break;
    }
    // Handles the medical, legal and financial contracts, which share one struct. The contract
    // just read is kept in the value, since the variant's alternative alone cannot tell the three
    // apart. A new contract with its own fields needs a case above, or it would be read as one of
    // these.
    default: {
      ProfessionalDomainExtension v;
      v.contract = contract;
      required_text(f, "scope", v.scope, 1, 12000);
      list_field(f, "verified_information", v.verified_information, 30);
      list_field(f, "unverified_information", v.unverified_information, 30);
      list_field(f, "risk_factors", v.risk_factors, 30);
      list_field(f, "professional_questions", v.professional_questions, 20);
      required_text(f, "required_disclaimer", v.required_disclaimer, 1, 1000);
      out = std::move(v);
      break;
    }
  }
  // Stands after the switch, once the fields of the chosen kind have been requested; the other
  // readers also end with this call.
  f.reject_unknown();
}

// insert reports false in `second` for an id already present, which ends the search at the first
// repeat. The views borrow from `items`, so no id is copied. An empty list counts as unique.
template <class Item>
bool unique_ids(const std::vector<Item>& items) {
  std::set<std::string_view> seen;
  for (const Item& item : items) {
    if (!seen.insert(item.id).second) return false;
  }
  return true;
}

// The first broken whole-brief rule, if any.
std::optional<std::string> broken_brief_rule(const DecisionBrief& v) {
  // Schema 1 forbids the extension and schema 2 demands it. Other version numbers are not judged
  // here, as DecisionBrief::from_json has already reported them.
  if (v.schema_version == 1 && v.contract_extension) {
    return "DecisionBrief schema v1 cannot contain a contract extension";
  }
  if (v.schema_version == 2 && !v.contract_extension) return "DecisionBrief schema v2 requires a contract extension";
  // Dereferencing is valid here because the check before has returned for a schema 2 brief without
  // an extension.
  if (v.schema_version == 2 && extension_contract(*v.contract_extension) != v.output_contract) {
    return "DecisionBrief output contract does not match its extension";
  }
  // Only proceed is restricted: a conditional or no_decision brief may hold blocking issues or
  // none.
  if (v.status == BriefStatus::proceed) {
    for (const UnresolvedIssue& issue : v.unresolved) {
      if (issue.blocking) return "status=proceed cannot contain a blocking unresolved issue";
    }
  }
  // This check and the next tie contested support and the minority report together in both
  // directions, so neither can appear without the other.
  if (v.support == SeatSupport::contested && !v.minority_report) return "support=contested requires a minority report";
  if (v.minority_report && v.support != SeatSupport::contested) return "minority report requires support=contested";
  // Ids need to be unique within one collection only; a reason and an action may share one.
  // Rejected alternatives are left out because they carry no id.
  if (!unique_ids(v.decisive_reasons) || !unique_ids(v.unresolved) || !unique_ids(v.assumptions) ||
      !unique_ids(v.actions) || !unique_ids(v.reopen_triggers)) {
    return "DecisionBrief item ids must be unique within each collection";
  }
  return std::nullopt;
}

}  // namespace

// Found by argument-dependent lookup when the optional extension is read.
void read_value(const nlohmann::json& j, ContractExtension& out, JsonReader& r, const FieldPath& at) {
  read_extension(j, out, r, at);
}

// Tied to the order of alternatives in ContractExtension: moving one there without changing these
// numbers would return the wrong contract. The first three alternatives each stand for one
// contract, while the professional one returns the contract it stores.
OutputContractId extension_contract(const ContractExtension& extension) {
  switch (extension.index()) {
    case 0: return OutputContractId::general_decision;
    case 1: return OutputContractId::product_review;
    case 2: return OutputContractId::technical_architecture;
    default: return std::get<ProfessionalDomainExtension>(extension).contract;
  }
}

// The seat lists are limited in size only; their entries are not compared with each other or with
// the run's seats.
DecisionReason DecisionReason::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionReason v;
  ObjectFields f(j, r, at);
  if (f.required("id", v.id)) check_item_id(f, v.id);
  required_text(f, "summary", v.summary, 1, 4000);
  list_field(f, "supporting_seat_ids", v.supporting_seat_ids, 20);
  list_field(f, "opposing_seat_ids", v.opposing_seat_ids, 20);
  list_field(f, "related_claim_ids", v.related_claim_ids, 50);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const DecisionReason& v) {
  return {{"id", v.id},
          {"summary", v.summary},
          {"supporting_seat_ids", v.supporting_seat_ids},
          {"opposing_seat_ids", v.opposing_seat_ids},
          {"related_claim_ids", v.related_claim_ids}};
}

// Both texts are mandatory, so an alternative cannot be recorded without the reason it was turned
// down.
RejectedAlternative RejectedAlternative::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  RejectedAlternative v;
  ObjectFields f(j, r, at);
  required_text(f, "option", v.option, 1, 2000);
  required_text(f, "reason", v.reason, 1, 4000);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const RejectedAlternative& v) { return {{"option", v.option}, {"reason", v.reason}}; }

IssuePosition IssuePosition::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  IssuePosition v;
  ObjectFields f(j, r, at);
  required_text(f, "seat_id", v.seat_id, 1, MAX_SEAT_ID_LENGTH);
  // The same bound as an issue's text, which matters because the builder uses one turn's content
  // for both.
  required_text(f, "position", v.position, 1, 4000);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const IssuePosition& v) { return {{"seat_id", v.seat_id}, {"position", v.position}}; }

UnresolvedIssue UnresolvedIssue::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  UnresolvedIssue v;
  ObjectFields f(j, r, at);
  if (f.required("id", v.id)) check_item_id(f, v.id);
  required_text(f, "issue", v.issue, 1, 4000);
  // A missing flag leaves the default from the struct and is no error.
  f.optional("blocking", v.blocking);
  list_field(f, "positions", v.positions, 20);
  optional_text(f, "resolution_method", v.resolution_method, 2000);
  f.reject_unknown();
  return v;
}

// Lists of records go through list_json, while plain string lists elsewhere are assigned directly.
// A missing resolution method keeps its key through optional_json.
nlohmann::ordered_json to_json(const UnresolvedIssue& v) {
  return {{"id", v.id},
          {"issue", v.issue},
          {"blocking", v.blocking},
          {"positions", list_json(v.positions)},
          {"resolution_method", optional_json(v.resolution_method)}};
}

DecisionAssumption DecisionAssumption::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionAssumption v;
  ObjectFields f(j, r, at);
  if (f.required("id", v.id)) check_item_id(f, v.id);
  required_text(f, "claim", v.claim, 1, 4000);
  // Required, unlike the method, owner and due date: a claim must state what it rests on.
  f.required("basis", v.basis);
  optional_text(f, "validation_method", v.validation_method, 2000);
  optional_text(f, "owner", v.owner, 160);
  f.optional("due_at", v.due_at);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const DecisionAssumption& v) {
  return {{"id", v.id},
          {"claim", v.claim},
          {"basis", enum_json(v.basis)},
          {"validation_method", optional_json(v.validation_method)},
          {"owner", optional_json(v.owner)},
          {"due_at", optional_timestamp(v.due_at)}};
}

// Only id and action are mandatory. An action without owner, due date or success criteria is still
// valid, and a missing status keeps the struct's default.
DecisionAction DecisionAction::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionAction v;
  ObjectFields f(j, r, at);
  if (f.required("id", v.id)) check_item_id(f, v.id);
  required_text(f, "action", v.action, 1, 4000);
  optional_text(f, "owner", v.owner, 160);
  f.optional("due_at", v.due_at);
  optional_text(f, "success_criteria", v.success_criteria, 2000);
  f.optional("status", v.status);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const DecisionAction& v) {
  return {{"id", v.id},
          {"action", v.action},
          {"owner", optional_json(v.owner)},
          {"due_at", optional_timestamp(v.due_at)},
          {"success_criteria", optional_json(v.success_criteria)},
          {"status", enum_json(v.status)}};
}

ReopenTrigger ReopenTrigger::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ReopenTrigger v;
  ObjectFields f(j, r, at);
  if (f.required("id", v.id)) check_item_id(f, v.id);
  // The condition is mandatory because it says when to reopen; the check method and severity may
  // be left out.
  required_text(f, "condition", v.condition, 1, 4000);
  optional_text(f, "check_method", v.check_method, 2000);
  f.optional("severity", v.severity);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const ReopenTrigger& v) {
  return {{"id", v.id},
          {"condition", v.condition},
          {"check_method", optional_json(v.check_method)},
          {"severity", enum_json(v.severity)}};
}

MinorityReport MinorityReport::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  MinorityReport v;
  ObjectFields f(j, r, at);
  required_text(f, "summary", v.summary, 1, 6000);
  if (f.required("seat_ids", v.seat_ids)) {
    // An empty list gets its own error, and the size limit applies otherwise. The loop below finds
    // nothing wrong with an empty list, so that case is reported once.
    if (v.seat_ids.empty()) {
      f.fail("seat_ids", "至少需要 1 项", "too_short");
    } else {
      check_max_items(f, "seat_ids", v.seat_ids.size(), 20);
    }
    std::set<std::string> seen;
    bool valid = true;
    for (std::string& seat : v.seat_ids) {
      // Trimmed in place before the comparison, so "s1" and " s1" count as repeats and the report
      // keeps the trimmed form. The condition below stops at its first failing test, so empty or
      // overlong seats never enter `seen`. Several bad seats still give a single error after the
      // loop.
      seat = std::string(trim_unicode(seat));
      if (seat.empty() || code_point_count(seat) > MAX_SEAT_ID_LENGTH || !seen.insert(seat).second) valid = false;
    }
    if (!valid) f.fail("seat_ids", "minority seat_ids must be unique, non-empty identifiers");
  }
  list_field(f, "conditions_under_which_it_may_be_correct", v.conditions_under_which_it_may_be_correct, 20);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const MinorityReport& v) {
  return {{"summary", v.summary},
          {"seat_ids", v.seat_ids},
          {"conditions_under_which_it_may_be_correct", v.conditions_under_which_it_may_be_correct}};
}

ProductValidationExperiment ProductValidationExperiment::from_json(const nlohmann::json& j, JsonReader& r,
                                                                   const FieldPath& at) {
  ProductValidationExperiment v;
  ObjectFields f(j, r, at);
  required_text(f, "hypothesis", v.hypothesis, 1, 4000);
  required_text(f, "method", v.method, 1, 4000);
  required_text(f, "success_threshold", v.success_threshold, 1, 2000);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const ProductValidationExperiment& v) {
  return {{"hypothesis", v.hypothesis}, {"method", v.method}, {"success_threshold", v.success_threshold}};
}

ArchitectureAlternative ArchitectureAlternative::from_json(const nlohmann::json& j, JsonReader& r,
                                                           const FieldPath& at) {
  ArchitectureAlternative v;
  ObjectFields f(j, r, at);
  required_text(f, "option", v.option, 1, 4000);
  // May be missing or empty; only the option itself is mandatory.
  list_field(f, "tradeoffs", v.tradeoffs, 20);
  f.reject_unknown();
  return v;
}

nlohmann::ordered_json to_json(const ArchitectureAlternative& v) {
  return {{"option", v.option}, {"tradeoffs", v.tradeoffs}};
}

// The lambda names its return type so that each alternative yields the same type, as std::visit
// requires. if constexpr is needed because the structs have different fields, and a plain if would
// fail to compile for the fields an alternative lacks.
nlohmann::ordered_json to_json(const ContractExtension& extension) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GeneralDecisionExtension>) {
          return {{"contract", "general_decision"},
                  {"decision_criteria", v.decision_criteria},
                  {"key_tradeoffs", v.key_tradeoffs}};
        } else if constexpr (std::is_same_v<T, ProductReviewExtension>) {
          return {{"contract", "product_review"},
                  {"target_users", v.target_users},
                  {"user_problem", v.user_problem},
                  {"value_proposition", v.value_proposition},
                  {"failure_conditions", v.failure_conditions},
                  {"validation_experiments", list_json(v.validation_experiments)},
                  {"stop_conditions", v.stop_conditions}};
        } else if constexpr (std::is_same_v<T, TechnicalArchitectureExtension>) {
          return {{"contract", "technical_architecture"},
                  {"requirements", v.requirements},
                  {"constraints", v.constraints},
                  {"proposed_architecture", v.proposed_architecture},
                  {"alternatives", list_json(v.alternatives)},
                  {"failure_modes", v.failure_modes},
                  {"migration_plan", v.migration_plan},
                  {"rollback_plan", v.rollback_plan},
                  {"observability_requirements", v.observability_requirements}};
        } else {
          // The one branch that takes the contract name from the value, since three contracts
          // share this struct; the others write fixed names that read_extension must recognise.
          return {{"contract", enum_json(v.contract)},
                  {"scope", v.scope},
                  {"verified_information", v.verified_information},
                  {"unverified_information", v.unverified_information},
                  {"risk_factors", v.risk_factors},
                  {"professional_questions", v.professional_questions},
                  {"required_disclaimer", v.required_disclaimer}};
        }
      },
      extension);
}

// `before` marks the reader's error count on entry, so problems recorded earlier for other data do
// not affect this brief. With 3 errors on entry, the whole-brief rules run only if the count is
// still 3 at the end.
DecisionBrief DecisionBrief::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionBrief v;
  const std::size_t before = r.error_count();
  ObjectFields f(j, r, at);
  if (f.required("id", v.id) && !matches_lower_id(v.id, MAX_BRIEF_ID_LENGTH)) {
    f.fail("id", "应匹配 ^[a-z0-9][a-z0-9_-]{1,127}$", "string_pattern_mismatch");
  }
  if (f.required("run_id", v.run_id) && !matches_run_id(v.run_id)) {
    f.fail("run_id", "应匹配 ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$", "string_pattern_mismatch");
  }
  if (f.optional("version", v.version)) check_at_least(f, "version", v.version, 1);
  // A missing version keeps the struct's default and skips the test for 1 or 2.
  if (f.optional("schema_version", v.schema_version) && v.schema_version != 1 && v.schema_version != 2) {
    f.fail("schema_version", "应为 1 或 2", "literal_error");
  }
  f.optional("generated_at", v.generated_at);
  if (f.optional("generation_reason", v.generation_reason) && v.generation_reason != BRIEF_GENERATION_REASON) {
    f.fail("generation_reason", "应为 'run_completed'", "literal_error");
  }
  f.required("status", v.status);
  required_text(f, "recommendation", v.recommendation, 1, 50000);
  f.required("support", v.support);
  list_field(f, "decisive_reasons", v.decisive_reasons, 50);
  list_field(f, "rejected_alternatives", v.rejected_alternatives, 30);
  list_field(f, "unresolved", v.unresolved, 50);
  list_field(f, "assumptions", v.assumptions, 50);
  list_field(f, "actions", v.actions, 50);
  list_field(f, "stop_conditions", v.stop_conditions, 50);
  list_field(f, "reopen_triggers", v.reopen_triggers, 50);
  // Optional on its own; whether it must be present depends on `support`, which broken_brief_rule
  // checks at the end.
  f.optional("minority_report", v.minority_report);
  if (f.required("limitations", v.limitations)) {
    // An empty list fails here and passes the size check that follows, so it gives one error.
    if (v.limitations.empty()) f.fail("limitations", "至少需要 1 项", "too_short");
    check_max_items(f, "limitations", v.limitations.size(), 50);
  }
  f.optional("output_contract", v.output_contract);
  // Not required here, because a schema 1 brief must not have one; broken_brief_rule applies the
  // rule for each schema.
  f.optional("contract_extension", v.contract_extension);
  f.reject_unknown();
  // The rules compare several fields, and a field that failed to read could break them as a mere
  // consequence. The error is attached to the brief's own path, as no single field is to blame.
  if (r.error_count() == before) {
    if (const auto rule = broken_brief_rule(v)) r.fail(at, *rule);
  }
  return v;
}

// ordered_json keeps the keys in the order written here. Without an extension the value is null;
// the empty ordered_json in the last entry gives both arms of the conditional the same type.
nlohmann::ordered_json to_json(const DecisionBrief& v) {
  return {{"id", v.id},
          {"run_id", v.run_id},
          {"version", v.version},
          {"schema_version", v.schema_version},
          {"generated_at", format_iso(v.generated_at)},
          {"generation_reason", v.generation_reason},
          {"status", enum_json(v.status)},
          {"recommendation", v.recommendation},
          {"support", enum_json(v.support)},
          {"decisive_reasons", list_json(v.decisive_reasons)},
          {"rejected_alternatives", list_json(v.rejected_alternatives)},
          {"unresolved", list_json(v.unresolved)},
          {"assumptions", list_json(v.assumptions)},
          {"actions", list_json(v.actions)},
          {"stop_conditions", v.stop_conditions},
          {"reopen_triggers", list_json(v.reopen_triggers)},
          {"minority_report", optional_record_json(v.minority_report)},
          {"limitations", v.limitations},
          {"output_contract", enum_json(v.output_contract)},
          {"contract_extension", v.contract_extension ? to_json(*v.contract_extension) : nlohmann::ordered_json()}};
}

// Relies on the reading path for its checks, so a new bound or rule belongs in from_json or
// broken_brief_rule, and a new required field must also be written by to_json.
void validate(const DecisionBrief& value) { validate_by_reading(value); }

}  // namespace veltrin::decisions
