/*
 * Maps page paths to sections, keeps the shared navigation state and sorts links by where they
 * open. A call to go publishes the selection and then a request with a fresh id, which
 * RequestLoader turns into a single load. The setters store a value and notify only when it
 * differs. Observers run synchronously, in the order they were added, and read the new values from
 * the model.
 */
#include "desktop/core/navigation.hpp"

#include "common/random.hpp"

#include <algorithm>

namespace veltrin::desktop {

const std::array<DestinationInfo, 7>& all_destinations() {
  static const std::array<DestinationInfo, 7> table{{
      {Destination::new_review, "/", "新建审议", "document-edit-symbolic", false},
      {Destination::history, "/runs", "历史记录", "document-open-recent-symbolic", false},
      {Destination::evaluations, "/evaluations", "评测", "emblem-ok-symbolic", false},
      {Destination::providers, "/settings/providers", "模型连接", "network-workgroup-symbolic", true},
      {Destination::agents, "/settings/agents", "席位设置", "system-users-symbolic", true},
      {Destination::appearance, "/settings/appearance", "外观", "preferences-desktop-appearance-symbolic", true},
      {Destination::privacy, "/settings/privacy", "隐私", "security-high-symbolic", true},
  }};
  return table;
}

const DestinationInfo& info(Destination destination) {
  // The enumerator serves as the index, so the table rows must keep the order of the enumeration:
  // history is 1 and yields the "/runs" row.
  return all_destinations()[static_cast<std::size_t>(destination)];
}

std::optional<Destination> matching_destination(std::string_view path) {
  if (path == "/") return Destination::new_review;
  static const std::vector<DestinationInfo> longest_first = [] {
    // The first row, "/", is left out because it would begin every absolute path.
    std::vector<DestinationInfo> ordered(all_destinations().begin() + 1, all_destinations().end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const DestinationInfo& a, const DestinationInfo& b) { return a.path.size() > b.path.size(); });
    return ordered;
  }();
  for (const DestinationInfo& candidate : longest_first) {
    if (path.starts_with(candidate.path)) return candidate.destination;
  }
  return std::nullopt;
}

NavigationModel::NavigationModel(std::string origin) : origin_(std::move(origin)) {}

void NavigationModel::go(Destination destination) {
  // Only the selection notice depends on a change. The load below runs regardless, so choosing
  // history again on "/runs/5" returns to "/runs".
  if (selection_ != destination) {
    selection_ = destination;
    notify(Change::selection);
  }
  load(origin_ + std::string(info(destination).path));
}

void NavigationModel::load(std::string url) {
  request_ = NavigationRequest{random_uuid(), std::move(url)};
  notify(Change::request);
}

void NavigationModel::set_selection_from_page(Destination destination) {
  if (selection_ == destination) return;
  selection_ = destination;
  notify(Change::selection);
}

void NavigationModel::set_history(bool can_go_back, bool can_go_forward) {
  if (can_go_back_ == can_go_back && can_go_forward_ == can_go_forward) return;
  can_go_back_ = can_go_back;
  can_go_forward_ = can_go_forward;
  notify(Change::history);
}

void NavigationModel::set_loading(bool loading) {
  if (is_loading_ == loading) return;
  is_loading_ = loading;
  notify(Change::loading);
}

void NavigationModel::set_immersive(bool immersive) {
  if (is_immersive_ == immersive) return;
  is_immersive_ = immersive;
  notify(Change::immersive);
}

void NavigationModel::notify(Change change) {
  for (const Observer& observer : observers_) observer(change);
}

std::optional<std::string> RequestLoader::take(const std::optional<NavigationRequest>& request) {
  // Keeping just the latest id is enough, because a new request replaces the previous one in the
  // model.
  if (!request || request->id == last_request_id_) return std::nullopt;
  last_request_id_ = request->id;
  return request->url;
}

LinkPolicy link_policy(std::string_view scheme, std::string_view host, bool has_url) {
  if (!has_url) return LinkPolicy::cancel;
  if (host == "localhost" || host == "127.0.0.1") return LinkPolicy::inside;
  // Pages such as about:blank have no host, so they are recognised by their scheme before the rest
  // goes outside.
  if (scheme == "about") return LinkPolicy::inside;
  return LinkPolicy::outside;
}

}  // namespace veltrin::desktop
