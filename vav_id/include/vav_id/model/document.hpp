#pragma once
// The in-memory form of one VTK file: a document holding one data set, its
// pieces, buffers, cells and attributes. Everything is plain owned data; a
// copy of any value is a deep copy.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vav_id/model/box.hpp"

namespace vav_id::model {

struct VtkVersion {
  enum class Kind : std::uint8_t { Legacy, Xml };
  Kind kind = Kind::Legacy;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;

  static VtkVersion legacy(std::uint32_t major, std::uint32_t minor) { return {Kind::Legacy, major, minor}; }
  static VtkVersion xml(std::uint32_t major, std::uint32_t minor) { return {Kind::Xml, major, minor}; }
  friend bool operator==(const VtkVersion&, const VtkVersion&) = default;
};

enum class ByteOrder : std::uint8_t { BigEndian, LittleEndian };

// Block compressor named by a VTK XML file for its binary data.
enum class Compressor : std::uint8_t { LZ4, ZLib, LZMA, None };
// "LZ4", "ZLib", "LZMA", "None".
std::string_view compressor_name(Compressor compressor) noexcept;

// The element kind of a buffer; the order is that of DataBuffer's alternatives.
enum class ScalarType : std::uint8_t { Bit, U8, I8, U16, I16, U32, I32, U64, I64, F32, F64 };
std::string_view scalar_type_name(ScalarType type) noexcept;
std::size_t scalar_type_width(ScalarType type) noexcept;  // bytes per value; 1 for Bit

// Packed bits, kept as the file's bytes.
struct Bits {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Bits&, const Bits&) = default;
};

// A typed list of values in the machine's byte order.
struct DataBuffer {
  using Values = std::variant<Bits, std::vector<std::uint8_t>, std::vector<std::int8_t>, std::vector<std::uint16_t>,
                              std::vector<std::int16_t>, std::vector<std::uint32_t>, std::vector<std::int32_t>,
                              std::vector<std::uint64_t>, std::vector<std::int64_t>, std::vector<float>,
                              std::vector<double>>;
  Values values;

  ScalarType scalar_type() const noexcept { return static_cast<ScalarType>(values.index()); }
  // Number of values held (bytes for Bit).
  std::size_t size() const noexcept;
  template <class T>
  const std::vector<T>* as() const noexcept {
    return std::get_if<std::vector<T>>(&values);
  }
  friend bool operator==(const DataBuffer&, const DataBuffer&) = default;
};

// Index range of a structured data set or piece.
struct Extent {
  // Numbers of points along x, y and z (legacy DIMENSIONS).
  // (No member initialisers on a variant's first alternative: GCC would then
  // see the enclosing type as not default-constructible.)
  struct Dimensions {
    std::uint32_t x, y, z;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
  };
  // First and last point index, both inclusive.
  struct Range {
    std::int32_t first = 0, last = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct Ranges {
    Range x, y, z;
    friend bool operator==(const Ranges&, const Ranges&) = default;
  };
  std::variant<Dimensions, Ranges> value;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// The role of an attribute array.
struct ElementType {
  struct ColorScalars {
    std::uint32_t components;
    friend bool operator==(const ColorScalars&, const ColorScalars&) = default;
  };
  struct LookupTable {
    friend bool operator==(const LookupTable&, const LookupTable&) = default;
  };
  struct Scalars {
    std::uint32_t components = 1;
    std::optional<std::string> lookup_table;
    friend bool operator==(const Scalars&, const Scalars&) = default;
  };
  struct Vectors {
    friend bool operator==(const Vectors&, const Vectors&) = default;
  };
  struct Normals {
    friend bool operator==(const Normals&, const Normals&) = default;
  };
  struct TextureCoordinates {
    std::uint32_t components = 0;
    friend bool operator==(const TextureCoordinates&, const TextureCoordinates&) = default;
  };
  struct Tensors {
    friend bool operator==(const Tensors&, const Tensors&) = default;
  };
  struct Generic {
    std::uint32_t components = 0;
    friend bool operator==(const Generic&, const Generic&) = default;
  };
  using Value = std::variant<ColorScalars, LookupTable, Scalars, Vectors, Normals, TextureCoordinates, Tensors, Generic>;
  Value value;
  friend bool operator==(const ElementType&, const ElementType&) = default;
};

struct AttributeArray {
  std::string name;
  ElementType element_type;
  DataBuffer data;
  friend bool operator==(const AttributeArray&, const AttributeArray&) = default;
};

struct FieldArray {
  std::string name;
  std::uint32_t components = 0;  // values per tuple
  DataBuffer data;
  friend bool operator==(const FieldArray&, const FieldArray&) = default;
};

struct Attribute {
  // A legacy FIELD block inside point or cell data.
  struct Field {
    std::string name;
    std::vector<FieldArray> arrays;
    friend bool operator==(const Field&, const Field&) = default;
  };
  std::variant<AttributeArray, Field> value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Attributes {
  std::vector<Attribute> point;
  std::vector<Attribute> cell;
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

// A list of cells, each a list of point indices.
struct VertexNumbers {
  // Per cell: its vertex count, then that many point indices.
  struct Legacy {
    std::uint32_t num_cells;
    std::vector<std::uint32_t> vertices;
    friend bool operator==(const Legacy&, const Legacy&) = default;
  };
  // All cells' indices one after another, and per cell the position just
  // after its last index (no leading 0).
  struct Offsets {
    std::vector<std::uint64_t> connectivity;
    std::vector<std::uint64_t> offsets;
    friend bool operator==(const Offsets&, const Offsets&) = default;
  };
  std::variant<Legacy, Offsets> value;
  friend bool operator==(const VertexNumbers&, const VertexNumbers&) = default;
};

// VTK cell types by their codes; codes not listed are invalid.
enum class CellType : std::uint8_t {
  Vertex = 1,
  PolyVertex,
  Line,
  PolyLine,
  Triangle,
  TriangleStrip,
  Polygon,
  Pixel,
  Quad,
  Tetra,
  Voxel,
  Hexahedron,
  Wedge,
  Pyramid,
  QuadraticEdge = 21,
  QuadraticTriangle,
  QuadraticQuad,
  QuadraticTetra,
  QuadraticHexahedron,
  QuadraticWedge,
  QuadraticPyramid,
  BiquadraticQuad,
  TriquadraticHexahedron,
  QuadraticLinearQuad,
  QuadraticLinearWedge,
  BiquadraticQuadraticWedge,
  BiquadraticQuadraticHexahedron,
  BiquadraticTriangle,
  CubicLine,
  ConvexPointSet = 41,
  Polyhedron,
  ParametricCurve = 51,
  ParametricSurface,
  ParametricTriSurface,
  ParametricQuadSurface,
  ParametricTetraRegion,
  ParametricHexRegion,
  HigherOrderEdge = 60,
  HigherOrderTriangle,
  HigherOrderQuad,
  HigherOrderPolygon,
  HigherOrderTetrahedron,
  HigherOrderWedge,
  HigherOrderPyramid,
  HigherOrderHexahedron,
  LagrangeCurve,
  LagrangeTriangle,
  LagrangeQuadrilateral,
  LagrangeTetrahedron,
  LagrangeHexahedron,
  LagrangeWedge,
  LagrangePyramid,
  BezierCurve,
  BezierTriangle,
  BezierQuadrilateral,
  BezierTetrahedron,
  BezierHexahedron,
  BezierWedge,
  BezierPyramid,
};

// The cell type of `code`, or nothing for an invalid code.
std::optional<CellType> cell_type_from_code(std::uint8_t code) noexcept;
// The cell type's name, which is also its debug text.
std::string_view cell_type_name(CellType type) noexcept;

struct CellArray {
  VertexNumbers cell_vertices;
  std::vector<CellType> types;  // one per cell
  friend bool operator==(const CellArray&, const CellArray&) = default;
};

struct ImageDataPiece {
  Extent extent;
  Attributes data;
  friend bool operator==(const ImageDataPiece&, const ImageDataPiece&) = default;
};

struct StructuredGridPiece {
  Extent extent;
  DataBuffer points;  // x, y, z per point
  Attributes data;
  friend bool operator==(const StructuredGridPiece&, const StructuredGridPiece&) = default;
};

struct Coordinates {
  DataBuffer x, y, z;
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

struct RectilinearGridPiece {
  Extent extent;
  Coordinates coords;
  Attributes data;
  friend bool operator==(const RectilinearGridPiece&, const RectilinearGridPiece&) = default;
};

struct UnstructuredGridPiece {
  DataBuffer points;  // x, y, z per point
  CellArray cells;
  Attributes data;
  friend bool operator==(const UnstructuredGridPiece&, const UnstructuredGridPiece&) = default;
};

struct PolyDataPiece {
  DataBuffer points;  // x, y, z per point
  std::optional<VertexNumbers> verts, lines, polys, strips;
  Attributes data;
  friend bool operator==(const PolyDataPiece&, const PolyDataPiece&) = default;
};

struct ArrayMetaData {
  std::string name;
  ElementType element_type;
  ScalarType scalar_type = ScalarType::F32;
  friend bool operator==(const ArrayMetaData&, const ArrayMetaData&) = default;
};

struct AttributesMetaData {
  std::vector<ArrayMetaData> point_data;
  std::vector<ArrayMetaData> cell_data;
  friend bool operator==(const AttributesMetaData&, const AttributesMetaData&) = default;
};

// What a parallel XML file declares beside its pieces. The order of the
// alternatives differs from that of DataSet.
struct DataSetMetaData {
  struct ImageData {
    std::uint32_t ghost_level;
    AttributesMetaData attributes;
    friend bool operator==(const ImageData&, const ImageData&) = default;
  };
  struct RectilinearGrid {
    std::uint32_t ghost_level = 0;
    std::array<ScalarType, 3> coords{ScalarType::F32, ScalarType::F32, ScalarType::F32};
    AttributesMetaData attributes;
    friend bool operator==(const RectilinearGrid&, const RectilinearGrid&) = default;
  };
  struct StructuredGrid {
    std::uint32_t ghost_level = 0;
    ScalarType points = ScalarType::F32;
    AttributesMetaData attributes;
    friend bool operator==(const StructuredGrid&, const StructuredGrid&) = default;
  };
  struct UnstructuredGrid {
    std::uint32_t ghost_level = 0;
    ScalarType points = ScalarType::F32;
    AttributesMetaData attributes;
    friend bool operator==(const UnstructuredGrid&, const UnstructuredGrid&) = default;
  };
  struct PolyData {
    std::uint32_t ghost_level = 0;
    ScalarType points = ScalarType::F32;
    AttributesMetaData attributes;
    friend bool operator==(const PolyData&, const PolyData&) = default;
  };
  std::variant<ImageData, RectilinearGrid, StructuredGrid, UnstructuredGrid, PolyData> value;
  friend bool operator==(const DataSetMetaData&, const DataSetMetaData&) = default;
};

struct DataSet;

// One piece of a data set: a piece file named by a parallel file, a whole data
// set standing for the piece, or the piece data itself.
template <class P>
struct DataSetPiece {
  struct Source {
    std::string path;  // as written in the parallel file
    std::optional<Extent> extent;
    friend bool operator==(const Source&, const Source&) = default;
  };
  struct Loaded {
    Box<DataSet> data_set;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };
  struct Inline {
    Box<P> piece;
    friend bool operator==(const Inline&, const Inline&) = default;
  };
  std::variant<Source, Loaded, Inline> value;

  static DataSetPiece inline_piece(P piece) { return {Inline{Box<P>(std::move(piece))}}; }
  // The inline piece data, or nullptr.
  const P* inline_data() const noexcept {
    const auto* in = std::get_if<Inline>(&value);
    return in ? in->piece.get() : nullptr;
  }
  friend bool operator==(const DataSetPiece&, const DataSetPiece&) = default;
};

struct DataSet {
  struct ImageData {
    Extent extent;
    std::array<float, 3> origin;
    std::array<float, 3> spacing;
    std::optional<DataSetMetaData> meta;
    std::vector<DataSetPiece<ImageDataPiece>> pieces;
    friend bool operator==(const ImageData&, const ImageData&) = default;
  };
  struct StructuredGrid {
    Extent extent;
    std::optional<DataSetMetaData> meta;
    std::vector<DataSetPiece<StructuredGridPiece>> pieces;
    friend bool operator==(const StructuredGrid&, const StructuredGrid&) = default;
  };
  struct RectilinearGrid {
    Extent extent;
    std::optional<DataSetMetaData> meta;
    std::vector<DataSetPiece<RectilinearGridPiece>> pieces;
    friend bool operator==(const RectilinearGrid&, const RectilinearGrid&) = default;
  };
  struct UnstructuredGrid {
    std::optional<DataSetMetaData> meta;
    std::vector<DataSetPiece<UnstructuredGridPiece>> pieces;
    friend bool operator==(const UnstructuredGrid&, const UnstructuredGrid&) = default;
  };
  struct PolyData {
    std::optional<DataSetMetaData> meta;
    std::vector<DataSetPiece<PolyDataPiece>> pieces;
    friend bool operator==(const PolyData&, const PolyData&) = default;
  };
  // A legacy file whose only content is a FIELD block.
  struct Field {
    std::string name;
    std::vector<FieldArray> arrays;
    friend bool operator==(const Field&, const Field&) = default;
  };
  std::variant<ImageData, StructuredGrid, RectilinearGrid, UnstructuredGrid, PolyData, Field> value;
  friend bool operator==(const DataSet&, const DataSet&) = default;
};

struct VtkDocument {
  VtkVersion version;
  std::string title;
  ByteOrder byte_order = ByteOrder::BigEndian;
  DataSet data;
  std::optional<std::string> file_path;
  friend bool operator==(const VtkDocument&, const VtkDocument&) = default;
};

// The data set of the piece's kind holding exactly this one piece, inline,
// without meta data; grids take a copy of the piece's extent.
DataSet data_set_from_piece(StructuredGridPiece piece);
DataSet data_set_from_piece(RectilinearGridPiece piece);
DataSet data_set_from_piece(UnstructuredGridPiece piece);
DataSet data_set_from_piece(PolyDataPiece piece);

// A cell list as connectivity and end offsets.
struct CellOffsets {
  std::vector<std::uint64_t> connectivity;
  std::vector<std::uint64_t> offsets;
  friend bool operator==(const CellOffsets&, const CellOffsets&) = default;
};

// Converts a cell list into connectivity and end offsets. A Legacy list must
// hold exactly num_cells count-prefixed groups; an Offsets list must have
// offsets that never decrease and never pass the end of the connectivity.
// A list that breaks its rule gives nothing: it cannot be walked safely.
std::optional<CellOffsets> vertex_numbers_to_offsets(VertexNumbers numbers);

}  // namespace vav_id::model
