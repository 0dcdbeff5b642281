/*
 * Checks the SEG-Y import settings a caller supplies and converts them into the form the SEG-Y
 * readers use. segy_parser_from_options runs first: it validates the general settings and stores a
 * navigation file only as an unparsed path. navigation_line_from_file then replaces that path with
 * points, reading the file through a parser from the given table. The two must run in this order,
 * as the segy builder does, because the second looks only at what the first left in
 * navigation_line.
 */
#include "oxa/api/parser_api/segy_settings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::api {
namespace {

using parsers::SegyImportSettings;
using parsers::SegySettings;

using nubo::segy::SegyReadError;

std::unexpected<helper::Report> settings_error(SegyReadError error) {
  return std::unexpected(helper::Report::from(std::move(error)));
}

// A float as the settings messages show it: no fraction for whole numbers.
std::string number_text(double v) {
  // fmt would print this as "nan"; the messages spell it "NaN".
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

// An absent dimension leaves the range as it was. A given one replaces it with zero-based
// inclusive bounds, so 500 becomes {0, 499}. With a null range only the sign is checked, as for z.
helper::Result<void> check_dimension(const std::optional<std::int32_t>& dim, char axis,
                                     std::optional<std::pair<std::int32_t, std::int32_t>>* range) {
  if (!dim) return {};
  if (*dim < 0)
    return settings_error(
        SegyReadError::settings(fmt::format("Custom {}-dimension passed to `SegySettings` must be positive.", axis)));
  if (range) *range = std::pair<std::int32_t, std::int32_t>{0, *dim - 1};
  return {};
}

helper::Result<std::uint32_t> byte_position(const std::optional<std::uint32_t>& given, std::uint32_t fallback) {
  // The last 4-byte value of the 240-byte trace header starts at byte 236.
  constexpr std::uint32_t kLastPosition = 236;
  // The fallback is returned without a check, so callers must pass one within the limit. A given
  // 236 is accepted, covering bytes 236 to 239, while 237 would run past the header and is
  // refused.
  if (!given) return fallback;
  if (*given > kLastPosition)
    return settings_error(SegyReadError::settings("Maximum permitted index value for trace header"));
  return *given;
}

// The format of a navigation file by its extension, compared exactly.
std::optional<parsers::FileFormat> navigation_format(std::string_view extension) {
  using parsers::FileFormat;
  // An upper-case "SHP" is not recognised. No SEG-Y extension is listed, so reading a navigation
  // file cannot lead back into the segy builder and recurse.
  if (extension == "sfs") return FileFormat::SFS;
  if (extension == "sfsp") return FileFormat::SFSPLUS;
  if (extension == "ts" || extension == "pl" || extension == "vs") return FileFormat::GOCAD;
  if (extension == "bin") return FileFormat::X3DOMBIN;
  if (extension == "shp") return FileFormat::SHP;
  return std::nullopt;
}

}  // namespace

helper::Result<SegySettings> validate_segy_settings(const SegyImportSettings& in) {
  SegySettings out;
  out.crossline_min_max = in.crossline_min_max;
  out.inline_min_max = in.inline_min_max;
  if (in.override_coordinate_scaling) {
    const double v = *in.override_coordinate_scaling;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The bounds are open because truncation follows: -32768.9 becomes -32768 and 32767.9 becomes
    // 32767, both of which fit in 16 bits. Casting a value beyond them would be undefined
    // behaviour.
    if (!(v > -32769.0 && v < 32768.0))
      return settings_error(
          SegyReadError::bit_conversion(fmt::format("{} is outside of the scaling range.", number_text(v))));
    out.override_coordinate_scaling = static_cast<std::int16_t>(std::trunc(v));
  }
  if (in.override_coordinate_format && !nubo::segy::is_coordinate_format(*in.override_coordinate_format))
    return settings_error(SegyReadError::bit_conversion(fmt::format(
        "Coordinate format must be 4-byte. {} is not", nubo::segy::sample_format_name(*in.override_coordinate_format))));
  // Must come after the two ranges are copied from the input, because a given x dimension replaces
  // the crossline range and a given y dimension the inline range.
  if (auto ok = check_dimension(in.override_dim_x, 'x', &out.crossline_min_max); !ok) return std::unexpected(ok.error());
  if (auto ok = check_dimension(in.override_dim_y, 'y', &out.inline_min_max); !ok) return std::unexpected(ok.error());
  if (auto ok = check_dimension(in.override_dim_z, 'z', nullptr); !ok) return std::unexpected(ok.error());
  out.step_by = in.step_by.value_or(1);
  // The fallbacks count from zero, so 188 means bytes 189 to 192 in the one-based numbering of the
  // SEG-Y standard.
  auto inline_no = byte_position(in.inline_no_bidx, 188);
  if (!inline_no) return std::unexpected(inline_no.error());
  auto crossline_no = byte_position(in.crossline_no_bidx, 192);
  if (!crossline_no) return std::unexpected(crossline_no.error());
  auto x_ensemble = byte_position(in.x_ensemble_bidx, 180);
  if (!x_ensemble) return std::unexpected(x_ensemble.error());
  auto y_ensemble = byte_position(in.y_ensemble_bidx, 184);
  if (!y_ensemble) return std::unexpected(y_ensemble.error());
  out.inline_no_bidx = *inline_no;
  out.crossline_no_bidx = *crossline_no;
  out.x_ensemble_bidx = *x_ensemble;
  out.y_ensemble_bidx = *y_ensemble;
  // The remaining values are passed on unchecked. Some change name on the way, such as
  // override_z_axis_domain, which arrives as override_trace_id_code.
  out.origin = in.override_origin;
  out.override_u = in.override_u;
  out.override_v = in.override_v;
  out.override_sample_interval = in.override_sample_interval;
  out.override_dim_x = in.override_dim_x;
  out.override_dim_y = in.override_dim_y;
  out.override_dim_z = in.override_dim_z;
  out.order_trace_by = in.order_trace_by;
  out.override_trace_format = in.override_trace_format;
  out.override_coordinate_format = in.override_coordinate_format;
  out.override_to_le = in.override_to_le;
  out.override_trace_depth_units = in.override_trace_depth_unit;
  out.override_coordinate_units = in.override_coordinate_unit;
  out.override_trace_id_code = in.override_z_axis_domain;
  return out;
}

helper::Result<parsers::ExtendedSegySettings> segy_parser_from_options(const parsers::FileParsingOptions& options,
                                                                       parsers::ZAxisKind z_axis) {
  parsers::ExtendedSegySettings out;
  out.z_axis_type = z_axis;
  // Without SEG-Y settings the result carries only the z axis kind, and the rest stays at its
  // defaults.
  if (!options.segy_settings) return out;
  const auto& in = *options.segy_settings;
  auto general = validate_segy_settings(in);
  if (!general) return std::unexpected(std::move(general.error()));
  out.general_segy_settings = std::move(*general);
  out.dimensionality = in.dimensionality;
  out.custom_depth_unit.temporal = in.override_default_ztime_unit;
  if (in.navigation_file) out.navigation_line.value = parsers::NavigationLine::Unparsed{*in.navigation_file};
  return out;
}

helper::Result<void> navigation_line_from_file(parsers::ExtendedSegySettings& settings, const ParserTable& table) {
  // Does nothing when there is no path to read, including when the line was parsed earlier. The
  // pointer refers into the variant, so it must not be used after the assignment at the end. On an
  // error the path stays in place.
  const auto* unparsed = std::get_if<parsers::NavigationLine::Unparsed>(&settings.navigation_line.value);
  if (!unparsed) return {};
  const std::filesystem::path path(unparsed->path);
  const std::string name = path.filename().string();
  // Only the text after the last dot counts, so "line.v2.ts" is read as "ts". A name such as
  // ".shp" has no extension, since its only dot comes first.
  const auto dot = name.rfind('.');
  // Lax: navigation files whose names only have the shape of UTF-8 have always been read.
  if (name.empty() || dot == std::string::npos || dot == 0 || !helper::is_lax_utf8(name.substr(dot + 1)))
    return std::unexpected(helper::Report::msg(
        fmt::format("File format for navigation line ({}) could not be determined.", unparsed->path)));
  const auto format = navigation_format(std::string_view(name).substr(dot + 1));
  if (!format)
    return std::unexpected(helper::Report::msg(
        "Navigation file must be in the Gocad, Shapefile, X3dom or Ifc format."));
  if (!helper::is_lax_utf8(name)) return std::unexpected(helper::Report::msg("Invalid navigation file."));

  // The navigation readers take fixed settings, never the caller's options.
  // A GOCAD line is taken whatever its z axis says.
  const parsers::ZAxisKind z_axis =
      *format == parsers::FileFormat::GOCAD ? parsers::ZAxisKind::Any : settings.z_axis_type;
  auto reader = construct_buffered_parser(*format, parsers::FileParsingOptions{}, z_axis, table);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto geometry = (*reader)->parse_file(path.parent_path(), name).wait();
  if (!geometry) return std::unexpected(std::move(geometry.error()));

  if (geometry->parts.empty())
    return std::unexpected(helper::Report::msg("Empty geometry selected for navigation line."));
  // Only the first part is used; further parts are ignored. Both the stored type and the part kind
  // must match before its points are taken.
  const auto& first = geometry->parts.front();
  std::vector<geometry::Point> points;
  if (const auto* set = first.get<geometry::BufferedPointSet>(); set && first.kind == geometry::PartKind::PointSet) {
    points = set->points;
  } else if (const auto* lines = first.get<geometry::BufferedMesh<geometry::Segment>>();
             lines && first.kind == geometry::PartKind::MultiLine) {
    auto strings = geometry::multiline_to_linestrings(*lines);
    if (!strings) return std::unexpected(std::move(strings.error()));
    // All line strings are joined in order into one list, and the breaks between them are lost:
    // strings of 3 and 2 points give 5 points.
    for (auto& s : *strings) points.insert(points.end(), s.begin(), s.end());
  } else {
    return std::unexpected(helper::Report::msg("Unsupported geometry selected as navigation line."));
  }
  settings.navigation_line.value = parsers::NavigationLine::Parsed{std::move(points)};
  return {};
}

}  // namespace oxa::api
