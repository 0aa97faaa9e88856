#include "engine/truncation.hpp"

#include "engine/utf8_units.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

namespace veltrin::engine {

namespace {

constexpr std::int64_t HEAD_SHARE_PERCENT = 65;

// The character boundaries of a text: offsets[k] is the byte offset where
// character k starts; the last entry is the text's size.
class CharacterBoundaries {
 public:
  explicit CharacterBoundaries(std::string_view text) : text_(text) {
    offsets_.reserve(text.size() + 1);
    for_each_utf8_unit(text, [&](const Utf8Unit&, std::size_t at) { offsets_.push_back(at); });
    offsets_.push_back(text.size());
  }

  std::size_t count() const { return offsets_.size() - 1; }

  // Characters [first, last).
  std::string_view span(std::size_t first, std::size_t last) const {
    return text_.substr(offsets_[first], offsets_[last] - offsets_[first]);
  }

  bool is_white_space(std::size_t index) const {
    const Utf8Unit unit = next_utf8_unit(text_, offsets_[index]);
    return unit.valid && u_isUWhiteSpace(static_cast<UChar32>(unit.code_point));
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> offsets_;
};

// Most characters from the start whose text counts at most `target`. Counts
// grow with the length, so a binary search needs only logarithmically many
// recounts.
std::size_t fitting_prefix_length(const CharacterBoundaries& chars, std::int64_t target,
                                  const TokenEstimator& estimator) {
  std::size_t low = 0;
  std::size_t high = chars.count();
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (estimator.count(chars.span(0, middle)) <= target) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

// Most characters from the end whose text counts at most `target`.
std::size_t fitting_suffix_length(const CharacterBoundaries& chars, std::int64_t target,
                                  const TokenEstimator& estimator) {
  const std::size_t total = chars.count();
  std::size_t low = 0;
  std::size_t high = total;
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (estimator.count(chars.span(total - middle, total)) <= target) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

// The number of characters of the head cut for a text that does not fit:
// what remains once room for the marker is set aside, without trailing
// white space. Zero when the marker alone does not fit.
std::size_t head_cut_length(const CharacterBoundaries& chars, std::int64_t limit,
                            const TokenEstimator& estimator) {
  const std::int64_t marker_tokens = estimator.count(TRUNCATION_MARKER);
  if (limit <= 0 || marker_tokens > limit) return 0;
  std::size_t length = fitting_prefix_length(chars, limit - marker_tokens, estimator);
  while (length > 0 && chars.is_white_space(length - 1)) --length;
  return length;
}

// The mirror of head_cut_length: characters kept from the end, without
// leading white space.
std::size_t tail_cut_length(const CharacterBoundaries& chars, std::int64_t limit,
                            const TokenEstimator& estimator) {
  const std::int64_t marker_tokens = estimator.count(TRUNCATION_MARKER);
  if (limit <= 0 || marker_tokens > limit) return 0;
  const std::size_t total = chars.count();
  std::size_t length = fitting_suffix_length(chars, limit - marker_tokens, estimator);
  while (length > 0 && chars.is_white_space(total - length)) --length;
  return length;
}

}  // namespace

std::string truncate_head(std::string_view text, std::int64_t limit, const TokenEstimator& estimator) {
  if (limit <= 0 || text.empty()) return {};
  if (estimator.count(text) <= limit) return std::string(text);
  if (estimator.count(TRUNCATION_MARKER) > limit) return {};
  const CharacterBoundaries chars(text);
  std::string result(chars.span(0, head_cut_length(chars, limit, estimator)));
  result += TRUNCATION_MARKER;
  return result;
}

std::string truncate_head_and_tail(std::string_view text, std::int64_t limit,
                                   const TokenEstimator& estimator) {
  if (limit <= 0 || text.empty()) return {};
  if (estimator.count(text) <= limit) return std::string(text);
  const std::int64_t separator_tokens = estimator.count(TRUNCATION_MARKER);
  if (separator_tokens > limit) return truncate_head(text, limit, estimator);

  const std::int64_t content_budget = limit - separator_tokens;
  const std::int64_t head_budget = content_budget * HEAD_SHARE_PERCENT / 100;
  const std::int64_t tail_budget = content_budget - head_budget;

  const CharacterBoundaries chars(text);
  const std::size_t total = chars.count();
  std::size_t head_end = head_cut_length(chars, head_budget, estimator);
  // An estimator that does not grow with length could let the cuts meet;
  // they must never overlap.
  std::size_t tail_start = std::max(total - tail_cut_length(chars, tail_budget, estimator), head_end);

  const auto assemble = [&] {
    std::string joined(chars.span(0, head_end));
    joined += TRUNCATION_MARKER;
    joined += chars.span(tail_start, total);
    return joined;
  };
  std::string result = assemble();
  // The pieces were sized separately; joined they can still count a little
  // more than the limit, so give up characters from the longer side.
  while (estimator.count(result) > limit && (head_end > 0 || tail_start < total)) {
    const std::size_t tail_length = total - tail_start;
    if (head_end > 0 && head_end >= tail_length) {
      --head_end;
    } else {
      ++tail_start;
    }
    result = assemble();
  }
  if (estimator.count(result) > limit) return {};
  return result;
}

}  // namespace veltrin::engine
