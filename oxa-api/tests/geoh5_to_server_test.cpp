// geoh5 projects imported to the OXA test server over TLS: the header
// dispatcher lists the objects, and each listed object, read by the reader
// the parser factory builds from its identifier, is stored as the buffered
// form of the same reader keeps it.
#include <gtest/gtest.h>

#include <numeric>

#include "fixtures.hpp"
#include "oxa/api/feature_api/upload.hpp"
#include "oxa/api/parser_api/header_parser.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace upload = network::sending_geometry;
namespace gt = parsers::geoh5::test;

using test::stored_items;

struct ObjectKind {
  const char* name;
  FeatureType feature_type;
  // Name of the one object of this type in the sample file, as the header listing must report it.
  const char* object_name;
  // Number of properties expected on the buffered part.
  std::size_t properties;
};

void PrintTo(const ObjectKind& k, std::ostream* os) { *os << k.name; }

class Geoh5ToServer : public test::ServerFixture, public ::testing::WithParamInterface<ObjectKind> {
 protected:
  // The sample project is written anew for each kind, after the base fixture is up. Logging in is
  // left to the test itself.
  void SetUp() override {
    test::ServerFixture::SetUp();
    gt::write_sample(dir_.path());
  }
  // Hides the directory of the same name in the base fixture, so every plain dir_ in this class
  // and its tests means this one.
  oxa::testing::TempDir dir_;
};

TEST_P(Geoh5ToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const ObjectKind& k = GetParam();
  // The listing is restricted to one feature type, and the sample holds one object of each type
  // tested, hence exactly one entry.
  auto listed = parse_file_header(parsers::FileFormat::GEOH5, k.feature_type, dir_.path(), "sample.geoh5");
  ASSERT_TRUE(listed) << listed.error().format();
  ASSERT_EQ(listed->size(), 1u);
  const HeaderEntry& entry = listed->front();
  EXPECT_EQ(entry.name, k.object_name);
  EXPECT_EQ(entry.feature_type, k.feature_type);
  ASSERT_TRUE(entry.object_path);

  parsers::FileParsingOptions options;
  // The listed path is what tells the reader which object of the project to load, so the reader is
  // chosen from the listing and not from the name known to the test.
  options.subfeature_id = entry.object_path;
  auto reader = construct_reader(parsers::FileFormat::GEOH5, options, parsers::ZAxisKind::Spatial,
                                 ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().format();
  // The same reader object serves both forms. Viewing it through one interface here and the other
  // below selects the parse_file overload, without a sink or with one.
  const parsers::BufferedParser& buffered_form = **reader;
  auto buffered = buffered_form.parse_file(dir_.path(), "sample.geoh5").wait();
  ASSERT_TRUE(buffered) << buffered.error().format();
  ASSERT_EQ(buffered->parts.size(), 1u);
  EXPECT_EQ(buffered->parts[0].header().properties.size(), k.properties);

  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  // Ids 1 to 16, more than the eight properties of the largest kind, so that no property is left
  // without one.
  std::vector<std::optional<std::int64_t>> ids(16);
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  // Taken from the buffered result so that both sides carry the same feature name.
  header.name = buffered->header.name;
  header.feature_class_id = 3;
  const parsers::UploadParser& upload_form = **reader;
  // The callback takes over the sink and hands it to the parser. Waiting inside it means parsing
  // has finished, or failed, before upload_feature gets the result.
  auto created = upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return upload_form.parse_file(dir_.path(), "sample.geoh5", std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  EXPECT_EQ(features[0].geometries.size(), 2u) << "the collection's header and the object's part";
  // Starts at 1 because geometry 0 is the collection's header.
  for (std::size_t i = 1; i < features[0].geometries.size(); ++i) EXPECT_TRUE(features[0].geometries[i].ended);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Geoh5ToServer,
                         ::testing::Values(ObjectKind{"PointSet", FeatureType::PointSet, "Wells", 8},
                                           ObjectKind{"MultiLine", FeatureType::MultiLine, "Fault", 2},
                                           ObjectKind{"Tin", FeatureType::Tin, "Horizon", 3}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
