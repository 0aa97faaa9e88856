#pragma once

// Short texts taken from seats' answers: the first sentence and a bounded
// length, shared by key reasons and stated disagreements.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace veltrin::engine {

// The text up to and including the earliest of `endings`, white space trimmed.
std::string_view first_sentence(std::string_view text, std::span<const std::string_view> endings);

// A sentence longer than `max_length` characters is cut to `max_length` - 3,
// loses trailing separators and ends with "…"; shorter ones stay as they are.
std::string bounded_sentence(std::string_view sentence, std::size_t max_length);

}  // namespace veltrin::engine
