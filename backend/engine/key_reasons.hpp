#pragma once

#include "engine/discussion.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::engine {

inline constexpr std::size_t DEFAULT_KEY_REASON_LIMIT = 3;

// Sentences shorter than this say too little to stand as a reason.
inline constexpr std::size_t MIN_KEY_REASON_LENGTH = 8;
inline constexpr std::size_t MAX_KEY_REASON_LENGTH = 220;

// The public key reasons of a run, taken without a model call: the first
// sentence of each substantive line of the final answer, then of each seat's
// turn, skipping headings, tables, code fences, disclaimers and near-repeats
// (lines that differ only in punctuation or case, or contain one another).
std::vector<std::string> public_key_reasons(std::string_view final_answer, const std::vector<DiscussionTurn>& turns,
                                            std::size_t limit = DEFAULT_KEY_REASON_LIMIT);

}  // namespace veltrin::engine
