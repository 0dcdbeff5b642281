// The point-cloud reader on files large enough that GDAL reads ahead on a
// thread of its own while the caller's thread pushes: the same columns, the
// same failures at the same place, and a refused push stops the reading.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fx = helper::gdal::testing;
using geometry::Point;
using geometry::PropertyType;
using geometry::PropertyValue;

// Past two blocks of features (3,276 for four columns, 4,096 for three), so
// the reading runs beside the pushes.
constexpr int kLarge = 10000;

// Null, empty, non-ASCII and long texts, and null numbers, among plain ones.
fx::LayerSpec mixed_layer(int features) {
  fx::LayerSpec spec;
  spec.geometry_type = wkbPoint25D;
  spec.fields = {{"id", OFTInteger}, {"depth", OFTReal}, {"label", OFTString}, {"big", OFTInteger64}};
  for (int i = 0; i < features; ++i) {
    fx::Value label = fmt::format("p{}", i);
    if (i % 7 == 3) label = fx::Null{};
    if (i % 13 == 5) label = std::string();
    if (i % 11 == 2) label = fmt::format("\xC3\xA4rea {}", i);
    if (i % 5 == 1) label = fmt::format("a label longer than sixteen bytes {}", i);
    const fx::Value depth = i % 9 == 4 ? fx::Value(fx::Null{}) : fx::Value(0.25 * i - 100);
    const fx::Value id = i % 17 == 6 ? fx::Value(fx::Null{}) : fx::Value(i - 2500);
    spec.features.push_back(
        {fmt::format("POINT ({} {} {})", i, -i, i % 10), {id, depth, label, std::int64_t{i} << 33}});
  }
  return spec;
}

std::string message_of(const Result<geometry::SubdividedGeometry>& r) {
  return r ? "(success)" : r.error().message();
}

const geometry::BufferedPointSet& point_part(const geometry::SubdividedGeometry& g) {
  const auto* part = g.parts.at(0).get<geometry::BufferedPointSet>();
  if (!part) throw std::logic_error("not a point set");
  return *part;
}

// With debug tracing on, every column takes the conversion on the caller's
// thread; without it the common columns are read directly, ahead of the
// pushes. Both must give the same points and columns, value by value.
TEST(PointCloudBlocks, AheadReadingGivesWhatTheConversionGives) {
  fx::TempDir dir;
  struct Case {
    int features;
    std::vector<CrossParseRequest> requests;
  };
  const Case cases[] = {
      {kLarge, {}},
      {kLarge, {{"id", "", ParsedPropertyType::Float64}, {"depth", "", ParsedPropertyType::Int64}}},
      {kLarge, {{"id", "", ParsedPropertyType::Float32}, {"big", "", ParsedPropertyType::Float64}}},
      {6553, {}},  // the first count read ahead: two whole blocks and one feature
  };
  for (const Case& c : cases) {
    const std::string file = fmt::format("cloud{}.shp", c.features);
    fx::write_shapefile(dir.path() / file, mixed_layer(c.features));
    MergeShapefileParser parser;
    parser.model_name = "cloud";
    parser.crossparse_properties = c.requests;
    auto ahead = parser.parse_file(dir.path(), file).wait();
    helper::tracing::ScopedCapture capture(*helper::tracing::Filter::parse("oxa_parsers::gdal_based=debug"));
    auto converted = parser.parse_file(dir.path(), file).wait();
    ASSERT_TRUE(ahead && converted) << message_of(ahead) << " / " << message_of(converted);

    const auto& a = point_part(*ahead);
    const auto& b = point_part(*converted);
    ASSERT_EQ(a.points.size(), static_cast<std::size_t>(c.features));
    EXPECT_EQ(a.points, b.points);
    EXPECT_EQ(a.points.back(), (Point{c.features - 1.0, 1.0 - c.features, (c.features - 1) % 10 * 1.0}));
    const auto& pa = a.header.properties;
    const auto& pb = b.header.properties;
    ASSERT_EQ(pa.size(), 4u);
    ASSERT_EQ(pb.size(), 4u);
    for (std::size_t column = 0; column < pa.size(); ++column) {
      ASSERT_EQ(pa[column].property.len(), static_cast<std::size_t>(c.features)) << column;
      ASSERT_EQ(pb[column].property.len(), static_cast<std::size_t>(c.features)) << column;
      for (std::size_t i = 0; i < pa[column].property.len(); ++i) {
        ASSERT_EQ(pa[column].property.get_value(i), pb[column].property.get_value(i))
            << "column " << column << " feature " << i;
      }
    }
    if (c.requests.empty() && c.features == kLarge) {
      // A few values by hand, so that both paths cannot agree on a wrong one.
      EXPECT_EQ(pa[0].property.get_value(4000), PropertyValue::of<PropertyType::Int64>(1500));
      EXPECT_EQ(pa[0].property.get_value(6), PropertyValue::absent(PropertyType::Int64));
      EXPECT_EQ(pa[1].property.get_value(2048), PropertyValue::of<PropertyType::Float64>(412.0));
      EXPECT_EQ(pa[2].property.get_value(2047), PropertyValue::absent(PropertyType::String));
      EXPECT_EQ(pa[2].property.get_value(2048), PropertyValue::of<PropertyType::String>("\xC3\xA4rea 2048"));
      EXPECT_EQ(pa[2].property.get_value(2049), PropertyValue::of<PropertyType::String>("p2049"));
      EXPECT_EQ(pa[3].property.get_value(1025), PropertyValue::of<PropertyType::Int64>(std::int64_t{1025} << 33));
    }
  }
}

// A feature that fails leaves what came before it pushed, and its own point
// and columns as far as they got, wherever it lies among the blocks.
TEST(PointCloudBlocks, AFailingFeatureEndsTheReadWhereItStands) {
  fx::TempDir dir;
  auto dates = [](int features, int bad) {
    fx::LayerSpec spec;
    spec.geometry_type = wkbPoint;
    spec.fields = {{"id", OFTInteger}, {"when", OFTString}, {"depth", OFTReal}};
    for (int i = 0; i < features; ++i) {
      const std::string when = i == bad ? "bad" : fmt::format("04.03.2021 12:{:02}:00", i % 60);
      spec.features.push_back({fmt::format("POINT ({} 0)", i), {i, when, 0.5 * i}});
    }
    return spec;
  };
  fx::write_shapefile(dir.path() / "late.shp", dates(kLarge, 7000));
  fx::write_shapefile(dir.path() / "first.shp", dates(kLarge, 0));
  fx::write_shapefile(dir.path() / "line.shp", [] {
    fx::LayerSpec spec;
    spec.geometry_type = wkbLineString;
    spec.fields = {{"id", OFTInteger}};
    spec.features = {{"LINESTRING (0 0, 1 1, 2 2)", {1}}};
    return spec;
  }());
  fx::write_shapefile(dir.path() / "mixed.shp", dates(kLarge, -1));
  fx::splice_last_record(dir.path() / "mixed.shp", dir.path() / "line.shp");

  const std::vector<CrossParseRequest> as_time = {{"when", "", ParsedPropertyType::Timestamp}};
  struct Case {
    const char* file;
    std::vector<CrossParseRequest> requests;
    std::string error;
    std::uint64_t vertices;
    std::uint64_t values;
  };
  const Case cases[] = {
      // The bad text is the second column: the first one's value went before it.
      {"late.shp", as_time, "Expected timestamp in the `[%+,%d.%m.%Y %H:%M:%S]`, got bad", 7001, 7000 * 3 + 1},
      {"first.shp", as_time, "Expected timestamp in the `[%+,%d.%m.%Y %H:%M:%S]`, got bad", 1, 1},
      // A line record in the last place fails before its point.
      {"mixed.shp", {}, "Expected single point geometries", kLarge - 1, (kLarge - 1) * 3},
  };
  for (const Case& c : cases) {
    MergeShapefileParser parser;
    parser.model_name = "cloud";
    parser.crossparse_properties = c.requests;
    testing::reader_kit::DiscardingSink sink;
    auto read = parser.parse(dir.path(), c.file, sink);
    ASSERT_FALSE(read) << c.file;
    EXPECT_EQ(read.error().message(), c.error) << c.file;
    EXPECT_EQ(sink.counts().vertices, c.vertices) << c.file;
    EXPECT_EQ(sink.counts().values, c.values) << c.file;
  }
}

// A push that fails, as when the upload's call ends, ends the read at once
// and stops the thread that reads ahead, wherever it stands.
TEST(PointCloudBlocks, ARefusedPushStopsTheReading) {
  fx::TempDir dir;
  fx::write_shapefile(dir.path() / "cloud.shp", mixed_layer(kLarge));
  for (const std::uint64_t refused_after : {0ull, 5000ull, 4ull * kLarge - 1}) {
    MergeShapefileParser parser;
    parser.model_name = "cloud";
    testing::reader_kit::DiscardingSink sink;
    sink.refuse_values_after(refused_after);
    auto read = parser.parse(dir.path(), "cloud.shp", sink);
    ASSERT_FALSE(read) << refused_after;
    EXPECT_EQ(read.error().message(), "Value refused");
    EXPECT_EQ(sink.counts().values, refused_after);
    EXPECT_EQ(sink.counts().vertices, refused_after / 4 + 1);
  }
}

}  // namespace
}  // namespace oxa::parsers::gdal_based
