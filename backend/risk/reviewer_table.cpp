/*
 * Builds an in-memory map of reviewer ids to secrets from configuration text, then checks actors
 * against it, so an unset variable gives an empty table that accepts nobody.
 */
#include "risk/reviewer_table.hpp"

#include "common/hashing.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace veltrin::risk {

namespace {
constexpr std::size_t MAX_REVIEWER_ID = 128;
constexpr std::size_t MIN_SECRET = 8;
}  // namespace

ReviewerTable ReviewerTable::parse(std::string_view text) {
  ReviewerTable table;
  std::size_t start = 0;
  // Equality lets a trailing comma or empty text produce one last empty entry, which has no colon
  // and is skipped.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    const std::string_view entry = trim_unicode(text.substr(start, end - start));
    const std::size_t colon = entry.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view id = entry.substr(0, colon);
      // For "ann:pass:word1" the id is "ann" and the secret "pass:word1"; a comma, though, would
      // end the entry.
      const std::string_view secret = entry.substr(colon + 1);
      const std::size_t id_length = code_point_count(id);
      if (id_length >= 1 && id_length <= MAX_REVIEWER_ID && code_point_count(secret) >= MIN_SECRET) {
        table.secrets_.insert_or_assign(std::string(id), std::string(secret));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return table;
}

ReviewerTable ReviewerTable::from_environment() { return parse(env_value(REVIEWERS_VARIABLE).value_or("")); }

bool ReviewerTable::authenticates(std::string_view actor_id, std::string_view secret) const {
  // Every entry is compared, so timing tells neither which ids exist nor
  // how much of a secret was right.
  bool accepted = false;
  for (const auto& [id, expected] : secrets_) {
    // Both comparisons run before being combined, since && on the calls would skip the second for
    // a wrong id. They must match in the same entry.
    const bool id_matches = constant_time_equals(id, actor_id);
    const bool secret_matches = constant_time_equals(expected, secret);
    accepted = accepted || (id_matches && secret_matches);
  }
  return accepted && !secret.empty();
}

}  // namespace veltrin::risk
