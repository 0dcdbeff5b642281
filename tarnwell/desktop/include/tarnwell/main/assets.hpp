#pragma once
// The page's files, Brotli-compressed into the program at build time and
// decompressed when the web view asks for one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

struct EmbeddedAsset {
  std::string_view key;  // path below the page folder with a leading "/"
  std::span<const std::uint8_t> compressed;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> assets) : assets_(assets) {}

  const EmbeddedAsset* find(std::string_view key) const;
  std::span<const EmbeddedAsset> entries() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

// A page file ready to answer a request.
struct ServedAsset {
  std::string key;
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

// The key a request path is served from: one trailing "/" dropped and
// percent-escapes decoded; the empty path is "/index.html"; else the path,
// the path with ".html", the path with "/index.html", then "/index.html".
// Nothing only when the table has none of them.
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path);

// Looks the path up and decompresses the entry. Nothing when no key fits or
// the stored bytes are not valid Brotli data.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

// From the extension, else from the first bytes.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

}  // namespace tarnwell
