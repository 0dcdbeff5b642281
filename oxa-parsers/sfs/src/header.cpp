/*
 * Builds the header entry of a geometry file without parsing the file through: its name, the kind
 * of part its first main geometry gives and, if asked for, its property columns. The kind comes
 * from the opening found in the first 65536 bytes, is mapped by kind_of and compared with the
 * requested type by fits. The companion property file is opened after that, so a file of the wrong
 * type costs one read.
 */
#include <string>

#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/sfs/error.hpp"
#include "oxa/parsers/sfs/grammar.hpp"
#include "oxa/parsers/sfs/property_file.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"

namespace oxa::parsers::sfs {
namespace {

constexpr std::size_t kHeadBytes = 65536;

std::string remove_all(std::string text, std::string_view what) {
  // After an erase the search goes on at the same position, so copies that stand directly one
  // after another all go.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

// The kind of part the parse makes of a file's first main geometry.
GeometryType kind_of(SfsGeometryCode code) {
  switch (code) {
    case SfsGeometryCode::Triangle:
    case SfsGeometryCode::Tin:
    case SfsGeometryCode::TriangleNet: return GeometryType::Tin;
    case SfsGeometryCode::Point:
    case SfsGeometryCode::MultiPoint: return GeometryType::PointSet;
    case SfsGeometryCode::LineString:
    case SfsGeometryCode::MultiLineString: return GeometryType::MultiLine;
    case SfsGeometryCode::Polygon:
    case SfsGeometryCode::MultiPolygon:
    case SfsGeometryCode::TetrahedronNet: return GeometryType::Tetrahedral;
    default: return GeometryType::Undefined;
  }
}

// An Undefined on either side lets a file through, with one exception: a request for MultiLine or
// Profile takes just MultiLine or Undefined, since a profile is found as lines too.
bool fits(GeometryType found, GeometryType requested) {
  if (requested == GeometryType::MultiLine || requested == GeometryType::Profile)
    return found == GeometryType::MultiLine || found == GeometryType::Undefined;
  return found == GeometryType::Undefined || requested == GeometryType::Undefined || found == requested;
}

}  // namespace

helper::Result<std::optional<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                            const std::string& file_name, bool is_sfsplus,
                                                            GeometryType requested) {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  auto companion = property_file_name(file_name);
  if (!companion) return std::unexpected(std::move(companion.error()));
  FileHeaderEntry entry;
  // The longer suffix must go first: removing ".SFS" from "a.SFSP" would leave "aP".
  entry.name = remove_all(remove_all(file_name, ".SFSP"), ".SFS");

  // The rest of a short file reads as zeros.
  std::string head(kHeadBytes, '\0');
  (*file)->read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the buffer sets the fail bit as well, so bad() is what tells a real read
  // error from a short file.
  if ((*file)->bad()) return fail(SfsErrorKind::ReadFailed);
  file->reset();
  const auto checked = check_geometry(head);
  const auto* read = std::get_if<Read<Opening>>(&checked);
  if (!read) return fail(SfsErrorKind::InvalidGeometry);
  // The parse makes no part of a polyhedral surface.
  if (read->value.code == SfsGeometryCode::PolyhedralSurface) return fail(SfsErrorKind::HeaderRefused);
  entry.geometry_type = kind_of(read->value.code);
  // A type that does not fit is no error: the empty optional tells the caller to pass over this
  // file.
  if (!fits(entry.geometry_type, requested)) return std::nullopt;

  auto property_file = open_file_in_root(root, *companion);
  // A companion that cannot be opened leaves the property list empty, but one that opens and has a
  // malformed head fails the whole header.
  if (is_sfsplus && property_file) {
    auto properties = read_property_head(**property_file);
    if (!properties) return std::unexpected(std::move(properties.error()));
    for (const auto& p : *properties)
      entry.properties.push_back(HeaderProperty{p.name, geometry::FeaturePropertyKind::Vertex,
                                                header_property_type(p.type)});
  }
  return entry;
}

}  // namespace oxa::parsers::sfs
