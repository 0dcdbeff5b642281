// apply_mask over a folder of 5,000 profiles with three files each. In the
// first form header reading is a table look-up, so the figure is the scan's
// own cost: listing, matching and the state updates. The second form reads
// real shapefiles (copies of one written with GDAL) through the GDAL header
// reader, as the application does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "tarnwell/helper/folder_scan.hpp"
#include "tarnwell/helper/shapefile_headers.hpp"

namespace {

namespace fs = std::filesystem;

class OneEntryReader final : public tarnwell::ShapefileHeaderReader {
 public:
  oxa::helper::Result<std::vector<tarnwell::FileHeaderEntry>> read_header(const fs::path&,
                                                                          const std::string&) override {
    tarnwell::FileHeaderEntry entry;
    entry.attributes.push_back({"DEPTH", oxa::geometry::feature_attribute_value::Float{2.0}, {}});
    return std::vector<tarnwell::FileHeaderEntry>{entry};
  }
};

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tarnwell-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    for (int i = 0; i < 5000; ++i) {
      const std::string p = "P_" + std::to_string(i);
      for (const char* suffix : {"_line.shp", "_top.shp", "_base.shp"}) std::ofstream(path / (p + suffix));
    }
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// The same names, each a three-file shapefile with one line and two fields.
struct ShapefileFolder {
  ShapefileFolder() {
    namespace fx = oxa::helper::gdal::testing;
    fx::LayerSpec layer;
    layer.geometry_type = wkbLineString;
    layer.fields = {{"NAME", OFTString}, {"DEPTH", OFTReal}};
    layer.features = {{"LINESTRING (0 0, 100 0, 200 10)", {std::string("profile"), 2.0}}};
    fx::write_shapefile(templ.path() / "t.shp", layer);
    for (int i = 0; i < 5000; ++i) {
      const std::string p = "P_" + std::to_string(i);
      for (const char* kind : {"_line", "_top", "_base"}) {
        for (const char* ext : {".shp", ".shx", ".dbf"})
          fs::copy_file(templ.path() / (std::string("t") + ext), folder.path() / (p + kind + ext));
      }
    }
  }
  oxa::helper::gdal::testing::TempDir templ;
  oxa::helper::gdal::testing::TempDir folder;
};

void scan(benchmark::State& state, const fs::path& folder, tarnwell::ShapefileHeaderReader& reader) {
  tarnwell::ApplicationStates states;
  states.user_data.lock()->user_data = tarnwell::UserData{};
  oxa::api::FeatureClass fc;
  for (const char* kind : {"line", "top", "base"}) fc.subfeatures.push_back({kind, false, false, false, {}});
  tarnwell::select_feature_class(states.user_data, states.user_mask, states.file_data, fc);
  states.folder.lock()->folder = folder;
  const std::string mask = R"([[["P_", "_line"], ["P_", "_top"], ["P_", "_base"]], null, "DEPTH"])";
  for (auto _ : state) {
    auto r = tarnwell::apply_mask(mask, states.folder, states.user_mask, states.file_data, states.user_data, reader);
    if (!r || r->found_profile_names.size() != 5000) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 15000);
}

void BM_ApplyMask(benchmark::State& state) {
  static Folder folder;
  OneEntryReader reader;
  scan(state, folder.path, reader);
}
BENCHMARK(BM_ApplyMask)->Unit(benchmark::kMillisecond);

void BM_ApplyMaskGdalHeaders(benchmark::State& state) {
  static ShapefileFolder folder;
  auto reader = tarnwell::make_gdal_shapefile_header_reader();
  scan(state, folder.folder.path(), *reader);
}
BENCHMARK(BM_ApplyMaskGdalHeaders)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
