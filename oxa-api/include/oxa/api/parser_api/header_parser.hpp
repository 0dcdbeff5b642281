#pragma once
// What a file offers, read without its geometry: the header-parser
// dispatcher, the API form of a header entry, and the crossparse request of
// a feature-class property.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxa/api/feature_class_api/types.hpp"
#include "oxa/geometry/attributes.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::api {

struct HeaderAttributeDescription {
  std::string name;
  geometry::FeatureAttributeValue value;
  AttributeDataType datatype = AttributeDataType::Int;
  friend bool operator==(const HeaderAttributeDescription&, const HeaderAttributeDescription&) = default;
};

struct HeaderPropertyDescription {
  std::string name;
  std::optional<std::string> text;  // left absent by the conversion
  geometry::FeaturePropertyKind kind = geometry::FeaturePropertyKind::Vertex;
  PropertyDataType datatype = PropertyDataType::Int;
  friend bool operator==(const HeaderPropertyDescription&, const HeaderPropertyDescription&) = default;
};

// The API form of a reader's header entry.
struct HeaderEntry {
  std::string name;
  std::vector<HeaderAttributeDescription> attributes;
  std::vector<HeaderPropertyDescription> properties;
  FeatureType feature_type = FeatureType::Unknown;
  std::vector<std::pair<std::string, std::string>> textures;
  std::optional<std::string> object_path;
  std::optional<parsers::HeaderSrs> srs;
  std::int64_t read_offset_start = -1;
  std::int64_t read_offset_end = -1;
  std::optional<parsers::HeaderColor> color;
  std::uint8_t z_axis = parsers::kUnsetZAxisKind;
  friend bool operator==(const HeaderEntry&, const HeaderEntry&) = default;
};

// Attribute kind 0 fails with "Unknown parser attribute kind."; the regions
// are not carried over. An entry of undefined kind (which readers must not
// list) becomes FeatureType Unknown.
helper::Result<HeaderEntry> header_entry_from_parser(parsers::FileHeaderEntry entry);

// The request to read the property `name` of a file as `type`, with the
// timestamp pattern "%d.%m.%Y %H:%M:%S". Unknown fails with "Cannot convert
// a unknown property data type to a parser property type".
helper::Result<parsers::CrossParseRequest> crossparse_request_from_property(std::string name, PropertyDataType type);

// The header listing of a file of `format` in `folder`, for a feature class of
// `fc_type`. SEG-Y formats and formats without a header function are refused
// without touching the file.
helper::Result<std::vector<HeaderEntry>> parse_file_header(parsers::FileFormat format,
                                                           std::optional<FeatureType> fc_type,
                                                           const std::filesystem::path& folder,
                                                           const std::string& file_name);

// The X3D binary geometry whose coordinate file is `file_name` ("coord" in its
// name), with its "indexes" and optional "color_intern" siblings, named as
// the reader names them (x3dombinary::buffer_files).
helper::Result<std::vector<parsers::FileHeaderEntry>> x3dom_header_from_file(const std::filesystem::path& folder,
                                                                             const std::string& file_name,
                                                                             parsers::GeometryType requested);

}  // namespace oxa::api
