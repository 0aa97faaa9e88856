/*
 * Builds requests and drives coroutines to completion, so that tests can call the application
 * without a socket or a server loop. The request builders and the boundary configuration share one
 * token, which lets a default request match what the application expects.
 */
#pragma once

#include "service/application.hpp"
#include "service/http_types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace veltrin::testing {

inline const std::string TEST_TOKEN = "test-token-0123456789abcdefghijklmnopqrstuvwxyz";

// Each call gets its own io_context and blocks until it runs out of work. An exception thrown in
// the task comes out of get() in the caller.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

inline service::Request make_request(std::string method, std::string target,
                                     std::initializer_list<std::pair<std::string, std::string>> headers = {},
                                     std::string body = {}) {
  service::Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  service::parse_target(request.target, request.path, request.query);
  request.headers.add("Host", "127.0.0.1:8001");
  for (const auto& [name, value] : headers) request.headers.set(name, value);
  request.body = std::move(body);
  return request;
}

// A request that passes the boundary: loopback host and the test token.
inline service::Request api_request(std::string method, std::string target, std::string body = {},
                                    std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  // The body comes before the headers here but after them in make_request. The token is added just
  // when the caller gave none, so a test can send a wrong one.
  service::Request request = make_request(std::move(method), std::move(target), headers, std::move(body));
  if (!request.header(service::INTERNAL_API_HEADER)) request.headers.set(service::INTERNAL_API_HEADER, TEST_TOKEN);
  return request;
}

inline service::BoundaryConfig test_boundary() { return {TEST_TOKEN, {3000}}; }

// The request is held by value until run_sync returns, so it outlives the coroutine working on it.
inline service::Response handle(const service::Application& app, service::Request request) {
  return run_sync(app.handle(request));
}

// Throws when the body is not valid JSON, an empty one included.
inline nlohmann::json body_json(const service::Response& response) { return nlohmann::json::parse(response.body); }

}  // namespace veltrin::testing
