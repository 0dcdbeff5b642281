/*
 * Turns parsing options into nested record text and property requests into the type set the
 * parsers use. For the text, the public debug call hands one string to put_options, which passes
 * it down through Fields and the put_ writers; each appends its piece in place, so the order of
 * calls is the order of the output. The wrappers for optional values and lists return small
 * closures that Fields runs at once on that same string. Enum names come from tables indexed by
 * numeric value or from switches, with a fallback text for values outside them. Request conversion
 * is separate from this and is the part that can fail.
 */
#include "oxa/parsers/options.hpp"

#include "oxa/parsers/header_entry.hpp"

#include <array>

#include <fmt/format.h>

#include "oxa/helper/floats.hpp"

namespace oxa::parsers {
namespace {

// Indexed by the numeric value of PropertyDataType, so the order here has to follow the enum. An
// enumerator inserted in the middle without its name here would shift the names after it.
constexpr std::array<std::string_view, 11> kPropertyDataTypeNames{
    "Int", "Float64", "Bool", "String", "Float32", "VecInt", "VecBool", "VecFloat64", "VecFloat32", "Timestamp",
    "Unknown"};

// Indexed by the numeric value of ParsedPropertyType. The order differs from the table above:
// index 1 is Float32 here and Float64 there, so a value of one enum can't be cast to the other.
constexpr std::array<std::string_view, 10> kParsedPropertyTypeNames{
    "Int64", "Float32", "Float64", "Bool", "String", "VecInt64", "VecFloat32", "VecFloat64", "VecBool", "Timestamp"};

// A value past the table gives the same text as its last entry, so "Unknown" in the output can
// stand for either case.
std::string_view feature_type_name(network::FeatureType type) {
  static constexpr std::array<std::string_view, 12> kNames{
      "PointSet", "Tin",     "MultiLine",     "Tetrahedral", "Voxet",  "SubdividedGeometry",
      "SGrid",    "Profile", "ElevationGrid", "Segy2D",      "Segy3D", "Unknown"};
  const auto i = static_cast<std::size_t>(type);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

// Record-notation writer for the trace form of the options.
class Fields {
 public:
  // Writes the name and opening brace straight away, so a Fields must be created at the point in
  // the string where its record belongs.
  explicit Fields(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // Runs the writer before returning, so closures that refer to locals or temporaries of the
  // calling expression are still valid. Returning the object itself lets calls be chained: two
  // calls on a record R give "R { a: 1, b: None".
  template <class F>
  Fields& field(std::string_view name, F&& write) {
    // The comma goes before each field but the first, so nothing has to be taken back when the
    // record ends.
    if (count_++ > 0) out_ += ", ";
    out_ += name;
    out_ += ": ";
    write(out_);
    return *this;
  }
  // There is no destructor that does this; a chain that doesn't end here leaves the record without
  // its closing brace.
  void close() { out_ += " }"; }

 private:
  // Held by reference and shared with nested records: the string must outlive this object, and
  // nested writers append to it between two fields of the outer record.
  std::string& out_;
  // Counts the fields of this record alone, so a nested record starts again without a leading
  // comma.
  int count_ = 0;
};

// Quotes the text and puts a backslash before quotes and backslashes: a"b becomes "a\"b". Other
// bytes, line breaks included, are copied as they are; multi-byte UTF-8 passes through whole, as
// its bytes never equal these two characters.
void put_text(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Makes a writer that prints None for an empty optional and wraps a present value, so 7 becomes
// Some(7). A present but empty string is still told apart from an absent one.
template <class T, class W>
auto optional_of(const std::optional<T>& value, W write) {
  // The optional is captured by reference and must outlive the closure; the writer is copied in.
  // Storing the closure beyond the call that uses it would need the option record kept alive too.
  return [&value, write](std::string& out) {
    if (!value) {
      out += "None";
      return;
    }
    out += "Some(";
    write(out, *value);
    out += ')';
  };
}

// Makes a writer that prints the elements in their stored order, as [a, b], and an empty vector as
// []. The vector is held by reference, under the same lifetime rule as the optional above.
template <class T, class W>
auto list_of(const std::vector<T>& values, W write) {
  return [&values, write](std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ", ";
      write(out, values[i]);
    }
    out += ']';
  };
}

void put_u64(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put_f64(std::string& out, double v) { helper::append_debug_f64(out, v); }

// Declared ahead because put_setting and put_options call each other: a profile setting carries a
// full set of options of its own.
void put_options(std::string& out, const FileParsingOptions& o);

void put_i64(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
// Prints the pair in stored order, such as (1, 20), without checking that the first is the
// smaller.
void put_range(std::string& out, const std::pair<std::int32_t, std::int32_t>& r) {
  fmt::format_to(std::back_inserter(out), "({}, {})", r.first, r.second);
}
void put_triple(std::string& out, const std::array<double, 3>& v) {
  out += '(';
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) out += ", ";
    put_f64(out, v[i]);
  }
  out += ')';
}
std::string_view dimensionality_name(Dimensionality d) {
  switch (d) {
    case Dimensionality::TwoD: return "TwoD";
    case Dimensionality::ThreeD: return "ThreeD";
    case Dimensionality::FourD: return "FourD";
  }
  // Reached only by a value that matches no enumerator.
  return "?";
}
// Absent overrides are printed as None and not dropped, so the text has the same fields in the
// same order for any settings. A new member appears only once it is added to this chain.
void put_segy(std::string& out, const SegyImportSettings& s) {
  auto format = [](std::string& w, SampleFormatCode c) { w += nubo::segy::sample_format_name(c); };
  auto unit = [](std::string& w, MeasurementSystem u) { w += nubo::segy::measurement_system_name(u); };
  auto u32 = [](std::string& w, std::uint32_t v) { put_u64(w, v); };
  auto i32 = [](std::string& w, std::int32_t v) { put_i64(w, v); };
  Fields(out, "SegyImportSettings")
      .field("dimensionality", [&](std::string& w) { w += dimensionality_name(s.dimensionality); })
      .field("override_default_ztime_unit", optional_of(s.override_default_ztime_unit, put_f64))
      .field("navigation_file", optional_of(s.navigation_file, put_text))
      .field("order_trace_by", [&](std::string& w) { w += nubo::segy::trace_order_name(s.order_trace_by); })
      .field("override_to_le", optional_of(s.override_to_le, put_bool))
      .field("override_trace_format", optional_of(s.override_trace_format, format))
      .field("override_coordinate_format", optional_of(s.override_coordinate_format, format))
      .field("override_z_axis_domain", optional_of(s.override_z_axis_domain,
                                                   [](std::string& w, TraceIdentificationCode c) {
                                                     w += nubo::segy::trace_identification_name(c);
                                                   }))
      .field("override_trace_depth_unit", optional_of(s.override_trace_depth_unit, unit))
      .field("override_coordinate_unit", optional_of(s.override_coordinate_unit, unit))
      .field("override_coordinate_scaling", optional_of(s.override_coordinate_scaling, put_f64))
      .field("inline_no_bidx", optional_of(s.inline_no_bidx, u32))
      .field("crossline_no_bidx", optional_of(s.crossline_no_bidx, u32))
      .field("x_ensemble_bidx", optional_of(s.x_ensemble_bidx, u32))
      .field("y_ensemble_bidx", optional_of(s.y_ensemble_bidx, u32))
      .field("step_by", optional_of(s.step_by, u32))
      .field("inline_min_max", optional_of(s.inline_min_max, put_range))
      .field("crossline_min_max", optional_of(s.crossline_min_max, put_range))
      .field("override_origin", optional_of(s.override_origin, put_triple))
      .field("override_dim_x", optional_of(s.override_dim_x, i32))
      .field("override_dim_y", optional_of(s.override_dim_y, i32))
      .field("override_dim_z", optional_of(s.override_dim_z, i32))
      .field("override_u", optional_of(s.override_u, put_triple))
      .field("override_v", optional_of(s.override_v, put_triple))
      .field("override_sample_interval", optional_of(s.override_sample_interval, put_f64))
      .close();
}

// Recurses through parser_settings, so the output nests as deep as the settings do. The recursion
// ends at options whose list of subparser settings is empty.
void put_setting(std::string& out, const ProfileParserSetting& s) {
  Fields(out, "ProfileParserSetting")
      .field("subfeature_kind", [&](std::string& w) { put_text(w, s.subfeature_kind); })
      .field("file_name", [&](std::string& w) { put_text(w, s.file_name); })
      .field("parser", [&](std::string& w) { w += file_format_name(s.parser); })
      .field("parser_settings", [&](std::string& w) { put_options(w, s.parser_settings); })
      .field("coordinate_space", [&](std::string& w) { w += coordinate_space_name(s.coordinate_space); })
      .close();
}

// Field names are literal text, so renaming a member doesn't change the output. The two-way
// choices test one enumerator only: an up_axis other than Y prints as Z.
void put_options(std::string& out, const FileParsingOptions& o) {
  Fields(out, "FileParsingOptions")
      .field("read_offset_start", optional_of(o.read_offset_start, put_u64))
      .field("read_offset_end", optional_of(o.read_offset_end, put_u64))
      .field("segy_settings",
             optional_of(o.segy_settings, put_segy))
      .field("crossparse_properties",
             list_of(o.crossparse_properties,
                     [](std::string& w, const PropertyCrossParseRequest& r) {
                       // This inner record appends to the same string as the outer one; its
                       // closing brace must be written before the outer chain goes on to the next
                       // element or field.
                       Fields(w, "PropertyCrossParseRequest")
                           .field("requested_type", [&](std::string& v) { v += property_data_type_name(r.requested_type); })
                           .field("prop_name_in_file", [&](std::string& v) { put_text(v, r.prop_name_in_file); })
                           .close();
                     }))
      .field("ifc_settings", optional_of(o.ifc_settings,
                                         [](std::string& w, const IfcPeuckerParams& p) {
                                           // Only the step constant can print as None; the four
                                           // deviations are plain numbers and appear without Some.
                                           Fields(w, "IfcPeuckerParams")
                                               .field("ifc_step_constant", optional_of(p.ifc_step_constant, put_f64))
                                               .field("h_relative_deviation", [&](std::string& v) { put_f64(v, p.h_relative_deviation); })
                                               .field("h_absolute_deviation", [&](std::string& v) { put_f64(v, p.h_absolute_deviation); })
                                               .field("v_relative_deviation", [&](std::string& v) { put_f64(v, p.v_relative_deviation); })
                                               .field("v_absolute_deviation", [&](std::string& v) { put_f64(v, p.v_absolute_deviation); })
                                               .close();
                                         }))
      .field("model_name", optional_of(o.model_name, put_text))
      .field("fc_geometry_type", optional_of(o.fc_geometry_type,
                                             [](std::string& w, network::FeatureType t) { w += feature_type_name(t); }))
      .field("model_name_attribute", optional_of(o.model_name_attribute, put_text))
      .field("up_axis", optional_of(o.up_axis, [](std::string& w, UpAxis a) { w += a == UpAxis::Y ? "Y" : "Z"; }))
      .field("shift", optional_of(o.shift, [](std::string& w, const geometry::Point& p) { geometry::append_debug(w, p); }))
      .field("geological_profile_subfeature_kinds",
             list_of(o.geological_profile_subfeature_kinds,
                     [](std::string& w, const TaggedProfileShapefile& t) {
                       Fields(w, "TaggedProfileShapefile")
                           .field("subfeature_kind", [&](std::string& v) { put_text(v, t.subfeature_kind); })
                           .field("shapefile_name", [&](std::string& v) { put_text(v, t.shapefile_name); })
                           .close();
                     }))
      .field("geological_profile_subparser_settings", list_of(o.geological_profile_subparser_settings, put_setting))
      .field("geological_profile_position_line_subfeature_kind",
             optional_of(o.geological_profile_position_line_subfeature_kind, put_text))
      .field("geological_profile_position_line_idx", optional_of(o.geological_profile_position_line_idx, put_u64))
      .field("geological_profile_gating",
             optional_of(o.geological_profile_gating, [](std::string& w, const ProfileGating& g) { w += debug(g); }))
      .field("geological_profile_exaggeration", optional_of(o.geological_profile_exaggeration, put_f64))
      .field("subfeature_id", optional_of(o.subfeature_id, put_text))
      .field("coordinate_orientation",
             optional_of(o.coordinate_orientation, [](std::string& w, CoordinateOrientation c) {
               // Any value other than RightHanded prints as LeftHanded.
               w += c == CoordinateOrientation::RightHanded ? "RightHanded" : "LeftHanded";
             }))
      .close();
}

}  // namespace

std::string_view property_data_type_name(PropertyDataType type) {
  // A negative value would become a very large index here, so the single upper bound check below
  // covers both ends.
  const auto i = static_cast<std::size_t>(type);
  return i < kPropertyDataTypeNames.size() ? kPropertyDataTypeNames[i] : "Unknown";
}

// This table has no entry for an unknown type, so a value past its end gives "?" instead.
std::string_view parsed_property_type_name(ParsedPropertyType type) {
  const auto i = static_cast<std::size_t>(type);
  return i < kParsedPropertyTypeNames.size() ? kParsedPropertyTypeNames[i] : "?";
}

// Maps by name, not by number, since the two enums are ordered differently. Int and VecInt become
// the 64-bit kinds; the other accepted types keep their names. The request is left untouched and
// its property name copied.
helper::Result<CrossParseRequest> to_crossparse_request(const PropertyCrossParseRequest& request) {
  // The initial value never reaches a result: each case below either assigns a type or returns an
  // error.
  ParsedPropertyType type{};
  switch (request.requested_type) {
    case PropertyDataType::Int: type = ParsedPropertyType::Int64; break;
    case PropertyDataType::Float64: type = ParsedPropertyType::Float64; break;
    case PropertyDataType::Bool: type = ParsedPropertyType::Bool; break;
    case PropertyDataType::String: type = ParsedPropertyType::String; break;
    case PropertyDataType::Float32: type = ParsedPropertyType::Float32; break;
    case PropertyDataType::VecInt: type = ParsedPropertyType::VecInt64; break;
    case PropertyDataType::VecBool: type = ParsedPropertyType::VecBool; break;
    case PropertyDataType::VecFloat64: type = ParsedPropertyType::VecFloat64; break;
    case PropertyDataType::VecFloat32: type = ParsedPropertyType::VecFloat32; break;
    case PropertyDataType::Timestamp: type = ParsedPropertyType::Timestamp; break;
    case PropertyDataType::Unknown:
    // Also catches numbers that match no enumerator, which would otherwise leave with the initial
    // type.
    default:
      return std::unexpected(
          helper::Report::msg("Cannot convert a unknown property data type to a parser property type"));
  }
  // The same timestamp format goes into the request whatever its type, not only for Timestamp.
  return CrossParseRequest{request.prop_name_in_file, std::string(kCrossParseTimestampFormat), type};
}

// All or nothing: the first request that can't be converted ends the loop and the ones already
// converted are dropped. On success the result has the input's length and order, duplicates
// included; an empty input gives an empty list.
helper::Result<std::vector<CrossParseRequest>> to_crossparse_requests(
    const std::vector<PropertyCrossParseRequest>& requests) {
  std::vector<CrossParseRequest> out;
  out.reserve(requests.size());
  for (const auto& request : requests) {
    auto converted = to_crossparse_request(request);
    // The error is passed on unchanged, so it doesn't tell which request failed.
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// The margin is printed only for the two kinds that carry it in their name; for the others a
// stored margin doesn't show.
std::string debug(const ProfileGating& gating) {
  switch (gating.kind) {
    case ProfileGating::Kind::AbsoluteScale: return "AbsoluteScale";
    case ProfileGating::Kind::ScaleWithMargin: return "ScaleWithMargin(" + helper::debug_f64(gating.margin) + ")";
    case ProfileGating::Kind::CutoffWithMargin: return "CutoffWithMargin(" + helper::debug_f64(gating.margin) + ")";
    case ProfileGating::Kind::Cutoff: return "Cutoff";
  }
  return "?";
}

// Any value other than Paper2d is reported as RealWorld3d.
std::string_view coordinate_space_name(CoordinateSpace space) {
  return space == CoordinateSpace::Paper2d ? "Paper2d" : "RealWorld3d";
}

std::string_view header_attribute_kind_name(HeaderAttributeKind kind) {
  // "Unknown" comes first in this table, at index 0, unlike the tables above that end with it.
  // "TimeStamp" is also spelled differently from their "Timestamp", which matters to code
  // comparing the texts.
  static constexpr std::array<std::string_view, 7> kNames{"Unknown", "Int", "Float", "String", "Bool", "Color", "TimeStamp"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

// Starts the recursion with an empty string that the writers below it share, so nested records are
// not built separately and joined.
std::string debug(const FileParsingOptions& options) {
  std::string out;
  put_options(out, options);
  return out;
}

}  // namespace oxa::parsers
