#pragma once
// The X3DOM binary reader (format X3DOMBIN): a triangle mesh kept in up to
// three headerless little-endian buffer files side by side: coordinates
// (three f32 per vertex), indices (three u32, or u16, per triangle) and an
// optional colour (r, g, b, a as f32; only the first record counts).
#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers {

class X3domBinaryParser final : public SinkReader {
 public:
  // The buffer names. The file handed to a parse is the coordinate buffer;
  // its siblings are named by putting `indexes_buffer` and `color_buffer`
  // where `coord_buffer` stands in its name.
  std::string coord_buffer;
  std::string indexes_buffer;
  std::string color_buffer;
  // Triangles as three u16 instead of three u32.
  bool u16_indices = false;

  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

// "coord", "indexes", "color_intern", 32-bit indices.
X3domBinaryParser default_x3dom_buffer_names();

namespace x3dombinary {

// The three files of one mesh and the name it is listed under.
struct BufferFiles {
  std::string coordinates;
  std::string indices;
  std::string color;
  std::string name;
};

// The one naming rule of the header and the parse: every occurrence of the
// coordinate buffer's name in `file_name` (folders included) is replaced by
// the other buffer's name; the mesh is named by `file_name` without any
// "." followed by the coordinate buffer's name.
BufferFiles buffer_files(std::string_view file_name, const X3domBinaryParser& names = default_x3dom_buffer_names());

// The record readers; input that ends inside a record fails with "failed to
// fill whole buffer". The colour comes back as a, r, g, b.
helper::Result<std::array<float, 4>> read_x3dom_color(std::istream& in);
helper::Result<geometry::Point> read_x3dom_vertex(std::istream& in);
helper::Result<std::array<std::uint64_t, 3>> read_x3dom_triangle(std::istream& in, bool u16_indices);

}  // namespace x3dombinary

}  // namespace oxa::parsers
