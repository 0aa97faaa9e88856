/*
 * Declares a window class that is built around a service controller and a navigation model it does
 * not own, and that exposes a few widgets to outside callers. The test driver works through these
 * accessors: it activates the buttons, toggles the sidebar and runs scripts in the web view.
 */
#pragma once

// The one main window: the native sidebar, the header bar, the start-up and
// failure screens and, once the services are ready, the web view.

#include "desktop/core/navigation.hpp"
#include "desktop/core/service_controller.hpp"
#include "desktop/shell/web_view.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

namespace veltrin::desktop {

class ShellWindow {
 public:
  ShellWindow(GtkApplication* application, ServiceController& service, NavigationModel& navigation,
              WebKitNetworkSession* session, const ShellResources& resources);
  ~ShellWindow();

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  NavigationModel& navigation() { return navigation_; }
  // Null while no bridge exists, so callers check it before use. The window keeps ownership.
  WebViewBridge* web_view() const { return web_view_.get(); }
  bool sidebar_visible() const { return sidebar_visible_; }
  GtkWidget* reconnect_button() const { return reconnect_; }
  GtkWidget* logs_button() const { return logs_; }
  void set_sidebar_visible(bool visible);

 private:
  GtkWidget* build_sidebar(const ShellResources& resources);
  GtkWidget* build_startup_view();
  GtkWidget* build_failure_view();
  GtkWidget* build_header_bar();
  void show_state();
  void on_navigation_change(NavigationModel::Change change);
  void sync_sidebar_selection();

  // Both are held by reference, so the controller and the model have to outlive the window.
  ServiceController& service_;
  NavigationModel& navigation_;
  WebKitNetworkSession* session_;
  GtkWidget* window_ = nullptr;
  GtkWidget* paned_ = nullptr;
  GtkWidget* sidebar_ = nullptr;
  GtkWidget* list_ = nullptr;
  GtkWidget* stack_ = nullptr;
  GtkWidget* web_holder_ = nullptr;
  GtkWidget* failure_message_ = nullptr;
  GtkWidget* reconnect_ = nullptr;
  GtkWidget* logs_ = nullptr;
  GtkWidget* back_ = nullptr;
  GtkWidget* forward_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  // Owned here, unlike the raw widget pointers above, and empty until a bridge is assigned.
  std::unique_ptr<WebViewBridge> web_view_;
  bool sidebar_visible_ = true;
  bool sidebar_visible_before_immersive_ = true;
  bool syncing_selection_ = false;
  std::optional<std::string> last_entry_url_;
};

}  // namespace veltrin::desktop
