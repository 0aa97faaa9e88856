#pragma once

// The plain request and response values that routes, layers and tests see.
// Nothing here knows about sockets or the HTTP library underneath.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrin::service {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // the raw request-target
  std::string path;    // percent-decoded path without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  // Generated when the request enters; a client-sent id is never used.
  std::string request_id;
  std::map<std::string, std::string, std::less<>> path_params;

  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  std::optional<std::string_view> query_value(std::string_view name) const;
  std::optional<std::string_view> path_param(std::string_view name) const;
};

class ResponseStream;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When not empty, the body is these texts one after another, sent as they
  // are instead of `body`: a large answer kept in a cache goes out without
  // being copied for every request.
  std::vector<std::shared_ptr<const std::string>> shared_body;
  // When set, the body is produced over time (server-sent events) and `body`
  // is ignored.
  std::shared_ptr<ResponseStream> stream;
};

Response text_response(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");

// The body as sent, whichever way the response holds it.
std::string body_text(const Response& response);

// Splits a request-target into its decoded path and query fields; false when
// the target is not an origin-form path.
bool parse_target(std::string_view target, std::string& path,
                  std::vector<std::pair<std::string, std::string>>& query);

std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace veltrin::service
