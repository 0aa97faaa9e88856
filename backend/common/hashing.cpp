#include "common/hashing.hpp"

#include "common/random.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace veltrin {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string canonical_json(const nlohmann::json& value) {
  // nlohmann::json keeps object keys in a std::map, so the compact form is
  // already sorted by UTF-8 bytes, which is code-point order.
  return compact_json(value);
}

std::string canonical_hash(const nlohmann::json& value) { return sha256_hex(canonical_json(value)); }

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still touch the bytes so the length check is the only early exit.
    volatile unsigned char sink = 0;
    for (const char c : a) sink = sink | static_cast<unsigned char>(c);
    (void)sink;
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace veltrin
