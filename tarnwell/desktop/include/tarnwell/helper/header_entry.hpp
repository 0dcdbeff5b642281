#pragma once
// What the folder scan keeps of a shapefile's header, and where it reads it.
//
// The scan reads only each entry's attribute pairs. The field names follow the
// reader framework's header entry, so that the framework's record can take this
// one's place without touching the scan.
#include <filesystem>
#include <string>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/helper/report.hpp"

namespace tarnwell {

struct HeaderAttribute {
  std::string name;
  oxa::geometry::FeatureAttributeValue value;
  friend bool operator==(const HeaderAttribute&, const HeaderAttribute&) = default;
};

// One geometry or feature of a file, its attributes in file order.
struct FileHeaderEntry {
  std::string name;
  std::vector<HeaderAttribute> attributes;
  friend bool operator==(const FileHeaderEntry&, const FileHeaderEntry&) = default;
};

// Reads a shapefile's header entries without its geometry, one entry per
// feature of its first layer, for the Profile geometry type.
class ShapefileHeaderReader {
 public:
  virtual ~ShapefileHeaderReader() = default;
  virtual oxa::helper::Result<std::vector<FileHeaderEntry>> read_header(const std::filesystem::path& folder,
                                                                        const std::string& file_name) = 0;
};

}  // namespace tarnwell
