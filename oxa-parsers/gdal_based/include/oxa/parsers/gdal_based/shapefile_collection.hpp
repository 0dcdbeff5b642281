#pragma once
// The shapefile collection reader (format SHPCOLLECTION): every feature of
// the first layer that fits the collection becomes one part (point sets or
// multi-lines), each with its feature's attributes and the subfeature kind
// "shp-subfeature".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gdal_based/common.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::gdal_based {

class ShapefileCollectionParser final : public SinkReader {
 public:
  // Undefined: the first feature with a known geometry class decides.
  GeometryType collection_type{GeometryType::Undefined};

  Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                     GeometrySink& sink) const override;
};

// The ids of the features that fit the collection, in walk order; settles an
// undefined collection type on the first feature with a geometry.
std::vector<std::int64_t> collect_compatible_features(const helper::gdal::Layer& layer, GeometryType& collection_type);

namespace shapefile_collection {
// One entry named after the file when a feature of the requested type
// (PointSet, MultiLine, or lines for Profile) is in the first layer.
Result<std::vector<FileHeaderEntry>> parse_header(std::filesystem::path root, std::string_view file_name,
                                                  FeatureListSettings settings);
}  // namespace shapefile_collection

}  // namespace oxa::parsers::gdal_based
