/*
 * Supplies the script for the page and interprets what it posts back. The script reports chunk
 * load failures and immersive-mode changes as objects with a "phase" member; PageMessages::handle
 * checks their shape and returns an effect for the caller to carry out. Malformed or unknown
 * messages give an effect of kind none.
 */
#include "desktop/core/page_bridge.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::desktop {

std::string_view injected_script() {
  // The enclosing function keeps post and style out of the page's global names; only
  // __VELTRIN_NATIVE__ is set on window. Without the message handler, post does nothing, so the
  // script also runs where no channel is registered.
  static constexpr std::string_view script = R"JS((function () {
  const post = (message) => {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltrinNetwork;
    if (handler) handler.postMessage(message);
  };
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason === undefined || event.reason === null ? '' : String(event.reason);
    if (reason.includes('ChunkLoadError')) post({ phase: 'chunk-load-error' });
  });
  window.addEventListener('veltrin:immersive-change', (event) => {
    post({ phase: 'immersive-mode', active: !!(event.detail && event.detail.active) });
  });
  const style = document.createElement('style');
  style.id = 'veltrin-native-shell';
  style.textContent = [
    '.sidebar, .mobile-menu, .scrim { display: none !important; }',
    '.app-shell { display: block !important; min-height: 100vh !important; }',
    '.main-content { width: 100% !important; min-width: 0 !important; }',
    '.page-wrap { padding-left: 38px !important; padding-right: 38px !important; }',
    '@media (max-width: 680px) {',
    '  .page-wrap { padding-left: 22px !important; padding-right: 22px !important; }',
    '  .topbar { padding-left: 0 !important; }',
    '}',
  ].join('\n');
  // At document start the root element may not exist yet.
  if (document.documentElement) {
    document.documentElement.appendChild(style);
  } else {
    const watcher = new MutationObserver(() => {
      if (!document.documentElement) return;
      watcher.disconnect();
      document.documentElement.appendChild(style);
    });
    watcher.observe(document, { childList: true });
  }
  window.__VELTRIN_NATIVE__ = true;
})();
)JS";
  return script;
}

PageMessages::Effect PageMessages::handle(const nlohmann::json& body, bool page_is_being_replaced) {
  if (!body.is_object()) return {};
  const auto phase = body.find("phase");
  if (phase == body.end() || !phase->is_string()) return {};
  const std::string& name = phase->get_ref<const std::string&>();
  if (name == "immersive-mode") {
    const auto active = body.find("active");
    // A missing or non-Boolean value is ignored rather than taken as false, which would report the
    // end of immersive mode.
    if (active == body.end() || !active->is_boolean()) return {};
    return {Effect::Kind::immersive, active->get<bool>()};
  }
  if (name == "chunk-load-error") {
    // A failure during a replacement returns before the flag is set, so it does not use up the
    // single reload this object grants.
    if (recovered_from_chunk_mismatch_ || page_is_being_replaced) return {};
    recovered_from_chunk_mismatch_ = true;
    return {Effect::Kind::reload_from_origin};
  }
  return {};
}

}  // namespace veltrin::desktop
