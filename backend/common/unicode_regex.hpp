#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace veltrin {

// Byte offsets of one match inside the searched text.
struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A pattern compiled once for UTF-8 text with Unicode properties, so \d, \w
// and \s cover every script (full-width digits are digits, CJK ideographs are
// word characters). The compiled code is never changed after construction, so
// one instance may be shared freely, also across threads.
class UnicodeRegex {
 public:
  // Throws std::invalid_argument naming the offset of a malformed pattern.
  explicit UnicodeRegex(std::string_view pattern);
  ~UnicodeRegex();
  UnicodeRegex(UnicodeRegex&&) noexcept;
  UnicodeRegex& operator=(UnicodeRegex&&) noexcept;
  UnicodeRegex(const UnicodeRegex&) = delete;
  UnicodeRegex& operator=(const UnicodeRegex&) = delete;

  // The searching functions throw std::runtime_error when the text is not
  // well-formed UTF-8.

  bool search(std::string_view text) const;

  // The first match that starts at byte offset `from` or later; `from` must
  // be a character boundary. Look-behind still sees the text before `from`.
  std::optional<RegexMatch> find(std::string_view text, std::size_t from = 0) const;

  // Number of non-overlapping matches, scanning left to right.
  std::size_t count(std::string_view text) const;

  // Every non-overlapping match replaced by `replacement`, taken literally.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  struct CodeFree {
    void operator()(pcre2_real_code_8* code) const;
  };
  std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
};

}  // namespace veltrin
