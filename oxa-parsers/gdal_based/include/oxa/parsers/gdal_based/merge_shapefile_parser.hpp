#pragma once
// The merged point-cloud reader (format SHPPOINTCLOUD): every point feature
// of a shapefile as one vertex of a single point set, with one property
// column per field of the layer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gdal_based/common.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::gdal_based {

class MergeShapefileParser final : public SinkReader {
 public:
  // A request names a field and the property type wanted for it; the first
  // request naming a field decides.
  std::vector<CrossParseRequest> crossparse_properties;
  // The name of the point set; required.
  std::optional<std::string> model_name;

  Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                     GeometrySink& sink) const override;
};

namespace merge_shapefile_parser {
// One entry describing the per-point fields, for a PointSet feature class
// only; no feature is read.
Result<std::vector<FileHeaderEntry>> parse_header(std::filesystem::path root, std::string_view file_name,
                                                  FeatureListSettings settings);
}  // namespace merge_shapefile_parser

}  // namespace oxa::parsers::gdal_based
