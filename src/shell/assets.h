// The page's files, compressed into the executable at build time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

struct EmbeddedAsset {
  const char* path;  // "/index.html"
  const unsigned char* data;  // one brotli stream
  size_t size;
};

struct ServedAsset {
  std::string path;  // the key that matched
  std::string content_type;
  std::string body;  // decompressed
  bool is_html = false;
};

// The generated table (see tools/embed_assets.cpp).
extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

// Decompressed bytes of one entry, or none (missing or a broken stream).
std::optional<std::string> asset_bytes(std::string_view path);

// The window's request for `path`: "" and "/" mean index.html; then the
// path, path + ".html", path + "/index.html", and last "index.html".
std::optional<ServedAsset> serve_asset(std::string_view path);

}  // namespace kestrova
