#pragma once
// What a format's header function lists for each geometry of a file,
// produced without reading the geometry itself.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::parsers {

// The declared type of an attribute; the order of the attribute values.
enum class HeaderAttributeKind : std::uint8_t {
  Unknown = 0,
  Int = 1,
  Float = 2,
  String = 3,
  Bool = 4,
  Color = 5,
  TimeStamp = 6,
};
std::string_view header_attribute_kind_name(HeaderAttributeKind kind);

struct HeaderAttribute {
  std::string name;
  geometry::FeatureAttributeValue value;
  HeaderAttributeKind kind{HeaderAttributeKind::Unknown};
  friend bool operator==(const HeaderAttribute&, const HeaderAttribute&) = default;
};

struct HeaderProperty {
  std::string name;
  geometry::FeaturePropertyKind kind{geometry::FeaturePropertyKind::Vertex};
  ParsedPropertyType type{ParsedPropertyType::Int64};
  friend bool operator==(const HeaderProperty&, const HeaderProperty&) = default;
};

struct HeaderSrs {
  std::optional<std::string> proj;
  std::optional<std::int32_t> epsg;
  friend bool operator==(const HeaderSrs&, const HeaderSrs&) = default;
};

// A region of a GOCAD object.
struct HeaderRegion {
  std::string name;
  std::vector<std::string> members;
  std::array<float, 3> color{};
  std::uint8_t flag{};
  friend bool operator==(const HeaderRegion&, const HeaderRegion&) = default;
};

// A colour as a, r, g, b, each from 0 to 1.
using HeaderColor = std::array<float, 4>;

struct FileHeaderEntry {
  std::string name;
  std::vector<HeaderRegion> regions;
  std::vector<HeaderAttribute> attributes;
  std::vector<HeaderProperty> properties;
  // (kind, file path) of each texture map.
  std::vector<std::pair<std::string, std::string>> textures;
  std::optional<std::string> object_path;
  std::optional<HeaderSrs> srs;
  // The byte range of the geometry in the file; -1 in both for the whole file.
  std::int64_t read_offset_start{-1};
  std::int64_t read_offset_end{-1};
  std::optional<HeaderColor> color;
  std::optional<ZAxisKind> z_axis;
  GeometryType geometry_type{GeometryType::Undefined};
  friend bool operator==(const FileHeaderEntry&, const FileHeaderEntry&) = default;

  // The stored form of `z_axis`: its number, or kUnsetZAxisKind (2).
  std::uint8_t z_axis_code() const {
    return z_axis ? static_cast<std::uint8_t>(*z_axis) : kUnsetZAxisKind;
  }
};

}  // namespace oxa::parsers
