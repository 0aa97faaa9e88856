#pragma once

#include "service/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::service {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Bodies larger than a route allows are refused before they are read.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 1024 * 1024;

struct RouteOptions {
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  // The refusal of a larger body in the route's own words (an upload's size
  // rule); empty: the generic 413.
  std::string too_large_message;
};

// Routes are tried in the order they were added, so a fixed path registered
// before a parameterised one (`/api/runs/compare` before `/api/runs/{run_id}`)
// wins. A `{name}` segment matches one non-empty path segment.
class Router {
 public:
  void add(std::string method, std::string_view pattern, Handler handler, RouteOptions options = {});

  struct Match {
    const Handler* handler = nullptr;  // null when no route serves the method
    const RouteOptions* options = nullptr;
    bool path_known = false;           // some route serves this path with another method
    std::vector<std::string> allowed;  // methods of the routes that serve this path
  };

  // Fills `request.path_params` on a match.
  Match match(Request& request) const;

 private:
  struct Segment {
    std::string text;
    bool is_param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
  };

  static bool matches(const Route& route, const std::vector<std::string_view>& parts,
                      std::map<std::string, std::string, std::less<>>* params);

  std::vector<Route> routes_;
};

}  // namespace veltrin::service
