/*
 * Folds the header records of one GOCAD object into a GocadGeomInfo: its name, z direction and
 * unit, regions, and where its flag data lies. build_geom_info passes the records in order to
 * apply_header_line, which hands AXIS_UNIT and ZPOSITIVE to helpers of their own and stores the
 * other values itself. Those two lines share z_factor and temporal_z and may come in either order,
 * so each helper checks what the other left behind. The first error ends the build, while unknown
 * keywords are skipped.
 */
#include "oxa/parsers/gocad/geom_info.hpp"

#include <fmt/format.h>

#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::parsers::gocad {
namespace {

constexpr std::string_view kElevationConflict =
    "Feature ZPositive is \"Elevation\". This is incompatible with feature classes with temporal z-axis";

std::unexpected<helper::Report> error(std::string text) { return std::unexpected(helper::Report::msg(std::move(text))); }

// Called once z_factor is known not to be negative; a time axis, whether from the unit line or
// asked for by the caller, then fails. A unit line that comes later is checked in axis_unit
// instead.
helper::Result<void> elevation_checks(const GocadGeomInfo& info, ZAxisKind z_axis) {
  if (info.temporal_z)
    return error("Feature z-axis unit is \"ms\" or \"s\" therefore ZPOSITIVE should be \"Depth\", but is not.");
  if (z_axis == ZAxisKind::Temporal)
    return error(
        "Temporal z-axis is required for this feature class, therefore ZPOSITIVE should be \"Depth\", but is not.");
  return {};
}

// Only the third unit, that of z, counts. temporal_z is updated before the comparison with z_axis,
// so the comparison covers this line's unit too.
helper::Result<void> axis_unit(const record::PropertyEntry& e, ZAxisKind z_axis, GocadGeomInfo& info) {
  if (e.words.size() < 3) return error("The geometry contains fewer than 3 axis units.");
  if (!helper::is_valid_utf8(e.words[2])) return error("The z-axis unit is no valid UTF-8 sequence");
  const std::string_view unit = e.words[2];
  if (unit == "s" || unit == "ms") {
    if (info.z_factor && *info.z_factor > 0) return error(std::string(kElevationConflict));
    info.temporal_z = true;
    // Scales seconds to milliseconds and keeps the sign: a depth line's -1 becomes -1000. Without
    // a factor -1000 is set, which a later depth line leaves alone, so both orders end at -1000.
    if (unit == "s") info.z_factor = info.z_factor ? *info.z_factor * 1000.0 : -1000.0;
  }
  if ((z_axis == ZAxisKind::Spatial && info.temporal_z) || (z_axis == ZAxisKind::Temporal && !info.temporal_z))
    return error(fmt::format("Feature z-axis unit ({}) is incompatible with feature class.", unit));
  return {};
}

helper::Result<void> z_positive(const record::PropertyEntry& e, ZAxisKind z_axis, GocadGeomInfo& info) {
  if (e.words.empty() || e.words[0].empty()) return {};
  const char first = e.words[0][0];
  // The first letter alone decides; a word starting with anything but E or e is taken as depth.
  if (first == 'E' || first == 'e') {
    // An earlier "s" unit has left a factor and fails here; "ms" leaves none, so it gets past and
    // fails in elevation_checks through temporal_z.
    if (info.z_factor) return error(std::string(kElevationConflict));
    info.z_factor = 1.0;
    return elevation_checks(info, z_axis);
  }
  if (info.z_factor && *info.z_factor >= 0) return elevation_checks(info, z_axis);
  if (!info.z_factor) info.z_factor = -1.0;
  helper::tracing::emit(helper::tracing::Level::Info, "oxa_parsers::gocad",
                        "ZPOSITIVE Depth mode not supported yet, inverting Z-Axis instead.", {});
  return {};
}

}  // namespace

// One region without all five flag values is not enough.
bool GocadGeomInfo::has_regions() const {
  return !regions.empty() && region_flags_file && region_flags_offset && region_flags_esize &&
         region_flags_array_length && region_flags_bit_length;
}

helper::Result<void> apply_header_line(const GocadRecord& record, ZAxisKind z_axis, GocadGeomInfo& info) {
  if (const auto* map = std::get_if<record::PropertyMap>(&record)) {
    if (map->name != "HEADER") return {};
    const auto name = header_name(*map);
    if (!name) return error("no name in header found");
    if (!helper::is_valid_utf8(*name)) return error("name is no valid UTF-8 sequence: invalid byte sequence");
    // The first non-empty name wins, yet each further HEADER block must still have a valid one.
    if (info.name.empty()) info.name = std::string(*name);
    return {};
  }
  const auto* e = std::get_if<record::PropertyEntry>(&record);
  if (!e) return {};
  const std::string_view kw = e->keyword;
  // Comes before the test for empty words, so that an AXIS_UNIT line without units is an error and
  // not skipped.
  if (kw == "AXIS_UNIT") return axis_unit(*e, z_axis, info);
  if (e->words.empty()) return {};
  const std::string_view v = e->words[0];
  if (kw == "ZPOSITIVE") return z_positive(*e, z_axis, info);
  if (kw == "REGION") {
    if (e->words.size() < 2) return {};
    auto name = utf8_text(e->words[0]);
    auto number = parse_int_value(e->words[1]);
    // A region whose name is not UTF-8 or whose number is no integer is dropped without an error.
    if (name && number) info.regions.push_back(Region{std::move(*name), *number});
    return {};
  }
  const bool voxet = info.object_type == GocadObjectType::Voxet;
  const bool sgrid = info.object_type == GocadObjectType::SGrid;
  if (kw == "PROP_ALIGNMENT" && sgrid) {
    if (v == "POINTS") info.prop_alignment = PropAlignment::Points;
    else if (v == "CELLS") info.prop_alignment = PropAlignment::Cells;
  } else if (kw == "FLAGS_FILE") {
    // The same keyword means region flags in a voxet but node flags in an SGrid, whose region
    // flags have REGION_FLAGS_ keywords.
    if (voxet) info.region_flags_file = utf8_text(v);
    else if (sgrid) info.node_flags_file = utf8_text(v);
  } else if (kw == "FLAGS_OFFSET") {
    if (voxet) info.region_flags_offset = parse_int_value(v);
    else if (sgrid) info.node_flags_offset = parse_int_value(v);
  } else if (voxet && kw == "FLAGS_ESIZE") {
    info.region_flags_esize = parse_int_value(v);
  } else if (voxet && kw == "FLAGS_BIT_LENGTH") {
    info.region_flags_bit_length = parse_int_value(v);
  } else if (voxet && kw == "FLAGS_ARRAY_LENGTH") {
    info.region_flags_array_length = parse_int_value(v);
  } else if (sgrid && kw == "REGION_FLAGS_FILE") {
    info.region_flags_file = utf8_text(v);
  } else if (sgrid && kw == "REGION_FLAGS_OFFSET") {
    info.region_flags_offset = parse_int_value(v);
  } else if (sgrid && kw == "REGION_FLAGS_ESIZE") {
    info.region_flags_esize = parse_int_value(v);
  } else if (sgrid && kw == "REGION_FLAGS_BIT_LENGTH") {
    info.region_flags_bit_length = parse_int_value(v);
  } else if (sgrid && kw == "REGION_FLAGS_ARRAY_LENGTH") {
    info.region_flags_array_length = parse_int_value(v);
  }
  return {};
}

helper::Result<GocadGeomInfo> build_geom_info(std::span<const GocadRecord> records, ZAxisKind z_axis, GocadObjectType type) {
  GocadGeomInfo info(type);
  for (const GocadRecord& r : records)
    if (auto done = apply_header_line(r, z_axis, info); !done) return std::unexpected(std::move(done.error()));
  // Also reached when a HEADER block was there but its name was empty.
  if (info.name.empty()) return error("No Header found");
  return info;
}

}  // namespace oxa::parsers::gocad
