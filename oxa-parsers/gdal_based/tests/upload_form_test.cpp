// Each reader's upload form against its buffered form: the same parts,
// vertices, segments and attributes reach the request stream.
#include <gtest/gtest.h>

#include <ostream>

#include <fmt/format.h>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"
#include "oxa/parsers/gdal_based/shapefile_collection.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fx = helper::gdal::testing;
namespace kit = oxa::testing::reader_kit;

struct Case {
  const char* name;
  std::shared_ptr<SinkReader> reader;
  fx::LayerSpec layer;
};
// Shown instead of the case's bytes when a test fails or is listed.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UploadForm : public ::testing::TestWithParam<Case> {};

TEST_P(UploadForm, StreamsWhatTheBufferedFormBuilds) {
  const Case& c = GetParam();
  fx::TempDir dir;
  fx::write_shapefile(dir.path() / "f.shp", c.layer);
  auto both = kit::run_both_forms(*c.reader, dir.path(), "f.shp");
  ASSERT_TRUE(both) << both.error().format();
  EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty())
      << ::testing::PrintToString(kit::differences(both->from_memory, both->from_upload));
  // Worth comparing only when something travelled.
  ASSERT_FALSE(both->from_upload.parts.empty());
  EXPECT_FALSE(both->from_upload.parts[0].vertices.empty());
}

fx::LayerSpec lines() {
  fx::LayerSpec spec;
  spec.geometry_type = wkbLineString;
  spec.fields = {{"Name", OFTString}, {"depth", OFTReal}};
  spec.features = {{"LINESTRING (0 0, 1 0, 2 1)", {std::string("L1"), 1.0}},
                   {"LINESTRING (5 5 1, 6 6 2)", {std::string("L2"), 2.0}}};
  return spec;
}

fx::LayerSpec points(int count) {
  fx::LayerSpec spec;
  spec.geometry_type = wkbPoint;
  spec.fields = {{"id", OFTInteger}, {"depth", OFTReal}, {"label", OFTString}};
  // Texts over several upload batches: absent, empty, non-ASCII and long ones among short ones.
  auto label = [](int i) -> fx::Value {
    if (i % 7 == 3) return fx::Null{};
    if (i % 13 == 5) return std::string();
    if (i % 11 == 2) return fmt::format("\xC3\xA4rea {}", i);
    if (i % 5 == 1) return fmt::format("a label longer than sixteen bytes {}", i);
    return fmt::format("p{}", i);
  };
  for (int i = 0; i < count; ++i) spec.features.push_back({fmt::format("POINT ({} {})", i, -i), {i, 0.5 * i, label(i)}});
  return spec;
}

std::shared_ptr<SinkReader> second_line() {
  auto reader = std::make_shared<ShapefileParser>();
  reader->model_name = "L2";
  return reader;
}

std::shared_ptr<SinkReader> cloud() {
  auto reader = std::make_shared<MergeShapefileParser>();
  reader->model_name = "cloud";
  return reader;
}

INSTANTIATE_TEST_SUITE_P(Readers, UploadForm,
                         ::testing::Values(Case{"shapefile", second_line(), lines()},
                                           Case{"collection", std::make_shared<ShapefileCollectionParser>(), lines()},
                                           Case{"point_cloud", cloud(), points(5000)},
                                           // Read ahead on a thread of its own while the pushes run.
                                           Case{"point_cloud_read_ahead", cloud(), points(10000)}),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::parsers::gdal_based
