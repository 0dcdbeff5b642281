#pragma once
// The VTK reader (format VTK): the one data set of a legacy or VTK XML file
// as one geometry: a point set, multi-line, TIN, tetrahedral mesh, voxet,
// structured grid or elevation grid, with one property column per
// single-valued numeric array of its piece.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/mapped_file.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"
#include "vav_id/model/document.hpp"
#include "vav_id/pieces.hpp"

namespace oxa::parsers::vtk {

class VtkParser final : public SinkReader {
 public:
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

// One importable array of the data set's first piece.
struct PropertyDescriptor {
  std::string name;
  bool cell_data = false;
  ParsedPropertyType property_type = ParsedPropertyType::Int64;
  friend bool operator==(const PropertyDescriptor&, const PropertyDescriptor&) = default;
};

struct GeometryKind {
  GeometryType type = GeometryType::Undefined;
  std::vector<PropertyDescriptor> descriptors;
};

// The regular layout of a grid of quad cells whose points lie row by row.
struct ElevationGridLayout {
  std::int64_t row_length = 0;
  std::int64_t row_count = 0;
  double dx = 0;
  double dy = 0;
  friend bool operator==(const ElevationGridLayout&, const ElevationGridLayout&) = default;
};

// Reads `file_name` inside `root`: "vtk" (exactly) as a legacy file, any
// other extension as a VTK XML file.
helper::Result<vav_id::model::VtkDocument> read_vtk_file(const std::filesystem::path& root,
                                                         std::string_view file_name);

// Opens the piece files a parallel file names, relative to the parallel
// file's folder and only inside `root`. With `kept`, their bytes are
// borrowed from mappings of ours, kept there for the caller to keep until
// the pieces are loaded and then to ask whether they stayed whole.
using PieceMappings = std::vector<std::shared_ptr<const MappedFile>>;
vav_id::model::PieceOpener piece_opener_in_root(std::filesystem::path root, std::shared_ptr<PieceMappings> kept = {});

// The kind of the document's data set and its importable arrays, read from
// its first piece. `file_name` is the file the document came from (inside
// `root`), whose folder holds its piece files.
helper::Result<GeometryKind> determine_geometry_kind(const vav_id::model::VtkDocument& document,
                                                     const std::filesystem::path& root, std::string_view file_name);

// Appends the descriptors of one piece's attributes: cell data first.
void collect_property_descriptors(const vav_id::model::Attributes& attributes,
                                  std::vector<PropertyDescriptor>& descriptors);

// The one header entry of a VTK file; `requested` is not used.
helper::Result<std::vector<FileHeaderEntry>> vtk_header_from_file(const std::filesystem::path& root,
                                                                  std::string_view file_name,
                                                                  GeometryType requested);

// The layout of an unstructured grid of quads; refused unless every quad is
// a cell of one regular grid, listed row by row, over points on that grid.
helper::Result<ElevationGridLayout> elevation_grid_layout(const vav_id::model::UnstructuredGridPiece& piece);

}  // namespace oxa::parsers::vtk
