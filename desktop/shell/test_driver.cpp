/*
 * Plays a list of text steps against the window and writes timestamped events to a trace file. The
 * steps run in a loop that returns to the main loop whenever it has to wait, and a timer, a script
 * result or a matching event later calls it again at the next step. Traced lines go both to the
 * file and to the driver, so steps can wait for events from the shell as well as for results of
 * earlier steps. Everything shares one instance, which reads its environment variables once, on
 * first use.
 */
#include "desktop/shell/test_driver.hpp"

#include "desktop/shell/shell_window.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltrin::desktop {

namespace {

// Zero point of the trace times; a steady clock keeps them unaffected by changes to the system
// time.
const auto started_at = std::chrono::steady_clock::now();

// "<resident> anon <anonymous> file <mapped files>" in KiB: most of a web
// view's resident size is its shared libraries.
std::string resident_kib(const std::string& pid) {
  // If the process has already ended, nothing can be read and the three values stay empty rather
  // than becoming 0.
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  std::string total, anonymous, file;
  // strtol skips the padding and stops at the unit, so "VmRSS:    5120 kB" with skip 6 gives
  // "5120".
  const auto value = [&line](std::size_t skip) { return std::to_string(std::strtol(line.c_str() + skip, nullptr, 10)); };
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) total = value(6);
    if (line.rfind("RssAnon:", 0) == 0) anonymous = value(8);
    if (line.rfind("RssFile:", 0) == 0) file = value(8);
  }
  return total + " anon " + anonymous + " file " + file;
}

std::string process_name(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// This process's children and theirs.
void descendants(const std::string& pid, std::vector<std::string>& out) {
  // Depth first, without pid itself: if 10 has the children 11 and 14, and 11 has 12, the list is
  // 11, 12, 14.
  std::ifstream tasks("/proc/" + pid + "/task/" + pid + "/children");
  std::string child;
  while (tasks >> child) {
    out.push_back(child);
    descendants(child, out);
  }
}

}  // namespace

struct TestHooks::Driver {
  std::vector<std::string> steps;
  std::size_t next = 0;
  std::vector<std::string> seen;  // traced events
  std::size_t cursor = 0;         // events before it were waited for already
  std::string waiting_for;
  std::string waiting_for_file;
  ShellWindow* window = nullptr;

  // Can be entered again after each return, since all progress is in the members. Steps with an
  // unknown command are passed over.
  void run() {
    while (next < steps.size()) {
      const std::string step = steps[next];
      const auto space = step.find(' ');
      const std::string command = step.substr(0, space);
      const std::string argument = space == std::string::npos ? std::string() : step.substr(space + 1);
      // Advanced before the step runs, so that a later call resumes after a step that returned to
      // wait.
      ++next;
      if (command == "wait") {
        waiting_for = argument;
        // The event may have been traced before this step was reached; only if not does the loop
        // stop, and observe resumes it.
        if (!satisfied()) return;
      } else if (command == "sleep") {
        g_timeout_add_once(static_cast<guint>(std::stoi(argument)), [](gpointer self) { static_cast<Driver*>(self)->run(); },
                           this);
        return;
      } else if (command == "wait-file") {
        waiting_for_file = argument;
        // Looks for the file every 100 ms, without a time limit.
        g_timeout_add(100, [](gpointer self) -> gboolean {
          auto* driver = static_cast<Driver*>(self);
          if (!g_file_test(driver->waiting_for_file.c_str(), G_FILE_TEST_EXISTS)) return G_SOURCE_CONTINUE;
          driver->run();
          return G_SOURCE_REMOVE;
        }, this);
        return;
      } else if (command == "js") {
        // Without a web view no callback will come, so the loop goes on by itself; otherwise the
        // script's completion resumes it.
        if (!evaluate(argument)) continue;
        return;
      } else if (command == "shot") {
        const std::string line = "import -window root " + argument;
        gint status = 0;
        // Blocks until the command has ended, so the traced line also marks that it is done. The
        // number is the raw wait status: exit code 1 shows as 256.
        g_spawn_command_line_sync(line.c_str(), nullptr, nullptr, &status, nullptr);
        TestHooks::instance().trace("shot " + argument + " " + std::to_string(status));
      } else if (command == "go") {
        if (const auto destination = matching_destination(argument)) window->navigation().go(*destination);
      } else if (command == "keys") {
        // Real key presses on the display, as a user types them.
        const std::string line = "xdotool key --clearmodifiers " + argument;
        gint status = 0;
        // The shell cannot handle the keys while it is blocked here. Their effect shows only after
        // the main loop has run again, for instance during a following wait or sleep.
        g_spawn_command_line_sync(line.c_str(), nullptr, nullptr, &status, nullptr);
        TestHooks::instance().trace("keys " + argument + " " + std::to_string(status));
      } else if (command == "click-reconnect") {
        gtk_widget_activate(window->reconnect_button());
      } else if (command == "click-logs") {
        gtk_widget_activate(window->logs_button());
      } else if (command == "toggle-sidebar") {
        window->set_sidebar_visible(!window->sidebar_visible());
      } else if (command == "rss") {
        const std::string self = std::to_string(::getpid());
        TestHooks::instance().trace("rss shell " + resident_kib(self));
        std::vector<std::string> children;
        descendants(self, children);
        for (const std::string& child : children) {
          TestHooks::instance().trace("rss child " + process_name(child) + " " + resident_kib(child));
        }
      } else if (command == "quit") {
        g_application_quit(G_APPLICATION(gtk_window_get_application(window->window())));
        return;
      }
    }
  }

  // Matches by prefix and uses up everything through the match. After the events a, b, a, waiting
  // for b moves the cursor to 2, so a following wait for a finds the third event, not the first.
  bool satisfied() {
    for (; cursor < seen.size(); ++cursor) {
      if (seen[cursor].rfind(waiting_for, 0) == 0) {
        ++cursor;
        waiting_for.clear();
        return true;
      }
    }
    return false;
  }

  void observe(const std::string& event) {
    seen.push_back(event);
    // waiting_for is set only while the loop is stopped at a wait, so events traced by running
    // steps do not start it a second time.
    if (!waiting_for.empty() && satisfied()) {
      // Resumed from the idle handler, because the event may be traced in the middle of the
      // shell's own work, which should finish before the next step acts.
      g_idle_add_once([](gpointer self) { static_cast<Driver*>(self)->run(); }, this);
    }
  }

  // Runs the text as the body of an async function in the page; its result,
  // as JSON, is traced as "js <result>".
  bool evaluate(const std::string& body) {
    WebViewBridge* bridge = window->web_view();
    if (bridge == nullptr) {
      TestHooks::instance().trace("js-error no web view");
      return false;
    }
    webkit_web_view_call_async_javascript_function(
        bridge->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            TestHooks::instance().trace(std::string("js-error ") + error->message);
            g_error_free(error);
          } else {
            char* json = jsc_value_to_json(value, 0);
            // A value without a JSON form gives null and is traced as undefined.
            TestHooks::instance().trace(std::string("js ") + (json == nullptr ? "undefined" : json));
            g_free(json);
            g_object_unref(value);
          }
          static_cast<Driver*>(self)->run();
        },
        this);
    return true;
  }
};

TestHooks& TestHooks::instance() {
  static TestHooks hooks;
  return hooks;
}

TestHooks::TestHooks() {
  const char* trace_file = std::getenv("VELTRIN_DESKTOP_TRACE");
  // Without a trace file the step file is not even looked up, since steps depend on traced events.
  if (trace_file == nullptr || *trace_file == '\0') return;
  trace_ = std::fopen(trace_file, "a");
  const char* steps_file = std::getenv("VELTRIN_DESKTOP_TEST_DRIVER");
  if (trace_ == nullptr || steps_file == nullptr) return;
  driver_ = std::make_shared<Driver>();
  std::ifstream steps(steps_file);
  std::string line;
  while (std::getline(steps, line)) {
    if (!line.empty()) driver_->steps.push_back(line);
  }
}

void TestHooks::trace(const std::string& line) {
  if (trace_ == nullptr) return;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
  std::fprintf(trace_, "%lld %s\n", static_cast<long long>(elapsed), line.c_str());
  // Flushed line by line, so that a test can follow the file while the shell runs and a crash
  // loses no earlier line.
  std::fflush(trace_);
  // The driver gets the line without its time, so waits match from the start of the event text.
  if (driver_) driver_->observe(line);
}

// Stores a plain pointer, so the window has to exist as long as steps run. The first step waits
// for the main loop to be idle.
void TestHooks::drive(ShellWindow& window) {
  if (!driver_) return;
  driver_->window = &window;
  g_idle_add_once([](gpointer self) { static_cast<Driver*>(self)->run(); }, driver_.get());
}

}  // namespace veltrin::desktop
