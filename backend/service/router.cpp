/*
 * Finds the handler for a request by comparing its path, cut at the slashes, with the routes in
 * the order they were added. add() cuts patterns with the same split_path that match() uses on the
 * request, so both sides are cut alike. A path served only under other methods gives no handler
 * but a list of those methods.
 */
#include "service/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace veltrin::service {

namespace {

// Empty parts are kept: "/" gives one empty part and "/api/runs/" gives "api", "runs" and "", so a
// trailing slash makes a different path. A path without a leading slash gives no parts.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler, RouteOptions options) {
  Route route{std::move(method), {}, std::move(handler), options};
  for (const std::string_view part : split_path(pattern)) {
    const bool is_param = part.size() > 2 && part.front() == '{' && part.back() == '}';
    route.segments.push_back(
        Segment{std::string(is_param ? part.substr(1, part.size() - 2) : part), is_param});
  }
  if (route.segments.empty()) throw std::invalid_argument("route pattern must start with '/'");
  routes_.push_back(std::move(route));
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& parts,
                     std::map<std::string, std::string, std::less<>>* params) {
  if (route.segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& segment = route.segments[i];
    if (segment.is_param) {
      if (parts[i].empty()) return false;
    } else if (segment.text != parts[i]) {
      return false;
    }
  }
  if (params != nullptr) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (route.segments[i].is_param) (*params)[route.segments[i].text] = std::string(parts[i]);
    }
  }
  return true;
}

Router::Match Router::match(Request& request) const {
  Match result;
  const std::vector<std::string_view> parts = split_path(request.path);
  for (const Route& route : routes_) {
    // This pass writes no parameters; they are filled in once the method fits too.
    if (!matches(route, parts, nullptr)) continue;
    if (route.method == request.method) {
      request.path_params.clear();
      matches(route, parts, &request.path_params);
      // These point into routes_, so a Match must not be kept across a later add(), which may move
      // the routes.
      result.handler = &route.handler;
      result.options = &route.options;
      result.path_known = true;
      return result;
    }
    result.path_known = true;
    if (std::find(result.allowed.begin(), result.allowed.end(), route.method) == result.allowed.end()) {
      result.allowed.push_back(route.method);
    }
  }
  return result;
}

}  // namespace veltrin::service
