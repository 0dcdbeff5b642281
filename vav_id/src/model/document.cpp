/*
 * Holds the lookups and conversions that go with the document model. Cell type codes and names
 * both go through one table of consecutive code ranges, so a code is known exactly when it has a
 * name. The data_set_from_piece overloads wrap a single piece into a whole data set by moving its
 * arrays, and vertex_numbers_to_offsets brings both ways of storing cells into one form, refusing
 * lists that contradict themselves.
 */
#include "vav_id/model/document.hpp"

#include <array>
#include <span>

#include "../large_lists.hpp"

namespace vav_id::model {
namespace {

// Position in each of these lists decides the code: the first name has its row's first_code and
// each later name one more. Inserting or reordering names therefore shifts the codes behind them.
constexpr std::string_view kLinear[] = {"Vertex", "PolyVertex", "Line",  "PolyLine",   "Triangle", "TriangleStrip",
                                       "Polygon", "Pixel",     "Quad",  "Tetra",      "Voxel",    "Hexahedron",
                                       "Wedge",   "Pyramid"};
constexpr std::string_view kQuadratic[] = {
    "QuadraticEdge",        "QuadraticTriangle",      "QuadraticQuad",        "QuadraticTetra",
    "QuadraticHexahedron",  "QuadraticWedge",         "QuadraticPyramid",     "BiquadraticQuad",
    "TriquadraticHexahedron", "QuadraticLinearQuad",  "QuadraticLinearWedge", "BiquadraticQuadraticWedge",
    "BiquadraticQuadraticHexahedron", "BiquadraticTriangle", "CubicLine"};
constexpr std::string_view kPointSets[] = {"ConvexPointSet", "Polyhedron"};
constexpr std::string_view kParametric[] = {"ParametricCurve",       "ParametricSurface",     "ParametricTriSurface",
                                            "ParametricQuadSurface", "ParametricTetraRegion", "ParametricHexRegion"};
constexpr std::string_view kHigherOrder[] = {"HigherOrderEdge",    "HigherOrderTriangle",    "HigherOrderQuad",
                                             "HigherOrderPolygon", "HigherOrderTetrahedron", "HigherOrderWedge",
                                             "HigherOrderPyramid", "HigherOrderHexahedron"};
constexpr std::string_view kLagrange[] = {"LagrangeCurve",       "LagrangeTriangle",   "LagrangeQuadrilateral",
                                          "LagrangeTetrahedron", "LagrangeHexahedron", "LagrangeWedge",
                                          "LagrangePyramid"};
constexpr std::string_view kBezier[] = {"BezierCurve",      "BezierTriangle", "BezierQuadrilateral", "BezierTetrahedron",
                                        "BezierHexahedron", "BezierWedge",    "BezierPyramid"};

struct CellTypeRow {
  std::uint8_t first_code;
  std::span<const std::string_view> names;  // consecutive codes from first_code
};

// The ranges must not overlap, since row_of takes the first match. The gaps are codes without a
// type: kLinear ends at 14 and kQuadratic starts at 21, so 15 to 20 are unknown.
constexpr std::array<CellTypeRow, 7> kCellTypeRows{{
    {1, kLinear},
    {21, kQuadratic},
    {41, kPointSets},
    {51, kParametric},
    {60, kHigherOrder},
    {68, kLagrange},
    {75, kBezier},
}};

const CellTypeRow* row_of(std::uint8_t code) {
  for (const auto& row : kCellTypeRows) {
    // The lower bound is tested first so that the subtraction can't go negative and wrap in the
    // cast. Code 68 is 8 past first_code 60, beyond that row's 8 names, and so falls to the row
    // starting at 68.
    if (code >= row.first_code && static_cast<std::size_t>(code - row.first_code) < row.names.size()) return &row;
  }
  return nullptr;
}

}  // namespace

std::string_view compressor_name(Compressor compressor) noexcept {
  switch (compressor) {
    case Compressor::LZ4: return "LZ4";
    case Compressor::ZLib: return "ZLib";
    case Compressor::LZMA: return "LZMA";
    case Compressor::None: return "None";
  }
  return "None";
}

std::string_view scalar_type_name(ScalarType type) noexcept {
  static constexpr std::array<std::string_view, 11> kNames{"Bit", "U8",  "I8",  "U16", "I16", "U32",
                                                           "I32", "U64", "I64", "F32", "F64"};
  // The enumerator's numeric value is the index, with no range check, so the names here and the
  // widths below must follow the order of ScalarType.
  return kNames[static_cast<std::size_t>(type)];
}

std::size_t scalar_type_width(ScalarType type) noexcept {
  static constexpr std::array<std::size_t, 11> kWidths{1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
  return kWidths[static_cast<std::size_t>(type)];
}

std::size_t DataBuffer::size() const noexcept {
  return std::visit(
      [](const auto& v) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Bits>) {
          // Bits are counted in packed bytes, not in single bits; the other alternatives count
          // their values.
          return v.bytes.size();
        } else {
          return v.size();
        }
      },
      values);
}

std::optional<CellType> cell_type_from_code(std::uint8_t code) noexcept {
  if (row_of(code) == nullptr) return std::nullopt;
  return static_cast<CellType>(code);
}

std::string_view cell_type_name(CellType type) noexcept {
  const auto code = static_cast<std::uint8_t>(type);
  const CellTypeRow* row = row_of(code);
  if (row == nullptr) return "Invalid";
  return row->names[code - row->first_code];
}

namespace {
// A list holding the one piece. (A braced list would copy the piece: the
// elements of an initializer list cannot be moved from.)
template <class P>
std::vector<DataSetPiece<P>> only_piece(P piece) {
  std::vector<DataSetPiece<P>> pieces;
  pieces.push_back(DataSetPiece<P>::inline_piece(std::move(piece)));
  return pieces;
}
}  // namespace

DataSet data_set_from_piece(StructuredGridPiece piece) {
  // Copied before the piece is moved away, because the data set and its one piece both keep the
  // extent.
  Extent extent = piece.extent;
  return {DataSet::StructuredGrid{std::move(extent), std::nullopt, only_piece(std::move(piece))}};
}

DataSet data_set_from_piece(RectilinearGridPiece piece) {
  Extent extent = piece.extent;
  return {DataSet::RectilinearGrid{std::move(extent), std::nullopt, only_piece(std::move(piece))}};
}

DataSet data_set_from_piece(UnstructuredGridPiece piece) {
  return {DataSet::UnstructuredGrid{std::nullopt, only_piece(std::move(piece))}};
}

DataSet data_set_from_piece(PolyDataPiece piece) {
  return {DataSet::PolyData{std::nullopt, only_piece(std::move(piece))}};
}

// Returns end positions, one per cell, with the counts removed from the connectivity. Legacy
// vertices 3 0 1 2 2 4 5 with 2 cells give connectivity 0 1 2 4 5 and offsets 3 5. An inconsistent
// list gives nullopt.
std::optional<CellOffsets> vertex_numbers_to_offsets(VertexNumbers numbers) {
  if (auto* given = std::get_if<VertexNumbers::Offsets>(&numbers.value)) {
    // One branch-free sweep over what may be millions of offsets.
    std::uint64_t previous = 0;
    bool sound = true;
    for (const std::uint64_t offset : given->offsets) {
      sound &= offset >= previous;
      previous = offset;
    }
    // Offsets that never decrease have their largest value last, so this one comparison bounds
    // them all. An empty list leaves previous at 0 and passes.
    if (!sound || previous > given->connectivity.size()) return std::nullopt;
    return CellOffsets{std::move(given->connectivity), std::move(given->offsets)};
  }
  const auto& legacy = std::get<VertexNumbers::Legacy>(numbers.value);
  const std::vector<std::uint32_t>& v = legacy.vertices;
  const std::size_t n = legacy.num_cells;
  // Each cell needs at least its count, and without this test v.size() - n below would wrap to a
  // huge reservation.
  if (v.size() < n) return std::nullopt;
  CellOffsets result;
  detail::reserve_large(result.connectivity, v.size() - n);
  detail::reserve_large(result.offsets, n);
  std::uint64_t sum = 0;
  std::size_t i = 0;
  while (i < v.size()) {
    // Every group is a count followed by that many indices; a group that runs
    // past the end or one group too many makes the list malformed.
    if (result.offsets.size() == n) return std::nullopt;
    const std::uint32_t count = v[i++];
    // Compared with what is left rather than by adding count to i, so the sum can't overflow.
    if (count > v.size() - i) return std::nullopt;
    sum += count;
    result.offsets.push_back(sum);
    result.connectivity.insert(result.connectivity.end(), v.begin() + static_cast<std::ptrdiff_t>(i),
                               v.begin() + static_cast<std::ptrdiff_t>(i + count));
    i += count;
  }
  // Catches too few groups: the input ran out before n cells were read.
  if (result.offsets.size() != n || result.connectivity.size() != v.size() - n) return std::nullopt;
  return result;
}

}  // namespace vav_id::model
