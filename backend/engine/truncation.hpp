#pragma once

#include "engine/token_estimator.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrin::engine {

// Marks where text was cut; it counts against the limit like any other text.
inline constexpr std::string_view TRUNCATION_MARKER = "…";

// The longest beginning of `text` that, followed by the marker, fits `limit`
// tokens, with trailing white space removed. A fitting text comes back
// unchanged; nothing fits (empty result) when the limit is not positive or
// the marker alone exceeds it. Cuts fall between characters only.
std::string truncate_head(std::string_view text, std::int64_t limit,
                          const TokenEstimator& estimator = conservative_token_estimator());

// Keeps the beginning (about two thirds of the room) and the end of `text`
// around one marker, so the closing words of a long message survive. Empty
// when not even that fits.
std::string truncate_head_and_tail(std::string_view text, std::int64_t limit,
                                   const TokenEstimator& estimator = conservative_token_estimator());

}  // namespace veltrin::engine
