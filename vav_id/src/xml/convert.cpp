/*
 * Turns a parsed VTK XML record into the in-memory document model, with numeric arrays decoded and
 * checked on the way. vtk_file_to_document decodes everything: it compares the declared type with
 * the element found, builds a Context from the file's byte order, header type and compressor, and
 * hands each piece to the converter for its kind, stopping at the first error.
 * vtk_file_to_document_streaming instead leaves large lists of a one-piece unstructured grid in
 * the file's text, where ListReader reads them in windows and restore_streamed_lists can decode
 * them into the piece later. Conversion moves data out of the record, so a record is good for one
 * conversion.
 */
#include "vav_id/xml/convert.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vav_id::xml {
namespace {

using model::DataSet;
using model::DataSetPiece;

// A value, or the validation error that ends the conversion. Helpers pass the error up unchanged,
// and the two document functions wrap it in an XmlError at the end.
template <class T>
using Converted = std::expected<T, ValidationError>;

// The six numbers are low and high bounds taken in pairs per axis: {0, 10, 0, 5, 0, 0} becomes {0,
// 10}, {0, 5} and {0, 0}. Bounds in the wrong order are passed on as they are.
model::Extent ranges(const ExtentText& e) {
  return model::Extent{model::Extent::Ranges{{e[0], e[1]}, {e[2], e[3]}, {e[4], e[5]}}};
}

// Both bounds are included: 0 to 10 is 11 points, 3 to 3 is one, and a high bound below the low
// one is none. The subtraction runs in 64 bits because the full 32-bit range would overflow:
// -2147483648 to 2147483647 gives 4294967296.
std::uint64_t axis_points(std::int32_t lo, std::int32_t hi) {
  return hi < lo ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo) + 1;
}

// What decoding needs besides the array itself. The appended section is not owned and is null when
// the file has none, so the file record has to outlive the Context.
struct Context {
  const AppendedData* appended;
  DecodeSettings settings;

  Converted<model::FieldArray> decode(DataArray array, std::uint64_t tuples) const {
    return data_array_to_buffer(std::move(array), tuples, appended, settings);
  }
  // Drops the decoded name and component count, for arrays whose role is known from their place in
  // the file, such as points, coordinates and cell types.
  Converted<model::DataBuffer> buffer(DataArray array, std::uint64_t tuples) const {
    auto a = decode(std::move(array), tuples);
    if (!a) return std::unexpected(std::move(a.error()));
    return std::move(a->data);
  }
  // Gives 64-bit indices whatever type the file stores. A buffer that already holds unsigned
  // 64-bit values is moved out; other types go through buffer_to_u64_list, whose refusal becomes
  // InvalidDataFormat.
  Converted<std::vector<std::uint64_t>> indices(DataArray array, std::uint64_t tuples) const {
    // Signed 64-bit indices stored as bytes decode as unsigned ones, so the
    // list is kept rather than copied; a negative index has its top bit set.
    const bool as_unsigned = array.scalar_type == XmlScalarType::Int64 && array.format != DataArrayFormat::Ascii;
    if (as_unsigned) array.scalar_type = XmlScalarType::UInt64;
    auto b = buffer(std::move(array), tuples);
    if (!b) return std::unexpected(std::move(b.error()));
    if (auto* kept = std::get_if<std::vector<std::uint64_t>>(&b->values)) {
      // The sweep is limited to relabelled arrays, since in a true UInt64 array the top bit is
      // part of a valid number and not a sign.
      if (as_unsigned) {
        // One branch-free sweep: any top bit set is a negative index.
        std::uint64_t bits = 0;
        for (const std::uint64_t v : *kept) bits |= v;
        if ((bits >> 63) != 0) return std::unexpected(ValidationError::InvalidDataFormat{});
      }
      return std::move(*kept);
    }
    // Narrower types and Int64 written as text arrive here and pay for a copy.
    auto list = buffer_to_u64_list(*b);
    if (!list) return std::unexpected(ValidationError::InvalidDataFormat{});
    return std::move(*list);
  }
};

// Every array must decode: an attribute that cannot be read is an error of
// the file, not an array to leave out.
Converted<std::vector<model::Attribute>> attributes_from_xml(AttributeData data, std::uint64_t tuples,
                                                             const Context& context) {
  // The result keeps the order of the file. The first array that fails ends the loop, and the
  // attributes gathered so far are dropped.
  std::vector<model::Attribute> out;
  out.reserve(data.data_array.size());
  for (DataArray& array : data.data_array) {
    auto decoded = context.decode(std::move(array), tuples);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // The role can be settled only after decoding, because the array has been moved away by then
    // and its name and component count are read from the decoded result.
    model::ElementType role = element_type_for_array(data.scalars, data.vectors, data.normals, data.tensors,
                                                     data.tcoords, decoded->name, decoded->components);
    out.push_back({model::AttributeArray{std::move(decoded->name), std::move(role), std::move(decoded->data)}});
  }
  return out;
}

// Consumes just the point and cell data of the piece, so callers may take its points or cells
// before this call. Point arrays must match the number of points and cell arrays the number of
// cells; a fault in the point data is reported first.
Converted<model::Attributes> piece_attributes(Piece& piece, std::uint64_t points, std::uint64_t cells,
                                              const Context& context) {
  auto point = attributes_from_xml(std::move(piece.point_data), points, context);
  if (!point) return std::unexpected(std::move(point.error()));
  auto cell = attributes_from_xml(std::move(piece.cell_data), cells, context);
  if (!cell) return std::unexpected(std::move(cell.error()));
  return model::Attributes{std::move(*point), std::move(*cell)};
}

// Takes the coordinates out of the piece, which leaves its attributes untouched for
// piece_attributes.
Converted<model::DataBuffer> piece_points(Piece& piece, std::uint64_t count, const Context& context) {
  // No variant names a piece without points; the file is refused all the same.
  if (!piece.points) return std::unexpected(ValidationError::InvalidDataFormat{});
  return context.buffer(std::move(piece.points->data_array), count);
}

// Offsets have to be decoded before connectivity, because they alone tell how long the
// connectivity array should be.
Converted<model::VertexNumbers> vertex_numbers_from_topo(Topo topo, std::uint64_t cells, const Context& context) {
  auto offsets = context.indices(std::move(topo.offsets), cells);
  if (!offsets) return std::unexpected(std::move(offsets.error()));
  // Each offset is the end of its cell's vertices, so the last one is the total: offsets 3, 7, 12
  // describe three cells with 12 connectivity entries. Without offsets the expected length is
  // zero, and back() must not be called.
  const std::uint64_t n = offsets->empty() ? 0 : offsets->back();
  auto connectivity = context.indices(std::move(topo.connectivity), n);
  if (!connectivity) return std::unexpected(std::move(connectivity.error()));
  return model::VertexNumbers{model::VertexNumbers::Offsets{std::move(*connectivity), std::move(*offsets)}};
}

// Puts the refused code into the error, so that the message can name it.
Converted<model::CellType> check_cell_type(std::uint8_t code) {
  auto type = model::cell_type_from_code(code);
  if (!type) return std::unexpected(ValidationError::InvalidCellType{code});
  return *type;
}

// Decodes one code per cell, checks that every code is known, then copies the whole list in one go
// instead of converting cell by cell.
Converted<std::vector<model::CellType>> cell_types_from(DataArray array, std::uint64_t count,
                                                        const Context& context) {
  auto type_values = context.buffer(std::move(array), count);
  if (!type_values) return std::unexpected(std::move(type_values.error()));
  // The usual UInt8 codes are taken as they are, other types converted.
  std::optional<std::vector<std::uint8_t>> converted;
  // This points into type_values or, further down, into converted, so both must stay alive and
  // unchanged until the copy at the end.
  const std::vector<std::uint8_t>* codes = type_values->as<std::uint8_t>();
  if (!codes) {
    converted = buffer_to_u8_list(*type_values);
    if (!converted) return std::unexpected(ValidationError::InvalidDataFormat{});
    codes = &*converted;
  }
  // A lookup table for all 256 byte values, filled on the first call and shared by later ones, so
  // that checking a cell costs one array access.
  static const std::array<bool, 256> kKnown = [] {
    std::array<bool, 256> known{};
    for (std::size_t c = 0; c < known.size(); ++c) known[c] = model::cell_type_from_code(std::uint8_t(c)).has_value();
    return known;
  }();
  // The first pass does not stop early, which keeps the usual case of valid codes free of
  // branches. The second pass runs only after a failure and finds the first unknown code, which is
  // the one reported.
  bool all_known = true;
  for (const std::uint8_t code : *codes) all_known &= kKnown[code];
  if (!all_known) {
    for (const std::uint8_t code : *codes)
      if (auto type = check_cell_type(code); !type) return std::unexpected(std::move(type.error()));
  }
  // The copy takes each byte as the enum value itself. That holds only while CellType is one byte
  // wide and the codes have been checked, so neither step may be dropped.
  static_assert(sizeof(model::CellType) == 1);
  std::vector<model::CellType> types(codes->size());
  std::memcpy(types.data(), codes->data(), codes->size());
  return types;
}

// Types come first, then offsets, then connectivity. The order decides which error is reported
// when several arrays are damaged, and the streaming path keeps to the same order.
Converted<model::CellArray> cell_array_from_cells(Cells cells, std::uint64_t count, const Context& context) {
  auto types = cell_types_from(std::move(cells.types), count, context);
  if (!types) return std::unexpected(std::move(types.error()));
  auto numbers = vertex_numbers_from_topo(Topo{std::move(cells.connectivity), std::move(cells.offsets)}, count,
                                          context);
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  return model::CellArray{std::move(*numbers), std::move(*types)};
}

Converted<std::optional<model::VertexNumbers>> optional_topo(std::optional<Topo> topo, std::uint64_t cells,
                                                             const Context& context) {
  // A missing list is a success holding an empty optional, which callers can tell apart from a
  // list that failed to decode.
  if (!topo) return std::optional<model::VertexNumbers>{};
  auto v = vertex_numbers_from_topo(std::move(*topo), cells, context);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<model::VertexNumbers>(std::move(*v));
}

Converted<DataSetPiece<model::ImageDataPiece>> image_data_piece_from_xml(Piece piece, const ExtentText& whole,
                                                                         const Context& context) {
  // A piece without its own extent covers the whole one. The extent also fixes the expected array
  // lengths: {0, 2, 0, 1, 0, 0} asks for 3 * 2 * 1 = 6 point tuples and 2 * 1 = 2 cell tuples.
  const ExtentText extent = piece.extent.value_or(whole);
  auto data = piece_attributes(piece, extent_point_count(extent), extent_cell_count(extent), context);
  if (!data) return std::unexpected(std::move(data.error()));
  return DataSetPiece<model::ImageDataPiece>::inline_piece({ranges(extent), std::move(*data)});
}

Converted<DataSetPiece<model::StructuredGridPiece>> structured_grid_piece_from_xml(Piece piece,
                                                                                   const ExtentText& whole,
                                                                                   const Context& context) {
  const ExtentText extent = piece.extent.value_or(whole);
  // One coordinate tuple is expected for each grid point, counted from the extent rather than from
  // a count stored in the piece.
  auto points = piece_points(piece, extent_point_count(extent), context);
  if (!points) return std::unexpected(std::move(points.error()));
  auto data = piece_attributes(piece, extent_point_count(extent), extent_cell_count(extent), context);
  if (!data) return std::unexpected(std::move(data.error()));
  return DataSetPiece<model::StructuredGridPiece>::inline_piece(
      {ranges(extent), std::move(*points), std::move(*data)});
}

Converted<DataSetPiece<model::RectilinearGridPiece>> rectilinear_grid_piece_from_xml(Piece piece,
                                                                                     const ExtentText& whole,
                                                                                     const Context& context) {
  const ExtentText extent = piece.extent.value_or(whole);
  // Without coordinates the grid has no geometry, so this is refused before any array is decoded.
  if (!piece.coordinates) return std::unexpected(ValidationError::MissingCoordinates{});
  // The arrays stand for x, y and z in this order. Each holds values for its own axis only, so a
  // grid of 3 by 4 by 5 points needs 3 + 4 + 5 = 12 values rather than 60.
  auto& arrays = piece.coordinates->data_array;
  auto x = context.buffer(std::move(arrays[0]), axis_points(extent[0], extent[1]));
  if (!x) return std::unexpected(std::move(x.error()));
  auto y = context.buffer(std::move(arrays[1]), axis_points(extent[2], extent[3]));
  if (!y) return std::unexpected(std::move(y.error()));
  auto z = context.buffer(std::move(arrays[2]), axis_points(extent[4], extent[5]));
  if (!z) return std::unexpected(std::move(z.error()));
  auto data = piece_attributes(piece, extent_point_count(extent), extent_cell_count(extent), context);
  if (!data) return std::unexpected(std::move(data.error()));
  return DataSetPiece<model::RectilinearGridPiece>::inline_piece(
      {ranges(extent), model::Coordinates{std::move(*x), std::move(*y), std::move(*z)}, std::move(*data)});
}

// Decodes verts, lines, strips and polys in that order, then points, then attributes. The parts
// are put together only after all have succeeded, so an error never yields a half-filled piece.
Converted<DataSetPiece<model::PolyDataPiece>> poly_data_piece_from_xml(Piece piece, const Context& context) {
  model::PolyDataPiece out;
  auto verts = optional_topo(std::move(piece.verts), piece.number_of_verts, context);
  if (!verts) return std::unexpected(std::move(verts.error()));
  auto lines = optional_topo(std::move(piece.lines), piece.number_of_lines, context);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto strips = optional_topo(std::move(piece.strips), piece.number_of_strips, context);
  if (!strips) return std::unexpected(std::move(strips.error()));
  auto polys = optional_topo(std::move(piece.polys), piece.number_of_polys, context);
  if (!polys) return std::unexpected(std::move(polys.error()));
  auto points = piece_points(piece, piece.number_of_points, context);
  if (!points) return std::unexpected(std::move(points.error()));
  // Cell data runs over the four lists taken together: 2 verts, 3 lines, no strips and 5 polys
  // need 10 tuples in each cell array. The counts stated in the piece are used even for a list
  // that is absent. Starting with a 64-bit operand keeps the sum from being formed in a narrower
  // type.
  const std::uint64_t cells = std::uint64_t{piece.number_of_verts} + piece.number_of_lines + piece.number_of_strips +
                              piece.number_of_polys;
  auto data = piece_attributes(piece, piece.number_of_points, cells, context);
  if (!data) return std::unexpected(std::move(data.error()));
  out.points = std::move(*points);
  out.verts = std::move(*verts);
  out.lines = std::move(*lines);
  out.strips = std::move(*strips);
  out.polys = std::move(*polys);
  out.data = std::move(*data);
  return DataSetPiece<model::PolyDataPiece>::inline_piece(std::move(out));
}

Converted<DataSetPiece<model::UnstructuredGridPiece>> unstructured_grid_piece_from_xml(Piece piece,
                                                                                       const Context& context) {
  // A piece without a cells section keeps this empty list of offsets, connectivity and types. Its
  // cell attributes are still measured against the stated number of cells.
  model::CellArray cells{model::VertexNumbers{model::VertexNumbers::Offsets{}}, {}};
  if (piece.cells) {
    auto c = cell_array_from_cells(std::move(*piece.cells), piece.number_of_cells, context);
    if (!c) return std::unexpected(std::move(c.error()));
    cells = std::move(*c);
  }
  auto points = piece_points(piece, piece.number_of_points, context);
  if (!points) return std::unexpected(std::move(points.error()));
  auto data = piece_attributes(piece, piece.number_of_points, piece.number_of_cells, context);
  if (!data) return std::unexpected(std::move(data.error()));
  return DataSetPiece<model::UnstructuredGridPiece>::inline_piece(
      {std::move(*points), std::move(cells), std::move(*data)});
}

// These are the types that read_indices and ListReader can widen to 64 bits. Index arrays of other
// types are decoded whole instead of streamed.
bool integer_indices(XmlScalarType type) {
  return type == XmlScalarType::Int64 || type == XmlScalarType::UInt64 || type == XmlScalarType::Int32 ||
         type == XmlScalarType::UInt32;
}

// Whether the array's text lies in the file's bytes, which outlive the
// record, rather than in the record.
bool text_in_file(const DataArray& array, const std::optional<AppendedData>& appended) {
  // An appended section owned by the record would disappear with it, so only one that borrows the
  // file's bytes counts.
  if (array.format == DataArrayFormat::Appended) return appended && !appended->owned;
  // Arrays written as text numbers, and arrays without content, are never streamed.
  if (array.format != DataArrayFormat::Binary || array.data.empty()) return false;
  // The first content item decides. A null borrowed pointer is taken to mean that the text is not
  // in the file's bytes.
  const auto* text = std::get_if<DataArrayItem::Text>(&array.data.front().value);
  return text != nullptr && text->borrowed.data() != nullptr;
}

// An array left in the file's text, located as data_array_to_buffer would
// decode it.
Converted<StreamedArray> streamed_array(const DataArray& array, std::uint64_t tuples, const Context& context) {
  // The file's compressor alone picks the alternative, so all streamed lists of one document are
  // of the same kind. Both calls may fail here, before any value is handed to a reader.
  if (context.settings.compressor == model::Compressor::None) {
    auto plain = plain_array(array, tuples, context.appended, context.settings);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return StreamedArray{std::move(*plain)};
  }
  auto compressed = compressed_array(array, tuples, context.appended, context.settings);
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  return StreamedArray{std::move(*compressed)};
}

// The last value of a compressed index array, its last block alone
// inflated.
Converted<std::uint64_t> last_index(const CompressedArray& array) {
  // The array must not be empty, since count - 1 would wrap around; streamed_indices checks this
  // before calling.
  CompressedWindows blocks(array, 1);
  auto window = blocks.at(array.count - 1);
  if (!window) return std::unexpected(std::move(window.error()));
  // A window reports the index of its first value, so the position inside it is a difference: with
  // 1000 values and a window starting at 900, the last value is at 99.
  const std::uint64_t at = array.count - 1 - window->first;
  if (xml_scalar_type_size(array.type) == 8) return static_cast<const std::uint64_t*>(window->values)[at];
  const std::uint32_t narrow = static_cast<const std::uint32_t*>(window->values)[at];
  // Int32 is widened with its sign, so a stored -1 becomes a 64-bit value with its top bit set,
  // which the caller tests for. The same bits as UInt32 stay 4294967295.
  if (array.type == XmlScalarType::Int32)
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(narrow)));
  return narrow;
}

// An index array located as Context::indices decodes it. A plain one's
// values are read in order to refuse negative ones as it does; `last`
// becomes the last value and `ordered` whether none is below the one
// before it. A compressed one is looked over as it is read (see
// StreamedLists::Cells); only its last value is read here. `is_signed` says
// whether its numbers are.
Converted<StreamedArray> streamed_indices(DataArray& array, std::uint64_t tuples, const Context& context,
                                          std::uint64_t* last, bool* ordered, bool* is_signed) {
  // Noted before the next line relabels Int64 as UInt64, after which the array itself no longer
  // shows that its numbers are signed.
  const bool signed_type = array.scalar_type == XmlScalarType::Int64 || array.scalar_type == XmlScalarType::Int32;
  if (array.scalar_type == XmlScalarType::Int64) array.scalar_type = XmlScalarType::UInt64;
  *is_signed = signed_type;
  auto located = streamed_array(array, tuples, context);
  if (!located) return located;
  if (const auto* compressed = std::get_if<CompressedArray>(&*located)) {
    // For an empty array `last` is left alone, so the caller has to start it at zero. `ordered` is
    // not written for compressed arrays at all.
    if (last && compressed->count > 0) {
      auto value = last_index(*compressed);
      if (!value) return std::unexpected(std::move(value.error()));
      if (signed_type && (*value >> 63) != 0) return std::unexpected(ValidationError::InvalidDataFormat{});
      *last = *value;
    }
    return located;
  }
  ListReader<std::uint64_t> reader(*located);
  // Starting from zero lets any first value pass. Equal neighbours are in order too, so 3, 3, 7 is
  // sound while 3, 7, 5 is not.
  std::uint64_t previous = 0, bits = 0;
  bool sound = true;
  for (std::uint64_t at = 0; at < reader.size();) {
    auto run = reader.at(at);
    if (!run) return std::unexpected(std::move(run.error()));
    // A run contains the index asked for but may begin before it, so the values ahead of `at` are
    // skipped. Moving on to the end of the run then visits each value once.
    for (const std::uint64_t v : run->values.subspan(static_cast<std::size_t>(at - run->first))) {
      bits |= v;
      sound &= v >= previous;
      previous = v;
    }
    at = run->first + run->values.size();
  }
  // Signed values are widened with their sign: a negative one has the top bit.
  if (signed_type && (bits >> 63) != 0) return std::unexpected(ValidationError::InvalidDataFormat{});
  // An empty array comes out with a last value of zero and counts as ordered.
  if (last) *last = previous;
  if (ordered) *ordered = sound;
  return located;
}

// Runs the converter over the pieces in file order and gives up at the first error. Each piece is
// moved into the converter, which leaves the input vector holding emptied records.
template <class P, class Convert>
Converted<std::vector<DataSetPiece<P>>> serial_pieces(std::vector<Piece>& pieces, Convert convert) {
  std::vector<DataSetPiece<P>> out;
  out.reserve(pieces.size());
  for (Piece& piece : pieces) {
    auto p = convert(std::move(piece));
    if (!p) return std::unexpected(std::move(p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

// Keeps just the path and, if stated, the extent of each referenced piece. No referenced file is
// opened here, so this step has no error to report.
template <class P>
std::vector<DataSetPiece<P>> source_pieces_from_xml(std::vector<PieceSource>& sources) {
  std::vector<DataSetPiece<P>> out;
  out.reserve(sources.size());
  for (PieceSource& s : sources) {
    // Built in place: a Source alternative is the piece's default.
    auto& source = std::get<typename DataSetPiece<P>::Source>(out.emplace_back().value);
    source.path = std::move(s.source);
    if (s.extent) source.extent = ranges(*s.extent);
  }
  return out;
}

// Describes the arrays of a parallel file without their values. An absent section gives an empty
// list, and roles come from the same rules as for decoded arrays, so both descriptions agree for
// equal names and component counts.
std::vector<model::ArrayMetaData> attributes_meta_data_from_xml(const std::optional<PAttributeData>& data) {
  std::vector<model::ArrayMetaData> out;
  if (!data) return out;
  for (const PDataArray& a : data->data_array) {
    out.push_back({a.name,
                   element_type_for_array(data->scalars, data->vectors, data->normals, data->tensors, data->tcoords,
                                          a.name, a.number_of_components),
                   scalar_type_of(a.scalar_type)});
  }
  return out;
}

// Works for any record with point_data and cell_data members, which the parallel record types
// share.
template <class Record>
model::AttributesMetaData meta_attributes(const Record& r) {
  return {attributes_meta_data_from_xml(r.point_data), attributes_meta_data_from_xml(r.cell_data)};
}

bool kinds_agree(DataSetType type, XmlDataSet::Element element) {
  using E = XmlDataSet::Element;
  // The declared type must match its own element exactly; a serial type does not accept the
  // parallel element of the same shape. A value outside the enumerators ends in false.
  switch (type) {
    case DataSetType::ImageData: return element == E::ImageData;
    case DataSetType::PolyData: return element == E::PolyData;
    case DataSetType::RectilinearGrid: return element == E::RectilinearGrid;
    case DataSetType::StructuredGrid: return element == E::StructuredGrid;
    case DataSetType::UnstructuredGrid: return element == E::UnstructuredGrid;
    case DataSetType::PImageData: return element == E::PImageData;
    case DataSetType::PPolyData: return element == E::PPolyData;
    case DataSetType::PRectilinearGrid: return element == E::PRectilinearGrid;
    case DataSetType::PStructuredGrid: return element == E::PStructuredGrid;
    case DataSetType::PUnstructuredGrid: return element == E::PUnstructuredGrid;
  }
  return false;
}

// The element chooses the branch, and the record must hold the matching alternative, or std::get
// throws. The record type alone would not be enough: structured and rectilinear grids share Grid,
// and unstructured grids and poly data share Unstructured.
Converted<DataSet> data_set_from_xml(XmlDataSet& set, const Context& context) {
  using E = XmlDataSet::Element;
  switch (set.element) {
    case E::ImageData: {
      auto& r = std::get<ImageData>(set.record);
      auto pieces = serial_pieces<model::ImageDataPiece>(
          r.pieces, [&](Piece p) { return image_data_piece_from_xml(std::move(p), r.whole_extent, context); });
      if (!pieces) return std::unexpected(std::move(pieces.error()));
      // Serial sets carry no metadata, as their inline pieces hold the arrays themselves. The
      // parallel branches below do the reverse, with metadata and a list of sources.
      return DataSet{DataSet::ImageData{ranges(r.whole_extent), r.origin, r.spacing, std::nullopt, std::move(*pieces)}};
    }
    case E::StructuredGrid: {
      auto& r = std::get<Grid>(set.record);
      auto pieces = serial_pieces<model::StructuredGridPiece>(
          r.pieces, [&](Piece p) { return structured_grid_piece_from_xml(std::move(p), r.whole_extent, context); });
      if (!pieces) return std::unexpected(std::move(pieces.error()));
      return DataSet{DataSet::StructuredGrid{ranges(r.whole_extent), std::nullopt, std::move(*pieces)}};
    }
    case E::RectilinearGrid: {
      auto& r = std::get<Grid>(set.record);
      auto pieces = serial_pieces<model::RectilinearGridPiece>(
          r.pieces, [&](Piece p) { return rectilinear_grid_piece_from_xml(std::move(p), r.whole_extent, context); });
      if (!pieces) return std::unexpected(std::move(pieces.error()));
      return DataSet{DataSet::RectilinearGrid{ranges(r.whole_extent), std::nullopt, std::move(*pieces)}};
    }
    case E::UnstructuredGrid: {
      auto& r = std::get<Unstructured>(set.record);
      auto pieces = serial_pieces<model::UnstructuredGridPiece>(
          r.pieces, [&](Piece p) { return unstructured_grid_piece_from_xml(std::move(p), context); });
      if (!pieces) return std::unexpected(std::move(pieces.error()));
      return DataSet{DataSet::UnstructuredGrid{std::nullopt, std::move(*pieces)}};
    }
    case E::PolyData: {
      auto& r = std::get<Unstructured>(set.record);
      auto pieces = serial_pieces<model::PolyDataPiece>(
          r.pieces, [&](Piece p) { return poly_data_piece_from_xml(std::move(p), context); });
      if (!pieces) return std::unexpected(std::move(pieces.error()));
      return DataSet{DataSet::PolyData{std::nullopt, std::move(*pieces)}};
    }
    // From here on the parallel kinds are handled. They decode no arrays, so these branches cannot
    // return a validation error.
    case E::PImageData: {
      auto& r = std::get<PImageData>(set.record);
      model::DataSetMetaData meta{model::DataSetMetaData::ImageData{r.ghost_level, meta_attributes(r)}};
      return DataSet{DataSet::ImageData{ranges(r.whole_extent), r.origin, r.spacing, std::move(meta),
                                        source_pieces_from_xml<model::ImageDataPiece>(r.pieces)}};
    }
    case E::PStructuredGrid: {
      auto& r = std::get<PStructuredGrid>(set.record);
      model::DataSetMetaData meta{model::DataSetMetaData::StructuredGrid{
          r.ghost_level, scalar_type_of(r.points.data_array.scalar_type), meta_attributes(r)}};
      return DataSet{DataSet::StructuredGrid{ranges(r.whole_extent), std::move(meta),
                                             source_pieces_from_xml<model::StructuredGridPiece>(r.pieces)}};
    }
    case E::PRectilinearGrid: {
      auto& r = std::get<PRectilinearGrid>(set.record);
      // The coordinate arrays of a parallel file matter only for their scalar types, again in the
      // order x, y, z.
      const auto& c = r.coords.data_array;
      model::DataSetMetaData meta{model::DataSetMetaData::RectilinearGrid{
          r.ghost_level,
          {scalar_type_of(c[0].scalar_type), scalar_type_of(c[1].scalar_type), scalar_type_of(c[2].scalar_type)},
          meta_attributes(r)}};
      return DataSet{DataSet::RectilinearGrid{ranges(r.whole_extent), std::move(meta),
                                              source_pieces_from_xml<model::RectilinearGridPiece>(r.pieces)}};
    }
    case E::PUnstructuredGrid: {
      auto& r = std::get<PUnstructured>(set.record);
      model::DataSetMetaData meta{model::DataSetMetaData::UnstructuredGrid{
          r.ghost_level, scalar_type_of(r.points.data_array.scalar_type), meta_attributes(r)}};
      return DataSet{DataSet::UnstructuredGrid{std::move(meta),
                                               source_pieces_from_xml<model::UnstructuredGridPiece>(r.pieces)}};
    }
    case E::PPolyData: {
      auto& r = std::get<PUnstructured>(set.record);
      model::DataSetMetaData meta{model::DataSetMetaData::PolyData{
          r.ghost_level, scalar_type_of(r.points.data_array.scalar_type), meta_attributes(r)}};
      return DataSet{DataSet::PolyData{std::move(meta), source_pieces_from_xml<model::PolyDataPiece>(r.pieces)}};
    }
  }
  // Reached only by an element value that none of the cases covers.
  return std::unexpected(ValidationError::Unsupported{});
}

}  // namespace

// Float64 leaves the switch and shares the final return, which also gives this noexcept function a
// result for a value outside the enumerators.
model::ScalarType scalar_type_of(XmlScalarType type) noexcept {
  switch (type) {
    case XmlScalarType::Int8: return model::ScalarType::I8;
    case XmlScalarType::UInt8: return model::ScalarType::U8;
    case XmlScalarType::Int16: return model::ScalarType::I16;
    case XmlScalarType::UInt16: return model::ScalarType::U16;
    case XmlScalarType::Int32: return model::ScalarType::I32;
    case XmlScalarType::UInt32: return model::ScalarType::U32;
    case XmlScalarType::Int64: return model::ScalarType::I64;
    case XmlScalarType::UInt64: return model::ScalarType::U64;
    case XmlScalarType::Float32: return model::ScalarType::F32;
    case XmlScalarType::Float64: break;
  }
  return model::ScalarType::F64;
}

// Multiplies the points of the three axes: {0, 9, 0, 4, 0, 0} gives 10 * 5 * 1 = 50. One reversed
// axis makes the whole count zero.
std::uint64_t extent_point_count(const ExtentText& e) noexcept {
  return axis_points(e[0], e[1]) * axis_points(e[2], e[3]) * axis_points(e[4], e[5]);
}

// An axis of n points has n - 1 intervals, but a flat axis is skipped instead of multiplying by
// zero. So {0, 9, 0, 4, 0, 0} has 9 * 4 = 36 cells, a single point counts as one cell, and a
// reversed axis gives none.
std::uint64_t extent_cell_count(const ExtentText& e) noexcept {
  std::uint64_t cells = 1;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::uint64_t n = axis_points(e[2 * axis], e[2 * axis + 1]);
    if (n == 0) return 0;
    if (n > 1) cells *= n - 1;
  }
  return cells;
}

// Tests the roles in a fixed order, so a name listed under several gets the first that fits. An
// optional without a value never equals a name. Scalars accept any component count; for the others
// a wrong count moves on to the next test, so a two-component array named as vectors can end as
// Generic.
model::ElementType element_type_for_array(const std::optional<std::string>& scalars,
                                          const std::optional<std::string>& vectors,
                                          const std::optional<std::string>& normals,
                                          const std::optional<std::string>& tensors,
                                          const std::optional<std::string>& tcoords, const std::string& name,
                                          std::uint32_t components) {
  using T = model::ElementType;
  if (scalars == name) return T{T::Scalars{components, std::nullopt}};
  if (vectors == name && components == 3) return T{T::Vectors{}};
  if (normals == name && components == 3) return T{T::Normals{}};
  if (tensors == name && components == 9) return T{T::Tensors{}};
  if (tcoords == name && components < 4) return T{T::TextureCoordinates{components}};
  return T{T::Generic{components}};
}

// Widens n indices, starting at `first`, into `out`, which must have room for them. The array has
// to be one of the four types integer_indices accepts, because anything that is not 64 bits wide
// is read as 32-bit values.
void read_indices(const PlainArray& array, std::uint64_t first, std::size_t n, std::uint64_t* out) {
  if (array.type == XmlScalarType::Int64 || array.type == XmlScalarType::UInt64) {
    array.read(first, n, out);
    return;
  }
  // The scratch space is kept per thread and only grows, so reading a long list window by window
  // does not allocate each time.
  thread_local std::vector<std::uint32_t> narrow;
  if (narrow.size() < n) narrow.resize(n);
  array.read(first, n, narrow.data());
  // Int32 passes through a signed 64-bit value: -2 becomes 0xFFFFFFFFFFFFFFFE, and the top-bit
  // tests still see a negative index. UInt32 is filled up with zeros.
  if (array.type == XmlScalarType::Int32) {
    for (std::size_t i = 0; i < n; ++i)
      out[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(narrow[i])));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = narrow[i];
  }
}

std::expected<StreamedDocument, XmlError> vtk_file_to_document_streaming(VTKFile file) {
  // The piece pointer is set only for a serial unstructured grid with exactly one piece and
  // agreeing kinds. Every other file, including one whose kinds disagree, takes the ordinary
  // conversion, which also reports the mismatch.
  auto* grid = std::get_if<Unstructured>(&file.data_set.record);
  Piece* piece = kinds_agree(file.data_set_type, file.data_set.element) &&
                         file.data_set.element == XmlDataSet::Element::UnstructuredGrid && grid != nullptr &&
                         grid->pieces.size() == 1
                     ? &grid->pieces.front()
                     : nullptr;
  const bool compressed = file.compressor != model::Compressor::None;
  // Compressed points stream only as the triples of floats that the reader
  // takes, so that no check it makes before reading them can hide damage in
  // their blocks.
  const auto streamable_points = [&](const DataArray& a) {
    return text_in_file(a, file.appended_data) &&
           (!compressed || ((a.scalar_type == XmlScalarType::Float32 || a.scalar_type == XmlScalarType::Float64) &&
                            a.number_of_components == 3));
  };
  const bool stream_points = piece && piece->points && streamable_points(piece->points->data_array);
  // Offsets and connectivity are streamed together or not at all, so one decoded array never has
  // to be paired with a located one. Points are decided separately.
  const bool stream_cells = piece && piece->cells && text_in_file(piece->cells->offsets, file.appended_data) &&
                            text_in_file(piece->cells->connectivity, file.appended_data) &&
                            integer_indices(piece->cells->offsets.scalar_type) &&
                            integer_indices(piece->cells->connectivity.scalar_type);
  // The piece points into the file record, so the record may be moved away only on this path,
  // which returns at once.
  if (!stream_points && !stream_cells) {
    auto document = vtk_file_to_document(std::move(file));
    if (!document) return std::unexpected(std::move(document.error()));
    return StreamedDocument{std::move(*document), {}};
  }
  // The context refers to the appended data inside the file record, which therefore stays in place
  // until the function ends. A file that names no header type gets UInt32.
  const Context context{file.appended_data ? &*file.appended_data : nullptr,
                        {file.byte_order, file.header_type.value_or(XmlScalarType::UInt32), file.compressor}};
  auto invalid = [](ValidationError e) { return std::unexpected(XmlError::Validation{std::move(e)}); };
  StreamedLists streamed;
  // In the conversion's order: cell types, offsets, connectivity, points,
  // then the attributes.
  model::CellArray cells{model::VertexNumbers{model::VertexNumbers::Offsets{}}, {}};
  if (piece->cells && stream_cells) {
    // Cell types are decoded and checked in full even when the cells are streamed.
    auto types = cell_types_from(std::move(piece->cells->types), piece->number_of_cells, context);
    if (!types) return invalid(std::move(types.error()));
    std::uint64_t last = 0;
    // The order is examined only for plain offsets. For compressed ones it stays true without
    // having been looked at, and the `!compressed` passed along below tells the two cases apart.
    bool ordered = true, signed_offsets = false, signed_connectivity = false;
    auto offsets =
        streamed_indices(piece->cells->offsets, piece->number_of_cells, context, &last, &ordered, &signed_offsets);
    if (!offsets) return invalid(std::move(offsets.error()));
    // Matches vertex_numbers_from_topo, where an empty list of offsets means that zero
    // connectivity entries are expected.
    const bool no_cells = std::visit([](const auto& a) { return a.count == 0; }, *offsets);
    auto connectivity = streamed_indices(piece->cells->connectivity, no_cells ? 0 : last, context, nullptr, nullptr,
                                         &signed_connectivity);
    if (!connectivity) return invalid(std::move(connectivity.error()));
    // Only the types are filled in. The vertex numbers stay empty until restore_streamed_lists
    // puts them back, so code using this piece must look at the streamed lists first.
    cells.types = std::move(*types);
    streamed.cells = StreamedLists::Cells{std::move(*offsets), std::move(*connectivity), ordered, !compressed,
                                          signed_offsets, signed_connectivity};
  } else if (piece->cells) {
    auto c = cell_array_from_cells(std::move(*piece->cells), piece->number_of_cells, context);
    if (!c) return invalid(std::move(c.error()));
    cells = std::move(*c);
  }
  model::DataBuffer points;
  if (stream_points) {
    const DataArray& point_array = piece->points->data_array;
    auto located = streamed_array(point_array, piece->number_of_points, context);
    if (!located) return invalid(std::move(located.error()));
    streamed.points = std::move(*located);
    // The points keep their type, for the reader's checks.
    points = bytes_to_buffer({}, point_array.scalar_type, file.byte_order);
  } else {
    auto p = piece_points(*piece, piece->number_of_points, context);
    if (!p) return invalid(std::move(p.error()));
    points = std::move(*p);
  }
  // Attributes are never streamed. They come last, as in the ordinary conversion, so the same
  // damaged array is the first to be reported.
  auto data = piece_attributes(*piece, piece->number_of_points, piece->number_of_cells, context);
  if (!data) return invalid(std::move(data.error()));
  model::UnstructuredGridPiece out{std::move(points), std::move(cells), std::move(*data)};
  std::vector<DataSetPiece<model::UnstructuredGridPiece>> pieces;
  pieces.push_back(DataSetPiece<model::UnstructuredGridPiece>::inline_piece(std::move(out)));
  return StreamedDocument{
      model::VtkDocument{file.version, {}, file.byte_order,
                         DataSet{DataSet::UnstructuredGrid{std::nullopt, std::move(pieces)}}, std::nullopt},
      std::move(streamed)};
}

namespace {

// A located list decoded whole: a plain one cannot fail any more, a
// compressed one fails as the conversion would have failed on it.
Converted<model::DataBuffer> values_of(const StreamedArray& array) {
  if (const auto* plain = std::get_if<PlainArray>(&array)) return plain->values();
  return std::get<CompressedArray>(array).values();
}

// The sign is passed in separately, because streamed_indices has relabelled Int64 arrays and their
// type no longer shows it.
Converted<std::vector<std::uint64_t>> indices_of(const StreamedArray& array, bool is_signed) {
  if (const auto* plain = std::get_if<PlainArray>(&array)) {
    // No test for negative values is needed here, as streamed_indices has already read the plain
    // list through and refused them.
    std::vector<std::uint64_t> values(static_cast<std::size_t>(plain->count));
    read_indices(*plain, 0, values.size(), values.data());
    return values;
  }
  // As Context::indices decodes and refuses them.
  auto buffer = std::get<CompressedArray>(array).values();
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  if (auto* kept = std::get_if<std::vector<std::uint64_t>>(&buffer->values)) {
    std::uint64_t bits = 0;
    for (const std::uint64_t v : *kept) bits |= v;
    if (is_signed && (bits >> 63) != 0) return std::unexpected(ValidationError::InvalidDataFormat{});
    return std::move(*kept);
  }
  // Compressed 32-bit indices arrive here, since their buffer does not hold unsigned 64-bit
  // values.
  auto list = buffer_to_u64_list(*buffer);
  if (!list) return std::unexpected(ValidationError::InvalidDataFormat{});
  return std::move(*list);
}

}  // namespace

// Decodes the lists left in the file and puts them into the piece, for a caller that needs the
// whole grid in memory. Lists that were not streamed are left as they are in the piece.
std::expected<void, ValidationError> restore_streamed_lists(model::UnstructuredGridPiece& piece,
                                                            StreamedLists& streamed) {
  // The lists are taken out first, so `streamed` is empty afterwards even if decoding fails, and a
  // second call changes nothing.
  const StreamedLists lists = std::exchange(streamed, {});
  if (lists.cells) {
    auto offsets = indices_of(lists.cells->offsets, lists.cells->signed_offsets);
    if (!offsets) return std::unexpected(std::move(offsets.error()));
    auto connectivity = indices_of(lists.cells->connectivity, lists.cells->signed_connectivity);
    if (!connectivity) return std::unexpected(std::move(connectivity.error()));
    // Assigned only once both arrays have been decoded, so the piece never holds offsets without
    // their connectivity.
    piece.cells.cell_vertices =
        model::VertexNumbers{model::VertexNumbers::Offsets{std::move(*connectivity), std::move(*offsets)}};
  }
  if (lists.points) {
    auto points = values_of(*lists.points);
    if (!points) return std::unexpected(std::move(points.error()));
    piece.points = std::move(*points);
  }
  return {};
}

// Keeps a pointer to the array and not a copy, so the array must outlive the reader and stay where
// it is.
template <class T>
ListReader<T>::ListReader(const StreamedArray& array)
    : array_(&array), count_(std::visit([](const auto& a) { return a.count; }, array)) {}

// Returns a run that contains index i but may start before it; callers find the value at i -
// first. The run points into the reader's own storage or the current window, so it should be used
// before the next call. The index must be below the count.
template <class T>
auto ListReader<T>::at(std::uint64_t i) -> std::expected<Run, ValidationError> {
  constexpr std::size_t kWindow = 1 << 16;
  if (const auto* plain = std::get_if<PlainArray>(array_)) {
    values_.resize(kWindow);
    // Plain windows start at multiples of 65536, and the last one is cut short. With 100000
    // values, index 70000 gives the window from 65536 with 34464 values.
    const std::uint64_t first = i / kWindow * kWindow;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, count_ - first));
    // Indices may be stored in 32 bits and need widening, while points are read directly in their
    // own type.
    if constexpr (std::is_same_v<T, std::uint64_t>) read_indices(*plain, first, n, values_.data());
    else plain->read(first, n, values_.data());
    return Run{first, std::span<const T>(values_.data(), n)};
  }
  // Created at the first read of a compressed array and then kept, so that later calls go on with
  // the same window reader.
  if (!blocks_) blocks_ = std::make_unique<CompressedWindows>(std::get<CompressedArray>(*array_));
  auto window = blocks_->at(i);
  if (!window) return std::unexpected(std::move(window.error()));
  const XmlScalarType type = std::get<CompressedArray>(*array_).type;
  // Values of the same width are handed out where they lie in the window, without a copy.
  if (xml_scalar_type_size(type) == sizeof(T))
    return Run{window->first, std::span<const T>(static_cast<const T*>(window->values), window->count)};
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    // 32-bit indices, widened a stretch at a time as read_indices widens them.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, window->first + window->count - i));
    values_.resize(n);
    const auto* narrow = static_cast<const std::uint32_t*>(window->values) + (i - window->first);
    for (std::size_t k = 0; k < n; ++k)
      values_[k] = type == XmlScalarType::Int32
                       ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(narrow[k])))
                       : narrow[k];
    return Run{i, std::span<const T>(values_.data(), n)};
  }
  // Points are read only as the type they are stored in.
  return std::unexpected(ValidationError::InvalidDataFormat{});
}

// The member functions are defined in this source file, so these are the element types that other
// sources can link against.
template class ListReader<float>;
template class ListReader<double>;
template class ListReader<std::uint64_t>;

// The kinds are compared before anything is decoded, so a mismatch is reported even if the arrays
// are damaged as well. The file is held by value, which keeps the appended data alive while the
// context points to it.
std::expected<model::VtkDocument, XmlError> vtk_file_to_document(VTKFile file) {
  if (!kinds_agree(file.data_set_type, file.data_set.element))
    return std::unexpected(XmlError::Validation{ValidationError::DataSetMismatch{}});
  const Context context{file.appended_data ? &*file.appended_data : nullptr,
                        {file.byte_order, file.header_type.value_or(XmlScalarType::UInt32), file.compressor}};
  auto data = data_set_from_xml(file.data_set, context);
  if (!data) return std::unexpected(XmlError::Validation{std::move(data.error())});
  return model::VtkDocument{file.version, {}, file.byte_order, std::move(*data), std::nullopt};
}

}  // namespace vav_id::xml
