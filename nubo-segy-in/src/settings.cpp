/*
 * Turns the enum values used in the settings into fixed names, checks raw format and trace codes
 * before they become enum values, and writes a settings object as JSON. The JSON is built by
 * appending to one string that the object writer and the small put helpers share: asking for a key
 * hands that string back, so the value lands straight after the colon. Optional settings without a
 * value keep their key and get null.
 */
#include "nubo/segy/settings.hpp"

#include <cmath>

#include "float_text.hpp"

namespace nubo::segy {

std::string_view sample_format_name(SampleFormatCode code) {
  switch (code) {
    case SampleFormatCode::IbmFloat32: return "IbmFloat32";
    case SampleFormatCode::Int32: return "Int32";
    case SampleFormatCode::Int16: return "Int16";
    case SampleFormatCode::FixPoint32: return "FixPoint32";
    case SampleFormatCode::Float32: return "Float32";
    case SampleFormatCode::Float64: return "Float64";
    case SampleFormatCode::Int24: return "Int24";
    case SampleFormatCode::Int8: return "Int8";
    case SampleFormatCode::Int64: return "Int64";
    case SampleFormatCode::UInt32: return "UInt32";
    case SampleFormatCode::UInt16: return "UInt16";
    case SampleFormatCode::UInt64: return "UInt64";
    case SampleFormatCode::UInt24: return "UInt24";
    case SampleFormatCode::UInt8: return "UInt8";
  }
  return "?";
}

// The range test comes before the cast, so only 1 to 12, 15 and 16 become enum values; 0, 13, 14
// and 17 upwards give nullopt and leave the error text to the caller.
std::optional<SampleFormatCode> sample_format_from_code(std::uint16_t code) {
  if ((code >= 1 && code <= 12) || code == 15 || code == 16) return static_cast<SampleFormatCode>(code);
  return std::nullopt;
}

std::size_t sample_width(SampleFormatCode code) {
  switch (code) {
    case SampleFormatCode::Int8:
    case SampleFormatCode::UInt8: return 1;
    case SampleFormatCode::Int16:
    case SampleFormatCode::UInt16: return 2;
    case SampleFormatCode::Int24:
    case SampleFormatCode::UInt24: return 3;
    case SampleFormatCode::Float64:
    case SampleFormatCode::Int64:
    case SampleFormatCode::UInt64: return 8;
    case SampleFormatCode::IbmFloat32:
    case SampleFormatCode::Int32:
    case SampleFormatCode::FixPoint32:
    case SampleFormatCode::Float32:
    case SampleFormatCode::UInt32: return 4;
  }
  // Reached only by a value that matches no enumerator. With no default label above, a compiler
  // that checks switches can report a forgotten one.
  return 4;
}

// The accepted formats are all 4 bytes wide, but width alone does not decide: FixPoint32 is 4
// bytes too and is refused.
bool is_coordinate_format(SampleFormatCode code) {
  return code == SampleFormatCode::IbmFloat32 || code == SampleFormatCode::Int32 ||
         code == SampleFormatCode::Float32 || code == SampleFormatCode::UInt32;
}

std::string_view measurement_system_name(MeasurementSystem unit) {
  switch (unit) {
    case MeasurementSystem::Unspecified: return "Unspecified";
    case MeasurementSystem::Meters: return "Meters";
    case MeasurementSystem::Feet: return "Feet";
    case MeasurementSystem::Invalid: return "Invalid";
  }
  return "Invalid";
}

namespace {
// The position carries the meaning: entry i belongs to code i - 1, so Other is -1, Unknown 0 and
// RotatedSensorYaw 41. A name added, dropped or moved shifts those after it. Invalid sits at index
// 43 and is found only if its enum value is 42.
constexpr std::string_view kTraceIdNames[] = {
    "Other",
    "Unknown",
    "TimeDomainSeismic",
    "Dead",
    "Dummy",
    "TimeBreak",
    "Uphole",
    "Sweep",
    "Timing",
    "Waterbreak",
    "NearFieldGunSig",
    "FarFieldGunSig",
    "SeismicPressureSensor",
    "MulticomponentVertical",
    "MulticomponentCrossLine",
    "MulticomponentInLine",
    "RotatedVertical",
    "RotatedTransverse",
    "RotatedRadial",
    "VibratorReactionMass",
    "VibratorBaseplate",
    "VibratorEstimatedGroundForce",
    "VibratorReference",
    "TimeVelocityPairs",
    "TimeDepthPairs",
    "DepthVelocityPairs",
    "DepthDomainSeismic",
    "GravityPotential",
    "EFVertical",
    "EFCrossLine",
    "EFInLine",
    "RotatedEFVertical",
    "RotatedEFTransverse",
    "RotatedEFRadial",
    "MFVertical",
    "MFCrossLine",
    "MFInLine",
    "RotatedMFVertical",
    "RotatedMFTransverse",
    "RotatedMFRadial",
    "RotatedSensorPitch",
    "RotatedSensorRoll",
    "RotatedSensorYaw",
    "Invalid",
};
}  // namespace

std::string_view trace_identification_name(TraceIdentificationCode code) {
  // Passing the value through the check first keeps stray codes out of the index. Code 1 gives
  // index 2, TimeDomainSeismic; -1 becomes the largest size_t, and adding 1 wraps it round to 0,
  // Other.
  return kTraceIdNames[static_cast<std::size_t>(trace_identification_from_code(static_cast<std::int16_t>(code))) + 1];
}

TraceIdentificationCode trace_identification_from_code(std::int16_t code) {
  return code >= -1 && code <= 41 ? static_cast<TraceIdentificationCode>(code) : TraceIdentificationCode::Invalid;
}

std::string_view trace_order_name(TraceOrder order) {
  switch (order) {
    case TraceOrder::Default: return "Default";
    case TraceOrder::TraceSequenceOnLine: return "TraceSequenceOnLine";
    case TraceOrder::TraceSequenceInFile: return "TraceSequenceInFile";
    case TraceOrder::FieldRecordNo: return "FieldRecordNo";
    case TraceOrder::TraceNo: return "TraceNo";
    case TraceOrder::TraceNoInEnsemble: return "TraceNoInEnsemble";
  }
  return "Default";
}

std::string json_float(double value, double plain_from) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(value)) return "null";
  // Handled apart because -0.0 compares equal to 0.0, and only signbit can keep its sign.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const auto d = detail::shortest_digits(value);
  const double magnitude = std::fabs(value);
  // Plain form runs from plain_from up to, but not including, 1e16. A value of 2.5e17 falls
  // through and is put together below from its digits 25 and exponent 17; 1e16 has a single digit
  // and gets no point.
  if (magnitude >= plain_from && magnitude < 1e16) return detail::plain_digits(d, true);
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

namespace {

// Appends `"key":` with a comma before every key but the first.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  // The caller must append exactly one value to the returned string before asking for the next
  // key. The name is copied without escaping, so it may hold no quote, backslash or control
  // character.
  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return out_;
  }
  // Has to be called by hand: no destructor writes the closing brace.
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_{true};
};

template <class T, class Put>
void optional_value(std::string& out, const std::optional<T>& v, Put put) {
  if (v)
    put(out, *v);
  else
    out += "null";
}

void put_name(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

void put_triple(std::string& out, const std::array<double, 3>& v) {
  out += '[';
  // A component that is not finite turns into null, so the array still has three entries.
  out += json_float(v[0]);
  out += ',';
  out += json_float(v[1]);
  out += ',';
  out += json_float(v[2]);
  out += ']';
}

void put_range(std::string& out, const std::pair<std::int32_t, std::int32_t>& r) {
  out += '[';
  out += std::to_string(r.first);
  out += ',';
  out += std::to_string(r.second);
  out += ']';
}

template <class I>
void put_int(std::string& out, I v) {
  out += std::to_string(v);
}

}  // namespace

std::string settings_to_json(const SegySettings& s) {
  std::string out;
  JsonObject o(out);
  auto format = [](std::string& w, SampleFormatCode c) { put_name(w, sample_format_name(c)); };
  auto unit = [](std::string& w, MeasurementSystem u) { put_name(w, measurement_system_name(u)); };
  // The key is written while the arguments are evaluated, so it is in the string before put_name
  // appends the value. The order of these calls is the order of the keys in the output.
  put_name(o.key("order_trace_by"), trace_order_name(s.order_trace_by));
  optional_value(o.key("override_to_le"), s.override_to_le, [](std::string& w, bool b) { w += b ? "true" : "false"; });
  optional_value(o.key("override_trace_format"), s.override_trace_format, format);
  optional_value(o.key("override_coordinate_format"), s.override_coordinate_format, format);
  optional_value(o.key("override_trace_id_code"), s.override_trace_id_code,
                 [](std::string& w, TraceIdentificationCode c) { put_name(w, trace_identification_name(c)); });
  optional_value(o.key("override_trace_depth_units"), s.override_trace_depth_units, unit);
  optional_value(o.key("override_coordinate_units"), s.override_coordinate_units, unit);
  // The template argument is spelled out because Put cannot be deduced from the bare name of a
  // function template.
  optional_value(o.key("override_coordinate_scaling"), s.override_coordinate_scaling, put_int<std::int16_t>);
  put_int(o.key("inline_no_bidx"), s.inline_no_bidx);
  put_int(o.key("crossline_no_bidx"), s.crossline_no_bidx);
  put_int(o.key("x_ensemble_bidx"), s.x_ensemble_bidx);
  put_int(o.key("y_ensemble_bidx"), s.y_ensemble_bidx);
  put_int(o.key("step_by"), s.step_by);
  optional_value(o.key("inline_min_max"), s.inline_min_max, put_range);
  optional_value(o.key("crossline_min_max"), s.crossline_min_max, put_range);
  optional_value(o.key("origin"), s.origin, put_triple);
  optional_value(o.key("override_dim_x"), s.override_dim_x, put_int<std::int32_t>);
  optional_value(o.key("override_dim_y"), s.override_dim_y, put_int<std::int32_t>);
  optional_value(o.key("override_dim_z"), s.override_dim_z, put_int<std::int32_t>);
  optional_value(o.key("override_u"), s.override_u, put_triple);
  optional_value(o.key("override_v"), s.override_v, put_triple);
  optional_value(o.key("override_sample_interval"), s.override_sample_interval,
                 [](std::string& w, double v) { w += json_float(v); });
  o.close();
  return out;
}

}  // namespace nubo::segy
