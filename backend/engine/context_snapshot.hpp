/*
 * Declares the plain record that keeps the figures of a context window, without its prompt,
 * together with its JSON conversion and check.
 */
#pragma once

#include "common/validation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace veltrin {
class JsonReader;
}

namespace veltrin::engine {

// Summary of the last context window built for the run.
struct ContextSnapshot {
  std::string strategy = "deterministic_context_clipping";
  std::int64_t token_budget = 0;
  std::int64_t estimated_tokens = 0;
  std::int64_t included_turns = 0;
  std::int64_t total_turns = 0;
  bool compacted = false;
  // Excerpt of older turns from a compacted window.
  std::string summary;
  std::int64_t source_tokens = 0;
  std::int64_t history_tokens = 0;
  // Goes with the false flag below: the name and the flag describe one estimator and should change
  // together.
  std::string token_estimator = "conservative_utf8";
  bool token_estimator_exact = false;

  static ContextSnapshot from_json(const nlohmann::json& j, JsonReader& r, const FieldPath& at);
  // Compares all members, so new fields are included without further work.
  friend bool operator==(const ContextSnapshot&, const ContextSnapshot&) = default;
};

nlohmann::json to_json(const ContextSnapshot& value);
void validate(const ContextSnapshot& value);

}  // namespace veltrin::engine
