#pragma once

// The built pages, read once at start and served from memory with their
// precompressed forms. Files under assets/ carry a content hash in their name
// and are cached for good; everything else is revalidated by its ETag.

#include "service/http_types.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace veltrin::web {

struct Asset {
  std::string content_type;
  std::string body;
  std::string gzip;    // empty when no .gz sibling was built
  std::string brotli;  // empty when no .br sibling was built
  std::string etag;
  bool immutable = false;
};

class AssetStore {
 public:
  // Reads every file under `root`; a missing root gives an empty store.
  explicit AssetStore(const std::filesystem::path& root);

  bool empty() const { return assets_.empty(); }
  std::size_t size() const { return assets_.size(); }

  // GET or HEAD of a page or file. Paths without a file name extension are
  // pages of the application and get index.html; a missing file is a 404.
  service::Response serve(const service::Request& request) const;

 private:
  std::map<std::string, Asset, std::less<>> assets_;
};

// The content type of a file name by its extension.
std::string content_type_for(std::string_view file_name);

// The encoding to send, "br", "gzip" or "", from an Accept-Encoding value.
std::string choose_encoding(std::string_view accept_encoding, bool has_brotli, bool has_gzip);

}  // namespace veltrin::web
