#include <array>
#include <string>

#include "reader_support.hpp"

namespace oxa::parsers::gdal_based::detail {
namespace {

// What the shapefile driver opens beside "x.shp" when present, on opening or
// on a spatial query: index, table, projection, code page, spatial indices.
constexpr std::array<std::string_view, 7> kShapefileCompanions{".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx"};
// What SQLite opens beside a database.
constexpr std::array<std::string_view, 3> kSqliteCompanions{"-wal", "-shm", "-journal"};

// GDAL names the file as it was handed over; the user knows it by its own path.
Report naming_the_file(Report report, const LibraryPath& path) {
  const auto* cause = report.cause_as<helper::gdal::GdalError>();
  if (!cause) return report;
  helper::gdal::GdalError named = *cause;
  const std::string shown = path_text(path.canonical_path());
  for (std::size_t at = named.message.find(path.path()); at != std::string::npos;
       at = named.message.find(path.path(), at + shown.size())) {
    named.message.replace(at, path.path().size(), shown);
  }
  Report out = Report::from(std::move(named), report.location());
  for (const std::string& context : report.contexts()) out.context(context);
  return out;
}

Result<CheckedDataset> open_checked(Result<LibraryPath> path, std::span<const char* const> drivers) {
  if (!path) return std::unexpected(std::move(path.error()));
  auto dataset = helper::gdal::Dataset::open_vector(path->path(), drivers);
  if (!dataset) return std::unexpected(naming_the_file(std::move(dataset.error()), *path));
  return CheckedDataset{std::move(*path), std::move(*dataset)};
}

}  // namespace

Result<CheckedDataset> open_shapefile(const std::filesystem::path& root, std::string_view file_name) {
  return open_checked(open_with_companions_for_library(root, file_name, kShapefileCompanions), kShapefileDrivers);
}

// Pinned by its folder rather than as "/proc/self/fd/N": the driver warns
// about a GeoPackage whose name does not end in ".gpkg", and SQLite finds
// its journal beside the name.
Result<CheckedDataset> open_geopackage(const std::filesystem::path& root, std::string_view file_name) {
  return open_checked(open_with_companions_for_library(root, file_name, {}, kSqliteCompanions), kGeoPackageDrivers);
}

}  // namespace oxa::parsers::gdal_based::detail
