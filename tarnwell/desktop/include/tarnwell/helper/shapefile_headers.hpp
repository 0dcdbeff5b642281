#pragma once
// The folder scan's header reader over GDAL: one entry per feature of the
// shapefile's first layer, read by the shapefile format only.
#include <memory>

#include "tarnwell/helper/header_entry.hpp"

namespace tarnwell {

std::unique_ptr<ShapefileHeaderReader> make_gdal_shapefile_header_reader();

}  // namespace tarnwell
