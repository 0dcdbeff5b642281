#pragma once
// The reading settings of a SEG-Y file and the codes they name.
//
// Byte offsets in `SegySettings` count from 0 at the start of the 240-byte
// trace header (`inline_no_bidx` 188 is the SEG-Y rev 1 inline at bytes
// 189-192).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nubo::segy {

// Data sample formats by their SEG-Y codes (binary header bytes 3225-3226).
enum class SampleFormatCode : std::uint8_t {
  IbmFloat32 = 1,
  Int32 = 2,
  Int16 = 3,
  FixPoint32 = 4,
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
// The variant name ("IbmFloat32").
std::string_view sample_format_name(SampleFormatCode code);
// The format of a code, or nothing for 0, 13, 14 and 17 and above.
std::optional<SampleFormatCode> sample_format_from_code(std::uint16_t code);
// Bytes per sample: 1, 2, 3, 4 or 8.
std::size_t sample_width(SampleFormatCode code);
// The formats trace-header coordinates may be stored in: the 4-byte integer
// and float formats (fixed point is a sample format only).
bool is_coordinate_format(SampleFormatCode code);

// Units of lengths (binary header bytes 3255-3256).
enum class MeasurementSystem : std::uint8_t { Unspecified = 0, Meters = 1, Feet = 2, Invalid = 3 };
std::string_view measurement_system_name(MeasurementSystem unit);

// Trace identification codes (trace header bytes 29-30); codes outside -1..41
// are `Invalid`.
enum class TraceIdentificationCode : std::int16_t {
  Other = -1,
  Unknown = 0,
  TimeDomainSeismic = 1,
  Dead = 2,
  Dummy = 3,
  TimeBreak = 4,
  Uphole = 5,
  Sweep = 6,
  Timing = 7,
  Waterbreak = 8,
  NearFieldGunSig = 9,
  FarFieldGunSig = 10,
  SeismicPressureSensor = 11,
  MulticomponentVertical = 12,
  MulticomponentCrossLine = 13,
  MulticomponentInLine = 14,
  RotatedVertical = 15,
  RotatedTransverse = 16,
  RotatedRadial = 17,
  VibratorReactionMass = 18,
  VibratorBaseplate = 19,
  VibratorEstimatedGroundForce = 20,
  VibratorReference = 21,
  TimeVelocityPairs = 22,
  TimeDepthPairs = 23,
  DepthVelocityPairs = 24,
  DepthDomainSeismic = 25,
  GravityPotential = 26,
  EFVertical = 27,
  EFCrossLine = 28,
  EFInLine = 29,
  RotatedEFVertical = 30,
  RotatedEFTransverse = 31,
  RotatedEFRadial = 32,
  MFVertical = 33,
  MFCrossLine = 34,
  MFInLine = 35,
  RotatedMFVertical = 36,
  RotatedMFTransverse = 37,
  RotatedMFRadial = 38,
  RotatedSensorPitch = 39,
  RotatedSensorRoll = 40,
  RotatedSensorYaw = 41,
  Invalid = 42,
};
// The bare variant name ("TimeDomainSeismic"), as messages show it.
std::string_view trace_identification_name(TraceIdentificationCode code);
// A signed code clamped into the enumeration: -1..41 kept, anything else Invalid.
TraceIdentificationCode trace_identification_from_code(std::int16_t code);

// The number that is split into inline and crossline when `override_dim_x` is set.
enum class TraceOrder : std::uint8_t {
  Default = 1,              // the trace's position in the file, from 0
  TraceSequenceOnLine = 2,  // trace header bytes 1-4
  TraceSequenceInFile = 3,  // bytes 5-8
  FieldRecordNo = 4,        // bytes 9-12
  TraceNo = 5,              // bytes 13-16
  TraceNoInEnsemble = 6,    // bytes 25-28
};
std::string_view trace_order_name(TraceOrder order);

// The options a SEG-Y file is opened with. Optional fields override what the
// file says; absent ones leave it. Fields in the order of their JSON keys.
struct SegySettings {
  TraceOrder order_trace_by{TraceOrder::Default};
  std::optional<bool> override_to_le;
  std::optional<SampleFormatCode> override_trace_format;
  std::optional<SampleFormatCode> override_coordinate_format;
  std::optional<TraceIdentificationCode> override_trace_id_code;
  std::optional<MeasurementSystem> override_trace_depth_units;
  std::optional<MeasurementSystem> override_coordinate_units;
  std::optional<std::int16_t> override_coordinate_scaling;
  std::uint64_t inline_no_bidx{188};
  std::uint64_t crossline_no_bidx{192};
  std::uint64_t x_ensemble_bidx{180};
  std::uint64_t y_ensemble_bidx{184};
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

// One compact JSON object, keys in field order; enumerations by variant name,
// absent values and non-finite floats as null.
std::string settings_to_json(const SegySettings& settings);

// A 64-bit float in the shortest form that reads back to the same value:
// "12.0", "0.00025", "1e16", "1.5e-7". Magnitudes below `plain_from` (and
// from 1e16) take the exponent form.
std::string json_float(double value, double plain_from = 1e-5);

}  // namespace nubo::segy
