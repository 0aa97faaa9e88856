#include "providers/libsecret_backend.hpp"

#include "common/random.hpp"
#include "common/text.hpp"
#include "providers/credential_store.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// GLib keeps a session bus connection for the life of the process once one
// was made. The tests that need the bus unreachable therefore come before
// the one that may reach a real secret service; CTest runs each test in a
// process of its own anyway.

namespace veltrin::providers {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name), saved_(env_value(name)) {
    apply(value);
  }
  ~ScopedEnv() { apply(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> saved_;
};

// A folder of its own, removed afterwards.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("veltrin-secret-" + random_uuid_hex())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A Unix socket that takes connections (the kernel queues them) and never
// says a word: a bus or service that has hung.
class SilentSocket {
 public:
  explicit SilentSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

 private:
  int fd_;
};

ProviderProfile saved_profile() {
  ProviderProfile p;
  p.id = "relay";
  p.display_name = "中转";
  p.credential_saved = true;
  return p;
}

std::string credential_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const CredentialStoreError& e) {
    return e.what();
  }
  return "<no CredentialStoreError>";
}

// Each operation of the backend, and of a credential store over it, fails
// with the store's error, and well within `limit`.
void expect_every_operation_fails(std::chrono::milliseconds timeout, Clock::duration limit) {
  struct Operation {
    const char* name;
    std::function<void(LibsecretBackend&)> direct;
    std::function<void(CredentialStore&)> through_store;
    std::string message;
  };
  const Operation operations[] = {
      {"get", [](LibsecretBackend& b) { b.get(CREDENTIAL_SERVICE_NAME, "relay"); },
       [](CredentialStore& s) { s.get_provider_secret(saved_profile()); },
       "无法读取系统凭据库，请检查 Keychain 或系统密钥服务。"},
      {"set", [](LibsecretBackend& b) { b.set(CREDENTIAL_SERVICE_NAME, "relay", "sk-never-stored"); },
       [](CredentialStore& s) { s.save_provider_secret("relay", "sk-never-stored"); },
       "无法写入系统凭据库，请检查 Keychain 或系统密钥服务。"},
      {"remove", [](LibsecretBackend& b) { b.remove(CREDENTIAL_SERVICE_NAME, "relay"); },
       [](CredentialStore& s) { s.delete_provider_secret("relay"); }, "无法从系统凭据库删除 API Key。"},
  };
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    LibsecretBackend backend(timeout);
    auto started = Clock::now();
    EXPECT_THROW(op.direct(backend), SecretBackendError);
    EXPECT_LT(Clock::now() - started, limit);

    CredentialStore store(std::make_unique<LibsecretBackend>(timeout), [](const std::string&) {
      return std::optional<std::string>();
    });
    started = Clock::now();
    EXPECT_EQ(credential_error([&] { op.through_store(store); }), op.message);
    EXPECT_LT(Clock::now() - started, limit);
  }
}

TEST(LibsecretBackend, FailsQuicklyWhenNoSessionBusIsReachable) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> bus_address;
  };
  const Case cases[] = {
      // No address, no runtime folder with a bus socket and no display to
      // autolaunch a bus on.
      {"no bus address at all", std::nullopt},
      {"address of a socket that does not exist", "unix:path=" + (dir.path() / "no-bus").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus_address);
    const ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    const ScopedEnv display("DISPLAY", std::nullopt);
    // The default timeout is far longer than the limit: failing must not
    // depend on it.
    expect_every_operation_fails(DEFAULT_SECRET_SERVICE_TIMEOUT, std::chrono::seconds(2));
  }
}

TEST(LibsecretBackend, GivesUpOnABusThatNeverAnswers) {
  TempDir dir;
  const fs::path socket_path = dir.path() / "bus";
  const SilentSocket silent(socket_path);
  const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());
  const ScopedEnv display("DISPLAY", std::nullopt);

  LibsecretBackend backend(std::chrono::milliseconds(300));
  const auto started = Clock::now();
  try {
    backend.get(CREDENTIAL_SERVICE_NAME, "relay");
    ADD_FAILURE() << "a bus that never answers gave an answer";
  } catch (const SecretBackendError& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer"), std::string::npos) << e.what();
  }
  const auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(LibsecretBackend, StoresReadsAndRemovesThroughARunningSecretService) {
  // `./veltrin test` provides a private bus with an unlocked keyring and asks
  // for this test to run; elsewhere a missing service only skips it.
  const bool required = env_value("VELTRIN_SECRET_SERVICE_REQUIRED") == std::optional<std::string>("1");
  if (!env_value("DBUS_SESSION_BUS_ADDRESS")) {
    if (required) FAIL() << "the suite was to run with a session bus, and none is set";
    GTEST_SKIP() << "no session bus";
  }
  // Entries of a service name of their own, so a developer's real keys are
  // never touched.
  const std::string service = "Veltrin Lab Provider Credentials (test)";
  const std::string account = "test-" + random_uuid_hex();
  LibsecretBackend backend(std::chrono::seconds(5));
  // A bus may have no secret service, or a service no keyring it can write to.
  try {
    EXPECT_EQ(backend.get(service, account), std::nullopt);
    backend.set(service, account, "sk-first");
  } catch (const SecretBackendError& e) {
    if (required) FAIL() << "no usable secret service: " << e.what();
    GTEST_SKIP() << "no usable secret service: " << e.what();
  }
  EXPECT_EQ(backend.get(service, account), "sk-first");
  backend.set(service, account, "sk-second");
  EXPECT_EQ(backend.get(service, account), "sk-second");
  EXPECT_EQ(backend.get(service, account + "-other"), std::nullopt);
  EXPECT_TRUE(backend.remove(service, account));
  EXPECT_FALSE(backend.remove(service, account));
  EXPECT_EQ(backend.get(service, account), std::nullopt);
}

}  // namespace
}  // namespace veltrin::providers
