#pragma once
// The options a reader is configured with, and the types they carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/feature_type.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/segy_settings.hpp"

namespace oxa::parsers {

// The axis that points up in an OBJ file.
enum class UpAxis : std::uint8_t { Y = 0, Z = 1 };

// The handedness of an OBJ file's coordinates.
enum class CoordinateOrientation : std::uint8_t { RightHanded = 0, LeftHanded = 1 };

// The server's property data type as the import holds it. VecBool and
// VecFloat64 are swapped against the wire numbers (6 VecFloat64, 7 VecBool).
enum class PropertyDataType : std::uint8_t {
  Int = 0,
  Float64 = 1,
  Bool = 2,
  String = 3,
  Float32 = 4,
  VecInt = 5,
  VecBool = 6,
  VecFloat64 = 7,
  VecFloat32 = 8,
  Timestamp = 9,
  Unknown = 10,
};
std::string_view property_data_type_name(PropertyDataType type);

// The readers' own property value types. The order is relied upon: keep it.
enum class ParsedPropertyType : std::uint8_t {
  Int64 = 0,
  Float32 = 1,
  Float64 = 2,
  Bool = 3,
  String = 4,
  VecInt64 = 5,
  VecFloat32 = 6,
  VecFloat64 = 7,
  VecBool = 8,
  Timestamp = 9,
};
std::string_view parsed_property_type_name(ParsedPropertyType type);

// The caller's request to read a property of the file as a given type.
struct PropertyCrossParseRequest {
  PropertyDataType requested_type{PropertyDataType::Unknown};
  std::string prop_name_in_file;
  friend bool operator==(const PropertyCrossParseRequest&, const PropertyCrossParseRequest&) = default;
};

// The date-and-time pattern for text read as a timestamp.
inline constexpr std::string_view kCrossParseTimestampFormat = "%d.%m.%Y %H:%M:%S";

// The same request in the readers' terms.
struct CrossParseRequest {
  std::string prop_name_in_file;
  std::string timestamp_format;
  ParsedPropertyType requested_type{ParsedPropertyType::Int64};
  friend bool operator==(const CrossParseRequest&, const CrossParseRequest&) = default;
};

// Type by name, pattern kCrossParseTimestampFormat. Unknown fails with
// "Cannot convert a unknown property data type to a parser property type".
helper::Result<CrossParseRequest> to_crossparse_request(const PropertyCrossParseRequest& request);
// Converts every request in order; the first failure ends the conversion.
helper::Result<std::vector<CrossParseRequest>> to_crossparse_requests(
    const std::vector<PropertyCrossParseRequest>& requests);

// One entry of the user's attribute mapping.
struct AttributeMap {
  std::string name;
  std::uint64_t id{};
  std::optional<std::string> subfeature_kind;
  friend bool operator==(const AttributeMap&, const AttributeMap&) = default;
};

// A shapefile of a profile import tagged with its subfeature kind.
struct TaggedProfileShapefile {
  std::string subfeature_kind;
  std::string shapefile_name;
  friend bool operator==(const TaggedProfileShapefile&, const TaggedProfileShapefile&) = default;
};

// The IFC reader's discretisation settings.
struct IfcPeuckerParams {
  std::optional<double> ifc_step_constant;
  double h_relative_deviation{};
  double h_absolute_deviation{};
  double v_relative_deviation{};
  double v_absolute_deviation{};
  friend bool operator==(const IfcPeuckerParams&, const IfcPeuckerParams&) = default;
};


// How the parts of a profile are checked against, and fitted to, the length
// of the position line. Variant numbers 0 to 3 are tested on.
struct ProfileGating {
  enum class Kind : std::uint8_t { AbsoluteScale = 0, ScaleWithMargin = 1, CutoffWithMargin = 2, Cutoff = 3 };
  Kind kind{Kind::ScaleWithMargin};
  // The margin of ScaleWithMargin and CutoffWithMargin (a fraction: 0.05 is 5 %).
  double margin{};

  static ProfileGating absolute_scale() { return {Kind::AbsoluteScale, 0.0}; }
  static ProfileGating scale_with_margin(double m) { return {Kind::ScaleWithMargin, m}; }
  static ProfileGating cutoff_with_margin(double m) { return {Kind::CutoffWithMargin, m}; }
  static ProfileGating cutoff() { return {Kind::Cutoff, 0.0}; }
  bool has_margin() const { return kind == Kind::ScaleWithMargin || kind == Kind::CutoffWithMargin; }
  std::uint8_t number() const { return static_cast<std::uint8_t>(kind); }
  friend bool operator==(const ProfileGating&, const ProfileGating&) = default;
};
// "ScaleWithMargin(0.05)", "AbsoluteScale".
std::string debug(const ProfileGating& gating);

// How the coordinates of a profile part file are read.
enum class CoordinateSpace : std::uint8_t { Paper2d = 0, RealWorld3d = 1 };
std::string_view coordinate_space_name(CoordinateSpace space);

struct ProfileParserSetting;

// Everything a reader may be configured with. Each reader reads only its own
// fields; unset fields take the defaults of the parser factory.
struct FileParsingOptions {
  std::optional<std::uint64_t> read_offset_start;
  std::optional<std::uint64_t> read_offset_end;
  std::optional<SegyImportSettings> segy_settings;
  std::vector<PropertyCrossParseRequest> crossparse_properties;
  std::optional<IfcPeuckerParams> ifc_settings;
  std::optional<std::string> model_name;
  std::optional<network::FeatureType> fc_geometry_type;
  std::optional<std::string> model_name_attribute;
  std::optional<UpAxis> up_axis;
  std::optional<geometry::Point> shift;
  std::vector<TaggedProfileShapefile> geological_profile_subfeature_kinds;
  std::vector<ProfileParserSetting> geological_profile_subparser_settings;
  std::optional<std::string> geological_profile_position_line_subfeature_kind;
  std::optional<std::uint64_t> geological_profile_position_line_idx;
  std::optional<ProfileGating> geological_profile_gating;
  std::optional<double> geological_profile_exaggeration;
  std::optional<std::string> subfeature_id;
  std::optional<CoordinateOrientation> coordinate_orientation;

  friend bool operator==(const FileParsingOptions&, const FileParsingOptions&);
};

// One file of a profile. The options are recursive: a setting may itself
// describe a composite profile.
struct ProfileParserSetting {
  std::string subfeature_kind;
  std::string file_name;
  FileFormat parser{FileFormat::SHP};
  FileParsingOptions parser_settings;
  CoordinateSpace coordinate_space{CoordinateSpace::Paper2d};
  friend bool operator==(const ProfileParserSetting&, const ProfileParserSetting&) = default;
};

inline bool operator==(const FileParsingOptions& a, const FileParsingOptions& b) {
  return a.read_offset_start == b.read_offset_start && a.read_offset_end == b.read_offset_end &&
         a.segy_settings == b.segy_settings && a.crossparse_properties == b.crossparse_properties &&
         a.ifc_settings == b.ifc_settings && a.model_name == b.model_name &&
         a.fc_geometry_type == b.fc_geometry_type && a.model_name_attribute == b.model_name_attribute &&
         a.up_axis == b.up_axis && a.shift == b.shift &&
         a.geological_profile_subfeature_kinds == b.geological_profile_subfeature_kinds &&
         a.geological_profile_subparser_settings == b.geological_profile_subparser_settings &&
         a.geological_profile_position_line_subfeature_kind == b.geological_profile_position_line_subfeature_kind &&
         a.geological_profile_position_line_idx == b.geological_profile_position_line_idx &&
         a.geological_profile_gating == b.geological_profile_gating &&
         a.geological_profile_exaggeration == b.geological_profile_exaggeration &&
         a.subfeature_id == b.subfeature_id && a.coordinate_orientation == b.coordinate_orientation;
}

// The record form used in traces: the field names in declaration order with
// their values, `None` for an unset field and `Some(...)` around a set one.
std::string debug(const FileParsingOptions& options);

}  // namespace oxa::parsers
