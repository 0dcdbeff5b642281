// Opening a VTK file and its piece files inside the root folder, and what a
// data set is: its geometry kind and its importable arrays.
#include <algorithm>
#include <memory>
#include <optional>
#include <variant>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/mapped_file.hpp"
#include "oxa/parsers/vtk/error.hpp"
#include "oxa/parsers/vtk/vtk_parser.hpp"
#include "reading.hpp"
#include "vav_id/byte_source.hpp"
#include "vav_id/io_error.hpp"
#include "vav_id/legacy_file.hpp"
#include "vav_id/trace.hpp"
#include "vav_id/vtk_file.hpp"
#include "vav_id/xml/convert.hpp"
#include "vav_id/xml/decode.hpp"
#include "vav_id/xml/reader.hpp"

namespace oxa::parsers::vtk {

namespace model = vav_id::model;

namespace {

// Wraps the library's error in a typed cause instead of flattening it to text, so that
// naming_the_file can later find it with cause_as and search its chain of causes.
std::unexpected<helper::Report> library_failure(vav_id::VtkError error) {
  return std::unexpected(helper::Report::from(VtkLibraryError{std::move(error)}));
}

// The bytes of a checked open file; the descriptor stays the file's. A
// regular file's are borrowed from our mapping, which reads as zeros past a
// cut made while it is read instead of ending the program; whoever reads
// them keeps `mapped` and asks it at the end whether the file stayed whole.
struct FileBytes {
  std::shared_ptr<const MappedFile> mapped;  // null: read into memory
  vav_id::ByteSource source;
};

// Passes a successful result through the mapping's check, so what comes back is only the mapping's
// verdict. Bytes that were read into memory have no mapping and count as whole. Call it after the
// last read of the bytes, since a cut made later would go unseen.
helper::Result<void> stayed_whole(const std::shared_ptr<const MappedFile>& mapped) {
  if (!mapped) return {};
  return mapped->checked(helper::Result<void>());
}

// Tries a mapping first and falls back to reading the descriptor. A file that cannot be mapped is
// therefore no error by itself; only a failed read is reported.
std::expected<FileBytes, vav_id::VtkError> bytes_of(const InputFile& file) {
  if (auto mapped = MappedFile::map(file)) {
    // The mapping moves into shared ownership before its bytes are viewed, because the source only
    // borrows them. Copies of this pointer can then keep the view valid after the FileBytes has
    // been taken apart.
    auto held = std::make_shared<const MappedFile>(std::move(*mapped));
    const auto bytes = held->bytes();
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return FileBytes{held, vav_id::ByteSource::borrow(view)};
  }
  auto bytes = vav_id::ByteSource::from_descriptor(file.fd());
  if (!bytes) return std::unexpected(vav_id::VtkError::IO{std::move(bytes.error())});
  return FileBytes{nullptr, std::move(*bytes)};
}

// The type an array is imported as, or none when it is to be left out. The listed integers all fit
// a signed 64-bit value, for example the U32 maximum 4294967295. U64 reaches 18446744073709551615,
// beyond the Int64 maximum 9223372036854775807, so it is left out along with Bit. Callers skip
// such arrays without raising an error.
std::optional<ParsedPropertyType> importable_type(model::ScalarType type) {
  switch (type) {
    case model::ScalarType::U8:
    case model::ScalarType::I8:
    case model::ScalarType::U16:
    case model::ScalarType::I16:
    case model::ScalarType::U32:
    case model::ScalarType::I32:
    case model::ScalarType::I64: return ParsedPropertyType::Int64;
    case model::ScalarType::F32: return ParsedPropertyType::Float32;
    case model::ScalarType::F64: return ParsedPropertyType::Float64;
    case model::ScalarType::Bit:
    case model::ScalarType::U64: break;
  }
  return std::nullopt;
}

// One component, and a role of scalars or none.
bool single_valued(const model::ElementType& role) {
  if (const auto* s = std::get_if<model::ElementType::Scalars>(&role.value)) return s->components == 1;
  if (const auto* g = std::get_if<model::ElementType::Generic>(&role.value)) return g->components == 1;
  return false;
}

// Calls `f` for the importable arrays of one group, in stored order, passing the buffer by
// reference and not by copy. Arrays with several components or an unsupported type are passed over
// silently, so a caller cannot tell that they were there.
template <class F>
void for_each_in_group(const std::vector<model::Attribute>& group, bool cell_data, F&& f) {
  for (const auto& attribute : group) {
    if (const auto* array = std::get_if<model::AttributeArray>(&attribute.value)) {
      if (!single_valued(array->element_type)) continue;
      if (auto type = importable_type(array->data.scalar_type())) f(array->name, cell_data, *type, array->data);
    } else {
      // One field attribute can carry many arrays, so each is tested on its own and one unsuitable
      // array does not hide its neighbours. std::get throws if the attribute is neither an array
      // nor a field.
      for (const auto& field : std::get<model::Attribute::Field>(attribute.value).arrays) {
        if (field.components != 1) continue;
        if (auto type = importable_type(field.data.scalar_type())) f(field.name, cell_data, *type, field.data);
      }
    }
  }
}

// The geometry that cells of one type make; none for the other types.
std::optional<GeometryType> geometry_of_cells(model::CellType type) {
  switch (type) {
    case model::CellType::Vertex:
    case model::CellType::PolyVertex: return GeometryType::PointSet;
    case model::CellType::Line:
    case model::CellType::PolyLine: return GeometryType::MultiLine;
    case model::CellType::Triangle:
    case model::CellType::TriangleStrip: return GeometryType::Tin;
    case model::CellType::Quad: return GeometryType::ElevationGrid;
    case model::CellType::Tetra: return GeometryType::Tetrahedral;
    default: return std::nullopt;
  }
}

// An absent list and a present list without cells are treated alike. The legacy form states its
// cell count, while the other form is judged by whether it has any offsets.
bool non_empty(const std::optional<model::VertexNumbers>& list) {
  if (!list) return false;
  if (const auto* legacy = std::get_if<model::VertexNumbers::Legacy>(&list->value)) return legacy->num_cells != 0;
  return !std::get<model::VertexNumbers::Offsets>(list->value).offsets.empty();
}

}  // namespace

namespace {

// The message of an I/O error of kind OutOfMemory among the library error's
// causes, when there is one.
std::optional<std::string> unholdable_in(const vav_id::ErrorValue& error) {
  // Walks from the outermost error inward and stops at the first match. An I/O error of another
  // kind does not end the search, as an out-of-memory error may lie deeper in the chain.
  for (const vav_id::ErrorValue* e = &error; e != nullptr; e = e->cause())
    if (const auto* io = dynamic_cast<const vav_id::IoError*>(e); io && io->kind() == vav_id::IoErrorKind::OutOfMemory)
      return io->message();
  return std::nullopt;
}

}  // namespace

// Turns a failure to hold the data in memory into an OutOfMemory error that carries the file's
// name. The reason may sit in an Unholdable cause, or inside a library or model error, where
// unholdable_in digs it out. Any other report is returned unchanged, so it can be applied to every
// failure on the way out.
helper::Report naming_the_file(helper::Report error, std::string_view file_name) {
  std::optional<std::string> what;
  if (const auto* refused = error.cause_as<Unholdable>()) what = refused->what;
  else if (const auto* library = error.cause_as<VtkLibraryError>()) what = unholdable_in(library->error);
  else if (const auto* piece = error.cause_as<VtkModelError>()) what = unholdable_in(piece->error);
  if (!what) return error;
  return parsers::fail(parser_error::OutOfMemory{std::string(file_name), std::move(*what)}).error();
}

// Visits cell arrays before point arrays. The descriptors are collected through this same visitor,
// so their order and selection match what any other visitor sees; list_arrays keeps the same order
// for XML records.
void for_each_selected_array(const model::Attributes& attributes, const SelectedArrayVisitor& visit) {
  for_each_in_group(attributes.cell, true, visit);
  for_each_in_group(attributes.point, false, visit);
}

void collect_property_descriptors(const model::Attributes& attributes, std::vector<PropertyDescriptor>& descriptors) {
  for_each_selected_array(attributes, [&](const std::string& name, bool cell_data, ParsedPropertyType type,
                                          const model::DataBuffer&) {
    descriptors.push_back({name, cell_data, type});
  });
}

namespace {

// The VTK library's trace records, at trace level under their own target.
const vav_id::TraceHook kLibraryTracing{
    [](std::string_view target) { return helper::tracing::enabled(helper::tracing::Level::Trace, target); },
    [](std::string_view target, std::string_view text, std::string_view value) {
      helper::tracing::emit(helper::tracing::Level::Trace, target, std::string(text).append(value));
    }};

// Opens the file and reads it; `read` gets the bytes and whether the legacy
// reader is the one to use.
template <class Read>
auto open_and_read(const std::filesystem::path& root, std::string_view file_name, Read&& read)
    -> helper::Result<typename decltype(read(std::declval<FileBytes>(), true))::value_type> {
  // The library is handed a pointer to the hook, which is why the hook has static storage. Setting
  // it again on each open installs the same pointer and changes nothing.
  vav_id::set_trace_hook(&kLibraryTracing);
  // The file is opened before its extension is looked at, so a name that cannot be opened reports
  // that failure and not a missing extension.
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return fail(VtkReaderErrorKind::NoFileExtension);
  auto bytes = bytes_of(**file);
  if (!bytes) return library_failure(std::move(bytes.error()));
  // The descriptor can be closed here: a mapping outlives the descriptor it was made from, and
  // without a mapping the bytes are already in memory.
  file->reset();
  // A second owner of the mapping is taken because `bytes` is moved into `read`, which may drop
  // its own share on return. Without it there would be nothing left to ask whether the file stayed
  // whole.
  const std::shared_ptr<const MappedFile> mapped = bytes->mapped;
  // The legacy reader is chosen by an exact match of the text after the last dot: "mesh.vtk" gives
  // "vtk" and goes there, while any other extension goes to the XML reader.
  auto document = read(std::move(*bytes), file_name.substr(dot + 1) == "vtk");
  // Checked before the parse result, since a file cut short reads as zeros and would often surface
  // as a puzzling syntax error. It also rejects a document that parsed well but was built from
  // such zeros.
  if (auto whole = stayed_whole(mapped); !whole) return std::unexpected(std::move(whole.error()));
  if (!document) return library_failure(std::move(document.error()));
  return std::move(*document);
}

}  // namespace

helper::Result<model::VtkDocument> read_vtk_file(const std::filesystem::path& root, std::string_view file_name) {
  return open_and_read(root, file_name, [](FileBytes file, bool legacy) {
    vav_id::ByteSource bytes = std::move(file.source);
    return legacy ? vav_id::parse_legacy_file(std::move(bytes)) : vav_id::parse_xml_file(std::move(bytes));
  });
}

// Like read_vtk_file, but the bytes travel with the document so that long lists can be read from
// them later. The mapping goes along because the bytes may borrow from it. The wholeness check in
// open_and_read covers only the reads made up to that point, so a later reader has to ask the
// mapping again.
helper::Result<HeldFile> read_vtk_file_holding(const std::filesystem::path& root, std::string_view file_name) {
  return open_and_read(root, file_name,
                       [](FileBytes file, bool legacy) -> std::expected<HeldFile, vav_id::VtkError> {
                         vav_id::ByteSource bytes = std::move(file.source);
                         if (!legacy) {
                           // As parse_xml_file reads it, the lists it can stream left in the bytes.
                           auto record = vav_id::xml::read_vtk_file_record_borrowing(bytes.bytes());
                           if (!record)
                             return std::unexpected(vav_id::VtkError::XML{
                                 vav_id::xml::XmlError::Deserialization{std::move(record.error())}});
                           // The record borrows from `bytes`, so it has to be converted before
                           // `bytes` is moved into the result below.
                           auto read = vav_id::xml::vtk_file_to_document_streaming(std::move(*record));
                           if (!read) return std::unexpected(vav_id::VtkError::XML{std::move(read.error())});
                           // The third field holds the legacy reader's held lists and the fourth
                           // the XML reader's streamed ones. Each branch fills one and leaves the
                           // other empty.
                           return HeldFile{std::move(read->document), std::move(bytes), {}, read->streamed,
                                           std::move(file.mapped)};
                         }
                         // The legacy parser takes the source over and hands it back beside the
                         // parsed document, so the result must use the returned source and not the
                         // emptied `bytes`.
                         auto held = vav_id::parse_legacy_file_holding(std::move(bytes));
                         if (!held) return std::unexpected(std::move(held.error()));
                         return HeldFile{std::move(held->parsed.document), std::move(held->source),
                                         held->parsed.held, {}, std::move(file.mapped)};
                       });
}

// Makes the callback through which the library opens piece files. Root and list are captured by
// value, so the opener may outlive this call. With a list, pieces are mapped and their mappings
// added to it for the caller to keep and check; with a null list they are read into memory.
model::PieceOpener piece_opener_in_root(std::filesystem::path root, std::shared_ptr<PieceMappings> kept) {
  return [root = std::move(root), kept = std::move(kept)](
             const std::optional<std::filesystem::path>& parallel_file,
             std::string_view piece) -> std::expected<model::OpenedPiece, vav_id::VtkError> {
    // Pieces are named relative to the parallel file's folder: "runs/a.pvtu" with piece "a_0.vtu"
    // gives "runs/a_0.vtu", still relative to the root. Without a parallel file the piece name is
    // used as it is.
    const std::filesystem::path folder = parallel_file ? parallel_file->parent_path() : std::filesystem::path();
    std::filesystem::path name = folder / std::filesystem::path(piece);
    auto file = open_file_in_root(root, name.native());
    if (!file) {
      // The callback may only return a library error, so our report is reduced to its text and
      // wrapped anew. The original cause survives only in that message.
      const std::string why = file.error().format();
      return std::unexpected(vav_id::VtkError::IO{
          vav_id::IoError(vav_id::IoErrorKind::PermissionDenied, 0, "piece file " + std::string(piece) + ": " + why)});
    }
    // With no list there is no one to own a mapping while the borrowed bytes are in use, so the
    // piece is read into memory instead.
    if (!kept) {
      auto bytes = vav_id::ByteSource::from_descriptor((*file)->fd());
      if (!bytes) return std::unexpected(vav_id::VtkError::IO{std::move(bytes.error())});
      return model::OpenedPiece{std::move(*bytes), std::move(name)};
    }
    auto bytes = bytes_of(**file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (bytes->mapped) kept->push_back(bytes->mapped);
    return model::OpenedPiece{std::move(bytes->source), std::move(name)};
  };
}

// Loads only the first piece, going through the opener if it lies in another file. The data set is
// taken by value because that piece is moved out of it. Rectilinear grids and fields yield a
// default LoadedPiece, while other kinds without pieces fail with NoData.
helper::Result<LoadedPiece> load_first_piece(model::DataSet data_set, const std::filesystem::path& root,
                                             std::string_view file_name) {
  // The piece files' mappings last until their data is loaded.
  const auto kept = std::make_shared<PieceMappings>();
  const auto opener = piece_opener_in_root(root, kept);
  const std::optional<std::filesystem::path> source{std::filesystem::path(file_name)};
  return std::visit(
      [&]<class D>(D& d) -> helper::Result<LoadedPiece> {
        if constexpr (std::is_same_v<D, model::DataSet::RectilinearGrid> || std::is_same_v<D, model::DataSet::Field>) {
          return LoadedPiece{};
        } else {
          if (d.pieces.empty()) return fail(VtkReaderErrorKind::NoData);
          auto piece = model::into_piece_data(std::move(d.pieces.front()), source, opener);
          // The mappings are checked before the piece's own error is looked at, for the same
          // reason as in open_and_read: zeros read past a cut may be what made the loading fail.
          for (const auto& mapped : *kept)
            if (auto whole = stayed_whole(mapped); !whole) return std::unexpected(std::move(whole.error()));
          if (!piece) return std::unexpected(helper::Report::from(VtkModelError{std::move(piece.error())}));
          // Built in place: a moved temporary variant made g++ warn of an
          // uninitialised vector inside it.
          using Piece = typename decltype(piece)::value_type;
          return helper::Result<LoadedPiece>(std::in_place, std::in_place_type<Piece>, std::move(*piece));
        }
      },
      data_set.value);
}

// Derives the geometry from the form of the piece and, for unstructured grids and poly data, from
// its cells. A piece of any other form returns the default kind without descriptors, which is a
// success and not an error.
helper::Result<GeometryKind> kind_of_piece(const LoadedPiece& piece) {
  GeometryKind out;
  if (const auto* image = std::get_if<model::ImageDataPiece>(&piece)) {
    out.type = GeometryType::Voxet;
    collect_property_descriptors(image->data, out.descriptors);
  } else if (const auto* grid = std::get_if<model::StructuredGridPiece>(&piece)) {
    out.type = GeometryType::SGrid;
    collect_property_descriptors(grid->data, out.descriptors);
  } else if (const auto* cells = std::get_if<model::UnstructuredGridPiece>(&piece)) {
    const auto& types = cells->cells.types;
    // An empty list must be ruled out first, because the sweep and the lookup below both use
    // front().
    if (types.empty()) return fail(VtkReaderErrorKind::EmptyGeometry);
    bool equal = true;  // one branch-free sweep over what may be millions
    for (const model::CellType t : types) equal &= t == types.front();
    if (!equal) return fail(VtkReaderErrorKind::CellTypesNotEqual);
    collect_property_descriptors(cells->data, out.descriptors);
    const auto type = geometry_of_cells(types.front());
    if (!type) return fail(VtkReaderErrorKind::UnsupportedCellType, std::string(model::cell_type_name(types.front())));
    out.type = *type;
  } else if (const auto* poly = std::get_if<model::PolyDataPiece>(&piece)) {
    // At most one of the four lists may hold cells. Lines alone make a MultiLine and strips alone
    // a Tin; lines together with strips fail with MultipleDataTypes. A piece with no cells at all
    // is taken as a PointSet, whereas vertices or polygons alone are refused.
    const bool verts = non_empty(poly->verts), lines = non_empty(poly->lines), polys = non_empty(poly->polys),
               strips = non_empty(poly->strips);
    const int lists = int(verts) + int(lines) + int(polys) + int(strips);
    if (lists > 1) return fail(VtkReaderErrorKind::MultipleDataTypes);
    if (verts || polys) return fail(VtkReaderErrorKind::UnsupportedGeometryType);
    out.type = lines ? GeometryType::MultiLine : strips ? GeometryType::Tin : GeometryType::PointSet;
    collect_property_descriptors(poly->data, out.descriptors);
  }
  return out;
}

// Passes a copy of the data set, since loading moves the first piece out and the caller's document
// has to stay intact.
helper::Result<GeometryKind> determine_geometry_kind(const model::VtkDocument& document,
                                                     const std::filesystem::path& root, std::string_view file_name) {
  auto piece = load_first_piece(document.data, root, file_name);
  if (!piece) return std::unexpected(std::move(piece.error()));
  return kind_of_piece(*piece);
}

namespace {

namespace xml = vav_id::xml;

// An XML file's records, borrowing their appended data from `source`.
struct XmlRecord {
  vav_id::ByteSource source;
  xml::VTKFile file;
  std::shared_ptr<const MappedFile> mapped;  // what `source` borrows from
};

helper::Result<XmlRecord> read_xml_record(const std::filesystem::path& root, const std::string& file_name) {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = bytes_of(**file);
  if (!bytes) return library_failure(std::move(bytes.error()));
  file->reset();
  // The source is stored beside the record before parsing because the record borrows from it. The
  // two must be kept together for as long as the record's appended data may be read.
  XmlRecord out{std::move(bytes->source), {}, std::move(bytes->mapped)};
  auto record = xml::read_vtk_file_record_borrowing(out.source.bytes());
  if (auto whole = stayed_whole(out.mapped); !whole) return std::unexpected(std::move(whole.error()));
  if (!record)
    return library_failure(vav_id::VtkError::XML{xml::XmlError::Deserialization{std::move(record.error())}});
  out.file = std::move(*record);
  return out;
}

std::unexpected<helper::Report> invalid_xml(xml::ValidationError error) {
  return library_failure(vav_id::VtkError::XML{xml::XmlError::Validation{std::move(error)}});
}

// The XML counterpart of for_each_in_group, working from each array's declared name, component
// count and type, without decoding values. It applies the same two filters, single_valued and
// importable_type, and changes to the selection have to be made in both places.
void list_arrays(const xml::AttributeData& data, bool cell_data, std::vector<PropertyDescriptor>& out) {
  for (const xml::DataArray& array : data.data_array) {
    // The role is not stored with the array: it follows from the names that the group declares for
    // scalars, vectors and so on, so it has to be worked out for each array.
    const model::ElementType role = xml::element_type_for_array(data.scalars, data.vectors, data.normals, data.tensors,
                                                                data.tcoords, array.name, array.number_of_components);
    if (!single_valued(role)) continue;
    if (auto type = importable_type(xml::scalar_type_of(array.scalar_type))) out.push_back({array.name, cell_data, *type});
  }
}

// Whether the root's type names the data-set element that the file holds.
bool kinds_agree(xml::DataSetType type, xml::XmlDataSet::Element element) {
  using T = xml::DataSetType;
  using E = xml::XmlDataSet::Element;
  // There is no default case, which lets the compiler warn when a new type is added. A value
  // outside the enumeration falls through to false and is treated as a mismatch.
  switch (type) {
    case T::ImageData: return element == E::ImageData;
    case T::PolyData: return element == E::PolyData;
    case T::RectilinearGrid: return element == E::RectilinearGrid;
    case T::StructuredGrid: return element == E::StructuredGrid;
    case T::UnstructuredGrid: return element == E::UnstructuredGrid;
    case T::PImageData: return element == E::PImageData;
    case T::PPolyData: return element == E::PPolyData;
    case T::PRectilinearGrid: return element == E::PRectilinearGrid;
    case T::PStructuredGrid: return element == E::PStructuredGrid;
    case T::PUnstructuredGrid: return element == E::PUnstructuredGrid;
  }
  return false;
}

// The kind of an unstructured grid's first piece: its cell types are the
// one array decoded, since they decide the kind.
helper::Result<GeometryKind> unstructured_kind(xml::Piece& piece, const xml::VTKFile& file) {
  GeometryKind out;
  if (!piece.cells) return fail(VtkReaderErrorKind::EmptyGeometry);
  // The settings come from the file that holds the piece, which for a parallel data set is the
  // piece file and not the parallel one. A missing header type means UInt32.
  const xml::DecodeSettings settings{file.byte_order, file.header_type.value_or(xml::XmlScalarType::UInt32),
                                     file.compressor};
  // Moves the types array out of the piece, which is why the piece is not const; its cell types
  // must not be used after this call.
  auto types = xml::data_array_to_buffer(std::move(piece.cells->types), piece.number_of_cells,
                                         file.appended_data ? &*file.appended_data : nullptr, settings);
  if (!types) return invalid_xml(std::move(types.error()));
  auto codes = xml::buffer_to_u8_list(types->data);
  if (!codes) return invalid_xml(xml::ValidationError::InvalidDataFormat{});
  if (codes->empty()) return fail(VtkReaderErrorKind::EmptyGeometry);
  // Every code is checked before the codes are compared, so an unknown code is reported as such
  // even when the codes also differ. It also guarantees that the unchecked dereference of the
  // first code's type further down has a value.
  for (const std::uint8_t code : *codes)
    if (!model::cell_type_from_code(code)) return invalid_xml(xml::ValidationError::InvalidCellType{code});
  bool equal = true;
  // Codes 10, 10, 10 stay equal and lead through Tetra to Tetrahedral, while 10, 10, 5 mix
  // tetrahedra with a triangle and fail with CellTypesNotEqual.
  for (const std::uint8_t code : *codes) equal &= code == codes->front();
  if (!equal) return fail(VtkReaderErrorKind::CellTypesNotEqual);
  list_arrays(piece.cell_data, true, out.descriptors);
  list_arrays(piece.point_data, false, out.descriptors);
  const model::CellType type = *model::cell_type_from_code(codes->front());
  const auto geometry = geometry_of_cells(type);
  if (!geometry) return fail(VtkReaderErrorKind::UnsupportedCellType, std::string(model::cell_type_name(type)));
  out.type = *geometry;
  return out;
}

// Applies the rules of kind_of_piece to the declared counts instead of loaded lists. A list counts
// only if its element is present and its number is not zero: 4 lines and nothing else give
// MultiLine, 4 lines and 2 strips give MultipleDataTypes.
helper::Result<GeometryKind> poly_data_kind(const xml::Piece& piece) {
  GeometryKind out;
  const bool verts = piece.verts && piece.number_of_verts != 0, lines = piece.lines && piece.number_of_lines != 0,
             polys = piece.polys && piece.number_of_polys != 0, strips = piece.strips && piece.number_of_strips != 0;
  if (int(verts) + int(lines) + int(polys) + int(strips) > 1) return fail(VtkReaderErrorKind::MultipleDataTypes);
  if (verts || polys) return fail(VtkReaderErrorKind::UnsupportedGeometryType);
  out.type = lines ? GeometryType::MultiLine : strips ? GeometryType::Tin : GeometryType::PointSet;
  list_arrays(piece.cell_data, true, out.descriptors);
  list_arrays(piece.point_data, false, out.descriptors);
  return out;
}

// The kind of a serial file's first piece, read from its records.
helper::Result<GeometryKind> serial_kind(xml::VTKFile& file) {
  using E = xml::XmlDataSet::Element;
  const E element = file.data_set.element;
  // Succeeds with a default kind and no descriptors, as the legacy route does when
  // load_first_piece meets a rectilinear grid.
  if (element == E::RectilinearGrid) return GeometryKind{};
  std::vector<xml::Piece>* pieces = nullptr;
  // The record's form only tells where the pieces are; the element then decides the geometry. A
  // record of none of these forms leaves the pointer null and is reported as a mismatch.
  if (auto* image = std::get_if<xml::ImageData>(&file.data_set.record)) pieces = &image->pieces;
  else if (auto* grid = std::get_if<xml::Grid>(&file.data_set.record)) pieces = &grid->pieces;
  else if (auto* unstructured = std::get_if<xml::Unstructured>(&file.data_set.record)) pieces = &unstructured->pieces;
  if (!pieces) return std::unexpected(helper::Report::from(VtkModelError{vav_id::model::ModelError::PieceDataMismatch{}}));
  if (pieces->empty()) return fail(VtkReaderErrorKind::NoData);
  xml::Piece& piece = pieces->front();
  GeometryKind out;
  switch (element) {
    case E::ImageData: out.type = GeometryType::Voxet; break;
    case E::StructuredGrid: out.type = GeometryType::SGrid; break;
    // Poly data and unstructured grids return directly because their kind depends on the cells.
    // Their helpers list the arrays themselves, so the calls after the switch serve only images
    // and structured grids.
    case E::PolyData: return poly_data_kind(piece);
    case E::UnstructuredGrid: return unstructured_kind(piece, file);
    default: return std::unexpected(helper::Report::from(VtkModelError{vav_id::model::ModelError::PieceDataMismatch{}}));
  }
  list_arrays(piece.cell_data, true, out.descriptors);
  list_arrays(piece.point_data, false, out.descriptors);
  return out;
}

// The serial element that a parallel one's pieces hold.
std::optional<xml::XmlDataSet::Element> serial_element(xml::XmlDataSet::Element element) {
  using E = xml::XmlDataSet::Element;
  switch (element) {
    case E::PImageData: return E::ImageData;
    case E::PPolyData: return E::PolyData;
    case E::PStructuredGrid: return E::StructuredGrid;
    case E::PUnstructuredGrid: return E::UnstructuredGrid;
    // No value means that the element is serial already. A parallel rectilinear grid ends up here
    // too, so the caller has to deal with it beforehand.
    default: return std::nullopt;
  }
}

// What a listing needs of an XML file: the records, and no array decoded but
// the cell types of an unstructured grid. A small file may declare arrays of
// gigabytes, compressed to nothing, that only an import reads.
helper::Result<GeometryKind> xml_geometry_kind(const std::filesystem::path& root, std::string_view file_name) {
  auto record = read_xml_record(root, std::string(file_name));
  if (!record) return std::unexpected(std::move(record.error()));
  xml::VTKFile& file = record->file;
  // Checked before the element is used to choose a path, so a file whose root announces one data
  // set and contains another is refused.
  if (!kinds_agree(file.data_set_type, file.data_set.element))
    return invalid_xml(xml::ValidationError::DataSetMismatch{});
  const auto element = file.data_set.element;
  if (element == xml::XmlDataSet::Element::PRectilinearGrid) return GeometryKind{};
  const auto wanted = serial_element(element);
  if (!wanted) return serial_kind(file);

  // Only the first piece is opened and it stands for the whole data set; the kinds and arrays of
  // later pieces are not compared with it.
  const std::vector<xml::PieceSource>* sources = nullptr;
  if (const auto* image = std::get_if<xml::PImageData>(&file.data_set.record)) sources = &image->pieces;
  else if (const auto* grid = std::get_if<xml::PStructuredGrid>(&file.data_set.record)) sources = &grid->pieces;
  else if (const auto* unstructured = std::get_if<xml::PUnstructured>(&file.data_set.record))
    sources = &unstructured->pieces;
  if (!sources || sources->empty()) return fail(VtkReaderErrorKind::NoData);
  // Piece files lie beside the parallel file, inside the root.
  const std::filesystem::path piece_name =
      std::filesystem::path(file_name).parent_path() / std::filesystem::path(sources->front().source);
  auto piece = read_xml_record(root, piece_name.string());
  if (!piece) return std::unexpected(std::move(piece.error()));
  // Requiring the serial element also stops a parallel file from naming another parallel file as
  // its piece, so no chain of files is followed.
  if (piece->file.data_set.element != *wanted)
    return std::unexpected(helper::Report::from(VtkModelError{vav_id::model::ModelError::PieceDataMismatch{}}));
  return serial_kind(piece->file);
}

}  // namespace

// Lists a file as a single entry with its geometry type and importable arrays. Legacy files are
// read in full, XML files through their records. The geometry type passed in is not used, and the
// entry's name is filled only from a legacy title.
helper::Result<std::vector<FileHeaderEntry>> vtk_header_from_file(const std::filesystem::path& root,
                                                                  std::string_view file_name, GeometryType) {
  const auto dot = file_name.rfind('.');
  const bool legacy = dot != std::string_view::npos && file_name.substr(dot + 1) == "vtk";
  FileHeaderEntry entry;
  // Only a starting value that lets both branches assign a result; each path that reaches the
  // check below has replaced it.
  helper::Result<GeometryKind> kind = GeometryKind{};
  if (legacy) {
    // A legacy file holds its values uncompressed: reading it costs no more
    // than its size.
    auto document = read_vtk_file(root, file_name);
    if (!document) return std::unexpected(naming_the_file(std::move(document.error()), file_name));
    kind = determine_geometry_kind(*document, root, file_name);
    entry.name = document->title;
  } else {
    if (dot == std::string_view::npos) {
      // Opened only to see whether it can be, so that an unopenable file without an extension
      // reports the opening failure, as open_and_read does.
      if (auto file = open_file_in_root(root, file_name); !file) return std::unexpected(std::move(file.error()));
      return fail(VtkReaderErrorKind::NoFileExtension);
    }
    kind = xml_geometry_kind(root, file_name);
  }
  if (!kind) return std::unexpected(naming_the_file(std::move(kind.error()), file_name));
  // Cell arrays become Primitive properties and point arrays Vertex properties. The order stays
  // that of the descriptors, cell arrays first, and the names are moved out because `kind` is not
  // needed for them again.
  for (auto& d : kind->descriptors)
    entry.properties.push_back({std::move(d.name),
                                d.cell_data ? geometry::FeaturePropertyKind::Primitive
                                            : geometry::FeaturePropertyKind::Vertex,
                                d.property_type});
  entry.geometry_type = kind->type;
  entry.read_offset_start = 0;
  entry.read_offset_end = 0;
  return std::vector<FileHeaderEntry>{std::move(entry)};
}

}  // namespace oxa::parsers::vtk
