// The embedded pages: Brotli streams compiled into the program, looked up by exact
// path, decompressed anew on every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::shell {

struct EmbeddedAsset {
  std::string_view path;                // absolute, begins with "/"
  std::span<const unsigned char> data;  // one Brotli stream
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

  // The entry's plain bytes in a buffer of the caller's own, or nothing when no
  // entry has exactly this path or its stream does not decompress cleanly.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  std::span<const EmbeddedAsset> entries() const { return entries_; }

 private:
  std::span<const EmbeddedAsset> entries_;
};

// Decompresses a whole Brotli stream; nothing when it is malformed or ends early.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stream);

// What the own URL scheme answers for a request path (query and fragment already
// removed): the table key that was found and its bytes. Falls back to the splash
// page, so it answers nothing only when even "/index.html" is missing.
struct SchemeAnswer {
  std::string key;
  std::vector<std::uint8_t> bytes;
  std::string media_type;
};
std::optional<SchemeAnswer> resolve_scheme_path(const AssetTable& table, std::string_view raw_path);

// Media type from a file name's extension.
std::string media_type_for(std::string_view path);

}  // namespace zorva::shell
