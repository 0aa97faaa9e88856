/*
 * Turns a brief into claims and converts the claim, outcome and view records to and from JSON.
 * build_decision_claims() first gathers reasons, assumptions and unresolved issues as Candidates
 * of one common shape, then normalizes, classifies and stamps them in a single loop, using
 * first_url() to detect a citation. The from_json() functions share one pattern: read the declared
 * fields, check bounds on those that were read, and refuse unknown keys last. Nothing is kept
 * between calls.
 */
#include "decisions/decision_claims.hpp"

#include "common/json_record_reader.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"

#include <algorithm>

namespace veltrin::decisions {

namespace {

// Serves both as the read limit in DecisionClaim::from_json() and as the cut length in
// build_decision_claims(). The two must agree, or derived claims could be refused when they are
// read back.
constexpr std::size_t MAX_CLAIM_TEXT = 4000;

// Intermediate form that lets three kinds of brief items go through the same loop. `related`
// starts with the item's own id, and `seats` may still contain repeats.
struct Candidate {
  std::string text;
  std::vector<std::string> seats;
  std::vector<std::string> related;
  bool disputed = false;
};

// Only white space and closing brackets end an address. A comma, full stop or quote directly
// behind it is kept as part of the URL.
bool url_stop(std::uint32_t cp) {
  return utf8_detail::is_unicode_space(cp) || cp == ')' || cp == ']' || cp == '}' || cp == '>';
}

// Keeps the first occurrence of each item and the original order, which a sorted set would lose.
// The search is quadratic, which suits short lists such as seat ids.
std::vector<std::string> without_repeats(const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(item);
  }
  return kept;
}

}  // namespace

std::optional<std::string> first_url(std::string_view text) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find("http", from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t pos = at + 4;
    if (pos < text.size() && text[pos] == 's') ++pos;
    // `pos` is at most text.size() here, so substr() cannot throw; at the end of the text it
    // yields a shorter piece that does not match.
    if (text.substr(pos, 3) == "://") {
      const std::size_t start = pos + 3;
      std::size_t end = start;
      while (end < text.size()) {
        std::size_t length = 1;
        const std::uint32_t cp = utf8_detail::decode_at(text, end, length);
        if (url_stop(cp)) break;
        // Advances by whole code points so that multi-byte white space is recognized; the minimum
        // of 1 guarantees that the loop ends.
        end += std::max<std::size_t>(length, 1);
      }
      // A bare scheme with nothing after it is not a URL, and the search goes on behind it.
      if (end > start) return std::string(text.substr(at, end - at));
    }
    from = at + 1;
  }
}

ClaimCitation ClaimCitation::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ClaimCitation v;
  ObjectFields f(j, r, at);
  f.required("url", v.url);
  f.required("provided_by", v.provided_by);
  // The key may be left out or be false; true is refused, which keeps the rule that no citation
  // counts as checked.
  if (f.optional("externally_checked", v.externally_checked) && v.externally_checked) {
    f.fail("externally_checked", "应为 false", "literal_error");
  }
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const ClaimCitation& v) {
  return {{"url", v.url}, {"provided_by", enum_json(v.provided_by)}, {"externally_checked", v.externally_checked}};
}

DecisionClaim DecisionClaim::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionClaim v;
  ObjectFields f(j, r, at);
  // Without an id in the input, the one generated by the member initializer stays, so reading the
  // same object twice gives two different ids.
  f.optional("id", v.id);
  f.required("run_id", v.run_id);
  if (f.required("text", v.text)) check_length(f, "text", v.text, 1, MAX_CLAIM_TEXT);
  f.required("basis", v.basis);
  if (f.optional("source_seat_ids", v.source_seat_ids)) {
    check_max_items(f, "source_seat_ids", v.source_seat_ids.size(), 20);
  }
  if (f.optional("related_entity_ids", v.related_entity_ids)) {
    check_max_items(f, "related_entity_ids", v.related_entity_ids.size(), 30);
  }
  f.optional("citation", v.citation);
  // The value is tested as well because the field can be read and still hold no text, and
  // dereferencing an empty optional is undefined behaviour.
  if (f.optional("dispute_summary", v.dispute_summary) && v.dispute_summary) {
    check_max_length(f, "dispute_summary", *v.dispute_summary, 2000);
  }
  f.optional("created_at", v.created_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const DecisionClaim& v) {
  return {{"id", v.id},
          {"run_id", v.run_id},
          {"text", v.text},
          {"basis", enum_json(v.basis)},
          {"source_seat_ids", v.source_seat_ids},
          {"related_entity_ids", v.related_entity_ids},
          {"citation", optional_record_json(v.citation)},
          {"dispute_summary", optional_json(v.dispute_summary)},
          {"created_at", format_iso(v.created_at)}};
}

ClaimOutcome ClaimOutcome::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  ClaimOutcome v;
  ObjectFields f(j, r, at);
  f.optional("id", v.id);
  f.required("claim_id", v.claim_id);
  f.required("run_id", v.run_id);
  f.required("review_id", v.review_id);
  f.required("result", v.result);
  if (f.optional("note", v.note)) check_max_length(f, "note", v.note, 1000);
  f.optional("created_at", v.created_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const ClaimOutcome& v) {
  return {{"id", v.id},
          {"claim_id", v.claim_id},
          {"run_id", v.run_id},
          {"review_id", v.review_id},
          {"result", enum_json(v.result)},
          {"note", v.note},
          {"created_at", format_iso(v.created_at)}};
}

// current_basis is stored beside claim.basis, and nothing here compares it with latest_outcome;
// whoever fills the view keeps them consistent.
DecisionClaimView DecisionClaimView::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionClaimView v;
  ObjectFields f(j, r, at);
  f.required("claim", v.claim);
  f.required("current_basis", v.current_basis);
  f.optional("latest_outcome", v.latest_outcome);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const DecisionClaimView& v) {
  return {{"claim", to_json(v.claim)},
          {"current_basis", enum_json(v.current_basis)},
          {"latest_outcome", optional_record_json(v.latest_outcome)}};
}

DecisionOutcomeRecord DecisionOutcomeRecord::from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at) {
  DecisionOutcomeRecord v;
  ObjectFields f(j, r, at);
  f.optional("id", v.id);
  f.required("run_id", v.run_id);
  f.required("review", v.review);
  f.optional("created_at", v.created_at);
  f.reject_unknown();
  return v;
}

nlohmann::json to_json(const DecisionOutcomeRecord& v) {
  return {{"id", v.id}, {"run_id", v.run_id}, {"review", to_json(v.review)}, {"created_at", format_iso(v.created_at)}};
}

std::vector<DecisionClaim> build_decision_claims(const DecisionBrief& brief) {
  std::vector<Candidate> candidates;
  for (const DecisionReason& reason : brief.decisive_reasons) {
    Candidate c{reason.summary, reason.supporting_seat_ids, {reason.id}, !reason.opposing_seat_ids.empty()};
    // Supporting seats come first, then opposing ones. A seat on both lists is reduced to one
    // entry later by without_repeats().
    c.seats.insert(c.seats.end(), reason.opposing_seat_ids.begin(), reason.opposing_seat_ids.end());
    c.related.insert(c.related.end(), reason.related_claim_ids.begin(), reason.related_claim_ids.end());
    candidates.push_back(std::move(c));
  }
  for (const DecisionAssumption& assumption : brief.assumptions) {
    // Assumptions name no seats and are never disputed, so their claims end up as cited or
    // inferred.
    candidates.push_back({assumption.claim, {}, {assumption.id}, false});
  }
  for (const UnresolvedIssue& issue : brief.unresolved) {
    Candidate c{issue.issue, {}, {issue.id}, issue.positions.size() > 1};
    for (const IssuePosition& position : issue.positions) c.seats.push_back(position.seat_id);
    candidates.push_back(std::move(c));
  }

  std::vector<DecisionClaim> claims;
  // Read once before the loop, so that all claims share a base time and differ only by their
  // offset.
  const Timestamp stamped = utc_now();
  for (Candidate& candidate : candidates) {
    std::string text = collapse_whitespace(candidate.text);
    // Empty candidates take no slot. Once the limit is reached the rest are dropped, and the
    // gathering order decides which: with 30 reasons, 15 assumptions and 10 issues, all non-empty,
    // the last 5 issues are lost.
    if (text.empty() || claims.size() >= MAX_CLAIMS_PER_RUN) continue;
    // Searches the full text before it is shortened, so an address beyond the cut still yields a
    // citation.
    const std::optional<std::string> url = first_url(text);
    DecisionClaim claim;
    claim.run_id = brief.run_id;
    claim.text = std::string(code_point_prefix(text, MAX_CLAIM_TEXT));
    // Dispute takes precedence over a URL. A disputed claim that contains one still gets its
    // citation below, but its basis stays seat_disputed.
    claim.basis = candidate.disputed ? ClaimBasis::seat_disputed
                  : url              ? ClaimBasis::cited_unverified
                                     : ClaimBasis::model_inference;
    claim.source_seat_ids = without_repeats(candidate.seats);
    claim.related_entity_ids = std::move(candidate.related);
    if (url) claim.citation = ClaimCitation{*url, CitationProvider::model, false};
    if (candidate.disputed) claim.dispute_summary = std::string(DISPUTE_SUMMARY);
    // The size is the number of claims accepted so far, so the offsets run 0, 1, 2 without gaps
    // for skipped candidates.
    claim.created_at = stamped + std::chrono::microseconds(static_cast<long long>(claims.size()));
    claims.push_back(std::move(claim));
  }
  return claims;
}

}  // namespace veltrin::decisions
