// Each GDAL-based reader imports a GDAL-written file against the OXA test
// server through the upload form; what the server decodes (parts, vertices,
// segments, property values) must be what the buffered form of the same
// file builds.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>

#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace gt = helper::gdal::testing;
using geometry::Point;
using parsers::FileFormat;

// Its definition is also the template from which the fixture derives the line class.
constexpr std::int64_t kPointClass = 3;  // the test server's "Points"
constexpr std::int64_t kLineClass = 8;   // added by the fixture

// One part as both sides see it; property values as text, "-" when absent.
struct Part {
  std::vector<Point> vertices;
  // One list of vertex indices per primitive, two for a segment. A point set leaves this empty.
  std::vector<std::vector<std::uint64_t>> primitives;
  std::vector<std::string> property_names;
  // Outer index is the property, in the order of property_names; inner index is the item within
  // that property.
  std::vector<std::vector<std::string>> property_values;
  // Compares exactly and in order: vertices have no tolerance, and the same segments in another
  // sequence count as different.
  friend bool operator==(const Part&, const Part&) = default;
};

// Gives counts and names only, so a failure in the coordinates or values alone prints two
// identical descriptions.
void PrintTo(const Part& p, std::ostream* os) {
  *os << fmt::format("{} vertices, {} primitives, properties [{}]", p.vertices.size(), p.primitives.size(),
                     fmt::join(p.property_names, ", "));
}

// Every payload alternative is an optional, and an empty one becomes "-". Fixture texts should
// therefore not be "-" themselves, or they would look absent. A float is formatted as a float, not
// widened to double first, so its digits match what server_part prints for a Float32 batch.
std::string text_of(const geometry::PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if (!v) return "-";
        if constexpr (std::is_same_v<T, std::optional<std::string>>) return *v;
        else if constexpr (std::is_same_v<T, std::optional<std::int64_t>> || std::is_same_v<T, std::optional<double>> ||
                           std::is_same_v<T, std::optional<float>> || std::is_same_v<T, std::optional<bool>>)
          return fmt::format("{}", *v);
        else return "?";
      },
      value.payload());
}

// Flattens a buffered part into the form server_part produces from the wire, so the two can be
// compared with ==. The part's type is found by asking for each supported mesh in turn.
Part buffered_part(const geometry::GeometryPart& part) {
  Part out;
  // Set by whichever branch matches, and points into the part passed in, so nothing is copied.
  const geometry::GeometryProperties* properties = nullptr;
  if (const auto* points = part.get<geometry::BufferedPointSet>()) {
    out.vertices = points->points;
    properties = &points->header.properties;
  } else if (const auto* mesh = part.get<geometry::BufferedMesh<geometry::Segment>>()) {
    out.vertices = mesh->vertices.vec();
    // A segment's fixed pair becomes a list, because the wire carries the indices of a primitive
    // as a repeated field.
    for (const auto& s : mesh->primitives.vec()) out.primitives.push_back({s.vertices[0], s.vertices[1]});
    properties = &mesh->header.properties;
  } else {
    // Returns at once, as properties is still null here and the loop below dereferences it.
    ADD_FAILURE() << "a part neither a point set nor a multi-line";
    return out;
  }
  for (const auto& p : *properties) {
    out.property_names.push_back(p.property.name());
    auto& values = out.property_values.emplace_back();
    for (std::size_t i = 0; i < p.property.len(); ++i) values.push_back(text_of(p.property.get_value(i)));
  }
  return out;
}

// The items of one batch as text, absent ones from the batch's bit set.
template <class Next>
void append_items(std::vector<std::string>& out, std::uint64_t count, const std::string& missing, Next next) {
  // Only present items call next(), so the values of a batch are packed without placeholders. With
  // count 3 and missing = 0x02, next() runs twice and the result is first value, "-", second
  // value.
  for (std::uint64_t i = 0; i < count; ++i) {
    // Item i is bit i % 8, lowest first, of byte i / 8: item 10 is bit 2 of byte 1. Items beyond
    // the end of the bit set count as present, so an empty one means that nothing is absent.
    const bool absent = i / 8 < missing.size() && ((static_cast<unsigned char>(missing[i / 8]) >> (i % 8)) & 1u);
    out.push_back(absent ? "-" : next());
  }
}

// Reads element number index, not byte number index: index 3 of a double starts at byte 24. The
// copy through memcpy avoids an unaligned read from the string's buffer. The caller keeps the
// index within the packed values.
template <class T>
T le_at(const std::string& bytes, std::size_t index) {
  T v{};
  std::memcpy(&v, bytes.data() + index * sizeof(T), sizeof(T));
  return v;  // the test host is little-endian like the wire
}

// Replays the stored stream in arrival order. Vertex and primitive batches are appended as they
// come, while each value batch names its property, so batches of different properties may
// alternate as long as those of one property stay in order.
Part server_part(const test_server::StoredGeometry& g) {
  Part out;
  for (const auto& p : g.header.properties()) out.property_names.push_back(p.name());
  // Makes one list per property declared in the header, even for those that receive no batch. The
  // at() below then throws on a batch whose index the header does not declare, which fails the
  // test.
  out.property_values.resize(out.property_names.size());
  for (const auto& item : g.items) {
    if (item.has_vertices()) {
      for (const auto& v : item.vertices().vertices()) out.vertices.push_back({v.x(), v.y(), v.z()});
    } else if (item.has_primitives()) {
      for (const auto& p : item.primitives().primitives())
        out.primitives.emplace_back(p.indices().begin(), p.indices().end());
    } else if (item.has_property_values()) {
      const auto& batch = item.property_values();
      auto& values = out.property_values.at(batch.property_index());
      // Counts the present values within this batch only; the next batch packs its own values from
      // 0 again and brings its own bit set.
      std::size_t next = 0;
      if (batch.has_typed_values()) {
        const auto& t = batch.typed_values();
        append_items(values, t.count(), t.missing(), [&] {
          const std::size_t i = next++;
          // Int64 and Float32 have their own widths; every other type is read as eight-byte
          // doubles.
          switch (t.value_type()) {
            case proto::ValueType_Int64: return fmt::format("{}", le_at<std::int64_t>(t.values(), i));
            case proto::ValueType_Float32: return fmt::format("{}", le_at<float>(t.values(), i));
            default: return fmt::format("{}", le_at<double>(t.values(), i));
          }
        });
      } else if (batch.has_string_values()) {
        const auto& s = batch.string_values();
        append_items(values, s.count(), s.missing(), [&] { return s.values(static_cast<int>(next++)); });
      } else if (batch.has_bool_values()) {
        const auto& b = batch.bool_values();
        // Spelled as fmt prints a bool, so the text equals that of text_of.
        append_items(values, b.count(), b.missing(),
                     [&] { return std::string(b.values(static_cast<int>(next++)) ? "true" : "false"); });
      } else {
        ADD_FAILURE() << "unexpected property batch of property " << batch.property_index();
      }
    }
  }
  return out;
}

// Two lines of three vertices each, whose heights differ from vertex to vertex so that a lost z
// value shows up. The second has no depth. The names L1 and L2 are used as model names by the
// cases, so changing them here means changing them there.
gt::LayerSpec lines(std::string name) {
  return gt::LayerSpec{std::move(name), wkbLineString25D, 25832, std::nullopt,
                       {{"Name", OFTString}, {"depth", OFTReal}, {"count", OFTInteger}},
                       {{"LINESTRING (0 0 0,1 0 1,2 1 2)", {std::string("L1"), 1.5, 3}},
                        {"LINESTRING (5 5 1,6 6 2,7 5 3)", {std::string("L2"), gt::Null{}, 4}}}};
}

// Forty points with known patterns: i = 6 gives POINT (1006 1994 -3), id 6, depth 1.5 and label
// "clay". Every fifth label is null, starting with i = 0, so absent values are spread over the
// column and the packed values no longer line up with the item numbers. The attribute order must
// follow the field list.
gt::LayerSpec points(std::string name) {
  gt::LayerSpec spec{std::move(name), wkbPoint25D, 25832, std::nullopt,
                     {{"Name", OFTString}, {"id", OFTInteger}, {"depth", OFTReal}, {"label", OFTString}}, {}};
  for (int i = 0; i < 40; ++i)
    spec.features.push_back({fmt::format("POINT ({} {} {})", 1000 + i, 2000 - i, -0.5 * i),
                             {fmt::format("P{}", i), i, 0.25 * i,
                              i % 5 ? gt::Value(std::string(i % 2 ? "sand" : "clay")) : gt::Value(gt::Null{})}});
  return spec;
}

struct Case {
  const char* name;
  FileFormat format;
  const char* file;
  // Receives the full path of the file to write; for the shapefiles the layer name matches the
  // file's stem.
  std::function<void(const std::filesystem::path&)> write;
  // Passed on to both forms through the parser options; without a value, none is set.
  std::optional<std::string> model_name;
  std::int64_t feature_class;
  std::size_t property_columns;  // per part: only the point cloud turns fields into columns
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The first two cases write the same shapefile and differ in the format and in whether a model
// name is given. "L2" and "L1" are values of the Name attribute, whereas "cloud" is the layer's
// own name. The geopackage also holds a point layer ahead of the lines. Four columns for the cloud
// are Name, id, depth and label; line attributes are expected to give none.
const Case kCases[] = {
    {"shp", FileFormat::SHP, "lines.shp", [](const auto& p) { gt::write_shapefile(p, lines("lines")); }, "L2",
     kLineClass, 0},
    {"shpcollection", FileFormat::SHPCOLLECTION, "lines.shp",
     [](const auto& p) { gt::write_shapefile(p, lines("lines")); }, std::nullopt, kLineClass, 0},
    {"shppointcloud", FileFormat::SHPPOINTCLOUD, "cloud.shp",
     [](const auto& p) { gt::write_shapefile(p, points("cloud")); }, "cloud", kPointClass, 4},
    {"gpkg", FileFormat::GPKG, "survey.gpkg",
     [](const auto& p) { gt::write_geopackage(p, {points("wells"), lines("faults")}); }, "L1", kLineClass, 0},
};

class GdalReadersToServer : public test::ServerFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // Works on a copy of the point class, so class 3 itself stays as it was and the new class
  // inherits all fields not set here. It is added before the import refers to it by id.
  void SetUp() override {
    ServerFixture::SetUp();
    auto lines_class = server_->store().feature_class(kPointClass).value();
    lines_class.set_id(kLineClass);
    lines_class.set_name("Lines");
    lines_class.set_type(proto::MultiLine);
    server_->store().add_feature_class(lines_class);
    clients_.emplace(log_in());
  }
  std::optional<ApiClients> clients_;
};

TEST_P(GdalReadersToServer, TheServerDecodesWhatTheBufferedFormBuilds) {
  const Case& c = GetParam();
  // Written once and then read by both forms, so differences between two runs of the GDAL writer
  // cannot enter the comparison.
  c.write(dir_.path() / c.file);

  FeatureUploadRequest r;
  r.base_path = dir_.path().string();
  r.file_path = c.file;
  r.name = c.name;
  r.feature_class_id = c.feature_class;
  r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
  r.options.model_name = c.model_name;
  r.file_format = c.format;
  // Only properties given a feature property id are sent.
  r.sink_entries = {101, 102, 103, 104};
  auto imported = create_feature2(*clients_, r);
  ASSERT_TRUE(imported) << imported.error().message();

  auto reader = construct_buffered_parser(c.format, r.options, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().message();
  auto buffered = (*reader)->parse_file(dir_.path(), c.file).wait();
  ASSERT_TRUE(buffered) << buffered.error().message();
  // Without a part the loop below would check nothing and the test would pass.
  ASSERT_FALSE(buffered->parts.empty());

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  const auto& stored = features[0].geometries;
  // The first geometry is the collection's own header; its parts follow.
  ASSERT_EQ(stored.size(), buffered->parts.size() + 1);
  // Stored geometries are shifted by one: buffered part 0 is compared with stored geometry 1.
  for (std::size_t i = 0; i < buffered->parts.size(); ++i) {
    const Part expected = buffered_part(buffered->parts[i]);
    // Two empty parts would compare equal, so the buffered side must have vertices.
    EXPECT_FALSE(expected.vertices.empty()) << i;
    // Checked on the buffered side only; the equality that follows carries the count over to the
    // server's side.
    EXPECT_EQ(expected.property_names.size(), c.property_columns) << i;
    EXPECT_EQ(server_part(stored[i + 1]), expected) << "part " << i;
    EXPECT_TRUE(stored[i + 1].ended) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, GdalReadersToServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
