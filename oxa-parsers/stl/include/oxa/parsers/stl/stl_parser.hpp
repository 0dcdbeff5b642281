#pragma once
// The STL reader (format STL): an ASCII or binary STL file as one TIN with a
// fixed green colour. Corners that are equal bit for bit become one vertex,
// numbered in the order of their first use.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers {

class StlParser final : public SinkReader {
 public:
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

namespace stl {

// A whole STL file as an indexed mesh.
struct StlMesh {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<std::uint32_t, 3>> faces;
};

// Why an STL file was refused.
enum class StlError : std::uint8_t {
  TruncatedHeader,
  TruncatedFacets,
  UnexpectedToken,
  BadNumber,
  UnexpectedEnd,
  TooManyVertices,
};
std::string display(StlError e);
std::string debug(StlError e);

// Binary when the size is exactly 84 bytes and 50 per facet of the count in
// the header; otherwise ASCII when the first word is "solid" in any case,
// followed by a blank or a line end (the name may be missing); binary else.
bool is_ascii_stl(std::string_view bytes);

// Decodes the file's bytes in either form.
helper::Result<StlMesh> read_stl(std::string_view bytes);

}  // namespace stl

}  // namespace oxa::parsers
