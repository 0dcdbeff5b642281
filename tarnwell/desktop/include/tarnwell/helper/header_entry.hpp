#pragma once
// Where the folder scan reads a shapefile's header entries.
#include <filesystem>
#include <string>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/header_entry.hpp"

namespace tarnwell {

using oxa::parsers::FileHeaderEntry;
using oxa::parsers::HeaderAttribute;

// Reads a shapefile's header entries without its geometry, one entry per
// feature of its first layer, for the Profile geometry type. The shell gives
// the GDAL-backed header reader; tests a table.
class ShapefileHeaderReader {
 public:
  virtual ~ShapefileHeaderReader() = default;
  virtual oxa::helper::Result<std::vector<FileHeaderEntry>> read_header(const std::filesystem::path& folder,
                                                                        const std::string& file_name) = 0;
};

}  // namespace tarnwell
