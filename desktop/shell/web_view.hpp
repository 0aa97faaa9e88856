#pragma once

// The embedded web view and its bridge to the navigation model: loads each
// navigation request once, reports loading, history and the page's
// destination, keeps local pages inside and opens every other address in the
// user's default application, and handles the page's messages.

#include "desktop/core/navigation.hpp"
#include "desktop/core/page_bridge.hpp"

#include <webkit/webkit.h>

namespace veltrin::desktop {

class WebViewBridge {
 public:
  WebViewBridge(NavigationModel& navigation, WebKitNetworkSession* session);
  ~WebViewBridge();
  WebViewBridge(const WebViewBridge&) = delete;
  WebViewBridge& operator=(const WebViewBridge&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* view() const { return view_; }
  // Loads the model's request unless it was loaded before.
  void update();

 private:
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, char* uri, GError* error, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_message(WebKitUserContentManager* manager, JSCValue* value, gpointer self);

  NavigationModel& navigation_;
  WebKitUserContentManager* content_ = nullptr;  // one reference held
  WebKitWebView* view_ = nullptr;                // one reference held
  RequestLoader loader_;
  PageMessages messages_;
  bool load_failed_ = false;
  bool provisional_ = false;  // a new page is loading and has not replaced the shown one yet
};

}  // namespace veltrin::desktop
