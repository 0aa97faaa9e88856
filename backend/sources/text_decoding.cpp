/*
 * Turns outside bytes into UTF-8 in two ways: decode_utf8 is strict and gives nothing for invalid
 * input, while decode_charset converts through UTF-16 with ICU and replaces what it cannot read. A
 * caller can try the first and fall back to the second.
 */
#include "sources/text_decoding.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace veltrin::sources {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Lets unique_ptr close the converter on every way out, including the throws in decode_charset.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Every sequence the converter cannot read becomes one U+FFFD, whatever
// substitute the character set itself defines.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                       UErrorCode* error) {
  // ICU numbers the reasons so that unassigned, illegal and irregular input come first and the
  // notifications after them.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  static const UChar replacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

}  // namespace

std::optional<std::string> decode_utf8(std::string_view bytes) {
  if (bytes.starts_with(BOM)) bytes.remove_prefix(BOM.size());
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::string decode_charset(std::string_view bytes, std::string_view charset) {
  std::string name = to_lower_ascii(trim(charset));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter;
  // ICU would take an empty name as the platform's default converter, so it is not asked and UTF-8
  // is used below.
  if (!name.empty()) converter.reset(ucnv_open(name.c_str(), &status));
  if (!converter || U_FAILURE(status)) {
    // ICU functions return at once when handed a failed status, so it is cleared before the second
    // attempt.
    status = U_ZERO_ERROR;
    converter.reset(ucnv_open("utf-8", &status));
  }
  if (!converter || U_FAILURE(status)) throw std::runtime_error("no UTF-8 converter");
  ucnv_setToUCallBack(converter.get(), replace_with_fffd, nullptr, nullptr, nullptr, &status);

  // Every byte gives at most two UTF-16 units, and every unit at most three
  // UTF-8 bytes.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  status = U_ZERO_ERROR;
  const int32_t unit_count = ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                                           bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("text decoding failed: ") + u_errorName(status));

  std::string out(static_cast<std::size_t>(unit_count) * 3 + 4, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  // An unpaired surrogate has no UTF-8 form and becomes U+FFFD instead of an error.
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), unit_count, 0xFFFD,
                     nullptr, &status);
  if (U_FAILURE(status)) throw std::runtime_error(std::string("text decoding failed: ") + u_errorName(status));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace veltrin::sources
