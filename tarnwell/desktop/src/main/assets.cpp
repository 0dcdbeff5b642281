/*
 * Serves embedded, Brotli-compressed files by request path. serve_asset resolves the path to a
 * table key, decompresses that entry and picks a content type from the key and the bytes; it gives
 * none when no key fits or the data does not decompress. Nothing is cached, so each request
 * decompresses again.
 */
#include "tarnwell/main/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace tarnwell {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  for (const auto& asset : assets_) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // i + 2 must still lie inside the text. "%2F" gives 2 * 16 + 15 = 47, a "/". The output is not
    // decoded again, so "%2541" becomes "%41".
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "/index.html";
  // For "/login/" the order is "/login", "/login.html", "/login/index.html", "/index.html". The
  // last one answers unknown paths with the start page, so none is returned only if the table
  // lacks it.
  for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (table.find(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> chunk;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // next_out marks the end of what this round wrote, which may be nothing.
    out.insert(out.end(), chunk.data(), next_out);
    // Success with input left over means extra bytes after the stream, which counts as damaged
    // data.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input ended early
  }
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Known kKnown[] = {
      {".html", "text/html"},  {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},     {".wasm", "application/wasm"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".txt", "text/plain"},     {".map", "application/json"},
  };
  // The extension decides, case-sensitively; the first bytes are examined only if none matches.
  for (const auto& k : kKnown) {
    if (key.ends_with(k.extension)) return std::string(k.type);
  }
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), bytes.size() < 16 ? bytes.size() : 16);
  // The length is given because the text begins with a NUL: as a plain C string it would be empty,
  // and every head starts with an empty text.
  if (head.starts_with(std::string_view("\0asm", 4))) return "application/wasm";
  if (head.starts_with("\x89PNG")) return "image/png";
  if (head.starts_with("<!") || head.starts_with("<html")) return "text/html";
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  auto key = resolve_asset_key(table, request_path);
  if (!key) return std::nullopt;
  auto bytes = brotli_decompress(table.find(*key)->compressed);
  if (!bytes) return std::nullopt;
  // Worked out before the moves below, and from the key found: "/login" answered by "/index.html"
  // is text/html.
  std::string type = content_type_for(*key, *bytes);
  return ServedAsset{std::move(*key), std::move(type), std::move(*bytes)};
}

}  // namespace tarnwell
