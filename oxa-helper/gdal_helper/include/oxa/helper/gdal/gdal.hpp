#pragma once
// Owning wrappers over GDAL's C handles, GDAL's errors as report causes, and
// the one way this program opens vector files.
//
// Every handle that GDAL hands over for keeping (datasets, features, cloned
// spatial references) has exactly one owner here; layers, layer definitions,
// geometries and spatial references that GDAL lends stay plain views whose
// lifetime is that of their owner.
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "oxa/helper/report.hpp"

namespace oxa::helper::gdal {

// A failed GDAL call: the function's name and GDAL's last error message,
// taken (and cleared) right after the call.
struct GdalError {
  enum class Kind : std::uint8_t {
    NullPointer,  // the call returned no object
    Failure,      // the call returned an error code
  };
  Kind kind{Kind::NullPointer};
  std::string method;
  std::string message;
  int code{};  // the OGRErr or CPLErr number of a Failure
};

// "GDAL method 'GDALOpenEx' returned a NULL pointer. Error msg: '...'" and
// "OGR method 'OSRExportToProj4' returned error: '...'".
std::string display(const GdalError& e);

// GDAL's last error message on this thread, then the error state cleared.
std::string take_last_error_message();
// A report for a call that returned no object / an error code.
Report null_pointer_error(std::string_view method);
Report failure_error(std::string_view method, int code);

// Registers GDAL's drivers once per process; every open calls it.
void ensure_registered();

// The drivers a reader allows. GDAL never picks a driver by the file's content
// outside this list.
inline constexpr const char* kShapefileDriver = "ESRI Shapefile";
inline constexpr const char* kGeoPackageDriver = "GPKG";

struct OwnedSpatialRef;

// A spatial reference that GDAL lends (owned by a dataset or layer).
struct SpatialRefView {
  OGRSpatialReferenceH handle{};
  explicit operator bool() const { return handle != nullptr; }
};

// A spatial reference this program owns, released with OSRRelease.
struct OwnedSpatialRef {
  OwnedSpatialRef() = default;
  explicit OwnedSpatialRef(OGRSpatialReferenceH h) : handle_(h) {}
  OwnedSpatialRef(OwnedSpatialRef&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  OwnedSpatialRef& operator=(OwnedSpatialRef&& o) noexcept {
    if (this != &o) reset(std::exchange(o.handle_, nullptr));
    return *this;
  }
  OwnedSpatialRef(const OwnedSpatialRef&) = delete;
  OwnedSpatialRef& operator=(const OwnedSpatialRef&) = delete;
  ~OwnedSpatialRef() { reset(); }

  // A clone of a lent reference (OSRClone).
  static Result<OwnedSpatialRef> clone_of(SpatialRefView view);
  // Builds one from an EPSG code; for tests and fixtures.
  static Result<OwnedSpatialRef> from_epsg(int code);

  OGRSpatialReferenceH get() const { return handle_; }
  SpatialRefView view() const { return SpatialRefView{handle_}; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(OGRSpatialReferenceH h = nullptr) {
    if (handle_) OSRRelease(handle_);
    handle_ = h;
  }

 private:
  OGRSpatialReferenceH handle_{};
};

// Clones the reference and keeps the clone only when OSRAutoIdentifyEPSG
// succeeds on it; every failure on the way means "no usable reference".
std::optional<OwnedSpatialRef> clone_identified(SpatialRefView view);

// A feature this program owns, destroyed with OGR_F_Destroy.
class Feature {
 public:
  Feature() = default;
  explicit Feature(OGRFeatureH h) : handle_(h) {}
  Feature(Feature&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  Feature& operator=(Feature&& o) noexcept {
    if (this != &o) reset(std::exchange(o.handle_, nullptr));
    return *this;
  }
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;
  ~Feature() { reset(); }

  OGRFeatureH get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(OGRFeatureH h = nullptr) {
    if (handle_) OGR_F_Destroy(handle_);
    handle_ = h;
  }
  // The feature's own id (OGR_F_GetFID); OGRNullFID when it has none.
  std::int64_t fid() const { return OGR_F_GetFID(handle_); }
  // The lent geometry, or nullptr.
  OGRGeometryH geometry() const { return OGR_F_GetGeometryRef(handle_); }

 private:
  OGRFeatureH handle_{};
};

// A layer lent by its dataset.
class Layer {
 public:
  explicit Layer(OGRLayerH h) : handle_(h) {}
  OGRLayerH get() const { return handle_; }
  OGRFeatureDefnH definition() const { return OGR_L_GetLayerDefn(handle_); }
  // The layer's name, invalid UTF-8 replaced; empty when GDAL has none.
  std::string name() const;
  std::int64_t feature_count(bool force) const { return OGR_L_GetFeatureCount(handle_, force ? 1 : 0); }
  Feature next_feature() const { return Feature(OGR_L_GetNextFeature(handle_)); }
  Feature feature_by_id(std::int64_t fid) const { return Feature(OGR_L_GetFeature(handle_, fid)); }
  void reset_reading() const { OGR_L_ResetReading(handle_); }
  SpatialRefView spatial_ref() const { return SpatialRefView{OGR_L_GetSpatialRef(handle_)}; }

 private:
  OGRLayerH handle_;
};

// Resets the layer's read cursor when a walk ends, however it ends, so that
// the next walk starts at the first feature again.
class WalkGuard {
 public:
  explicit WalkGuard(const Layer& layer) : layer_(layer) {}
  WalkGuard(const WalkGuard&) = delete;
  WalkGuard& operator=(const WalkGuard&) = delete;
  ~WalkGuard() { layer_.reset_reading(); }

 private:
  const Layer& layer_;
};

// An open, read-only vector dataset, closed with GDALClose.
class Dataset {
 public:
  Dataset(Dataset&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  Dataset& operator=(Dataset&& o) noexcept {
    if (this != &o) {
      close();
      handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
  }
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;
  ~Dataset() { close(); }

  // Opens a local file read-only as vector data, allowing only the given
  // drivers (kShapefileDriver, kGeoPackageDriver, ...). Paths into GDAL's
  // virtual file systems ("/vsicurl/", "/vsizip/", ...) are refused, so a
  // path can only name a file on disk. A failure is the GdalError of
  // GDALOpenEx (a NullPointer naming the method).
  static Result<Dataset> open_vector(const std::string& path, std::span<const char* const> drivers);

  GDALDatasetH get() const { return handle_; }
  int layer_count() const { return GDALDatasetGetLayerCount(handle_); }
  // The layer at the index, or nothing (GDAL's own error cleared).
  std::optional<Layer> layer(int index) const;
  // The same, as GDAL's error when there is no such layer.
  Result<Layer> layer_or_error(int index) const;
  SpatialRefView spatial_ref() const { return SpatialRefView{GDALGetSpatialRef(handle_)}; }
  SpatialRefView gcp_spatial_ref() const { return SpatialRefView{GDALGetGCPSpatialRef(handle_)}; }

 private:
  explicit Dataset(GDALDatasetH h) : handle_(h) {}
  void close() {
    if (handle_) GDALClose(handle_);
    handle_ = nullptr;
  }
  GDALDatasetH handle_{};
};

// Whether GDAL would read the path through one of its virtual file systems.
bool is_virtual_file_system_path(std::string_view path);

}  // namespace oxa::helper::gdal
