#pragma once
// What the header lines of one GOCAD object say: its name, how z is to be
// scaled, its regions and flag files, and the checks of its z axis against
// the feature class.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gocad/syntax.hpp"

namespace oxa::parsers::gocad {

enum class PropAlignment : std::uint8_t { Points, Cells };

struct Region {
  std::string name;
  std::int64_t number{};
  friend bool operator==(const Region&, const Region&) = default;
};

struct GocadGeomInfo {
  explicit GocadGeomInfo(GocadObjectType type) : object_type(type) {}

  std::optional<double> z_factor;
  std::optional<std::int64_t> region_flags_array_length;
  std::optional<std::int64_t> region_flags_bit_length;
  std::optional<std::int64_t> region_flags_esize;
  std::optional<std::int64_t> region_flags_offset;
  std::optional<std::int64_t> node_flags_offset;
  std::string name;
  std::vector<Region> regions;
  std::optional<std::string> region_flags_file;
  std::optional<std::string> node_flags_file;
  bool temporal_z = false;
  std::optional<PropAlignment> prop_alignment;
  GocadObjectType object_type;
  geometry::Point origin;

  // The factor z values are multiplied by: -1 when no line set one.
  double z_scale() const { return z_factor.value_or(-1.0); }
  bool has_regions() const;
};

// Applies one header record; `z_axis` Any checks nothing.
helper::Result<void> apply_header_line(const GocadRecord& record, ZAxisKind z_axis, GocadGeomInfo& info);
// All header records in order; fails with "No Header found" when no HEADER
// block named the object.
helper::Result<GocadGeomInfo> build_geom_info(std::span<const GocadRecord> records, ZAxisKind z_axis, GocadObjectType type);

}  // namespace oxa::parsers::gocad
