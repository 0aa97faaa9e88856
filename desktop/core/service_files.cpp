/*
 * Reads small text files, keeps access tokens on disk and opens log files for the shell. The
 * readers are layered: read_token builds on read_trimmed_text, and read_or_create_token turns to
 * random_token when read_token finds nothing usable. The readers report a missing or malformed
 * file as nullopt, while failures to create or open throw, either a ServiceError with text for the
 * user or a system_error carrying errno. No state is kept between calls.
 */
#include "desktop/core/service_files.hpp"

#include "common/random.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace veltrin::desktop {

namespace {

// Only launcher_failed puts the status into its text, so the default of 0 does for the other
// kinds.
std::string describe(ServiceError::Kind kind, int status) {
  switch (kind) {
    case ServiceError::Kind::launcher_failed:
      return "Tolvanic 本机服务启动失败（状态码 " + std::to_string(status) + "）。请查看日志中的具体错误。";
    case ServiceError::Kind::launcher_missing:
      return "没有找到Tolvanic 运行服务。请重新构建应用，或确认项目文件夹仍在原位置。";
    case ServiceError::Kind::embedded_runtime_missing:
      return "Tolvanic 安装包中的运行组件不完整，请重新安装 Tolvanic。";
    case ServiceError::Kind::token_creation_failed:
      return "Tolvanic 无法创建本机安全令牌。";
    case ServiceError::Kind::log_creation_failed:
      return "Tolvanic 无法创建本机日志文件。";
  }
  return {};
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the number of continuation bytes, and 9 marks a byte that
    // cannot start a sequence. For 0xE4 the upper four bits are 0xE, so extra is 2 and the next
    // two bytes must have the form 10xxxxxx.
    const std::size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 9;
    // With extra at 2 and two bytes left, 2 >= 2 rejects the text, so the loop below stays inside
    // it.
    if (extra == 9 || (extra > 0 && extra >= text.size() - i)) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

[[noreturn]] void raise_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ServiceError::ServiceError(Kind kind, int status) : std::runtime_error(describe(kind, status)), kind_(kind) {}

std::optional<std::string> read_trimmed_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // An empty file sets the fail bit of content and not of in, so it gives an empty string and not
  // nullopt.
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = content.str();
  if (!valid_utf8(text)) return std::nullopt;
  return std::string(trim(text));
}

std::optional<std::string> read_token(const std::filesystem::path& file) {
  auto token = read_trimmed_text(file);
  // The length is counted after trimming and in code points, not bytes. A token of 31 characters
  // counts as none, which makes read_or_create_token replace it.
  if (!token || code_point_count(*token) < MIN_TOKEN_LENGTH) return std::nullopt;
  return token;
}

std::string random_token() {
  try {
    return to_hex(random_bytes(32));
  } catch (const std::runtime_error&) {
    throw ServiceError(ServiceError::Kind::token_creation_failed);
  }
}

std::string read_or_create_token(const std::filesystem::path& file) {
  if (auto existing = read_token(file)) return *existing;
  const std::string token = random_token();
  // The temporary file lies in the target's own directory, so the rename replaces the target in
  // one step and a reader sees the old content or the new, not a part.
  const std::filesystem::path temporary = file.string() + ".tmp";
  // Created owner-only so the token is never readable by others, even briefly.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) raise_errno("无法写入 " + temporary.string());
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int saved = errno;
  ::close(fd);
  if (!written) {
    errno = saved;
    ::unlink(temporary.c_str());
    raise_errno("无法写入 " + temporary.string());
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    // unlink may set errno itself, so the value from rename is kept and put back before
    // raise_errno reads it.
    const int rename_error = errno;
    ::unlink(temporary.c_str());
    errno = rename_error;
    raise_errno("无法写入 " + file.string());
  }
  if (::chmod(file.c_str(), 0600) != 0) raise_errno("无法设置 " + file.string() + " 的权限");
  return token;
}

int open_log(const std::filesystem::path& file) {
  std::error_code ignored;
  // Creating apart from opening lets a failed creation carry the user's message, while a log that
  // exists but cannot be opened reports errno.
  if (!std::filesystem::exists(file, ignored)) {
    const int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (created < 0) throw ServiceError(ServiceError::Kind::log_creation_failed);
    ::close(created);
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) raise_errno("无法打开 " + file.string());
  return fd;
}

}  // namespace veltrin::desktop
