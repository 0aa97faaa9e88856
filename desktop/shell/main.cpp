// veltrin-desktop: the desktop shell. It starts or reuses the local services,
// pairs a desktop session and shows the web pages in a native window.

#include "desktop/core/navigation.hpp"
#include "desktop/core/service_controller.hpp"
#include "desktop/shell/shell_window.hpp"
#include "desktop/shell/soup_platform.hpp"
#include "desktop/shell/test_driver.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <csignal>
#include <filesystem>
#include <memory>

namespace veltrin::desktop {

namespace {

// Holds what lives as long as the process. The order of the members matters: settings is
// initialised from environment, which must stand before it. The pointers stay null until activate
// fills them, and reverse destruction takes the window down before the navigation, service and
// platform it was built on.
struct Shell {
  Environment environment = current_environment();
  ShellSettings settings = ShellSettings::from(environment);
  ShellResources resources;
  std::unique_ptr<SoupPlatform> platform;
  std::unique_ptr<ServiceController> service;
  std::unique_ptr<NavigationModel> navigation;
  std::unique_ptr<ShellWindow> window;
};

std::filesystem::path own_executable(const char* argv0) {
  std::error_code error;
  // On Linux this link names the running binary however it was started. Without it argv[0] is
  // resolved against the working directory, which does not search PATH.
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::absolute(argv0) : self;
}

// The shell pointer is handed to the handler as its user data, so the Shell must outlive the
// application. A null accelerator adds the action without a key.
void add_action(GtkApplication* application, const char* name, const char* accelerator, GCallback activate,
                Shell* shell) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", activate, shell);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
  // The application's action map holds its own reference, so the local one is released.
  g_object_unref(action);
  if (accelerator != nullptr) {
    // Accelerators need the prefixed name: "reload" is registered above but addressed as
    // "app.reload", as in the window's menus and buttons.
    const std::string detailed = std::string("app.") + name;
    const char* accelerators[] = {accelerator, nullptr};
    gtk_application_set_accels_for_action(application, detailed.c_str(), accelerators);
  }
}

void activate(GtkApplication* application, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // GApplication can emit activate again, for example when the program is launched a second time.
  // The window already there is then raised, and nothing is built twice.
  if (shell->window) {
    gtk_window_present(shell->window->window());
    return;
  }
  WebKitNetworkSession* session = webkit_network_session_get_default();
  // Each object takes references to earlier ones, so the order is platform, service, navigation,
  // window.
  shell->platform = std::make_unique<SoupPlatform>(session);
  shell->service = std::make_unique<ServiceController>(*shell->platform, shell->resources, shell->environment,
                                                       shell->settings);
  shell->service->set_trace([](const std::string& line) { trace(line); });
  shell->navigation = std::make_unique<NavigationModel>(shell->settings.origin());
  shell->window = std::make_unique<ShellWindow>(application, *shell->service, *shell->navigation, session,
                                                shell->resources);

  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast. That
  // rules out captures, so the shell arrives as user data.
  add_action(application, "new-review", "<Control>n", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
               static_cast<Shell*>(self)->navigation->go(Destination::new_review);
             }),
             shell);
  add_action(application, "history", "<Control><Shift>h", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
               static_cast<Shell*>(self)->navigation->go(Destination::history);
             }),
             shell);
  add_action(application, "reload", "<Control>r", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
               auto& navigation = *static_cast<Shell*>(self)->navigation;
               // reload_action may be empty, and the key then does nothing.
               if (navigation.reload_action) navigation.reload_action();
             }),
             shell);
  add_action(application, "toggle-sidebar", "F9", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
               auto& window = *static_cast<Shell*>(self)->window;
               window.set_sidebar_visible(!window.sidebar_visible());
             }),
             shell);
  add_action(application, "quit", "<Control>q", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
               g_application_quit(G_APPLICATION(gtk_window_get_application(static_cast<Shell*>(self)->window->window())));
             }),
             shell);

  // Presenting maps the window, and its map handler is what starts the services.
  gtk_window_present(shell->window->window());
  TestHooks::instance().drive(*shell->window);
}

void shutdown(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // If the application ends before activate has run, there is no service to stop.
  if (!shell->service) return;
  // Services reused from another launcher are not ours to stop.
  shell->service->cancel_startup();
  // The startup is called off first, then the services are stopped.
  shell->service->stop_embedded_services();
  trace("shutdown");
}

}  // namespace

}  // namespace veltrin::desktop

int main(int argc, char** argv) {
  using namespace veltrin::desktop;
  // Lives on main's stack beyond g_application_run, so the pointers given to the signal handlers
  // below stay valid while it runs.
  Shell shell;
  shell.resources = ShellResources::beside(own_executable(argv[0]));
  g_set_prgname("veltrin-desktop");
  g_set_application_name("Tolvanic");
  GtkApplication* application = gtk_application_new("org.veltrin.Desktop", G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "activate", G_CALLBACK(activate), &shell);
  g_signal_connect(application, "shutdown", G_CALLBACK(shutdown), &shell);
  // Ended from a terminal or by the session: quit the same way, so the
  // services this shell started are stopped too.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // GLib runs this callback from the main loop and not inside the signal handler, so calling
    // into GTK is allowed. G_SOURCE_CONTINUE keeps it installed for a further signal.
    g_unix_signal_add(signal_number, [](gpointer app) -> gboolean {
      g_application_quit(G_APPLICATION(app));
      return G_SOURCE_CONTINUE;
    }, application);
  }
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  // The window is released while the application reference is still held. Its service and
  // navigation go later, when shell leaves scope.
  shell.window.reset();
  g_object_unref(application);
  return status;
}
