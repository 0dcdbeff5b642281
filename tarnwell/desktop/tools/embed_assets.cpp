// Build step: compresses the page's files with Brotli and writes them as the
// program's embedded asset table.
//   tarnwell_embed_assets <out.cpp> <folder> <file>...
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: tarnwell_embed_assets <out.cpp> <folder> <file>...\n";
    return 2;
  }
  const std::string out_path = argv[1];
  const std::string folder = argv[2];
  std::string code =
      "// Generated at build time from the page's files: do not edit.\n"
      "#include \"tarnwell/main/embedded_assets.hpp\"\n\n"
      "#include <cstdint>\n\n"
      "namespace tarnwell {\nnamespace {\n\n";
  std::string table = "const EmbeddedAsset kAssets[] = {\n";
  for (int i = 3; i < argc; ++i) {
    const std::string name = argv[i];
    std::vector<std::uint8_t> raw;
    if (!read_file(folder + "/" + name, raw)) {
      std::cerr << "tarnwell_embed_assets: cannot read " << folder << "/" << name << "\n";
      return 1;
    }
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
    std::size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(), raw.data(),
                               &packed_size, packed.data())) {
      std::cerr << "tarnwell_embed_assets: cannot compress " << name << "\n";
      return 1;
    }
    const std::string id = "kAsset" + std::to_string(i - 3);
    code += "// " + name + ": " + std::to_string(raw.size()) + " bytes\n";
    code += "const std::uint8_t " + id + "[] = {";
    char hex[8];
    for (std::size_t b = 0; b < packed_size; ++b) {
      if (b % 20 == 0) code += "\n ";
      std::snprintf(hex, sizeof hex, " 0x%02x,", packed[b]);
      code += hex;
    }
    code += "\n};\n\n";
    std::string key = "/" + name;
    for (char c : key) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        std::cerr << "tarnwell_embed_assets: unsupported file name " << name << "\n";
        return 1;
      }
    }
    table += "    {\"" + key + "\", {" + id + ", sizeof " + id + "}},\n";
  }
  table += "};\n\n";
  code += table;
  code += "}  // namespace\n\nAssetTable embedded_assets() { return AssetTable(kAssets); }\n\n}  // namespace tarnwell\n";
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << code;
  return out ? 0 : 1;
}
