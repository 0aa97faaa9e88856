/*
 * Creates a WebKitGTK view with its own content manager and ties both to a shared navigation
 * model. Control runs both ways: update() and the model's three action hooks drive the view, while
 * WebKit's signals reach static callbacks that write loading, history, selection and immersive
 * state back. Callbacks that need the bridge receive it as the signal's data pointer, so those
 * handlers must be disconnected before it is destroyed. Two flags carry state between callbacks:
 * one keeps a failed load from being treated as a finished page, the other tells message handling
 * that a load has started but not committed.
 */
#include "desktop/shell/web_view.hpp"

#include "desktop/shell/test_driver.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace veltrin::desktop {

namespace {

// The launch is asynchronous, so the caller never learns its outcome; a failure ends as a warning
// in the log.
void open_outside(const char* uri) {
  trace(std::string("external ") + uri);
  g_app_info_launch_default_for_uri_async(
      uri, nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          g_warning("could not open the address outside: %s", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

}  // namespace

WebViewBridge::WebViewBridge(NavigationModel& navigation, WebKitNetworkSession* session) : navigation_(navigation) {
  content_ = webkit_user_content_manager_new();
  WebKitUserContentManager* content = content_;
  const std::string source(injected_script());
  // Runs in the top frame only, before the page's own scripts, so embedded frames don't get it.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string channel(MESSAGE_CHANNEL);
  webkit_user_content_manager_register_script_message_handler(content, channel.c_str(), nullptr);
  // The detail after "::" must equal the registered channel name, otherwise on_message is never
  // called.
  g_signal_connect(content, ("script-message-received::" + channel).c_str(), G_CALLBACK(on_message), this);

  // Both properties can be set only at construction, which is why the content manager is prepared
  // first. A new widget starts with a floating reference; sinking it makes the reference ours, to
  // be released in the destructor.
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                                         "user-content-manager", content, nullptr)));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, TRUE);
  // Zero alpha lets whatever is behind the view show through where the page paints no background.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);

  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  // The commands act on this view while it exists; the destructor takes them back.
  navigation_.reload_action = [this] { webkit_web_view_reload(view_); };
  navigation_.back_action = [this] { webkit_web_view_go_back(view_); };
  navigation_.forward_action = [this] { webkit_web_view_go_forward(view_); };
}

WebViewBridge::~WebViewBridge() {
  navigation_.reload_action = nullptr;
  navigation_.back_action = nullptr;
  navigation_.forward_action = nullptr;
  // Matches by data pointer, so each handler connected with this goes at once. It matters because
  // a container may hold its own reference and keep the view alive after the bridge is gone.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(view_);
  g_object_unref(content_);
}

void WebViewBridge::update() {
  // An empty result means there is nothing new to load, so calling update() again for the same
  // request does not restart the page.
  const auto url = loader_.take(navigation_.request());
  if (!url) return;
  trace("load " + *url);
  WebKitURIRequest* request = webkit_uri_request_new(url->c_str());
  // Always fetched from the server, never from a local copy.
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  }
  webkit_web_view_load_request(view_, request);
  g_object_unref(request);
}

void WebViewBridge::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebViewBridge*>(data);
  // From the commit on, the new page is the one shown, so its messages are no longer provisional.
  if (event == WEBKIT_LOAD_COMMITTED) self->provisional_ = false;
  if (event == WEBKIT_LOAD_STARTED) {
    self->load_failed_ = false;
    self->provisional_ = true;
    self->navigation_.set_loading(true);
    // Each new page starts outside immersive mode until it says otherwise.
    self->navigation_.set_immersive(false);
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  self->navigation_.set_loading(false);
  // WebKit reports a finish after a failure too; without this check a failed address would update
  // history and selection.
  if (self->load_failed_) return;
  self->navigation_.set_history(webkit_web_view_can_go_back(view), webkit_web_view_can_go_forward(view));
  const char* uri = webkit_web_view_get_uri(view);
  trace(std::string("load-finished ") + (uri == nullptr ? "" : uri));
  if (uri == nullptr) return;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return;
  // Only the path is matched: an address ending in /a?x=1#y is looked up as /a. With no match the
  // selection stays as it was.
  if (const auto destination = matching_destination(g_uri_get_path(parsed))) {
    self->navigation_.set_selection_from_page(*destination);
  }
  g_uri_unref(parsed);
}

gboolean WebViewBridge::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
  auto* self = static_cast<WebViewBridge*>(data);
  // Set here because the finish event follows and reads it. No commit will come for this load, so
  // provisional_ is cleared as well, and returning FALSE leaves the error page to WebKit.
  self->load_failed_ = true;
  self->provisional_ = false;
  self->navigation_.set_loading(false);
  trace(std::string("load-failed ") + (uri == nullptr ? "" : uri) + " " + (error == nullptr ? "" : error->message));
  return FALSE;
}

gboolean WebViewBridge::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about responses, keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action == nullptr ? nullptr : webkit_navigation_action_get_request(action);
  const char* uri = request == nullptr ? nullptr : webkit_uri_request_get_uri(request);
  GUri* parsed = uri == nullptr ? nullptr : g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const char* scheme = parsed == nullptr ? nullptr : g_uri_get_scheme(parsed);
  const char* host = parsed == nullptr ? nullptr : g_uri_get_host(parsed);
  // Missing parts become empty strings: "mailto:someone" gives "mailto", "" and true, while an
  // address that does not parse gives "", "" and false.
  const LinkPolicy policy = link_policy(scheme == nullptr ? "" : scheme, host == nullptr ? "" : host, parsed != nullptr);
  // scheme and host point into parsed, so it is freed only after the policy is chosen; uri belongs
  // to the request and stays usable below.
  if (parsed != nullptr) g_uri_unref(parsed);
  switch (policy) {
    case LinkPolicy::inside:
      webkit_policy_decision_use(decision);
      break;
    case LinkPolicy::outside:
      open_outside(uri);
      webkit_policy_decision_ignore(decision);
      break;
    case LinkPolicy::cancel:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

void WebViewBridge::on_message(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* self = static_cast<WebViewBridge*>(data);
  char* text = jsc_value_to_json(value, 0);
  // Parsing with exceptions off turns malformed text into a discarded value, so no parse exception
  // escapes through WebKit's C signal code.
  const nlohmann::json body = text == nullptr ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  trace(std::string("message ") + (text == nullptr ? "" : text));
  g_free(text);
  const PageMessages::Effect effect = self->messages_.handle(body, self->provisional_);
  switch (effect.kind) {
    case PageMessages::Effect::Kind::immersive:
      self->navigation_.set_immersive(effect.active);
      break;
    case PageMessages::Effect::Kind::reload_from_origin:
      trace("reload-from-origin");
      // Skips the cache, unlike the model's reload_action, which does a plain reload.
      webkit_web_view_reload_bypass_cache(self->view_);
      break;
    case PageMessages::Effect::Kind::none:
      break;
  }
}

}  // namespace veltrin::desktop
