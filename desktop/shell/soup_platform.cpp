/*
 * Carries out HTTP requests, cookie storage, timers and child watches on the GLib main loop and
 * reports each outcome through a callback. Both kinds of request pass through one helper, which
 * bundles session, message, timer and callback in a heap object that lives until the reply is
 * handled. Cookies are stored one after another by a chain of asynchronous calls with a similar
 * self-owning batch. Failures arrive as an ordinary callback, with an empty reply or false, so
 * callers need no separate error path.
 */
#include "desktop/shell/soup_platform.hpp"

#include <memory>

namespace veltrin::desktop {

namespace {

struct Exchange {
  SoupSession* session;  // owned: one reference
  SoupMessage* message;  // owned
  GCancellable* cancellable;
  guint timeout_source = 0;
  std::function<void(HttpReply)> done;

  // Runs after the callback has returned. A timer still pending is removed here, since it would
  // otherwise fire with a pointer to the freed exchange.
  ~Exchange() {
    if (timeout_source != 0) g_source_remove(timeout_source);
    g_object_unref(cancellable);
    g_object_unref(message);
    g_object_unref(session);
  }
};

// Takes over the caller's reference to the message but adds its own to the session.
void send(SoupSession* session, SoupMessage* message, std::chrono::milliseconds timeout,
          std::function<void(HttpReply)> done) {
  auto* exchange = new Exchange{SOUP_SESSION(g_object_ref(session)), message, g_cancellable_new(), 0, std::move(done)};
  // libsoup's own time-outs are whole seconds; the probe's is 1.5 s.
  exchange->timeout_source = g_timeout_add(
      static_cast<guint>(timeout.count()),
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Exchange*>(data);
        // Returning G_SOURCE_REMOVE destroys this source, so the id is cleared first; the
        // destructor would otherwise try to remove a source that is gone.
        pending->timeout_source = 0;
        // Cancelling does not free anything: the request still finishes in the callback below,
        // with an error and no body, and so a time-out is reported like a failed connection.
        g_cancellable_cancel(pending->cancellable);
        return G_SOURCE_REMOVE;
      },
      exchange);
  soup_session_send_and_read_async(
      session, message, G_PRIORITY_DEFAULT, exchange->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Exchange> finished(static_cast<Exchange*>(data));
        GError* error = nullptr;
        GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
        HttpReply reply;
        // Any complete HTTP answer counts as received, even a 404 or 500; the caller judges the
        // status.
        if (body != nullptr) {
          reply.received = true;
          reply.status = static_cast<int>(soup_message_get_status(finished->message));
          gsize size = 0;
          const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
          // The explicit size keeps zero bytes inside the body. An empty body may come as a null
          // pointer, which must not reach assign.
          reply.body.assign(bytes == nullptr ? "" : bytes, size);
          // Repeated headers stay separate entries, so several Set-Cookie lines are not merged.
          soup_message_headers_foreach(
              soup_message_get_response_headers(finished->message),
              [](const char* name, const char* value, gpointer headers) {
                static_cast<HeaderList*>(headers)->emplace_back(name, value);
              },
              &reply.headers);
          g_bytes_unref(body);
        }
        if (error != nullptr) g_error_free(error);
        finished->done(std::move(reply));
      },
      exchange);
}

}  // namespace

SoupPlatform::SoupPlatform(WebKitNetworkSession* web_session)
    : shared_session_(soup_session_new()), web_session_(web_session) {}

SoupPlatform::~SoupPlatform() { g_object_unref(shared_session_); }

void SoupPlatform::fetch_health(const std::string& url, std::function<void(HttpReply)> done) {
  SoupMessage* message = soup_message_new("GET", url.c_str());
  // An address that cannot be parsed gives no message. Here done runs before this function
  // returns, whereas otherwise it runs later from the main loop.
  if (message == nullptr) return done({});
  send(shared_session_, message, std::chrono::milliseconds(1500), std::move(done));
}

void SoupPlatform::send_pairing(const PairingRequest& request, std::function<void(HttpReply)> done) {
  SoupMessage* message = soup_message_new("POST", request.url.c_str());
  if (message == nullptr) return done({});
  SoupMessageHeaders* headers = soup_message_get_request_headers(message);
  for (const auto& [name, value] : request.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  GBytes* body = g_bytes_new(request.body.data(), request.body.size());
  soup_message_set_request_body_from_bytes(message, "application/json", body);
  g_bytes_unref(body);
  // A session of its own without a cookie jar: it neither sends stored
  // cookies nor keeps the answer's; they go to the web view alone.
  SoupSession* ephemeral = soup_session_new();
  send(ephemeral, message, std::chrono::seconds(60), std::move(done));
  // Drops only the local reference; the exchange holds another and so keeps the session alive
  // until the reply is handled.
  g_object_unref(ephemeral);
}

namespace {

struct CookieBatch {
  WebKitCookieManager* manager;
  std::vector<SoupCookie*> cookies;
  std::size_t next = 0;
  std::function<void(bool)> done;

  ~CookieBatch() {
    for (SoupCookie* cookie : cookies) soup_cookie_free(cookie);
  }
};

// Adds one cookie per call and is called again from its completion. With two cookies next goes
// from 0 to 2, and the third call finds the end and reports true. The first failure ends the chain
// with false; cookies added before it are not taken back. Either end frees the batch.
void store_next(CookieBatch* batch) {
  if (batch->next == batch->cookies.size()) {
    std::unique_ptr<CookieBatch> finished(batch);
    finished->done(true);
    return;
  }
  SoupCookie* cookie = batch->cookies[batch->next++];
  webkit_cookie_manager_add_cookie(
      batch->manager, cookie, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<CookieBatch*>(data);
        GError* error = nullptr;
        if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
          g_error_free(error);
          std::unique_ptr<CookieBatch> failed(pending);
          failed->done(false);
          return;
        }
        store_next(pending);
      },
      batch);
}

}  // namespace

void SoupPlatform::store_cookies(const std::vector<std::string>& set_cookie_lines, const std::string& url,
                                 std::function<void(bool)> done) {
  GUri* origin = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  auto* batch = new CookieBatch{webkit_network_session_get_cookie_manager(web_session_), {}, 0, std::move(done)};
  for (const std::string& line : set_cookie_lines) {
    // Without a domain attribute a cookie belongs to the pairing host.
    if (SoupCookie* cookie = origin == nullptr ? nullptr : soup_cookie_parse(line.c_str(), origin)) {
      batch->cookies.push_back(cookie);
    }
  }
  if (origin != nullptr) g_uri_unref(origin);
  // Lines that do not parse are skipped, and only when none is left, or the address itself is
  // unusable, is the result false.
  if (batch->cookies.empty()) {
    std::unique_ptr<CookieBatch> none(batch);
    none->done(false);
    return;
  }
  store_next(batch);
}

void SoupPlatform::after(std::chrono::milliseconds delay, std::function<void()> done) {
  // Moved to the heap because the timer outlasts this call. It cannot be withdrawn afterwards, so
  // whatever done captures has to stay valid until it has run.
  auto* pending = new std::function<void()>(std::move(done));
  g_timeout_add_once(
      static_cast<guint>(delay.count()),
      [](gpointer data) {
        std::unique_ptr<std::function<void()>> callback(static_cast<std::function<void()>*>(data));
        (*callback)();
      },
      pending);
}

void SoupPlatform::watch_exit(int pid, std::function<void()> ended) {
  auto* pending = new std::function<void()>(std::move(ended));
  // GLib needs pid to be a child of this process and collects its exit status itself, so nothing
  // else may wait for it. The callback is deleted by the destroy notify, once the watch is
  // removed.
  g_child_watch_add_full(
      G_PRIORITY_DEFAULT, pid,
      [](GPid child, gint, gpointer data) {
        g_spawn_close_pid(child);
        (*static_cast<std::function<void()>*>(data))();
      },
      pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace veltrin::desktop
