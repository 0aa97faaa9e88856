#pragma once

// Hooks for the shell's tests, inert unless VELTRIN_DESKTOP_TRACE names a
// file: the shell then writes its state changes and page events there, one
// line each with the milliseconds since start, and VELTRIN_DESKTOP_TEST_DRIVER
// may name a file of steps to play (wait for a traced event, run a script in
// the page, take a screenshot of the display, quit).

#include <functional>
#include <memory>
#include <string>

namespace veltrin::desktop {

class ShellWindow;

class TestHooks {
 public:
  // Nothing happens unless the environment asks for it.
  static TestHooks& instance();
  bool active() const { return trace_ != nullptr; }
  void trace(const std::string& line);
  // Plays the step file against the window, if one was given.
  void drive(ShellWindow& window);

 private:
  TestHooks();
  struct Driver;
  std::FILE* trace_ = nullptr;
  std::shared_ptr<Driver> driver_;
};

inline void trace(const std::string& line) { TestHooks::instance().trace(line); }

}  // namespace veltrin::desktop
