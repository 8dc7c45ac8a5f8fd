/*
 * Serves the embedded pages. Each asset is a Brotli stream found by exact path and decompressed
 * into a fresh buffer on every request, with its media type taken from the file extension.
 * resolve_scheme_path turns a request path into candidate keys and answers with the first one that
 * decompresses.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "platform/form.hpp"

namespace zorva::shell {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  // A decoder that cannot be allocated gives nothing, like a bad stream.
  if (!dec) return std::nullopt;

  std::vector<std::uint8_t> out;
  // The compressed size is only a starting capacity.
  out.reserve(stream.size());
  const std::uint8_t* next_in = stream.data();
  size_t avail_in = stream.size();
  std::uint8_t block[4096];
  for (;;) {
    std::uint8_t* next_out = block;
    size_t avail_out = sizeof block;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // Output is appended after every call, the last one included; on failure the partial buffer is
    // discarded.
    out.insert(out.end(), block, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after a finished stream mean the data is not what we stored.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The 4096-byte block was filled, so the loop runs again to drain more.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ended early
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  for (const auto& e : entries_) {
    // The first entry with an exactly equal path decides; if its stream is bad, nothing is
    // returned even when a later entry matches.
    if (e.path == path) return brotli_decompress(e.data);
  }
  return std::nullopt;
}

std::string media_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    // Matching is case-sensitive, so ".HTML" falls through to octet-stream.
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

std::optional<SchemeAnswer> resolve_scheme_path(const AssetTable& table,
                                                std::string_view raw_path) {
  // Only one trailing slash is dropped.
  if (!raw_path.empty() && raw_path.back() == '/') raw_path.remove_suffix(1);
  std::string path = platform::percent_decode_lossy(raw_path, false);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and finally
  // "/index.html".
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& c : candidates) {
    std::string key = "/" + c;
    // A candidate whose stream fails to decompress counts as missing, and the next one is tried.
    if (auto bytes = table.get(key)) {
      return SchemeAnswer{key, std::move(*bytes), media_type_for(key)};
    }
  }
  return std::nullopt;
}

}  // namespace zorva::shell
