#pragma once
// Test fixtures written through GDAL's own drivers: shapefiles, GeoPackages
// and in-memory layers built from field lists and WKT geometries.
#include <gdal.h>
#include <ogr_api.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oxa/testing/temp_dir.hpp"

namespace oxa::helper::gdal::testing {

struct Null {};
struct Date {
  int year{}, month{}, day{};
};
struct DateTime {
  int year{}, month{}, day{}, hour{}, minute{};
  float second{};
  int tz_flag{};  // GDAL's zone flag: 0 unknown, 1 local, 100 UTC, 100 + quarter hours
};
using Binary = std::vector<std::uint8_t>;
using Value = std::variant<Null, int, std::int64_t, double, std::string, std::vector<int>, std::vector<std::int64_t>,
                           std::vector<double>, std::vector<std::string>, Date, DateTime, Binary>;

struct Field {
  std::string name;
  OGRFieldType type{OFTString};
};

struct FeatureSpec {
  std::string wkt;  // empty: no geometry
  std::vector<Value> values;  // one per field; missing trailing values stay unset
};

struct LayerSpec {
  std::string name;
  OGRwkbGeometryType geometry_type{wkbUnknown};
  std::optional<int> epsg;
  std::optional<std::string> srs_wkt;  // used when no EPSG code is given
  std::vector<Field> fields;
  std::vector<FeatureSpec> features;
};

// The project's one temporary-folder helper.
using TempDir = oxa::testing::TempDir;

// Writes one layer as a shapefile (the file's stem names the layer).
void write_shapefile(const std::filesystem::path& path, const LayerSpec& layer);
// Writes a GeoPackage with the layers in order.
void write_geopackage(const std::filesystem::path& path, const std::vector<LayerSpec>& layers);
// Replaces the last record of the point shapefile `points` by the first
// record of the line shapefile `lines`, as a damaged or hand-made file may
// hold records of another type than its header names.
void splice_last_record(const std::filesystem::path& points, const std::filesystem::path& lines);
// Marks records of a shapefile deleted without packing the file, so their
// ids stay taken and the walk passes over them.
void delete_shapefile_records(const std::filesystem::path& path, const std::vector<std::int64_t>& fids);

// An in-memory dataset (GDAL's "Memory" driver) holding the layers; closed
// with the object.
class MemoryDataset {
 public:
  explicit MemoryDataset(const std::vector<LayerSpec>& layers);
  ~MemoryDataset();
  MemoryDataset(const MemoryDataset&) = delete;
  MemoryDataset& operator=(const MemoryDataset&) = delete;
  GDALDatasetH get() const { return handle_; }
  OGRLayerH layer(int index) const { return GDALDatasetGetLayer(handle_, index); }

 private:
  GDALDatasetH handle_{};
};

// One feature with its own definition, outside any dataset.
class LooseFeature {
 public:
  LooseFeature(const std::vector<Field>& fields, const std::vector<Value>& values, const std::string& wkt = {});
  ~LooseFeature();
  LooseFeature(const LooseFeature&) = delete;
  LooseFeature& operator=(const LooseFeature&) = delete;
  OGRFeatureH get() const { return feature_; }
  OGRFeatureDefnH definition() const { return definition_; }

 private:
  OGRFeatureDefnH definition_{};
  OGRFeatureH feature_{};
};

// A geometry from WKT, owned by the caller (OGR_G_DestroyGeometry).
OGRGeometryH geometry_from_wkt(const std::string& wkt);

}  // namespace oxa::helper::gdal::testing
