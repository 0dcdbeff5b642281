#pragma once
// The SEG-Y settings: what the caller may override when a SEG-Y file is
// imported, and the validated record the SEG-Y readers work with.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/parsers/file_format.hpp"

namespace oxa::parsers {

enum class Dimensionality : std::uint8_t { TwoD = 0, ThreeD = 1, FourD = 2 };

// Which trace-header field orders the traces.
enum class TraceOrder : std::uint8_t {
  Default = 1,
  TraceSequenceOnLine = 2,
  TraceSequenceInFile = 3,
  FieldRecordNo = 4,
  TraceNo = 5,
  TraceNoInEnsemble = 6,
};

// Data sample formats by their SEG-Y codes (binary header bytes 3225-3226).
enum class SampleFormatCode : std::uint8_t {
  IbmFloat32 = 1,
  Int32 = 2,
  Int16 = 3,
  FixedPointWithGain32 = 4,
  Float32 = 5,
  Float64 = 6,
  Int24 = 7,
  Int8 = 8,
  Int64 = 9,
  UInt32 = 10,
  UInt16 = 11,
  UInt64 = 12,
  UInt24 = 15,
  UInt8 = 16,
};
// "IbmFloat32", "Int16", ...
std::string_view sample_format_name(SampleFormatCode code);
// Whether coordinates may be stored in the format: the four-byte integer and
// float formats (fixed point with gain is a sample format only).
bool is_coordinate_format(SampleFormatCode code);

// The length unit of the binary header's measurement system.
enum class LengthUnit : std::uint8_t { Unspecified = 0, Meters = 1, Feet = 2, Invalid = 3 };

// The trace identification code of trace-header bytes 29-30, as it stands.
struct TraceIdentificationCode {
  std::int16_t code{};
  friend bool operator==(const TraceIdentificationCode&, const TraceIdentificationCode&) = default;
};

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
  std::optional<LengthUnit> override_trace_depth_unit;
  std::optional<LengthUnit> override_coordinate_unit;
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
  std::optional<double> override_sample_interval;
  friend bool operator==(const SegyImportSettings&, const SegyImportSettings&) = default;
};

// The validated settings of a SEG-Y reader.
struct SegySettings {
  TraceOrder order_trace_by{TraceOrder::Default};
  std::optional<bool> override_to_le;
  std::optional<SampleFormatCode> override_trace_format;
  std::optional<SampleFormatCode> override_coordinate_format;
  std::optional<TraceIdentificationCode> override_trace_id_code;
  std::optional<LengthUnit> override_trace_depth_units;
  std::optional<LengthUnit> override_coordinate_units;
  std::optional<std::int16_t> override_coordinate_scaling;
  std::uint32_t inline_no_bidx{188};
  std::uint32_t crossline_no_bidx{192};
  std::uint32_t x_ensemble_bidx{180};
  std::uint32_t y_ensemble_bidx{184};
  std::uint64_t step_by{1};
  std::optional<std::pair<std::int32_t, std::int32_t>> inline_min_max;
  std::optional<std::pair<std::int32_t, std::int32_t>> crossline_min_max;
  std::optional<std::array<double, 3>> origin;
  std::optional<std::int32_t> override_dim_x;
  std::optional<std::int32_t> override_dim_y;
  std::optional<std::int32_t> override_dim_z;
  std::optional<std::array<double, 3>> override_u;
  std::optional<std::array<double, 3>> override_v;
  std::optional<double> override_sample_interval;
  friend bool operator==(const SegySettings&, const SegySettings&) = default;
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
