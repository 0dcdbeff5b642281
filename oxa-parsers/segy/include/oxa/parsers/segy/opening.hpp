#pragma once
// What the three SEG-Y readers share: opening the file with the reader's
// settings, the units of the output, the shift of a 2-D line to a given
// origin and the SEG-Y feature attributes.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nubo/segy/memory_map.hpp"
#include "oxa/geometry/attributes.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/segy_settings.hpp"

namespace oxa::parsers::segy {

using helper::Result;

// The z axis the readers work with once the file is open.
struct SegyZAxis {
  CustomDepthUnit custom_depth_unit;
  ZAxisKind z_axis_type{ZAxisKind::Spatial};
  bool temporal() const { return z_axis_type == ZAxisKind::Temporal; }
  // The header's temporal flag and the unit of the sample interval count an
  // axis of Any kind as time; positions and offsets count it as depth.
  bool time_in_header() const { return z_axis_type != ZAxisKind::Spatial; }
};

struct OpenedSegy {
  SegySettings settings;  // with origin, steps and navigation points in output units
  nubo::segy::SegyFile file;
  SegyZAxis z_axis;
  std::vector<geometry::Point> navigation_points;
};

// "No", or "Temporal(1000.0)" with the shortest round-trip decimal.
std::string custom_depth_unit_text(const CustomDepthUnit& unit);

// The debug form of a reader's record, `name` being the reader's type:
// "SEGYParser { segy_settings: ExtendedSegySettings { z_axis_type: Spatial,
// ... } }", every field in order, absent ones as None.
std::string parser_record_text(std::string_view name, const ExtendedSegySettings& settings);

// Refuses a custom time unit on a spatial axis.
Result<SegyZAxis> check_z_axis(const ExtendedSegySettings& settings);

// The divisors that bring file lengths into output units: feet become metres,
// time becomes negative z (milliseconds, or the custom unit).
double coordinate_divisor(const ExtendedSegySettings& settings, const nubo::segy::SegyFile& file);
double z_divisor(const ExtendedSegySettings& settings, const nubo::segy::SegyFile& file);

// Converts origin, steps and navigation points. The sample interval override
// is left in file units: it is converted once, with the header's interval.
void convert_settings_units(ExtendedSegySettings& settings, const nubo::segy::SegyFile& file);

// Opens `file_name` below `root` and prepares it for a reader.
Result<OpenedSegy> open_segy(const std::filesystem::path& root, const std::string& file_name,
                             ExtendedSegySettings settings);

// The vector that moves the first trace's position onto `origin`; nothing
// without an origin.
Result<std::optional<geometry::Vec3>> segy_2d_offset(const nubo::segy::SegyFile& file,
                                                     const std::optional<std::array<double, 3>>& origin,
                                                     const SegyZAxis& z_axis,
                                                     const std::vector<geometry::Point>& navigation_points);

// Text header, binary header, settings, tape label and extended headers.
Result<geometry::FeatureAttributeList> segy_metadata(const nubo::segy::SegyFile& file, const SegySettings& settings);

// The scale of a SEG-Y coordinate or elevation scalar: c, 1/|c| or 1.
double scalar_factor(std::int16_t c);

// The sample interval in output units, from the override or the binary header.
double sample_interval(const nubo::segy::SegyFile& file, const SegySettings& settings, const SegyZAxis& z_axis);

// The largest trace length in samples of the file's format (0 without traces).
std::uint64_t max_trace_samples(const nubo::segy::SegyFile& file);

// The traces the library left out of the index, one warning each.
void report_skipped_traces(const nubo::segy::SegyFile& file, const std::string& file_name);

}  // namespace oxa::parsers::segy
