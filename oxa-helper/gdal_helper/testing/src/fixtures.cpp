/*
 * Builds small vector datasets through GDAL's C interface for the tests. The writers and the
 * in-memory dataset share one path: create registers the drivers and makes an empty dataset,
 * write_layer adds fields and features to it, and closing the dataset finishes the files. Two
 * further functions alter finished shapefiles, one by editing bytes and one by deleting records.
 * Any GDAL failure that is checked becomes an exception carrying GDAL's last error text.
 */
#include "oxa/helper/gdal/testing/fixtures.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <ogr_srs_api.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace oxa::helper::gdal::testing {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + CPLGetLastErrorMsg());
}

void register_once() {
  // A static local is initialised once, even with several threads, so the drivers are registered
  // on the first call only.
  static const bool done = [] {
    GDALAllRegister();
    return true;
  }();
  (void)done;
}

// Picks the OGR setter from the type the variant holds. The index must be that of an existing
// field in the feature's definition.
void set_value(OGRFeatureH f, int i, const Value& v) {
  struct Visitor {
    OGRFeatureH f;
    int i;
    void operator()(const Null&) const { OGR_F_SetFieldNull(f, i); }
    void operator()(int x) const { OGR_F_SetFieldInteger(f, i, x); }
    void operator()(std::int64_t x) const { OGR_F_SetFieldInteger64(f, i, x); }
    void operator()(double x) const { OGR_F_SetFieldDouble(f, i, x); }
    void operator()(const std::string& x) const { OGR_F_SetFieldString(f, i, x.c_str()); }
    void operator()(const std::vector<int>& x) const {
      OGR_F_SetFieldIntegerList(f, i, static_cast<int>(x.size()), x.data());
    }
    void operator()(const std::vector<std::int64_t>& x) const {
      // GIntBig and std::int64_t can be distinct types of the same width, so the values are copied
      // rather than the pointer being cast.
      std::vector<GIntBig> copy(x.begin(), x.end());
      OGR_F_SetFieldInteger64List(f, i, static_cast<int>(copy.size()), copy.data());
    }
    void operator()(const std::vector<double>& x) const {
      OGR_F_SetFieldDoubleList(f, i, static_cast<int>(x.size()), x.data());
    }
    void operator()(const std::vector<std::string>& x) const {
      CPLStringList list;
      for (const auto& s : x) list.AddString(s.c_str());
      OGR_F_SetFieldStringList(f, i, list.List());
    }
    // A date has no time of day or zone, so the time is zero and the zone flag says unknown.
    void operator()(const Date& d) const { OGR_F_SetFieldDateTimeEx(f, i, d.year, d.month, d.day, 0, 0, 0.0f, 0); }
    void operator()(const DateTime& d) const {
      OGR_F_SetFieldDateTimeEx(f, i, d.year, d.month, d.day, d.hour, d.minute, d.second, d.tz_flag);
    }
    void operator()(const Binary& b) const {
      OGR_F_SetFieldBinary(f, i, static_cast<int>(b.size()), const_cast<std::uint8_t*>(b.data()));
    }
  };
  std::visit(Visitor{f, i}, v);
}

void fill_feature(OGRFeatureH f, const FeatureSpec& spec) {
  // Values go to fields by position. With three fields and two values the third field is left as
  // it was.
  for (std::size_t i = 0; i < spec.values.size(); ++i) set_value(f, static_cast<int>(i), spec.values[i]);
  if (!spec.wkt.empty()) {
    OGRGeometryH g = geometry_from_wkt(spec.wkt);
    // The feature takes over the geometry, which therefore must not be destroyed here.
    OGR_F_SetGeometryDirectly(f, g);
  }
}

void write_layer(GDALDatasetH ds, const LayerSpec& spec, char** options) {
  OGRSpatialReferenceH srs = nullptr;
  // An EPSG code wins over a WKT text; with neither, the layer is created without a reference
  // system.
  if (spec.epsg) {
    srs = OSRNewSpatialReference(nullptr);
    check(OSRImportFromEPSG(srs, *spec.epsg) == OGRERR_NONE, "OSRImportFromEPSG");
  } else if (spec.srs_wkt) {
    srs = OSRNewSpatialReference(spec.srs_wkt->c_str());
    check(srs != nullptr, "OSRNewSpatialReference");
  }
  OGRLayerH layer = GDALDatasetCreateLayer(ds, spec.name.c_str(), srs, spec.geometry_type, options);
  // Our reference is given up before the check, which may throw.
  if (srs) OSRRelease(srs);
  check(layer != nullptr, "GDALDatasetCreateLayer " + spec.name);
  for (const auto& field : spec.fields) {
    OGRFieldDefnH fd = OGR_Fld_Create(field.name.c_str(), field.type);
    // The 1 allows the driver to adapt a field definition to what its format can hold.
    check(OGR_L_CreateField(layer, fd, 1) == OGRERR_NONE, "OGR_L_CreateField " + field.name);
    OGR_Fld_Destroy(fd);
  }
  // Some drivers create the table only with its first feature; layers keep
  // the order in which they were written.
  OGR_L_SyncToDisk(layer);
  for (const auto& feature : spec.features) {
    // Created from the layer's definition after the fields were added, so the positions in the
    // spec match the field indices.
    OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    fill_feature(f, feature);
    check(OGR_L_CreateFeature(layer, f) == OGRERR_NONE, "OGR_L_CreateFeature");
    OGR_F_Destroy(f);
  }
}

GDALDatasetH create(const char* driver_name, const std::string& path) {
  register_once();
  GDALDriverH driver = GDALGetDriverByName(driver_name);
  check(driver != nullptr, std::string("driver ") + driver_name);
  // Zero width, height and bands with no pixel type is how a dataset without raster content is
  // created.
  GDALDatasetH ds = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  check(ds != nullptr, "GDALCreate " + path);
  return ds;
}

// Reads a whole file into bytes.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t big_endian_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Bytes 00 00 00 32 (hex) give 50. The cast to unsigned keeps a byte above 7F from spreading its
  // sign bit over the result.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

}  // namespace

void write_shapefile(const std::filesystem::path& path, const LayerSpec& layer) {
  GDALDatasetH ds = create("ESRI Shapefile", path.string());
  LayerSpec named = layer;
  // The driver names the layer after the file, so the name in the spec is replaced on a copy.
  named.name = path.stem().string();
  write_layer(ds, named, nullptr);
  GDALClose(ds);
}

void write_geopackage(const std::filesystem::path& path, const std::vector<LayerSpec>& layers) {
  GDALDatasetH ds = create("GPKG", path.string());
  for (const auto& layer : layers) write_layer(ds, layer, nullptr);
  GDALClose(ds);
}

// Edits the bytes directly. Both files begin with a 100-byte header; the .shx then holds 8 bytes
// for each record, its offset and its content length, counted in 16-bit words. Both shapefiles
// need at least one record.
void splice_last_record(const std::filesystem::path& points, const std::filesystem::path& lines) {
  std::string shp = file_bytes(points);
  std::string shx = file_bytes(std::filesystem::path(points).replace_extension(".shx"));
  const std::string line_shp = file_bytes(lines);
  // With two points the .shx has 116 bytes, so the last index entry starts at 108. It holds 64
  // words, which puts the second point's record at byte 128.
  const std::size_t last_index = 100 + (shx.size() - 100 - 8);
  const std::size_t last_offset = 2 * big_endian_at(shx, last_index);
  // The length stands after the record number and leaves out the 8-byte record header. A line with
  // two vertices has 40 words, so its whole record takes 88 bytes.
  const std::size_t line_words = big_endian_at(line_shp, 100 + 4);
  std::string record = line_shp.substr(100, 8 + 2 * line_words);
  put_big_endian(record, 0, big_endian_at(shp, last_offset));  // keep the record number
  shp = shp.substr(0, last_offset) + record;
  // The header gives the file length in words as well: 128 bytes kept plus 88 new ones make 216,
  // stored as 108.
  put_big_endian(shp, 24, static_cast<std::uint32_t>(shp.size() / 2));
  // The new record starts where the old one did, so only the length in the index entry changes.
  put_big_endian(shx, last_index + 4, static_cast<std::uint32_t>(line_words));
  std::ofstream(points, std::ios::binary | std::ios::trunc) << shp;
  std::ofstream(std::filesystem::path(points).replace_extension(".shx"), std::ios::binary | std::ios::trunc) << shx;
}

void delete_shapefile_records(const std::filesystem::path& path, const std::vector<std::int64_t>& fids) {
  register_once();
  const char* drivers[] = {"ESRI Shapefile", nullptr};
  // Otherwise the driver packs the file when it is closed, which removes the deleted records and
  // renumbers the rest.
  const char* options[] = {"AUTO_REPACK=NO", nullptr};
  GDALDatasetH ds = GDALOpenEx(path.string().c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, drivers, options, nullptr);
  check(ds != nullptr, "GDALOpenEx " + path.string());
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  for (const auto fid : fids) check(OGR_L_DeleteFeature(layer, fid) == OGRERR_NONE, "OGR_L_DeleteFeature");
  GDALClose(ds);
}

MemoryDataset::MemoryDataset(const std::vector<LayerSpec>& layers) {
  handle_ = create("Memory", "");
  for (const auto& layer : layers) write_layer(handle_, layer, nullptr);
}

MemoryDataset::~MemoryDataset() { GDALClose(handle_); }

LooseFeature::LooseFeature(const std::vector<Field>& fields, const std::vector<Value>& values, const std::string& wkt) {
  definition_ = OGR_FD_Create("loose");
  // Holds a reference of our own, so the definition lasts until the destructor releases it.
  OGR_FD_Reference(definition_);
  for (const auto& field : fields) {
    OGRFieldDefnH fd = OGR_Fld_Create(field.name.c_str(), field.type);
    OGR_FD_AddFieldDefn(definition_, fd);
    OGR_Fld_Destroy(fd);
  }
  feature_ = OGR_F_Create(definition_);
  // A fresh feature's fields are unset rather than null; files give null.
  for (int i = 0; i < OGR_FD_GetFieldCount(definition_); ++i) OGR_F_SetFieldNull(feature_, i);
  fill_feature(feature_, FeatureSpec{wkt, values});
}

LooseFeature::~LooseFeature() {
  // The feature still uses its definition, so it has to go first.
  OGR_F_Destroy(feature_);
  OGR_FD_Release(definition_);
}

OGRGeometryH geometry_from_wkt(const std::string& wkt) {
  OGRGeometryH g = nullptr;
  // The parser moves this pointer past the text it has read, so it works on a copy of the pointer
  // and not on the string.
  char* text = const_cast<char*>(wkt.c_str());
  check(OGR_G_CreateFromWkt(&text, nullptr, &g) == OGRERR_NONE, "OGR_G_CreateFromWkt " + wkt);
  return g;
}

}  // namespace oxa::helper::gdal::testing
