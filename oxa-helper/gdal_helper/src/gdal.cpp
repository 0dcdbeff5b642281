/*
 * Turns GDAL's null handles and error codes into Reports or empty optionals, and its new handles
 * into owners. Errors pass through GDAL's last-error state, which is read and cleared right after
 * a failing call so that the text cannot be taken for a later failure. Opening a dataset registers
 * the drivers first, and layers are then looked up on the open dataset.
 */
#include "oxa/helper/gdal/gdal.hpp"

#include <cpl_error.h>
#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "oxa/helper/gdal/text.hpp"

namespace oxa::helper::gdal {

std::string display(const GdalError& e) {
  if (e.kind == GdalError::Kind::NullPointer) {
    return fmt::format("GDAL method '{}' returned a NULL pointer. Error msg: '{}'", e.method, e.message);
  }
  return fmt::format("OGR method '{}' returned error: '{}'", e.method, e.message);
}

std::string take_last_error_message() {
  // The text is copied before the reset because GDAL returns a pointer into its own error state.
  std::string message = lossy_utf8(CPLGetLastErrorMsg());
  CPLErrorReset();
  return message;
}

Report null_pointer_error(std::string_view method) {
  return Report::from(GdalError{GdalError::Kind::NullPointer, std::string(method), take_last_error_message(), 0});
}

Report failure_error(std::string_view method, int code) {
  return Report::from(GdalError{GdalError::Kind::Failure, std::string(method), take_last_error_message(), code});
}

void ensure_registered() {
  static std::once_flag once;
  // Threads that open their first dataset together wait here until registration has finished.
  std::call_once(once, [] { GDALAllRegister(); });
}

Result<OwnedSpatialRef> OwnedSpatialRef::clone_of(SpatialRefView view) {
  OGRSpatialReferenceH clone = view ? OSRClone(view.handle) : nullptr;
  if (!clone) return std::unexpected(null_pointer_error("OSRClone"));
  return OwnedSpatialRef(clone);
}

Result<OwnedSpatialRef> OwnedSpatialRef::from_epsg(int code) {
  // Owned from the start, so the early return after a failed import releases it.
  OwnedSpatialRef srs(OSRNewSpatialReference(nullptr));
  if (!srs) return std::unexpected(null_pointer_error("OSRNewSpatialReference"));
  if (const OGRErr err = OSRImportFromEPSG(srs.get(), code); err != OGRERR_NONE) {
    return std::unexpected(failure_error("OSRImportFromEPSG", err));
  }
  return srs;
}

std::optional<OwnedSpatialRef> clone_identified(SpatialRefView view) {
  if (!view) return std::nullopt;
  auto clone = OwnedSpatialRef::clone_of(view);
  if (!clone) return std::nullopt;
  // Identification can write an authority code into the reference, so it runs on the clone and
  // leaves the lent one unchanged.
  if (OSRAutoIdentifyEPSG(clone->get()) != OGRERR_NONE) {
    CPLErrorReset();
    return std::nullopt;
  }
  return std::move(*clone);
}

std::string Layer::name() const { return lossy_utf8(OGR_L_GetName(handle_)); }

bool is_virtual_file_system_path(std::string_view path) {
  // GDAL recognises its virtual file systems by this prefix alone.
  return path.starts_with("/vsi");
}

Result<Dataset> Dataset::open_vector(const std::string& path, std::span<const char* const> drivers) {
  ensure_registered();
  if (is_virtual_file_system_path(path)) {
    // GDAL has not been called at this point and has no message to take, so the error carries its
    // own text.
    return std::unexpected(Report::from(GdalError{GdalError::Kind::NullPointer, "GDALOpenEx",
                                                  fmt::format("'{}' is not a local file", path), 0}));
  }
  std::vector<const char*> allowed(drivers.begin(), drivers.end());
  // GDALOpenEx finds the end of the driver list by a null entry, which the span does not carry.
  allowed.push_back(nullptr);
  CPLErrorReset();
  // The verbose flag makes GDAL record an error when no allowed driver can open the file, giving
  // the report below a message.
  GDALDatasetH h = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                              allowed.data(), nullptr, nullptr);
  if (!h) return std::unexpected(null_pointer_error("GDALOpenEx"));
  return Dataset(h);
}

std::optional<Layer> Dataset::layer(int index) const {
  OGRLayerH h = GDALDatasetGetLayer(handle_, index);
  if (!h) {
    // A missing layer is an ordinary answer here, so its error is not left behind.
    CPLErrorReset();
    return std::nullopt;
  }
  return Layer(h);
}

Result<Layer> Dataset::layer_or_error(int index) const {
  OGRLayerH h = GDALDatasetGetLayer(handle_, index);
  if (!h) return std::unexpected(null_pointer_error("GDALDatasetGetLayer"));
  return Layer(h);
}

}  // namespace oxa::helper::gdal
