#pragma once
// The GeoPackage reader (format GPKG): one named feature, looked for in every
// layer, as one point set or multi-line with its name and attributes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gdal_based/common.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::gdal_based {

class GeopackageParser final : public SinkReader {
 public:
  std::optional<std::string> model_name;
  std::optional<std::string> model_name_attribute;
  GeometryType geometry_type{GeometryType::Undefined};

  // Feature names are unique across all layers, as the header lists them:
  // the first layer holding the name is the one read.
  Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                     GeometrySink& sink) const override;
};

namespace geopackage {
// The features of every layer, layer 0's first.
Result<std::vector<FileHeaderEntry>> parse_header(std::filesystem::path root, std::string_view file_name,
                                                  FeatureListSettings settings);
}  // namespace geopackage

}  // namespace oxa::parsers::gdal_based
