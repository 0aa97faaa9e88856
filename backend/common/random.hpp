#pragma once

#include <cstddef>
#include <string>

namespace veltrin {

// Bytes from the operating system's cryptographically secure source.
std::string random_bytes(std::size_t count);

// A random version-4 UUID in its usual hyphenated form.
std::string random_uuid();

// A random version-4 UUID as 32 lower-case hexadecimal characters.
std::string random_uuid_hex();

std::string to_hex(std::string_view bytes);

// URL-safe Base64 without "=" padding.
std::string base64url(std::string_view bytes);

}  // namespace veltrin
