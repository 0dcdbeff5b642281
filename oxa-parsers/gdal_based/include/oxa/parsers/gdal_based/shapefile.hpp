#pragma once
// The shapefile reader (format SHP): one named feature of a shapefile as one
// point set or multi-line with the feature's name and attributes. Its buffered
// form serves the sub-parsers of the profile parser.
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

class ShapefileParser final : public SinkReader {
 public:
  // The field whose value names the features; absent: recognised by name.
  std::optional<std::string> model_name_attribute;
  // The feature to read; absent: the first feature of the layer.
  std::optional<std::string> model_name;
  // PointSet or MultiLine force the part kind; Undefined follows the feature.
  GeometryType geometry_type{GeometryType::Undefined};

  Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                     GeometrySink& sink) const override;
};

namespace shapefile {
// The features of the shapefile's first layer, without their geometry.
Result<std::vector<FileHeaderEntry>> parse_header(std::filesystem::path root, std::string_view file_name,
                                                  FeatureListSettings settings);
}  // namespace shapefile

}  // namespace oxa::parsers::gdal_based
