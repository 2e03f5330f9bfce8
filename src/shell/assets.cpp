/*
 * Turns a request path into a decompressed file from the table built into the executable.
 * serve_asset tries a fixed series of keys, asset_bytes finds each in the table and decompress
 * unpacks it. Nothing is cached, so each request that finds an entry decompresses it again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace kestrova {

namespace {

// Table keys begin with a slash: "index.html" becomes "/index.html", and an empty path becomes
// "/".
std::string with_slash(std::string_view p) {
  std::string s(p);
  if (s.empty() || s[0] != '/') s.insert(s.begin(), '/');
  return s;
}

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  // The length test comes first because s.size() - n would wrap around for a string shorter than
  // the suffix.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string content_type_for(const std::string& path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".json")) return "application/json";
  return "application/octet-stream";
}

std::optional<std::string> decompress(const EmbeddedAsset& a) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = a.size;
  const uint8_t* next_in = a.data;
  BrotliDecoderResult r;
  // All input is supplied at once, so only a full output buffer calls for another pass. A request
  // for more input means the stream is cut short, and ends the loop as a failure.
  do {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Freed before the result is examined, so both returns below release the decoder.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> asset_bytes(std::string_view path) {
  std::string key = with_slash(path);
  for (size_t i = 0; i < kEmbeddedAssetCount; ++i)
    if (key == kEmbeddedAssets[i].path) return decompress(kEmbeddedAssets[i]);
  return std::nullopt;
}

std::optional<ServedAsset> serve_asset(std::string_view raw) {
  std::string path(raw);
  if (path.empty() || path == "/") path = "index.html";
  std::string base = with_slash(path);
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  // "/owners/" has lost its slash by now and tries "/owners", "/owners.html",
  // "/owners/index.html", then "/index.html". An entry that fails to decompress is passed over
  // like a missing one.
  const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const auto& c : candidates) {
    if (auto bytes = asset_bytes(c)) {
      std::string type = content_type_for(c);
      return ServedAsset{c, type, std::move(*bytes), type == "text/html"};
    }
  }
  return std::nullopt;
}

}  // namespace kestrova
