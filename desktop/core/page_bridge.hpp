#pragma once

// The page side of the web view: the script injected into every page at
// document start (with the style sheet that hides the page's own navigation,
// which the native sidebar replaces) and the messages pages send back.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace veltrin::desktop {

inline constexpr std::string_view MESSAGE_CHANNEL = "veltrinNetwork";

std::string_view injected_script();

class PageMessages {
 public:
  struct Effect {
    enum class Kind { none, immersive, reload_from_origin } kind = Kind::none;
    bool active = false;
  };

  // A script chunk that failed to load means the page and the server's
  // current scripts no longer match: one reload from the origin recovers,
  // further failures are left to the page. While another page is being
  // loaded in its place, the old page's chunk loads are cut off on purpose:
  // those failures are not a mismatch and must not pull the old page back.
  Effect handle(const nlohmann::json& body, bool page_is_being_replaced = false);

 private:
  bool recovered_from_chunk_mismatch_ = false;
};

}  // namespace veltrin::desktop
