#pragma once
// What the parse shares with the header path.
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "oxa/parsers/mapped_file.hpp"
#include "oxa/parsers/vtk/vtk_parser.hpp"
#include "vav_id/byte_source.hpp"
#include "vav_id/parser/legacy.hpp"
#include "vav_id/xml/convert.hpp"

namespace oxa::parsers::vtk {

// The file as the parse reads it: a binary legacy unstructured grid keeps its
// points and cell list in the file's bytes (`source`), to be streamed from
// there, instead of converting them into whole lists first; so does an XML
// one whose lists are Base64 text without compression (`streamed`).
struct HeldFile {
  vav_id::model::VtkDocument document;
  std::optional<vav_id::ByteSource> source;
  vav_id::parser::HeldLists held;
  vav_id::xml::StreamedLists streamed;
  // The mapping `source` borrows from; asked at the end whether the file
  // stayed whole while it was read.
  std::shared_ptr<const MappedFile> mapped;
};
helper::Result<HeldFile> read_vtk_file_holding(const std::filesystem::path& root, std::string_view file_name);

// A failure for want of memory as the error that names the file and what it
// could not hold: the file library's refusal to hold an array, or the
// geometry's of room for the items the file declares (`Unholdable`). Any
// other failure stays as it is.
struct Unholdable {
  std::string what;
};
inline std::string display(const Unholdable& e) { return e.what; }
helper::Report naming_the_file(helper::Report error, std::string_view file_name);
template <class T>
helper::Result<T> naming_the_file(helper::Result<T> result, std::string_view file_name) {
  if (!result) return std::unexpected(naming_the_file(std::move(result.error()), file_name));
  return result;
}

// The data set's first piece, loaded; nothing for the kinds without pieces
// that can be imported (rectilinear grids, FIELD data sets).
using LoadedPiece = std::variant<std::monostate, vav_id::model::ImageDataPiece, vav_id::model::StructuredGridPiece,
                                 vav_id::model::UnstructuredGridPiece, vav_id::model::PolyDataPiece>;

// Takes the first piece out of `data_set`; a data set of a kind with pieces
// but none fails with "File does not contain data".
helper::Result<LoadedPiece> load_first_piece(vav_id::model::DataSet data_set, const std::filesystem::path& root,
                                             std::string_view file_name);
helper::Result<GeometryKind> kind_of_piece(const LoadedPiece& piece);

// The importable arrays of a piece in column order: cell data first, then
// point data, each group in stored order.
using SelectedArrayVisitor = std::function<void(const std::string& name, bool cell_data, ParsedPropertyType type,
                                                const vav_id::model::DataBuffer& data)>;
void for_each_selected_array(const vav_id::model::Attributes& attributes, const SelectedArrayVisitor& visit);

}  // namespace oxa::parsers::vtk
