#include "providers/libsecret_backend.hpp"

#include <libsecret/secret.h>

#include <string>

namespace veltrin::providers {

namespace {

// Once the time is over the call is cancelled; this is how long it may take
// to wind down before it is left behind.
constexpr std::chrono::milliseconds CANCEL_GRACE{500};

const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.veltrin.ProviderCredential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// What the completion callback leaves for the waiting caller.
struct PendingCall {
  GAsyncResult* result = nullptr;
};

void on_finished(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<PendingCall*>(data)->result = static_cast<GAsyncResult*>(g_object_ref(result));
}

gboolean on_deadline(gpointer expired) {
  *static_cast<bool*>(expired) = true;
  return G_SOURCE_REMOVE;
}

// Dispatches `context` until the call has finished or `limit` has passed;
// answers whether it finished.
bool dispatch_until_finished(GMainContext* context, const PendingCall& call, std::chrono::milliseconds limit) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, on_deadline, &expired, nullptr);
  g_source_attach(timer, context);
  while (call.result == nullptr && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return call.result != nullptr;
}

// One asynchronous libsecret call run to its end on a main context of its
// own. Nothing else of the process is dispatched meanwhile, and the wait is
// bounded: libsecret's blocking calls wait as long as the service takes,
// which for a hung service or an unanswered unlock prompt is forever.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds timeout)
      : timeout_(timeout), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    // libsecret and GDBus deliver their completions to the context that is
    // the thread's default when the call starts.
    g_main_context_push_thread_default(context_);
  }

  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  ~BoundedCall() {
    if (call_->result != nullptr) {
      g_object_unref(call_->result);
      delete call_;
    }
    // Otherwise the call was given up and may still hold `call_`. Its
    // completion would only run when this context is dispatched, which
    // nothing does any more, so the small record is left to it.
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  gpointer user_data() const { return call_; }

  // The result of the finished call. Throws SecretBackendError when the
  // service did not answer in time, even after being cancelled.
  GAsyncResult* wait() {
    if (dispatch_until_finished(context_, *call_, timeout_)) return call_->result;
    timed_out_ = true;
    g_cancellable_cancel(cancellable_);
    if (dispatch_until_finished(context_, *call_, CANCEL_GRACE)) return call_->result;
    throw SecretBackendError(timeout_text());
  }

  // Consumes `error` and throws it as SecretBackendError.
  [[noreturn]] void fail(GError* error) const {
    std::string text = timed_out_ ? timeout_text() : std::string("Secret Service: ") + error->message;
    g_error_free(error);
    throw SecretBackendError(text);
  }

 private:
  std::string timeout_text() const {
    return "Secret Service did not answer within " + std::to_string(timeout_.count()) + " ms";
  }

  std::chrono::milliseconds timeout_;
  GMainContext* context_;
  GCancellable* cancellable_;
  PendingCall* call_ = new PendingCall;
  bool timed_out_ = false;
};

}  // namespace

LibsecretBackend::LibsecretBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

std::optional<std::string> LibsecretBackend::get(std::string_view service, std::string_view account) {
  const std::string service_text(service);
  const std::string account_text(account);
  BoundedCall call(timeout_);
  secret_password_lookup(credential_schema(), call.cancellable(), on_finished, call.user_data(),  //
                         "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(call.wait(), &error);
  if (error != nullptr) call.fail(error);
  if (secret == nullptr) return std::nullopt;
  std::string value(secret);
  secret_password_free(secret);  // wipes libsecret's copy
  return value;
}

void LibsecretBackend::set(std::string_view service, std::string_view account, std::string_view secret) {
  const std::string service_text(service);
  const std::string account_text(account);
  const std::string label = service_text + " (" + account_text + ")";
  std::string secret_text(secret);
  BoundedCall call(timeout_);
  secret_password_store(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret_text.c_str(),
                        call.cancellable(), on_finished, call.user_data(),  //
                        "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_finish(call.wait(), &error);
  if (error != nullptr) call.fail(error);
  if (!stored) throw SecretBackendError("Secret Service: the secret was not stored");
}

bool LibsecretBackend::remove(std::string_view service, std::string_view account) {
  const std::string service_text(service);
  const std::string account_text(account);
  BoundedCall call(timeout_);
  secret_password_clear(credential_schema(), call.cancellable(), on_finished, call.user_data(),  //
                        "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_finish(call.wait(), &error);
  if (error != nullptr) call.fail(error);
  return removed != FALSE;
}

}  // namespace veltrin::providers
