/*
 * Finds one named part in a multipart/form-data body by walking from delimiter to delimiter. The
 * boundary comes from the Content-Type header, the part's name and file name from its
 * Content-Disposition, and header_parameter reads all three. Another media type, an unusable
 * boundary, a body cut off before the next delimiter and a field that is not there all give
 * nullopt.
 */
#include "service/multipart_form.hpp"

#include "common/text.hpp"

namespace veltrin::service {

namespace {

// The value of `name` among the `;`-separated parameters of a header value,
// unquoted; nullopt when absent.
std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  // Starting at the first `;` skips the leading media type or disposition, which is not a
  // parameter.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const std::size_t equals = value.find('=', pos);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(value.substr(pos, equals - pos));
    std::size_t cursor = equals + 1;
    std::string text;
    if (cursor < value.size() && value[cursor] == '"') {
      ++cursor;
      while (cursor < value.size() && value[cursor] != '"') {
        // Only \" is unescaped. Other backslashes stay, so a quoted C:\a.txt keeps its path
        // intact.
        if (value[cursor] == '\\' && cursor + 1 < value.size() && value[cursor + 1] == '"') ++cursor;
        text += value[cursor++];
      }
      if (cursor < value.size()) ++cursor;  // the closing quote
      // The search resumes after the closing quote, so a `;` inside quotes does not split the
      // value: name="a;b" yields a;b.
      pos = value.find(';', cursor);
    } else {
      const std::size_t end = value.find(';', cursor);
      text = std::string(trim(value.substr(cursor, end == std::string_view::npos ? std::string_view::npos : end - cursor)));
      pos = end;
    }
    if (iequals_ascii(key, name)) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FormFile> find_form_file(std::string_view content_type, std::string_view body, std::string_view field) {
  const std::string_view media = trim(content_type.substr(0, content_type.find(';')));
  if (!iequals_ascii(media, "multipart/form-data")) return std::nullopt;
  const std::optional<std::string> boundary = header_parameter(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, not to the content. With boundary
  // B the content stops at "\r\n--B", so a file's own final newline is kept.
  const std::string next_delimiter = "\r\n" + delimiter;

  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return std::nullopt;  // the closing delimiter
    const std::size_t headers_start = body.find("\r\n", pos);
    if (headers_start == std::string_view::npos) return std::nullopt;
    const std::size_t headers_end = body.find("\r\n\r\n", headers_start);
    if (headers_end == std::string_view::npos) return std::nullopt;
    const std::size_t content_start = headers_end + 4;
    const std::size_t content_end = body.find(next_delimiter, content_start);
    if (content_end == std::string_view::npos) return std::nullopt;

    std::optional<std::string> name;
    std::string filename;
    std::string_view headers = body.substr(headers_start + 2, headers_end - headers_start - 2);
    while (!headers.empty()) {
      const std::size_t line_end = headers.find("\r\n");
      const std::string_view line = headers.substr(0, line_end);
      headers = line_end == std::string_view::npos ? std::string_view() : headers.substr(line_end + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || !iequals_ascii(trim(line.substr(0, colon)), "content-disposition")) {
        continue;
      }
      const std::string_view value = line.substr(colon + 1);
      name = header_parameter(value, "name");
      filename = header_parameter(value, "filename").value_or("");
    }
    // The name must match exactly, and the first match wins. A part without a file name is still
    // returned, with an empty one.
    if (name && *name == field) return FormFile{filename, body.substr(content_start, content_end - content_start)};
    // Steps over the line break only, so `pos` stands on the delimiter's dashes as the top of the
    // loop expects.
    pos = content_end + 2;
  }
  return std::nullopt;
}

}  // namespace veltrin::service
