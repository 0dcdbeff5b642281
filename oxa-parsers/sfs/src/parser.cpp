/*
 * Drives the full import of one geometry file and its companion property file into a sink. The
 * head of the property file is read first, because the sink wants the column declarations when the
 * geometry starts; then one SfsStream runs over the geometry text and after it over the property
 * values. Both parser classes end in parse_file and differ in the pass mode.
 */
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/sfs/property_file.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"

namespace oxa::parsers::sfs {
namespace {

geometry::BufferedProperty default_declaration(const PropertyHeadEntry& entry) {
  return geometry::BufferedProperty::create(default_column_type(entry.type), entry.name);
}

}  // namespace

// Failures come back as errors at the first step that meets one; a geometry already started in the
// sink is not withdrawn here.
helper::Result<void> parse_file(std::span<const CrossParseRequest> crossparse, const std::filesystem::path& root,
                                const std::string& file_name, SfsPassMode mode, GeometrySink& sink) {
  auto geometry_file = open_file_in_root(root, file_name);
  if (!geometry_file) return std::unexpected(std::move(geometry_file.error()));
  auto companion = property_file_name(file_name);
  if (!companion) return std::unexpected(std::move(companion.error()));
  // A missing or unusable companion only means the geometry has no properties.
  auto property_file = open_file_in_root(root, *companion);

  geometry::GeometryProperties declarations;
  std::vector<geometry::PropertyType> column_types;
  if (property_file) {
    // This leaves the stream just behind the opening parenthesis of the values, which is where the
    // properties pass below has to begin.
    auto head = read_property_head(**property_file);
    if (!head) return std::unexpected(std::move(head.error()));
    for (const PropertyHeadEntry& entry : *head) {
      geometry::BufferedProperty column = default_declaration(entry);
      // A request for this column replaces the default declaration, so the type it resolves to
      // also decides how the values are read.
      if (const CrossParseRequest* request = find_property_by_name(crossparse, entry.name)) {
        auto resolved = resolve_crossparse_property(*request, entry.name, crossparse_file_kind(entry.type));
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        column = std::move(*resolved);
      }
      // The type has to be taken before the column is moved away in the next statement. Both lists
      // keep the order of the file, so index i means the same column in each.
      column_types.push_back(column.property_type());
      declarations.push_back(geometry::GeometryProperty{geometry::FeaturePropertyKind::Vertex, std::move(column)});
    }
  }

  auto started = sink.start_geometry(geometry::GeometryDescription{file_name, {}, {}}, std::move(declarations));
  if (!started) return std::unexpected(std::move(started.error()));

  // One stream serves both passes, since the property values go to the part that the geometry pass
  // made last.
  SfsStream stream(StreamTarget{*started, std::move(column_types), file_name});
  if (auto pass = stream.parse_sfs_stream(**geometry_file, mode); !pass) return pass;
  // A failed read ends the stream like the end of the file; it must not
  // pass for a shorter file.
  if (auto failed = (*geometry_file)->read_error())
    return std::unexpected(helper::Report::from(IoError{failed}).context("failed to read the SFS file"));
  // The geometry file is done with, so it is released before the property values are read.
  geometry_file->reset();
  if (property_file) {
    if (auto pass = stream.parse_sfs_stream(**property_file, SfsPassMode::Properties); !pass) return pass;
    if (auto failed = (*property_file)->read_error())
      return std::unexpected(helper::Report::from(IoError{failed}).context("failed to read the property file"));
  }
  return {};
}

helper::Result<void> SfsParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                      GeometrySink& sink) const {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_parsers::sfs", "parse_file");
  return sfs::parse_file(crossparse_properties, root, file_name, SfsPassMode::Sfs, sink);
}

// Differs from SfsParser in the mode alone: SfsPlus makes the stream pass nets_allowed as true
// when it parses an opening.
helper::Result<void> SfsPlusParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                          GeometrySink& sink) const {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_parsers::sfs", "parse_file");
  return sfs::parse_file(crossparse_properties, root, file_name, SfsPassMode::SfsPlus, sink);
}

}  // namespace oxa::parsers::sfs
