/*
 * Cuts a passage down to its first sentence and then to a bounded length, counted in code points
 * so that no character is split.
 */
#include "engine/sentence_text.hpp"

#include "common/unicode_text.hpp"
#include "common/utf8.hpp"

#include <algorithm>

namespace veltrin::engine {

namespace {
constexpr std::string_view CUT_TRAILERS[] = {"，", ",", "；", ";", "：", ":", " "};
constexpr std::string_view ELLIPSIS = "…";
}  // namespace

std::string_view first_sentence(std::string_view text, std::span<const std::string_view> endings) {
  std::size_t end = text.size();
  for (const std::string_view mark : endings) {
    const std::size_t at = text.find(mark);
    // The mark found earliest in the text wins, whatever its place in the list; with none found,
    // `end` stays at the text's size.
    if (at != std::string_view::npos) end = std::min(end, at + mark.size());
  }
  return trim_unicode(text.substr(0, end));
}

std::string bounded_sentence(std::string_view sentence, std::size_t max_length) {
  if (code_point_count(sentence) <= max_length) return std::string(sentence);
  std::string_view cut = code_point_prefix(sentence, max_length - 3);
  // Repeats until a pass removes nothing, since one separator may hide another: "a， ;" loses ";"
  // and the space in the first pass and "，" in the second.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const std::string_view trailer : CUT_TRAILERS) {
      if (cut.ends_with(trailer)) {
        cut.remove_suffix(trailer.size());
        trimmed = true;
      }
    }
  }
  return std::string(cut) + std::string(ELLIPSIS);
}

}  // namespace veltrin::engine
