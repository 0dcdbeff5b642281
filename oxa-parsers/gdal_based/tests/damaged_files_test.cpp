// Readers on damaged copies of good files: cut short, or with bytes
// overwritten. Each run must end in a result or an error report, never in a
// crash or a read past the data (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <ostream>

#include <fstream>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/gdal_based/geopackage.hpp"
#include "oxa/parsers/gdal_based/header_entries.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"
#include "oxa/parsers/gdal_based/shapefile_collection.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fx = helper::gdal::testing;

fx::LayerSpec good_points() {
  fx::LayerSpec spec;
  spec.geometry_type = wkbPoint;
  spec.epsg = 4326;
  spec.fields = {{"Name", OFTString}, {"id", OFTInteger}, {"depth", OFTReal}};
  for (int i = 0; i < 40; ++i) {
    spec.features.push_back({"POINT (" + std::to_string(i) + " 1)", {"P" + std::to_string(i), i, 0.5 * i}});
  }
  return spec;
}

fx::LayerSpec good_lines() {
  fx::LayerSpec spec;
  spec.geometry_type = wkbLineString;
  spec.fields = {{"Name", OFTString}};
  for (int i = 0; i < 20; ++i) {
    spec.features.push_back({"LINESTRING (0 " + std::to_string(i) + ", 5 5, 9 " + std::to_string(i) + ")",
                             {"L" + std::to_string(i)}});
  }
  return spec;
}

void truncate_to(const std::filesystem::path& path, std::uintmax_t size) { std::filesystem::resize_file(path, size); }

void overwrite(const std::filesystem::path& path, std::uintmax_t offset, std::size_t count, char byte) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  for (std::size_t i = 0; i < count; ++i) f.put(byte);
}

// A header listing of a damaged file: an error with its text, or entries
// that could have come from the good file.
void expect_error_or_listing(const helper::Result<std::vector<FileHeaderEntry>>& listing, std::size_t features,
                             const std::string& what) {
  SCOPED_TRACE(what);
  if (!listing) {
    EXPECT_FALSE(listing.error().message().empty());
    return;
  }
  EXPECT_LE(listing->size(), features);
  for (const FileHeaderEntry& entry : *listing) {
    EXPECT_FALSE(entry.name.empty());
    for (const parsers::HeaderAttribute& attribute : entry.attributes) EXPECT_FALSE(attribute.name.empty());
    const bool whole_file = entry.read_offset_start == -1 && entry.read_offset_end == -1;
    EXPECT_TRUE(whole_file || (0 <= entry.read_offset_start && entry.read_offset_start <= entry.read_offset_end));
  }
}

// Runs every reader and header function over the file: each ends in a
// result or an error.
void read_everything(const std::filesystem::path& root, const std::string& file, std::size_t features) {
  ShapefileParser single;
  ShapefileParser named;
  named.model_name = "P7";
  ShapefileCollectionParser collection;
  MergeShapefileParser cloud;
  cloud.model_name = "cloud";
  const SinkReader* readers[] = {&single, &named, &collection, &cloud};
  for (const SinkReader* reader : readers) {
    const BufferedParser& buffered = *reader;
    auto result = buffered.parse_file(root, file).wait();
    if (!result) {
      EXPECT_FALSE(result.error().message().empty());
    }
  }
  for (const GeometryType type : {GeometryType::Undefined, GeometryType::PointSet, GeometryType::MultiLine}) {
    const std::string type_name = std::to_string(static_cast<int>(type));
    expect_error_or_listing(shapefile::parse_header(root, file, list_settings(type)), features,
                            "shapefile listing, type " + type_name);
    expect_error_or_listing(shapefile_collection::parse_header(root, file, list_settings(type)), features,
                            "collection listing, type " + type_name);
    expect_error_or_listing(merge_shapefile_parser::parse_header(root, file, list_settings(type)), features,
                            "merged listing, type " + type_name);
  }
}

struct Damage {
  const char* extension;
  double keep;          // fraction of the file kept (1: whole)
  double overwrite_at;  // fraction at which 16 bytes are overwritten (negative: none)
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const Damage& c, std::ostream* os) { *os << c.extension << " kept " << c.keep << ", overwritten at " << c.overwrite_at; }


class DamagedShapefile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedShapefile, EndsInAResultOrAnError) {
  const Damage d = GetParam();
  for (const auto& layer : {good_points(), good_lines()}) {
    fx::TempDir dir;
    const auto shp = dir.path() / "f.shp";
    fx::write_shapefile(shp, layer);
    const auto target = std::filesystem::path(shp).replace_extension(d.extension);
    if (!std::filesystem::exists(target)) continue;  // a layer without SRS has no .prj
    const auto size = std::filesystem::file_size(target);
    if (d.overwrite_at >= 0) overwrite(target, static_cast<std::uintmax_t>(d.overwrite_at * size), 16, '\xFF');
    if (d.keep < 1) truncate_to(target, static_cast<std::uintmax_t>(d.keep * size));
    read_everything(dir.path(), "f.shp", layer.features.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, DamagedShapefile,
                         ::testing::Values(Damage{".shp", 0.5, -1}, Damage{".shp", 0.02, -1},
                                           Damage{".shp", 1, 0.5}, Damage{".shp", 1, 0.0},
                                           Damage{".shx", 0.5, -1}, Damage{".shx", 1, 0.6},
                                           Damage{".dbf", 0.5, -1}, Damage{".dbf", 1, 0.01},
                                           Damage{".dbf", 1, 0.7}, Damage{".prj", 0.3, -1}),
                         [](const ::testing::TestParamInfo<Damage>& case_info) {
                           // e.g. shp_kept50, shx_overwritten_at60
                           const Damage& d = case_info.param;
                           std::string name = std::string(d.extension + 1);
                           if (d.keep < 1) name += "_kept" + std::to_string(static_cast<int>(d.keep * 100 + 0.5));
                           if (d.overwrite_at >= 0) {
                             name += "_overwritten_at" + std::to_string(static_cast<int>(d.overwrite_at * 100 + 0.5));
                           }
                           return name;
                         });

// The main file and its index each declare their length at byte 24 (in
// 16-bit words, big-endian). A length past the end of the file must not reach
// the driver, which sized a buffer by it: the read stops as incomplete.
struct LyingLength {
  const char* name;
  const char* extension;
  std::uint32_t words;  // 0: one word more than the file holds
};
void PrintTo(const LyingLength& c, std::ostream* os) { *os << c.name; }

class LyingShapefileLength : public ::testing::TestWithParam<LyingLength> {};

TEST_P(LyingShapefileLength, IsAnIncompleteFile) {
  const LyingLength c = GetParam();
  fx::TempDir dir;
  const auto shp = dir.path() / "f.shp";
  fx::write_shapefile(shp, good_lines());
  const auto target = std::filesystem::path(shp).replace_extension(c.extension);
  const auto words =
      c.words != 0 ? c.words : static_cast<std::uint32_t>(std::filesystem::file_size(target) / 2 + 1);
  {
    std::fstream f(target, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(24);
    for (int shift = 24; shift >= 0; shift -= 8) f.put(static_cast<char>((words >> shift) & 0xFF));
  }
  ShapefileParser single;
  ShapefileCollectionParser collection;
  MergeShapefileParser cloud;
  cloud.model_name = "cloud";
  const SinkReader* readers[] = {&single, &collection, &cloud};
  for (const SinkReader* reader : readers) {
    auto result = static_cast<const BufferedParser&>(*reader).parse_file(dir.path(), "f.shp").wait();
    ASSERT_FALSE(result);
    const auto* cause = result.error().cause_as<ParserError>();
    ASSERT_NE(cause, nullptr) << result.error().format();
    EXPECT_NE(cause->as<parser_error::IncompleteFile>(), nullptr) << result.error().format();
  }
  auto listing = shapefile::parse_header(dir.path(), "f.shp", list_settings(GeometryType::Undefined));
  EXPECT_FALSE(listing);
}

INSTANTIATE_TEST_SUITE_P(Readers, LyingShapefileLength,
                         ::testing::Values(LyingLength{"IndexOfAGigabyte", ".shx", 0x20202020},
                                           LyingLength{"IndexOneWordLonger", ".shx", 0},
                                           LyingLength{"MainFileOfFourGigabytes", ".shp", 0xFFFFFFFF},
                                           LyingLength{"MainFileOneWordLonger", ".shp", 0}),
                         [](const ::testing::TestParamInfo<LyingLength>& case_info) { return case_info.param.name; });

TEST(DamagedGeoPackage, EndsInAResultOrAnError) {
  for (const double keep : {0.9, 0.5, 0.1}) {
    fx::TempDir dir;
    auto layer = good_points();
    layer.name = "pts";
    fx::write_geopackage(dir.path() / "g.gpkg", {layer});
    const auto path = dir.path() / "g.gpkg";
    truncate_to(path, static_cast<std::uintmax_t>(keep * std::filesystem::file_size(path)));
    GeopackageParser parser;
    parser.model_name = "P7";
    auto result = static_cast<const BufferedParser&>(parser).parse_file(dir.path(), "g.gpkg").wait();
    if (!result) {
      EXPECT_FALSE(result.error().message().empty());
    }
    expect_error_or_listing(geopackage::parse_header(dir.path(), "g.gpkg", list_settings(GeometryType::Undefined)),
                            layer.features.size(), "geopackage listing, kept " + std::to_string(keep));
  }
}


// Runs a statement on a GeoPackage through GDAL's SQLite dialect.
void execute_on_geopackage(const std::filesystem::path& path, const std::string& sql) {
  GDALDatasetH ds = GDALOpenEx(path.string().c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr);
  ASSERT_NE(ds, nullptr);
  OGRLayerH result = GDALDatasetExecuteSQL(ds, sql.c_str(), nullptr, nullptr);
  if (result) GDALDatasetReleaseResultSet(ds, result);
  GDALClose(ds);
}

// A GeoPackage keeps its feature counts in a table of its own; a count that
// lies must not size anything.
TEST(DamagedGeoPackage, ALyingFeatureCountIsOnlyAHint) {
  for (const char* count : {"9000000000000000000", "2147483647"}) {
    fx::TempDir dir;
    auto layer = good_points();
    layer.name = "pts";
    const auto path = dir.path() / "g.gpkg";
    fx::write_geopackage(path, {layer});
    execute_on_geopackage(path, std::string("UPDATE gpkg_ogr_contents SET feature_count = ") + count);
    auto entries = geopackage::parse_header(dir.path(), "g.gpkg", list_settings(GeometryType::Undefined));
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_EQ(entries->size(), 40u) << count;
  }
}

}  // namespace
}  // namespace oxa::parsers::gdal_based
