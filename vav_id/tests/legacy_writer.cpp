/*
 * Builds six small legacy VTK files in memory and, beside each, the document a reader should make
 * of it. Each fixture function drives one Writer: header text goes out through line(), while the
 * value methods append encoded data and return the matching model object for the expected piece.
 * Text and expectation thus come from the same literals, and calls must follow the order of the
 * file. take() then yields the bytes, and document() wraps the finished data set.
 */
#include "legacy_writer.hpp"

#include <charconv>
#include <span>
#include <string_view>
#include <type_traits>

#include "test_support.hpp"

namespace vav_id::testing {
namespace {

using namespace vav_id::model;
using Cells = std::vector<std::vector<std::uint32_t>>;

// Appends to one string and has no way to go back, so the order of calls is the order of the file.
// The constructor already writes the three header lines; a fixture starts with its DATASET or
// FIELD line.
class Writer {
 public:
  Writer(LegacyFormat format, std::string_view title) : format_(format) {
    line("# vtk DataFile Version " + std::to_string(format.major) + "." + std::to_string(format.minor));
    line(title);
    line(binary() ? "BINARY" : "ASCII");
  }

  bool binary() const { return format_.encoding == Encoding::Binary; }

  void line(std::string_view text) {
    out_.append(text);
    out_.push_back('\n');
  }

  // Values in ASCII (five to a line) or as big-endian bytes, then a line end.
  template <class T>
  DataBuffer values(const std::vector<T>& list) {
    // Both branches share the closing line end. In ASCII a list of six gives five values on one
    // line and the sixth on the next, while a list of exactly five leaves an empty line after it.
    // An empty list writes the line end alone.
    if (binary()) {
      for (const T& v : list) out_ += big_endian(v);
    } else {
      for (std::size_t i = 0; i < list.size(); ++i) {
        // Without a precision argument std::to_chars gives the shortest text that reads back as
        // the same value, so the ASCII expectation can hold the exact input. It prints
        // std::uint8_t as a number, not as a character, and adds no terminating null, so the
        // append stops at `end`.
        char text[40];
        const auto end = std::to_chars(text, text + sizeof text, list[i]).ptr;
        out_.append(text, end);
        out_.push_back(i % 5 == 4 ? '\n' : ' ');
      }
    }
    out_.push_back('\n');
    return DataBuffer{list};
  }

  // Colour components as bytes in BINARY, as fractions of 255 in ASCII.
  DataBuffer colours(const std::vector<std::uint8_t>& bytes) {
    // The expected element type depends on the encoding: bytes stay std::uint8_t in BINARY but
    // become float in ASCII, where 255 is written as 1 and 0 as 0.
    if (binary()) {
      values(bytes);
      return DataBuffer{bytes};
    }
    std::vector<float> fractions;
    for (const std::uint8_t b : bytes) fractions.push_back(static_cast<float>(b) / 255.0f);
    return values(fractions);
  }

  // Bits packed eight to a byte in BINARY, one value each in ASCII.
  DataBuffer bits(const std::vector<bool>& list) {
    if (!binary()) {
      std::vector<std::uint8_t> each(list.begin(), list.end());
      return values(each);
    }
    // Adding 7 rounds up to whole bytes: six flags take one byte, nine take two. Unused low bits
    // of the last byte stay zero.
    std::vector<std::uint8_t> packed((list.size() + 7) / 8);
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The first flag goes into the highest bit. The six flags 1,0,1,1,0,1 set 0x80, 0x20, 0x10
      // and 0x04, which makes the byte 0xB4. The expected buffer holds this packed byte, not six
      // values.
      if (list[i]) packed[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    }
    values(packed);
    return DataBuffer{packed};
  }

  // Collects both layouts in one pass and writes the one the major version calls for. For {{3},
  // {0, 1}} the count-prefixed list is 1 3 2 0 1 under the sizes "2 5" (cells, values). From
  // version 5 on it is the offsets 0 1 3 and the connectivity 3 0 1 under "3 3", the first number
  // being one more than the cell count.
  VertexNumbers cells(std::string_view keyword, const Cells& cells) {
    std::vector<std::uint64_t> offsets{0}, connectivity;
    std::vector<std::uint32_t> counted;
    for (const auto& cell : cells) {
      counted.push_back(static_cast<std::uint32_t>(cell.size()));
      for (const auto index : cell) {
        connectivity.push_back(index);
        counted.push_back(index);
      }
      offsets.push_back(connectivity.size());
    }
    if (format_.major < 5) {
      line(std::string(keyword) + " " + std::to_string(cells.size()) + " " + std::to_string(counted.size()));
      values(counted);
      return {VertexNumbers::Legacy{static_cast<std::uint32_t>(cells.size()), counted}};
    }
    line(std::string(keyword) + " " + std::to_string(offsets.size()) + " " + std::to_string(connectivity.size()));
    line("OFFSETS vtktypeint64");
    values(offsets);
    line("CONNECTIVITY vtktypeint64");
    values(connectivity);
    // The file starts its offsets with 0, but the model keeps just the end of each cell, so 0 1 3
    // is expected as 1 3. This must come after the offsets are written.
    offsets.erase(offsets.begin());
    return {VertexNumbers::Offsets{connectivity, offsets}};
  }

  // Writes the codes as 32-bit integers, four bytes each in BINARY, and hands the types back
  // unchanged as the expected value.
  std::vector<CellType> cell_types(const std::vector<CellType>& types) {
    line("CELL_TYPES " + std::to_string(types.size()));
    std::vector<std::int32_t> codes;
    for (const auto t : types) codes.push_back(static_cast<std::int32_t>(t));
    values(codes);
    return types;
  }

  // A METADATA block as the 5.1 writer puts after arrays.
  void metadata() {
    // Returns nothing to expect, so a reader has to pass over the block without a trace in the
    // document. The lines are text in BINARY files too, and the closing empty line ends the block.
    line("METADATA");
    line("INFORMATION 1");
    line("NAME L2_NORM_RANGE LOCATION vtkDataArray");
    line("DATA 2 0 1.73205");
    line("");
  }

  // The component count is written only when it isn't 1, and the LOOKUP_TABLE line only when a
  // table is given. The name "default" is written but expected as no table; the comparison is
  // case-sensitive, so "Default" stays a table name.
  template <class T>
  Attribute scalars(std::string name, std::string_view type, const std::vector<T>& list, std::uint32_t components,
                    std::optional<std::string> table) {
    line("SCALARS " + name + " " + std::string(type) + (components == 1 ? "" : " " + std::to_string(components)));
    if (table) line("LOOKUP_TABLE " + *table);
    DataBuffer data = values(list);
    if (table == "default") table.reset();
    return {AttributeArray{std::move(name), {ElementType::Scalars{components, std::move(table)}}, std::move(data)}};
  }

  // Role sets which attribute kind is expected and `keyword` what the file says, so the two must
  // agree at the call. The header line has to go out before values() runs.
  template <class Role, class T>
  Attribute tuples(std::string_view keyword, std::string name, std::string_view type, const std::vector<T>& list) {
    line(std::string(keyword) + " " + name + " " + std::string(type));
    return {AttributeArray{std::move(name), {Role{}}, values(list)}};
  }

  // Moves the text out, so this is the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  LegacyFormat format_;
  std::string out_;
};

// The byte order is expected as big-endian for ASCII files as well as BINARY ones.
VtkDocument document(const LegacyFormat& format, std::string title, DataSet data) {
  return VtkDocument{VtkVersion::legacy(format.major, format.minor), std::move(title), ByteOrder::BigEndian,
                     std::move(data), std::nullopt};
}

// Four corners of a tetrahedron, shared by the unstructured fixtures.
const std::vector<float> kCorners{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1.5f};

Fixture poly_data(LegacyFormat format) {
  Writer w(format, "poly data with every cell list");
  w.line("DATASET POLYDATA");
  w.line("POINTS 4 float");
  PolyDataPiece piece;
  piece.points = w.values(kCorners);
  w.metadata();
  piece.verts = w.cells("VERTICES", {{3}, {0, 1}});
  piece.lines = w.cells("LINES", {{0, 1, 2}});
  piece.polys = w.cells("POLYGONS", {{0, 1, 2}, {0, 1, 3}, {1, 2, 3}});
  piece.strips = w.cells("TRIANGLE_STRIPS", {{0, 1, 2, 3}});
  w.line("POINT_DATA 4");
  piece.data.point.push_back(
      w.scalars<float>("temperature", "float", {1.5f, -2.25f, 1e-3f, 3.4e12f}, 1, std::string("default")));
  w.metadata();
  piece.data.point.push_back(
      w.tuples<ElementType::Vectors, double>("VECTORS", "flow", "double", {0, 0, 1, 0, 1, 0, 1, 0, 0, 0.1, 0.2, 0.3}));
  // Cells are counted across the four lists in order: 2 vertices, 1 line, 3 polygons and 1 strip
  // make 7. Every cell array below needs seven tuples.
  w.line("CELL_DATA 7");
  piece.data.cell.push_back(w.scalars<std::int32_t>("zone", "int", {1, -2, 3, -4, 5, 6, 2147483647}, 1, std::nullopt));
  w.line("FIELD FieldData 2");
  // Declared as vtkIdType but written, and expected, as 32-bit integers.
  w.line("ids 1 7 vtkIdType");
  Attribute::Field field{"FieldData", {}};
  field.arrays.push_back({"ids", 1, w.values<std::int32_t>({0, 1, 2, 3, 4, 5, 6})});
  w.line("pairs 2 7 unsigned_char");
  field.arrays.push_back({"pairs", 2, w.values<std::uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 255})});
  piece.data.cell.push_back({std::move(field)});
  return {"poly_data", w.take(), document(format, "poly data with every cell list", data_set_from_piece(std::move(piece)))};
}

Fixture unstructured_grid(LegacyFormat format) {
  Writer w(format, "unstructured grid");
  w.line("DATASET UNSTRUCTURED_GRID");
  w.line("POINTS 4 double");
  UnstructuredGridPiece piece;
  // The last coordinate is the next double above 1; a reader that went through float would return
  // 1 and fail the comparison.
  piece.points = w.values<double>({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1.0000000000000002});
  piece.cells.cell_vertices = w.cells("CELLS", {{0, 1, 2, 3}, {0, 1, 2}, {2, 3}, {3}});
  piece.cells.types = w.cell_types({CellType::Tetra, CellType::Triangle, CellType::Line, CellType::Vertex});
  w.line("CELL_DATA 4");
  w.line("COLOR_SCALARS rgba 4");
  piece.data.cell.push_back({AttributeArray{
      "rgba", {ElementType::ColorScalars{4}}, w.colours({255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4})}});
  // The size counts entries of four components, so 2 stands for eight values. The table is
  // expected as an attribute of its own, in its place after the colours.
  w.line("LOOKUP_TABLE palette 2");
  piece.data.cell.push_back(
      {AttributeArray{"palette", {ElementType::LookupTable{}}, w.colours({0, 0, 0, 255, 255, 255, 255, 255})}});
  w.line("POINT_DATA 4");
  piece.data.point.push_back(
      w.tuples<ElementType::Normals, float>("NORMALS", "normals", "float", {0, 0, 1, 0, 0, 1, 0, 0, 1, 0.6f, 0, 0.8f}));
  w.line("TEXTURE_COORDINATES uv 2 float");
  piece.data.point.push_back(
      {AttributeArray{"uv", {ElementType::TextureCoordinates{2}}, w.values<float>({0, 0, 1, 0, 0, 1, 0.5f, 0.5f})}});
  // Nine thousand million doesn't fit in 32 bits, so "long" has to be read as 64-bit. The table
  // name is expected to be kept although the file defines no table called "heights".
  piece.data.point.push_back(w.scalars<std::int64_t>("big", "long", {-9000000000, 0, 1, 9000000000}, 1,
                                                     std::string("heights")));
  return {"unstructured_grid", w.take(), document(format, "unstructured grid", data_set_from_piece(std::move(piece)))};
}

Fixture structured_points(LegacyFormat format) {
  Writer w(format, "voxels");
  w.line("DATASET STRUCTURED_POINTS");
  w.line("DIMENSIONS 3 2 1");
  w.line("ORIGIN 10 -20 30.5");
  w.line("SPACING 1 2 0.25");
  w.line("POINT_DATA 6");
  ImageDataPiece piece{Extent{Extent::Dimensions{3, 2, 1}}, {}};
  piece.data.point.push_back(w.scalars<std::uint8_t>("density", "unsigned_char", {0, 1, 2, 127, 128, 255}, 1,
                                                     std::string("default")));
  // Written by hand, since the values must go through bits() rather than scalars(). No
  // LOOKUP_TABLE line follows, so the data starts directly after the header.
  w.line("SCALARS flags bit");
  piece.data.point.push_back(
      {AttributeArray{"flags", {ElementType::Scalars{1, std::nullopt}}, w.bits({true, false, true, true, false, true})}});
  // Six points with nine components each make 54 values. Eighths are exact in float, so the values
  // run from 0 to 6.625 without rounding.
  std::vector<float> tensors(54);
  for (std::size_t i = 0; i < tensors.size(); ++i) tensors[i] = static_cast<float>(i) / 8.0f;
  piece.data.point.push_back(w.tuples<ElementType::Tensors, float>("TENSORS", "stress", "float", tensors));
  w.line("CELL_DATA 2");
  piece.data.cell.push_back(w.scalars<std::int16_t>("code", "short", {-32768, 32767}, 1, std::nullopt));
  // Origin and spacing belong to the data set and not to the piece, so it is put together by hand
  // here. The extent is copied out before the piece is moved into it.
  const Extent extent = piece.extent;
  DataSet data{DataSet::ImageData{extent, {10, -20, 30.5f}, {1, 2, 0.25f}, std::nullopt,
                                  {DataSetPiece<ImageDataPiece>::inline_piece(std::move(piece))}}};
  return {"structured_points", w.take(), document(format, "voxels", std::move(data))};
}

Fixture structured_grid(LegacyFormat format) {
  Writer w(format, "grid");
  w.line("DATASET STRUCTURED_GRID");
  w.line("DIMENSIONS 2 2 1");
  w.line("POINTS 4 float");
  StructuredGridPiece piece{Extent{Extent::Dimensions{2, 2, 1}}, {}, {}};
  piece.points = w.values<float>({0, 0, 5, 1, 0, 5, 0, 1, 5.5f, 1, 1, 6});
  w.metadata();
  w.line("POINT_DATA 4");
  // Two components for each of the four points give eight values. The capital in "Default" makes
  // it an ordinary table name that must survive.
  piece.data.point.push_back(
      w.scalars<std::uint32_t>("ids", "unsigned_int", {0, 1, 4294967295u, 3, 4, 5, 6, 7}, 2, std::string("Default")));
  w.line("CELL_DATA 1");
  piece.data.cell.push_back(w.scalars<std::uint64_t>("u", "unsigned_long", {18446744073709551615u}, 1, std::nullopt));
  return {"structured_grid", w.take(), document(format, "grid", data_set_from_piece(std::move(piece)))};
}

// Each axis has its own length and element type, here float, double and float. The 3 by 2 by 1
// points form two cells, and the file ends with a METADATA block.
Fixture rectilinear_grid(LegacyFormat format) {
  Writer w(format, "rectilinear");
  w.line("DATASET RECTILINEAR_GRID");
  w.line("DIMENSIONS 3 2 1");
  RectilinearGridPiece piece{Extent{Extent::Dimensions{3, 2, 1}}, {}, {}};
  w.line("X_COORDINATES 3 float");
  piece.coords.x = w.values<float>({0, 0.5f, 2});
  w.line("Y_COORDINATES 2 double");
  piece.coords.y = w.values<double>({-1, 1});
  w.line("Z_COORDINATES 1 float");
  piece.coords.z = w.values<float>({7});
  w.line("CELL_DATA 2");
  piece.data.cell.push_back(w.scalars<std::int8_t>("c", "char", {-128, 127}, 1, std::nullopt));
  w.metadata();
  return {"rectilinear_grid", w.take(), document(format, "rectilinear", data_set_from_piece(std::move(piece)))};
}

// Has no DATASET line: the field is the whole content. A METADATA block sits between two of its
// arrays, and the last array has zero tuples, so its header is followed by an empty line alone.
Fixture field_data(LegacyFormat format) {
  Writer w(format, "table");
  w.line("FIELD table 3");
  DataSet::Field field{"table", {}};
  w.line("depth 1 3 double");
  field.arrays.push_back({"depth", 1, w.values<double>({10.5, 20.25, 1e-300})});
  w.line("layer 2 2 int");
  field.arrays.push_back({"layer", 2, w.values<std::int32_t>({1, 2, 3, -4})});
  w.metadata();
  w.line("none 1 0 float");
  field.arrays.push_back({"none", 1, w.values<float>({})});
  return {"field_data", w.take(), document(format, "table", DataSet{std::move(field)})};
}

}  // namespace

std::vector<Fixture> legacy_fixtures(LegacyFormat format) {
  return {poly_data(format),         unstructured_grid(format), structured_points(format),
          structured_grid(format),   rectilinear_grid(format),  field_data(format)};
}

}  // namespace vav_id::testing
