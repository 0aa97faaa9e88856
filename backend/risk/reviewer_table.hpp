#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::risk {

inline constexpr const char* REVIEWERS_VARIABLE = "VELTRIN_HIGH_RISK_REVIEWERS";

// The configured reviewers and their secrets. The secrets live only here, in
// memory: they are never stored, logged, returned or audited.
class ReviewerTable {
 public:
  ReviewerTable() = default;

  // "id:secret,id2:secret2": each entry trimmed as a whole and split at its
  // first colon; ids of 1 to 128 characters, secrets of at least 8. Other
  // entries are skipped; a later entry for an id replaces an earlier one.
  static ReviewerTable parse(std::string_view text);
  static ReviewerTable from_environment();

  // True when the actor is a reviewer and the secret is non-empty and equal
  // to theirs, compared in constant time.
  bool authenticates(std::string_view actor_id, std::string_view secret) const;

  std::size_t size() const { return secrets_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> secrets_;
};

}  // namespace veltrin::risk
