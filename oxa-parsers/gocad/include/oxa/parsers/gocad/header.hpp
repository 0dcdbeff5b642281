#pragma once
// The header listing of GOCAD files: every object of a file with its name,
// properties, text attributes, colours, region colours and byte range,
// without reading its geometry.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gocad/geom_info.hpp"
#include "oxa/parsers/gocad/syntax.hpp"
#include "oxa/parsers/header_entry.hpp"

namespace oxa::parsers::gocad::header {

// The objects of a file that fit the feature class's kind, in file order.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          const std::string& file_name, GeometryType requested);

// One object: from the "G" of its start line to just after its END line.
struct ObjectRange {
  std::uint64_t start{};
  std::uint64_t end{};
  friend bool operator==(const ObjectRange&, const ObjectRange&) = default;
};
helper::Result<std::vector<ObjectRange>> find_gocad_objects(const std::filesystem::path& root,
                                                            const std::string& file_name);

GeometryType geometry_type_of(GocadObjectType type);

struct RegionEntry {
  std::string name;
  std::string label;
  std::int64_t number{};
  std::array<float, 3> color{};
  friend bool operator==(const RegionEntry&, const RegionEntry&) = default;
};

struct RegionColorAttribute {
  std::string name;  // "m_regions_" and the object's name
  std::vector<RegionEntry> entries;  // by number
  std::array<float, 3> default_color{0.8f, 0.8f, 0.8f};
  bool flag = true;
  friend bool operator==(const RegionColorAttribute&, const RegionColorAttribute&) = default;
};

using HeaderTextMap = std::map<std::string, std::string>;

// A REGION line appends {name, number}; other records pass.
helper::Result<void> read_region_entry(const GocadRecord& record, std::vector<Region>& regions);
helper::Result<HeaderTextMap> header_text_map(const record::PropertyMap& map);
helper::Result<RegionColorAttribute> build_region_color_attribute(const HeaderTextMap& map,
                                                                  std::span<const Region> regions);
// The colour of the first HEADER block among the records; nothing when the
// records hold none.
helper::Result<std::optional<Color>> find_header_color(std::span<const GocadRecord> records, GocadObjectType type);

}  // namespace oxa::parsers::gocad::header
