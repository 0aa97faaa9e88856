#pragma once

// The sections of the web application as the native sidebar names them, and
// the state that the sidebar, the commands, the toolbar and the web view share.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::desktop {

enum class Destination { new_review, history, evaluations, providers, agents, appearance, privacy };

struct DestinationInfo {
  Destination destination;
  std::string_view path;
  std::string_view title;
  std::string_view icon;  // a symbolic icon of the desktop's icon theme
  bool in_settings;       // listed under "设置"
};

// In sidebar order.
const std::array<DestinationInfo, 7>& all_destinations();
const DestinationInfo& info(Destination destination);

// "/" only matches itself; otherwise the longest destination path that begins
// the page path wins (a plain prefix: "/runsfoo" is history too).
std::optional<Destination> matching_destination(std::string_view path);

// The page server's origin; tests move its port.
inline constexpr std::string_view DEFAULT_WEB_ORIGIN = "http://127.0.0.1:3000";

struct NavigationRequest {
  std::string id;  // fresh for every request, so the same address loads again
  std::string url;
  bool operator==(const NavigationRequest&) const = default;
};

class NavigationModel {
 public:
  enum class Change { selection, request, history, loading, immersive };
  using Observer = std::function<void(Change)>;

  explicit NavigationModel(std::string origin = std::string(DEFAULT_WEB_ORIGIN));

  Destination selection() const { return selection_; }
  const std::optional<NavigationRequest>& request() const { return request_; }
  bool can_go_back() const { return can_go_back_; }
  bool can_go_forward() const { return can_go_forward_; }
  bool is_loading() const { return is_loading_; }
  bool is_immersive() const { return is_immersive_; }
  const std::string& origin() const { return origin_; }

  // Selects the destination and asks the web view to load its root page.
  void go(Destination destination);
  // Asks the web view to load an address (the entry page after start-up).
  void load(std::string url);
  // The web view's own reports; they never create a request.
  void set_selection_from_page(Destination destination);
  void set_history(bool can_go_back, bool can_go_forward);
  void set_loading(bool loading);
  void set_immersive(bool immersive);

  // Installed by the web view; commands call them when present.
  std::function<void()> reload_action;
  std::function<void()> back_action;
  std::function<void()> forward_action;

  void observe(Observer observer) { observers_.push_back(std::move(observer)); }

 private:
  void notify(Change change);

  std::string origin_;
  Destination selection_ = Destination::new_review;
  std::optional<NavigationRequest> request_;
  bool can_go_back_ = false;
  bool can_go_forward_ = false;
  bool is_loading_ = false;
  bool is_immersive_ = false;
  std::vector<Observer> observers_;
};

// The web view's side of request loading: each request is loaded once, the
// first time it is seen, however often the view is updated.
class RequestLoader {
 public:
  // The address to load now, or nullopt when the request was loaded before.
  std::optional<std::string> take(const std::optional<NavigationRequest>& request);

 private:
  std::optional<std::string> last_request_id_;
};

// The shell's colours (sRGB, opaque), components from 0 to 1.
struct PaletteColor {
  double red, green, blue;
};
namespace palette {
inline constexpr PaletteColor frost{0.957, 0.965, 0.969};     // detail area, start-up and failure screens
inline constexpr PaletteColor graphite{0.149, 0.165, 0.176};  // the wordmark's name
inline constexpr PaletteColor lacquer{0.631, 0.298, 0.216};   // accent; the start-up screen's bar and tile
inline constexpr PaletteColor sage{0.333, 0.455, 0.400};      // the sidebar's status dot
inline constexpr PaletteColor brass{0.588, 0.447, 0.239};     // the failure screen's bar and tile
}  // namespace palette

// Hosts whose pages stay inside the shell; everything else opens outside.
enum class LinkPolicy { inside, outside, cancel };
LinkPolicy link_policy(std::string_view scheme, std::string_view host, bool has_url);

}  // namespace veltrin::desktop
