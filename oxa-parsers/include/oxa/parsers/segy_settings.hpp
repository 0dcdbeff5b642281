#pragma once
// The SEG-Y settings: what the caller may override when a SEG-Y file is
// imported, and the record of a SEG-Y reader around the library's settings.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nubo/segy/settings.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/parsers/file_format.hpp"

namespace oxa::parsers {

enum class Dimensionality : std::uint8_t { TwoD = 0, ThreeD = 1, FourD = 2 };

// The SEG-Y codes and the reading settings belong to the SEG-Y library.
using nubo::segy::MeasurementSystem;
using nubo::segy::SampleFormatCode;
using nubo::segy::SegySettings;
using nubo::segy::TraceIdentificationCode;
using nubo::segy::TraceOrder;

// The caller's overrides, all optional except the dimensionality and the
// trace order. Byte positions are 0-based offsets in the 240-byte trace header.
struct SegyImportSettings {
  Dimensionality dimensionality{Dimensionality::ThreeD};
  std::optional<double> override_default_ztime_unit;
  std::optional<std::string> navigation_file;
  TraceOrder order_trace_by{TraceOrder::Default};
  std::optional<bool> override_to_le;
  std::optional<SampleFormatCode> override_trace_format;
  std::optional<SampleFormatCode> override_coordinate_format;
  std::optional<TraceIdentificationCode> override_z_axis_domain;
  std::optional<MeasurementSystem> override_trace_depth_unit;
  std::optional<MeasurementSystem> override_coordinate_unit;
  std::optional<double> override_coordinate_scaling;
  std::optional<std::uint32_t> inline_no_bidx;
  std::optional<std::uint32_t> crossline_no_bidx;
  std::optional<std::uint32_t> x_ensemble_bidx;
  std::optional<std::uint32_t> y_ensemble_bidx;
  std::optional<std::uint32_t> step_by;
  std::optional<std::pair<std::int32_t, std::int32_t>> inline_min_max;
  std::optional<std::pair<std::int32_t, std::int32_t>> crossline_min_max;
  std::optional<std::array<double, 3>> override_origin;
  std::optional<std::int32_t> override_dim_x;
  std::optional<std::int32_t> override_dim_y;
  std::optional<std::int32_t> override_dim_z;
  std::optional<std::array<double, 3>> override_u;
  std::optional<std::array<double, 3>> override_v;
  // In the unit of the binary header's interval: microseconds on a time
  // axis, the file's depth unit on a depth axis; converted like that value.
  std::optional<double> override_sample_interval;
  friend bool operator==(const SegyImportSettings&, const SegyImportSettings&) = default;
};

// A time unit chosen by the caller for the samples.
struct CustomDepthUnit {
  std::optional<double> temporal;  // absent: No
  friend bool operator==(const CustomDepthUnit&, const CustomDepthUnit&) = default;
};

// The line along which the traces of a 2-D line lie.
struct NavigationLine {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Unparsed {
    std::string path;
    friend bool operator==(const Unparsed&, const Unparsed&) = default;
  };
  struct Parsed {
    std::vector<geometry::Point> points;
    friend bool operator==(const Parsed&, const Parsed&) = default;
  };
  std::variant<None, Unparsed, Parsed> value;
  friend bool operator==(const NavigationLine&, const NavigationLine&) = default;
};

// The whole record of a SEG-Y reader.
struct ExtendedSegySettings {
  ZAxisKind z_axis_type{ZAxisKind::Spatial};
  Dimensionality dimensionality{Dimensionality::ThreeD};
  CustomDepthUnit custom_depth_unit;
  SegySettings general_segy_settings;
  NavigationLine navigation_line;
  friend bool operator==(const ExtendedSegySettings&, const ExtendedSegySettings&) = default;
};

}  // namespace oxa::parsers
