/*
 * Estimates how many tokens a text takes, with a byte-pair encoding where one fits the model and
 * with a character rule elsewhere. choose_token_estimator picks between them from provider and
 * model and hands back the common interface. The character rule walks the text once, passing over
 * ASCII in runs and decoding the rest unit by unit.
 */
#include "engine/token_estimator.hpp"

#include "common/text.hpp"
#include "engine/bpe_encoding.hpp"
#include "engine/utf8_units.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cmath>
#include <optional>
#include <cstring>

namespace veltrin::engine {

namespace {

bool is_wide(char32_t code_point) {
  // The unified ideographs are the bulk of Chinese text and all Wide; the
  // lookup is only needed for the rest.
  if (code_point >= 0x4E00 && code_point <= 0x9FFF) return true;
  const auto width = static_cast<UEastAsianWidth>(
      u_getIntPropertyValue(static_cast<UChar32>(code_point), UCHAR_EAST_ASIAN_WIDTH));
  return width == U_EA_WIDE || width == U_EA_FULLWIDTH;
}

// Bytes of plain ASCII from `at` on, looked at eight at a time: prompts are
// mostly ASCII or mostly ideographs, and ASCII needs no decoding.
std::size_t ascii_run_length(std::string_view text, std::size_t at) {
  // Holds the top bit of each of the eight bytes, so the test works in either byte order.
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  std::size_t end = at;
  while (text.size() - end >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    // memcpy because the position may not be aligned for a 64-bit read.
    std::memcpy(&word, text.data() + end, sizeof word);
    // A non-ASCII byte is somewhere in this word; the byte loop below finds where.
    if ((word & high_bits) != 0) break;
    end += sizeof word;
  }
  while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
  return end - at;
}

}  // namespace

std::int64_t ConservativeTokenEstimator::count(std::string_view text) const {
  std::int64_t wide_characters = 0;
  std::int64_t other_bytes = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      const std::size_t ascii = ascii_run_length(text, at);
      other_bytes += static_cast<std::int64_t>(ascii);
      at += ascii;
      continue;
    }
    const Utf8Unit unit = next_utf8_unit(text, at);
    if (unit.valid && is_wide(unit.code_point)) {
      ++wide_characters;
    } else {
      other_bytes += static_cast<std::int64_t>(unit.size);
    }
    at += unit.size;
  }
  // Adding 3 rounds the division up: "你好 world" has 2 wide characters and 6 other bytes, so 2 + 9
  // / 4 = 4.
  return wide_characters + (other_bytes + 3) / 4;
}

const ConservativeTokenEstimator& conservative_token_estimator() {
  static const ConservativeTokenEstimator estimator;
  return estimator;
}

bool is_bpe_compatible_model(std::string_view provider_id, std::string_view model_id) {
  if (provider_id == "openai") return true;
  if (provider_id != "ccswitch") return false;
  // Matching ignores case and outer white space, so " GPT-4o" still meets the prefix "gpt-".
  const std::string model = to_lower_ascii(trim(model_id));
  static constexpr std::array<std::string_view, 6> openai_prefixes = {"gpt-", "chatgpt-", "o1",
                                                                      "o3",   "o4",       "codex"};
  for (const std::string_view prefix : openai_prefixes) {
    if (model.starts_with(prefix)) return true;
  }
  return false;
}

BpeTokenEstimator::BpeTokenEstimator(std::shared_ptr<const BpeEncoding> encoding, std::string name, bool exact,
                                     double margin)
    : encoding_(std::move(encoding)), name_(std::move(name)), exact_(exact), margin_(margin) {}

std::int64_t BpeTokenEstimator::count(std::string_view text) const {
  const std::int64_t tokens = encoding_->count(text);
  if (margin_ == 1.0) return tokens;
  // The small subtraction keeps a floating-point excess over a whole number from adding a token.
  // With margin 1.2, 10 tokens give 12 and 11 give 13.2, so 14.
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(tokens) * margin_ - 1e-9));
}

// The conservative estimator is a function-local static, so it is handed out through a shared_ptr
// that owns nothing and never deletes it.
std::shared_ptr<const TokenEstimator> choose_token_estimator(std::string_view provider_id,
                                                             std::string_view model_id) {
  // An over-estimate only trims context earlier, an under-estimate would
  // overrun the model's window: whatever cannot be counted exactly is counted
  // conservatively.
  static const std::shared_ptr<const TokenEstimator> conservative(
      std::shared_ptr<const TokenEstimator>{}, &conservative_token_estimator());
  const std::string model(trim(model_id));
  if (!is_bpe_compatible_model(provider_id, model)) return conservative;
  if (const std::optional<std::string> encoding_name = encoding_name_for_model(model)) {
    const auto encoding = shared_bpe_encoding(*encoding_name);
    if (!encoding) return conservative;
    return std::make_shared<BpeTokenEstimator>(encoding, "bpe:" + *encoding_name, true, 1.0);
  }
  // The model's own encoding is unknown here, hence the margin and `exact` set to false.
  const auto fallback = shared_bpe_encoding("o200k_base");
  if (!fallback) return conservative;
  return std::make_shared<BpeTokenEstimator>(fallback, "bpe:o200k_base_compatible", false, 1.2);
}

}  // namespace veltrin::engine
