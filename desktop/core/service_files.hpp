#pragma once

// The shell's files: access tokens, log files and the small text files among
// its resources. Failures the user can act on carry the text the failure
// screen shows.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace veltrin::desktop {

inline constexpr std::size_t MIN_TOKEN_LENGTH = 32;

class ServiceError : public std::runtime_error {
 public:
  enum class Kind { launcher_failed, launcher_missing, embedded_runtime_missing, token_creation_failed, log_creation_failed };
  explicit ServiceError(Kind kind, int status = 0);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The file's text with white space and line breaks trimmed from both ends;
// nullopt when it cannot be read or is not UTF-8.
std::optional<std::string> read_trimmed_text(const std::filesystem::path& file);

// The trimmed token in the file when it holds at least 32 characters.
std::optional<std::string> read_token(const std::filesystem::path& file);

// 64 lower-case hexadecimal digits from the secure random source.
std::string random_token();

// An existing token of 32 characters or more is returned and never rewritten;
// otherwise a fresh one is written atomically with a line feed, mode 0600.
std::string read_or_create_token(const std::filesystem::path& file);

// A descriptor that appends to the file, created when missing.
int open_log(const std::filesystem::path& file);

}  // namespace veltrin::desktop
