#include <array>
#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "oxa/parsers/error.hpp"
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
  named.message = path.as_user_knows_it(std::move(named.message));
  Report out = Report::from(std::move(named), report.location());
  for (const std::string& context : report.contexts()) out.context(context);
  return out;
}

// The main file and its index begin with a 100-byte header whose file
// length (in 16-bit words, big-endian, at byte 24) the shapefile driver
// sizes its index buffer by before it reads a record: a damaged length had
// it ask for a gigabyte. A file shorter than it declares is cut short.
constexpr std::uint32_t kShapeFileCode = 9994;
constexpr std::array<std::string_view, 2> kIndexExtensions{".shx", ".SHX"};

Result<void> check_declared_length(const std::string& library_path) {
  std::ifstream in(library_path, std::ios::binary | std::ios::ate);
  if (!in) return {};  // absent: the driver says what it misses
  const auto size = static_cast<std::uint64_t>(in.tellg());
  std::array<unsigned char, 28> head{};
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return {};  // the driver refuses a short header
  const auto big_endian = [&head](std::size_t at) {
    return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 | std::uint32_t{head[at + 2]} << 8 |
           std::uint32_t{head[at + 3]};
  };
  if (big_endian(0) != kShapeFileCode) return {};  // not a shape file: the driver refuses it
  const std::uint64_t declared = std::uint64_t{big_endian(24)} * 2;
  if (declared > size) return fail(parser_error::IncompleteFile{});
  return {};
}

Result<void> check_shapefile_lengths(const LibraryPath& path) {
  if (auto checked = check_declared_length(path.path()); !checked) {
    return std::unexpected(std::move(checked.error().context(
        fmt::format("The shapefile {} is shorter than its header declares", path_text(path.canonical_path())))));
  }
  for (const std::string_view extension : kIndexExtensions) {
    const std::string index = std::filesystem::path(path.path()).replace_extension(extension).string();
    if (auto checked = check_declared_length(index); !checked) {
      return std::unexpected(std::move(checked.error().context(fmt::format(
          "The shapefile index {} is shorter than its header declares", path.as_user_knows_it(index)))));
    }
  }
  return {};
}

Result<CheckedDataset> open_checked(Result<LibraryPath> path, std::span<const char* const> drivers) {
  if (!path) return std::unexpected(std::move(path.error()));
  auto dataset = helper::gdal::Dataset::open_vector(path->path(), drivers);
  if (!dataset) return std::unexpected(naming_the_file(std::move(dataset.error()), *path));
  return CheckedDataset{std::move(*path), std::move(*dataset)};
}

}  // namespace

Result<CheckedDataset> open_shapefile(const std::filesystem::path& root, std::string_view file_name) {
  auto path = open_with_companions_for_library(root, file_name, kShapefileCompanions);
  if (path) {
    if (auto checked = check_shapefile_lengths(*path); !checked) return std::unexpected(std::move(checked.error()));
  }
  return open_checked(std::move(path), kShapefileDrivers);
}

// Pinned by its folder rather than as "/proc/self/fd/N": the driver warns
// about a GeoPackage whose name does not end in ".gpkg", and SQLite finds
// its journal beside the name.
Result<CheckedDataset> open_geopackage(const std::filesystem::path& root, std::string_view file_name) {
  return open_checked(open_with_companions_for_library(root, file_name, {}, kSqliteCompanions), kGeoPackageDrivers);
}

}  // namespace oxa::parsers::gdal_based::detail
