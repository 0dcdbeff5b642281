/*
 * Turns the objects of a package into a list of header entries, one for each point set, polyline
 * set, triangulated set, 2D grid or usable IJK grid. parse_header reads the package, picks the
 * geometry type from the variant each object holds, and fills the entry from its citation, its
 * coordinate system and its related properties. Creation dates pass through parse_rfc3339, which
 * yields UTC. The list is all or nothing: an error in one listed object discards the entries
 * gathered before it.
 */
#include "oxa/parsers/resqml/import/header.hpp"

#include <charconv>
#include <optional>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"

namespace oxa::parsers::resqml {

namespace {

Report fail(std::string text) { return Report::msg(std::move(text)); }

// Reads exactly n digits at a fixed position. The loop is needed because from_chars stops at the
// first other character and still succeeds: "2x" would give 2.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  for (std::size_t k = at; k < at + n; ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  return std::from_chars(s.data() + at, s.data() + at + n, out).ec == std::errc{};
}

// Types other than Float64 and String are all listed as Int64.
ParsedPropertyType parsed_type(geometry::PropertyType t) {
  switch (t) {
    case geometry::PropertyType::Float64: return ParsedPropertyType::Float64;
    case geometry::PropertyType::String: return ParsedPropertyType::String;
    default: return ParsedPropertyType::Int64;
  }
}

// A uuid that names neither a depth nor a time system leaves srs and z_axis as they were. A system
// without an EPSG code still sets the axis kind.
void srs_from_crs(const EpcPackage& objects, const Uuid& crs, FileHeaderEntry& entry) {
  if (const auto* d = find_object<LocalDepth3dCRS>(objects, crs)) {
    entry.srs = HeaderSrs{std::nullopt, d->projected_crs && d->projected_crs->epsg_code
                                            ? std::optional<std::int32_t>(*d->projected_crs->epsg_code)
                                            : std::nullopt};
    entry.z_axis = ZAxisKind::Spatial;
  } else if (const auto* t = find_object<LocalTime3dCRS>(objects, crs)) {
    entry.srs = HeaderSrs{std::nullopt, t->projected_crs.epsg_code ? std::optional<std::int32_t>(*t->projected_crs.epsg_code)
                                                                   : std::nullopt};
    entry.z_axis = ZAxisKind::Temporal;
  }
}

}  // namespace

// Example: "2024-03-01T12:00:00.25+02:00" gives 250000000 nanoseconds and an offset of 7200
// seconds, which is subtracted to reach 10:00:00 UTC.
Result<geometry::UtcDateTime> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return std::unexpected(fail("invalid RFC 3339 date-time: \"" + std::string(s) + "\"")); };
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must precede the first s[4]. The shortest valid text has 20 characters: 19 for
  // date and time, then "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  // Second 60 is let through for leap seconds and later clamped to 59, so it shares a timestamp
  // with the second before it.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return bad();
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    // The first fraction digit counts 100000000 ns. After nine digits the scale is 0, so further
    // digits are consumed but add nothing, and nanos stays below one second.
    std::uint32_t scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += static_cast<std::uint32_t>(s[at] - '0') * scale;
      scale /= 10;
      ++at;
      ++n;
    }
    if (n == 0) return bad();
  }
  std::int64_t offset_seconds = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    unsigned oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset_seconds = (s[at] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    at += 6;
  } else {
    return bad();
  }
  // Text left over after the offset makes the whole value invalid.
  if (at != s.size()) return bad();
  auto t = geometry::UtcDateTime::from_civil(static_cast<std::int32_t>(year), month, day, hour, minute,
                                             std::min(second, 59u), nanos);
  t.seconds -= offset_seconds;
  return t;
}

Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root, std::string_view file,
                                                  GeometryType requested) {
  namespace tracing = helper::tracing;
  const tracing::Span span(tracing::Level::Info, "oxa_parsers::resqml", "parse_header");
  auto package = read_epc_package(root, file);
  if (!package) return std::unexpected(std::move(package.error()));
  std::vector<FileHeaderEntry> out;
  for (const auto& [id, entry] : *package) {
    GeometryType kind = GeometryType::Undefined;
    const Citation* citation = nullptr;
    // Both pointers reach into the package, which must outlive the loop body.
    const Uuid* crs = nullptr;
    const ResqmlObject& o = entry.object;
    if (const auto* p = std::get_if<PointSetRepresentation>(&o)) {
      kind = GeometryType::PointSet, citation = &p->citation, crs = &p->node_patch.geometry.local_crs.uuid;
    } else if (const auto* l = std::get_if<PolylineSetRepresentation>(&o)) {
      kind = GeometryType::MultiLine, citation = &l->citation, crs = &l->line_patch.geometry.local_crs.uuid;
    } else if (const auto* t = std::get_if<TriangulatedSetRepresentation>(&o)) {
      kind = GeometryType::Tin, citation = &t->citation,
      crs = &t->triangle_patches.front().geometry.local_crs.uuid;
    } else if (const auto* g = std::get_if<Grid2dRepresentation>(&o)) {
      kind = GeometryType::ElevationGrid, citation = &g->citation, crs = &g->grid2d_patch.geometry.local_crs.uuid;
    } else if (const auto* ijk = std::get_if<IjkGridRepresentation>(&o)) {
      citation = &ijk->citation, crs = &ijk->geometry.local_crs.uuid;
      // The requested type matters for IJK grids alone. A compatible grid is a Voxet only on
      // request; otherwise defined pillar geometry makes it an SGrid, and a grid with neither is
      // left out.
      if (requested == GeometryType::Voxet && check_voxet_compatible(*ijk, *package, entry.relationships))
        kind = GeometryType::Voxet;
      else if (ijk->geometry.pillar_geometry_is_defined)
        kind = GeometryType::SGrid;
      else
        continue;
    } else {
      continue;
    }
    auto created = parse_rfc3339(citation->creation);
    if (!created) return std::unexpected(std::move(created.error()));
    FileHeaderEntry e;
    e.name = citation->title;
    e.attributes.push_back(HeaderAttribute{"Author", geometry::feature_attribute_value::String{citation->originator},
                                           HeaderAttributeKind::String});
    e.attributes.push_back(HeaderAttribute{"Creation date", geometry::feature_attribute_value::TimeStamp{*created},
                                           HeaderAttributeKind::TimeStamp});
    for (const auto& p : collect_related_properties(entry.relationships, *package)) {
      e.properties.push_back(HeaderProperty{citation_of_property(*p.property), alignment_of_property(*p.property),
                                            parsed_type(column_type_of(p, *package))});
    }
    e.object_path = id.to_string();
    e.geometry_type = kind;
    srs_from_crs(*package, *crs, e);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace oxa::parsers::resqml
