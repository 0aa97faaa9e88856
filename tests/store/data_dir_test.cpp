/*
 * Checks how the folder for stored data and the database file names in it are chosen. Most tests
 * pass a platform and a map of variables to the resolver, so the rules of all three platforms can
 * be tested on one machine without touching the real environment. One test does change the process
 * environment, because the functions without arguments read it, and puts the old value back.
 */
#include "store/data_dir.hpp"

#include "common/text.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace veltrin::store::testing {
namespace {

using Env = std::map<std::string, std::string>;

// Turns a map into a lookup function. The map is copied into the closure, so the function stays
// valid after the caller's map is gone. A missing name gives nullopt, while an empty value is
// returned as an empty string, and the rules under test must treat both as unset.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

class StoreDataDirTest : public TempDirTest {};

TEST_F(StoreDataDirTest, PlatformDefaults) {
  const std::string home = "/home/tester";
  struct Case {
    const char* name;
    Platform platform;
    Env env;
    fs::path expected;
  };
  // Variables that should not matter are set to different paths on purpose. The Windows row
  // without LOCALAPPDATA has both USERPROFILE and HOME, for example, and the result must lie under
  // /users/t.
  const Case cases[] = {
      {"linux, XDG unset", Platform::other, {{"HOME", home}}, "/home/tester/.local/share/veltrin/data"},
      {"linux, XDG set", Platform::other, {{"HOME", home}, {"XDG_DATA_HOME", "/xdg"}}, "/xdg/veltrin/data"},
      {"linux, XDG empty", Platform::other, {{"HOME", home}, {"XDG_DATA_HOME", ""}},
       "/home/tester/.local/share/veltrin/data"},
      {"empty VELTRIN_DATA_DIR is ignored", Platform::other, {{"HOME", home}, {"VELTRIN_DATA_DIR", ""}},
       "/home/tester/.local/share/veltrin/data"},
      {"macOS ignores XDG", Platform::macos, {{"HOME", home}, {"XDG_DATA_HOME", "/xdg"}},
       "/home/tester/Library/Application Support/Veltrin/data"},
      {"windows, LOCALAPPDATA unset", Platform::windows, {{"USERPROFILE", "/users/t"}, {"HOME", home}},
       "/users/t/AppData/Local/Veltrin/data"},
      {"windows, LOCALAPPDATA set", Platform::windows,
       {{"USERPROFILE", "/users/t"}, {"LOCALAPPDATA", "/lad"}, {"XDG_DATA_HOME", "/xdg"}},
       "/lad/Veltrin/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_data_dir(c.platform, lookup(c.env)), c.expected);
  }
}

TEST_F(StoreDataDirTest, ConfiguredFolderIsExpandedMadeAbsoluteAndResolved) {
  // The temporary folder's own path may contain a symbolic link. Resolving it here makes the
  // expected paths comparable with the resolver's result, which has links followed.
  const fs::path home = fs::canonical(dir()) / "home";
  const fs::path real = fs::canonical(dir()) / "real";
  fs::create_directories(home);
  fs::create_directories(real / "inner");
  // The configured paths go through dir() / "link", while the expected ones are built from the
  // real folder, so leaving the link in place would fail the comparison.
  fs::create_directory_symlink(real, dir() / "link");

  struct Case {
    const char* name;
    Platform platform;
    std::string configured;
    fs::path expected;
  };
  const Case cases[] = {
      {"tilde slash", Platform::other, "~/x", home / "x"},
      {"tilde alone", Platform::other, "~", home},
      {"trailing separator", Platform::other, "~/x/", home / "x"},
      {"tilde on macOS", Platform::macos, "~/x", home / "x"},
      {"symbolic link resolved", Platform::other, (dir() / "link" / "inner").string(), real / "inner"},
      {"missing part below a link", Platform::other, (dir() / "link" / "new" / "data").string(),
       real / "new" / "data"},
      {"dot-dot folded", Platform::other, (dir() / "home" / ".." / "real").string(), real},
      {"relative to the working folder", Platform::other, "rel/data", fs::current_path() / "rel/data"},
      {"wins over the platform rule", Platform::windows, "/opt/veltrin", "/opt/veltrin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The home variables of all platforms point to one folder, so "~" means the same in each row.
    // XDG_DATA_HOME is set as well, to show that the configured folder wins.
    const Env env{{"HOME", home.string()},
                  {"USERPROFILE", home.string()},
                  {"XDG_DATA_HOME", "/xdg"},
                  {"VELTRIN_DATA_DIR", c.configured}};
    // Several expected folders do not exist. weakly_canonical resolves the part that does and
    // appends the rest, where canonical would fail.
    EXPECT_EQ(resolve_data_dir(c.platform, lookup(env)), fs::weakly_canonical(c.expected));
  }
}

TEST_F(StoreDataDirTest, ProcessEnvironmentDecidesTheDatabasePath) {
  // Remembered because the variable belongs to the whole process and later tests would otherwise
  // see this test's folder.
  const std::optional<std::string> saved = env_value("VELTRIN_DATA_DIR");
  ASSERT_EQ(::setenv("VELTRIN_DATA_DIR", (dir() / "d").c_str(), 1), 0);
  const fs::path expected = fs::weakly_canonical(dir() / "d");
  // These are EXPECT checks, so a failure still continues to the restoring step below; an ASSERT
  // would return before it.
  EXPECT_EQ(data_dir(), expected);
  EXPECT_EQ(database_path(), expected / "veltrin.sqlite3");
  // An unset variable is removed again rather than set to an empty string, so the environment ends
  // as it began.
  if (saved) {
    ::setenv("VELTRIN_DATA_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("VELTRIN_DATA_DIR");
  }
}

TEST(StoreCheckpointPathTest, NamesTheCheckpointFileAfterTheMainFile) {
  struct Case {
    fs::path main;
    fs::path expected;
  };
  // The addition goes before the last extension only: a.b.sqlite3 becomes a.b.checkpoints.sqlite3.
  // A name without an extension gets it at the end.
  const Case cases[] = {
      {"/d/veltrin.sqlite3", "/d/veltrin.checkpoints.sqlite3"},
      {"/d/other.db", "/d/other.checkpoints.db"},
      {"/d/a.b.sqlite3", "/d/a.b.checkpoints.sqlite3"},
      {"/d/plain", "/d/plain.checkpoints"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkpoint_path_for(c.main), c.expected) << c.main;
}

}  // namespace
}  // namespace veltrin::store::testing
