#pragma once
// The records of a VTK XML file as read from its elements, before any array
// is decoded. Plain owned data: every record owns its texts and children.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <variant>
#include <vector>

#include "vav_id/model/document.hpp"

namespace vav_id::xml {

// Element type of an array; every unknown text reads as Float64.
enum class XmlScalarType : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64 };

// How a DataArray keeps its values.
enum class DataArrayFormat : std::uint8_t { Appended, Binary, Ascii };

enum class AppendedEncoding : std::uint8_t { Base64 };

// The root's declared type; every unknown text reads as UnstructuredGrid.
enum class DataSetType : std::uint8_t {
  ImageData,
  PolyData,
  RectilinearGrid,
  StructuredGrid,
  PImageData,
  PPolyData,
  PRectilinearGrid,
  PStructuredGrid,
  PUnstructuredGrid,
  UnstructuredGrid,
};

// x0 x1 y0 y1 z0 z1, as written.
using ExtentText = std::array<std::int32_t, 6>;

struct DataArrayItem {
  struct Text {
    Text() = default;
    Text(std::string owned) : text(std::move(owned)) {}
    static Text borrowing(std::string_view view) {
      Text t;
      t.borrowed = view;
      return t;
    }
    std::string text;  // trimmed of Unicode white space
    // Where the reader was asked to borrow, a long text that needed no
    // decoding is left in the file's bytes instead of `text`; the record
    // then must not outlive them.
    std::string_view borrowed;
    std::string_view view() const { return borrowed.data() != nullptr ? borrowed : std::string_view(text); }
    friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  };
  // A child element; its content is not kept.
  struct Element {
    friend bool operator==(const Element&, const Element&) = default;
  };
  std::variant<Text, Element> value;
  friend bool operator==(const DataArrayItem&, const DataArrayItem&) = default;
};

struct DataArray {
  XmlScalarType scalar_type = XmlScalarType::Float64;
  std::string name;
  std::uint32_t number_of_components = 1;
  DataArrayFormat format = DataArrayFormat::Ascii;
  std::optional<std::uint32_t> offset;
  std::optional<double> range_min;
  std::optional<double> range_max;
  std::vector<DataArrayItem> data;
  friend bool operator==(const DataArray& a, const DataArray& b) {
    auto same = [](const std::optional<double>& x, const std::optional<double>& y) {
      return x.has_value() == y.has_value() && (!x || *x == *y || (*x != *x && *y != *y));
    };
    return a.scalar_type == b.scalar_type && a.name == b.name && a.number_of_components == b.number_of_components &&
           a.format == b.format && a.offset == b.offset && same(a.range_min, b.range_min) &&
           same(a.range_max, b.range_max) && a.data == b.data;
  }
};

struct PDataArray {
  XmlScalarType scalar_type = XmlScalarType::Float64;
  std::string name;
  std::uint32_t number_of_components = 1;
  friend bool operator==(const PDataArray&, const PDataArray&) = default;
};

struct AttributeData {
  std::optional<std::string> scalars, vectors, normals, tensors, tcoords;
  std::vector<DataArray> data_array;
  friend bool operator==(const AttributeData&, const AttributeData&) = default;
};

struct PAttributeData {
  std::optional<std::string> scalars, vectors, normals, tensors, tcoords;
  std::vector<PDataArray> data_array;
  friend bool operator==(const PAttributeData&, const PAttributeData&) = default;
};

struct Points {
  DataArray data_array;
  friend bool operator==(const Points&, const Points&) = default;
};

struct PPoints {
  PDataArray data_array;
  friend bool operator==(const PPoints&, const PPoints&) = default;
};

// x, y and z in document order.
struct Coordinates {
  std::array<DataArray, 3> data_array;
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

struct PCoordinates {
  std::array<PDataArray, 3> data_array;
  friend bool operator==(const PCoordinates&, const PCoordinates&) = default;
};

struct Cells {
  DataArray connectivity, offsets, types;
  friend bool operator==(const Cells&, const Cells&) = default;
};

// Verts, Lines, Strips or Polys.
struct Topo {
  DataArray connectivity, offsets;
  friend bool operator==(const Topo&, const Topo&) = default;
};

struct Piece {
  std::optional<ExtentText> extent;
  std::uint32_t number_of_points = 0;
  std::uint32_t number_of_verts = 0;
  std::uint32_t number_of_lines = 0;
  std::uint32_t number_of_strips = 0;
  std::uint32_t number_of_polys = 0;
  std::uint32_t number_of_cells = 0;
  AttributeData point_data;
  AttributeData cell_data;
  std::optional<Points> points;
  std::optional<Cells> cells;
  std::optional<Topo> verts, lines, strips, polys;
  std::optional<Coordinates> coordinates;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// A piece of a parallel file: the file that holds it.
struct PieceSource {
  std::optional<ExtentText> extent;
  std::string source;
  friend bool operator==(const PieceSource&, const PieceSource&) = default;
};

struct AppendedData {
  AppendedEncoding encoding = AppendedEncoding::Base64;
  // The text after the leading "_". It lies in `owned`, or, when the reader
  // was asked to borrow it, in the file's bytes, which the record then must
  // not outlive: the block is most of a large file.
  std::string_view data;
  std::shared_ptr<const std::string> owned;

  void own(std::string text) {
    owned = std::make_shared<const std::string>(std::move(text));
    data = *owned;
  }
  friend bool operator==(const AppendedData& a, const AppendedData& b) {
    return a.encoding == b.encoding && a.data == b.data;
  }
};

struct ImageData {
  ExtentText whole_extent{};
  std::array<float, 3> origin{};
  std::array<float, 3> spacing{};
  std::vector<Piece> pieces;
  friend bool operator==(const ImageData&, const ImageData&) = default;
};

// StructuredGrid and RectilinearGrid.
struct Grid {
  ExtentText whole_extent{};
  std::vector<Piece> pieces;
  friend bool operator==(const Grid&, const Grid&) = default;
};

// PolyData and UnstructuredGrid.
struct Unstructured {
  std::vector<Piece> pieces;
  friend bool operator==(const Unstructured&, const Unstructured&) = default;
};

struct PImageData {
  std::uint32_t ghost_level = 0;
  ExtentText whole_extent{};
  std::array<float, 3> origin{};
  std::array<float, 3> spacing{};
  std::optional<PAttributeData> point_data, cell_data;
  std::vector<PieceSource> pieces;
  friend bool operator==(const PImageData&, const PImageData&) = default;
};

struct PStructuredGrid {
  std::uint32_t ghost_level = 0;
  ExtentText whole_extent{};
  std::optional<PAttributeData> point_data, cell_data;
  PPoints points;
  std::vector<PieceSource> pieces;
  friend bool operator==(const PStructuredGrid&, const PStructuredGrid&) = default;
};

struct PRectilinearGrid {
  std::uint32_t ghost_level = 0;
  ExtentText whole_extent{};
  std::optional<PAttributeData> point_data, cell_data;
  PCoordinates coords;
  std::vector<PieceSource> pieces;
  friend bool operator==(const PRectilinearGrid&, const PRectilinearGrid&) = default;
};

// PPolyData and PUnstructuredGrid.
struct PUnstructured {
  std::uint32_t ghost_level = 0;
  std::optional<PAttributeData> point_data, cell_data;
  PPoints points;
  std::vector<PieceSource> pieces;
  friend bool operator==(const PUnstructured&, const PUnstructured&) = default;
};

// The data-set element, by its name; the order is that of the element names
// ImageData, PolyData, RectilinearGrid, StructuredGrid, UnstructuredGrid,
// PImageData, PPolyData, PRectilinearGrid, PStructuredGrid, PUnstructuredGrid.
struct XmlDataSet {
  enum class Element : std::uint8_t {
    ImageData,
    PolyData,
    RectilinearGrid,
    StructuredGrid,
    UnstructuredGrid,
    PImageData,
    PPolyData,
    PRectilinearGrid,
    PStructuredGrid,
    PUnstructuredGrid,
  };
  Element element = Element::UnstructuredGrid;
  std::variant<ImageData, Grid, Unstructured, PImageData, PStructuredGrid, PRectilinearGrid, PUnstructured> record;
  friend bool operator==(const XmlDataSet&, const XmlDataSet&) = default;
};

struct VTKFile {
  DataSetType data_set_type = DataSetType::UnstructuredGrid;
  model::VtkVersion version;
  model::ByteOrder byte_order = model::ByteOrder::LittleEndian;
  std::optional<XmlScalarType> header_type;
  model::Compressor compressor = model::Compressor::None;
  XmlDataSet data_set;
  std::optional<AppendedData> appended_data;
  friend bool operator==(const VTKFile&, const VTKFile&) = default;
};

}  // namespace vav_id::xml
