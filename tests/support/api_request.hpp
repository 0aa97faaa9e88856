#pragma once

// The one way the HTTP tests call a back end under test: a connection of its
// own, the internal token, and for a body its content type. A failed exchange
// is a test failure and answers an empty HttpAnswer.

#include "support/backend_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace veltrin::testing {

inline HttpAnswer api_request(int port, const std::string& token, const std::string& method, const std::string& target,
                              const std::string& body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              const std::string& content_type = "application/json") {
  HttpConnection connection(port);
  if (!body.empty()) headers.emplace_back("Content-Type", content_type);
  headers.emplace_back("X-Veltrin-Internal-Token", token);
  auto answer = connection.request(method, target, headers, body);
  EXPECT_TRUE(answer.has_value()) << method << " " << target;
  return answer.value_or(HttpAnswer{});
}

}  // namespace veltrin::testing
