#include "common/random.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace veltrin {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random source unavailable");
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

namespace {

// Identifiers are made for every event, turn and request; asking the secure
// source for each 16 bytes cost more than the rest of making one. Each thread
// draws a block at a time instead. Only identifiers come from here: keys and
// tokens use random_bytes directly and are never held ahead.
std::atomic<unsigned> fork_generation{0};

void after_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

class UuidBytes {
 public:
  // The next 16 bytes with the version and variant bits of a version-4 UUID.
  std::array<unsigned char, 16> next() {
    // A forked child must not hand out the parent's next identifiers.
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (used_ == block_.size() || generation != generation_) refill(generation);
    std::array<unsigned char, 16> bytes;
    std::memcpy(bytes.data(), block_.data() + used_, bytes.size());
    std::memset(block_.data() + used_, 0, bytes.size());
    used_ += bytes.size();
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    return bytes;
  }

 private:
  void refill(unsigned generation) {
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0; }();
    (void)registered;
    if (RAND_bytes(block_.data(), static_cast<int>(block_.size())) != 1) {
      throw std::runtime_error("secure random source unavailable");
    }
    used_ = 0;
    generation_ = generation;
  }

  std::array<unsigned char, 16 * 32> block_{};
  std::size_t used_ = block_.size();
  unsigned generation_ = 0;
};

std::array<unsigned char, 16> uuid_bytes() {
  thread_local UuidBytes source;
  return source.next();
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

std::string random_uuid_hex() {
  const std::array<unsigned char, 16> bytes = uuid_bytes();
  std::string out(32, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
    out[2 * i + 1] = HEX_DIGITS[bytes[i] & 0x0f];
  }
  return out;
}

std::string random_uuid() {
  const std::array<unsigned char, 16> bytes = uuid_bytes();
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the hyphens stay
    out[at++] = HEX_DIGITS[bytes[i] >> 4];
    out[at++] = HEX_DIGITS[bytes[i] & 0x0f];
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace veltrin
