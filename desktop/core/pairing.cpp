/*
 * Builds the request that pairs the desktop session and picks the cookies out of its answer.
 */
#include "desktop/core/pairing.hpp"

#include "common/text.hpp"

#include <nlohmann/json.hpp>

namespace veltrin::desktop {

PairingRequest pairing_request(std::string_view origin, std::string_view desktop_token) {
  const std::string base(origin);
  PairingRequest request;
  request.url = base + std::string(PAIR_PATH);
  request.headers = {{"Content-Type", "application/json"}, {"Origin", base}, {"Referer", base + "/pair"}};
  request.body = nlohmann::json{{"token", desktop_token}, {"device", "desktop"}}.dump();
  return request;
}

std::vector<std::string> paired_cookie_lines(const HttpReply& reply) {
  if (!reply.received || reply.status != 200) return {};
  const nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  // A body that is not JSON parses to a discarded value, which is not an object either, so it also
  // ends here.
  if (!body.is_object()) return {};
  const auto paired = body.find("paired");
  if (paired == body.end() || !paired->is_boolean() || !paired->get<bool>()) return {};
  std::vector<std::string> lines;
  for (const auto& [name, value] : reply.headers) {
    // Header names are case-insensitive, so "set-cookie" counts too. Trimming only detects blank
    // values; the line itself is passed on unchanged.
    if (iequals_ascii(name, "Set-Cookie") && !trim(value).empty()) lines.push_back(value);
  }
  return lines;
}

}  // namespace veltrin::desktop
