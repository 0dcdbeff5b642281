#include "tarnwell/helper/shapefile_headers.hpp"

#include <algorithm>

#include "oxa/parsers/gdal_based/header_entries.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"

namespace tarnwell {

namespace {

namespace gdal_based = oxa::parsers::gdal_based;

// The header listing of the shapefile format, for a class of profiles: opened
// by the shapefile driver only, whatever the file's content looks like.
class GdalShapefileHeaderReader final : public ShapefileHeaderReader {
 public:
  oxa::helper::Result<std::vector<FileHeaderEntry>> read_header(const std::filesystem::path& folder,
                                                                const std::string& file_name) override {
    auto entries = gdal_based::shapefile::parse_header(folder, file_name,
                                                       gdal_based::list_settings(oxa::parsers::GeometryType::Profile));
    if (!entries) return entries;
    // The header dispatcher refuses attributes of no known kind; the scan
    // keeps the entries, so it must refuse them the same way.
    for (const auto& entry : *entries) {
      if (std::any_of(entry.attributes.begin(), entry.attributes.end(),
                      [](const HeaderAttribute& a) { return a.kind == oxa::parsers::HeaderAttributeKind::Unknown; })) {
        return std::unexpected(oxa::helper::Report::msg("Unknown parser attribute kind."));
      }
    }
    return entries;
  }
};

}  // namespace

std::unique_ptr<ShapefileHeaderReader> make_gdal_shapefile_header_reader() {
  return std::make_unique<GdalShapefileHeaderReader>();
}

}  // namespace tarnwell
