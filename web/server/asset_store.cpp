/*
 * Loads a directory tree into memory once and answers page requests from that copy alone. The
 * AssetStore constructor reads each file with its compressed siblings and works out its type, ETag
 * and cache rule, so serve only looks up and copies. serve maps a request path to an asset, falls
 * back to the index page for application routes, then settles headers, revalidation and encoding
 * in that order. Nothing rereads the disk, so a rebuilt page shows up only in a newly constructed
 * store.
 */
#include "web/server/asset_store.hpp"

#include "common/hashing.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace veltrin::web {

namespace {

namespace fs = std::filesystem;
using service::Request;
using service::Response;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing sibling and an empty one both come back as an empty string, which serve takes to mean
// that this encoding does not exist.
std::string read_if_present(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) ? read_file(path) : std::string();
}

// Pages may only load what this server serves; model text never becomes markup,
// and this keeps it so even if a bug let some through.
constexpr const char* PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// Only the last path segment counts: "/v1.2/users" has no extension, while "/v1/app.js" does.
// serve uses this to tell a missing file from an application route.
bool has_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.find('.') != std::string_view::npos;
}

Response not_found() {
  Response response = service::text_response(404, "Not Found");
  response.headers.set("Cache-Control", "no-store");
  return response;
}

}  // namespace

std::string content_type_for(std::string_view file_name) {
  static const std::pair<std::string_view, std::string_view> TYPES[] = {
      {".html", "text/html; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},             {".svg", "image/svg+xml"},
      {".png", "image/png"},                     {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},                  {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"}};
  // The comparison is case-sensitive and includes the dot, so "app.mjs" does not match ".js" and
  // the order of the table does not matter.
  for (const auto& [extension, type] : TYPES) {
    if (file_name.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

// Collects what the client accepts, then applies the server's own preference: br before gzip,
// whatever the order or nonzero weights. With both forms present, "gzip, br;q=0.5" gives "br" and
// "gzip, br;q=0" gives "gzip". An empty header gives "", the plain body.
std::string choose_encoding(std::string_view accept_encoding, bool has_brotli, bool has_gzip) {
  bool brotli = false;
  bool gzip = false;
  std::size_t start = 0;
  while (start < accept_encoding.size()) {
    std::size_t comma = accept_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    std::string_view item = trim(accept_encoding.substr(start, comma - start));
    // For the last item comma equals the header's size, so start moves past the end and the loop
    // stops.
    start = comma + 1;
    std::string_view name = item;
    bool refused = false;
    if (const std::size_t semicolon = item.find(';'); semicolon != std::string_view::npos) {
      name = trim(item.substr(0, semicolon));
      std::string params = to_lower_ascii(item.substr(semicolon + 1));
      // Spaces go first so that "q = 0" is recognised as a refusal too.
      params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
      refused = params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000";
    }
    const std::string lower = to_lower_ascii(name);
    if (refused) continue;
    if (lower == "br") brotli = true;
    if (lower == "gzip") gzip = true;
  }
  if (brotli && has_brotli) return "br";
  if (gzip && has_gzip) return "gzip";
  return "";
}

AssetStore::AssetStore(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path& path = it->path();
    const std::string extension = path.extension().string();
    // Compressed files are attached to their plain file below and get no key of their own, so a
    // request for "/app.js.gz" finds nothing.
    if (extension == ".gz" || extension == ".br") continue;
    // The generic form uses forward slashes, which both the "assets/" test and the URL-shaped key
    // depend on.
    const std::string relative = fs::relative(path, root).generic_string();
    Asset asset;
    asset.content_type = content_type_for(relative);
    asset.body = read_file(path);
    asset.gzip = read_if_present(path.string() + ".gz");
    asset.brotli = read_if_present(path.string() + ".br");
    // Built by appending: g++ 12 at -O3 misreads `"x" + std::string` as an overlapping copy.
    asset.etag.reserve(22);
    // 20 hex digits and two quotes make the 22 characters reserved. The quotes belong to the
    // stored value because serve compares it with the header text as it stands.
    asset.etag.append(1, '"').append(sha256_hex(asset.body), 0, 20).append(1, '"');
    asset.immutable = relative.starts_with("assets/");
    // "assets/app.js" is stored as "/assets/app.js", the form in which serve looks up request
    // paths.
    std::string key(1, '/');
    key.append(relative);
    assets_.emplace(std::move(key), std::move(asset));
  }
}

Response AssetStore::serve(const Request& request) const {
  std::string_view path = request.path;
  // The path is only compared with keys gathered at load and never reaches the file system. "/" is
  // not a key, so it misses and ends at the index page below.
  auto it = assets_.find(path);
  if (it == assets_.end()) {
    // Deep links of the application are pages; a missing file is not.
    if (has_extension(path) || path.starts_with("/assets/")) return not_found();
    it = assets_.find(std::string_view("/index.html"));
    if (it == assets_.end()) {
      // Reached when no index page was loaded, as with a missing root. no-store keeps the browser
      // from holding on to this answer after the pages are built.
      Response response = service::text_response(
          503, "网页界面尚未构建。请运行 ./veltrin run，它会先构建界面再启动服务。");
      response.headers.set("Cache-Control", "no-store");
      return response;
    }
  }
  const Asset& asset = it->second;
  Response response;
  response.headers.set("Content-Type", asset.content_type);
  response.headers.set("ETag", asset.etag);
  response.headers.set("Vary", "Accept-Encoding");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Cache-Control", asset.immutable ? "public, max-age=31536000, immutable" : "no-cache");
  if (asset.content_type.starts_with("text/html")) {
    response.headers.set("Content-Security-Policy", PAGE_POLICY);
    response.headers.set("Referrer-Policy", "same-origin");
    response.headers.set("X-Frame-Options", "DENY");
  }
  // Checked after the headers are set, so a 304 still carries the ETag, Vary and cache rule, but
  // before an encoding is chosen, since it has no body.
  if (const auto match = request.header("If-None-Match"); match && *match == asset.etag) {
    response.status = 304;
    return response;
  }
  const std::string encoding =
      choose_encoding(request.header("Accept-Encoding").value_or(""), !asset.brotli.empty(), !asset.gzip.empty());
  const std::string& body = encoding == "br" ? asset.brotli : encoding == "gzip" ? asset.gzip : asset.body;
  if (!encoding.empty()) response.headers.set("Content-Encoding", encoding);
  // HEAD gets the same headers as GET, Content-Encoding included, and just leaves out the body.
  if (request.method != "HEAD") response.body = body;
  return response;
}

}  // namespace veltrin::web
