#pragma once
// What the GDAL-based readers share beyond the access layer.
#include <filesystem>
#include <string>
#include <string_view>

#include "oxa/helper/gdal/gdal.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gdal_based/common.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::gdal_based::detail {

inline constexpr const char* kShapefileDrivers[] = {helper::gdal::kShapefileDriver};
inline constexpr const char* kGeoPackageDrivers[] = {helper::gdal::kGeoPackageDriver};
inline constexpr std::string_view kNoCompatiblePoints = "GDAL file contains no compatible points. Cannot upload.";
inline constexpr std::string_view kEmptyDataset = "Empty GDAL dataset.";

// A dataset opened through a checked path; the path outlives the dataset,
// as GDAL may open files beside the main one later on.
struct CheckedDataset {
  LibraryPath path;
  helper::gdal::Dataset dataset;
};

// Opens `file_name` inside `root` (an absolute name must lie inside it too)
// with the shapefile driver, after checking the files the driver reads
// beside it.
Result<CheckedDataset> open_shapefile(const std::filesystem::path& root, std::string_view file_name);
// The same for a GeoPackage, with the files SQLite reads beside it.
Result<CheckedDataset> open_geopackage(const std::filesystem::path& root, std::string_view file_name);

// Starts the geometry named `name` with the feature's attributes, adds the
// part its kind asks for and pushes the feature's points into it. Returns the
// number of vertices pushed.
Result<std::uint64_t> convert_feature(OGRFeatureH feature, std::string name, GeometryType fc_type,
                                      GeometrySink& sink);

}  // namespace oxa::parsers::gdal_based::detail
