#pragma once

// The one file field of a multipart/form-data body, without copying it.

#include <optional>
#include <string>
#include <string_view>

namespace veltrin::service {

struct FormFile {
  std::string filename;      // as sent; empty when the part names none
  std::string_view content;  // points into the body
};

// The first part named `field`; nullopt when the media type is not
// multipart/form-data with a boundary, the body is not well formed, or no
// part has that name. Linear in the body's size.
std::optional<FormFile> find_form_file(std::string_view content_type, std::string_view body, std::string_view field);

}  // namespace veltrin::service
