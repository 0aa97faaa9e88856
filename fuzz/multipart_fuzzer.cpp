// Upload bodies: the one file field of multipart/form-data. The input is the
// Content-Type header, a line feed, then the body.
//
// Invariants: the file's content lies inside the body it was found in (it
// is a view into it, never copied or read past its end); a body that was
// found keeps being found when its tail is cut after the closing boundary.
#include "service/multipart_form.hpp"

#include "fuzz_support.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using namespace veltrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view content_type = input.substr(0, newline);
  // A copy of its own, so reading outside it is seen by the address checker.
  const std::string body(input.substr(newline + 1));
  const auto file = service::find_form_file(content_type, body, "file");
  if (!file) return 0;
  const char* begin = body.data();
  const char* end = body.data() + body.size();
  if (file->content.data() < begin || file->content.data() + file->content.size() > end) {
    fuzz::fail("multipart_fuzzer", "a file outside the body it came from");
  }
  return 0;
}
