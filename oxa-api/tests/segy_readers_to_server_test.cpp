// The SEG-Y readers and the picked-horizon reader, built by the parser
// factory, import generated files to the OXA test server over TLS in the
// upload form; the server stores what the buffered form of the same reader
// builds, value for value. The line reader also takes a shapefile
// navigation line through the factory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>

#include "oxa/api/feature_api/upload.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/testing/reader_kit/decoded.hpp"
#include "server_fixture.hpp"
#include "trace_file.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace upload = network::sending_geometry;
namespace proto = network::proto;
namespace st = parsers::segy::testing;
using parsers::FileFormat;

// The parameter of one import. Every row runs through the same test body, so whatever differs
// between formats is a field here.
struct ImportCase {
  std::string name;
  FileFormat format;
  parsers::ZAxisKind z_axis;
  std::int64_t feature_class;
  geometry::PartKind kind;
  std::uint64_t values;  // of the part's first property
  // Defaults to false, so a row gives a seventh value only when it wants the shapefile line.
  bool navigation_line = false;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ImportCase.
void PrintTo(const ImportCase& c, std::ostream* os) { *os << c.name; }

class SegyReadersToServer : public test::ServerFixture, public ::testing::WithParamInterface<ImportCase> {
 protected:
  // Replaces the base SetUp instead of calling it: the server takes its options when it is
  // constructed, so reader_classes has to be set before the emplace.
  void SetUp() override {
    pki_ = oxa::testing::make_test_pki(dir_.path());
    test_server::ServerOptions options;
    options.cert_chain = pki_.server_cert;
    options.private_key = pki_.server_key;
    options.user = test::kUser;
    options.password = test::kPassword;
    options.reader_classes = true;
    server_.emplace(options);
  }
};

using test::stored_items;

// Parses one generated file twice. The buffered result is the expectation; the upload result goes
// over the network, is read back from the server's store and decoded, and is then compared with
// it.
TEST_P(SegyReadersToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const ImportCase& c = GetParam();
  const auto root = dir_.path() / "data";
  std::filesystem::create_directories(root);
  std::string file = "survey.sgy";
  parsers::FileParsingOptions options;
  // The picks are a text file; the other formats read the same small SEG-Y volume.
  if (c.format == FileFormat::PICKED_SEGY_HORIZONS) {
    file = "horizon.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens it.
    std::ofstream(root / file) << "# picks\n0 0 1 10 20\n1 0 2 11 20\n0 1 3 10 21\n1 1 4 11 21\n2 0 5 12 20\n";
  } else {
    // 3 x 4 traces of 20 samples: hence 240 values for a volume in the table below and 12 for the
    // formats that keep one value per trace.
    st::write_file((root / file).string(), st::write_traces(st::regular_volume(3, 4, 20)));
  }
  if (c.navigation_line) {
    helper::gdal::testing::LayerSpec layer;
    layer.geometry_type = wkbLineString;
    layer.epsg = 32632;
    layer.features = {{"LINESTRING (0 0, 110 0)", {}}};
    helper::gdal::testing::write_shapefile(root / "nav.shp", layer);
    // The settings are optional and start empty; they must hold a value before the next line
    // writes through the arrow.
    options.segy_settings = parsers::SegyImportSettings{};
    options.segy_settings->navigation_file = (root / "nav.shp").string();
  }
  // The buffered form runs first because the upload below takes its header name from this result.
  auto buffered_form = construct_buffered_parser(c.format, options, c.z_axis);
  ASSERT_TRUE(buffered_form) << buffered_form.error().format();
  auto buffered = (*buffered_form)->parse_file(root, file).wait();
  ASSERT_TRUE(buffered) << buffered.error().format();

  auto upload_form = construct_parser(c.format, options, c.z_axis);
  ASSERT_TRUE(upload_form) << upload_form.error().format();
  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  std::vector<std::optional<std::int64_t>> ids(4);
  // Assigns 1, 2, 3 and 4 into the optionals, so none of the four stays empty.
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  // Both sides then carry the same feature name, and the comparison is left with what the readers
  // produced.
  header.name = buffered->header.name;
  header.feature_class_id = c.feature_class;
  // The reader runs inside the callback, writing to the sink it is handed. The wait keeps the
  // callback from returning before the parse has ended, and a parse error comes back as its
  // result.
  auto created = upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return (*upload_form)->parse_file(root, file, std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  // Held as a local object, because the part looked at below is a reference into it. The size is
  // asserted before the first element is used.
  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  // An empty list means that both forms agree; otherwise the message prints each difference found.
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  ASSERT_EQ(decoded->parts.size(), 1u);
  EXPECT_EQ(decoded->parts[0].kind, c.kind);
  // The store counts one geometry more than the decoded feature has parts; the part itself is at
  // index 1.
  ASSERT_EQ(features[0].geometries.size(), 2u);
  const test_server::StoredGeometry& part = features[0].geometries[1];
  EXPECT_TRUE(part.ended);
  // Zero marks a row without an expected count, as for the picked horizon, whose property list is
  // then not looked at.
  if (c.values > 0) {
    ASSERT_FALSE(part.properties.empty());
    EXPECT_EQ(part.properties[0].count, c.values);
  }
  if (c.navigation_line) {
    // Twelve traces spread over 110 m: 10 m apart.
    ASSERT_EQ(decoded->parts[0].vertices.size(), 12u);
    // Twelve traces leave eleven gaps, so vertex i lies at i * 110 / 11: index 11 ends the line at
    // 110 and index 3 is at 30.
    EXPECT_DOUBLE_EQ(decoded->parts[0].vertices[11].x, 110.0);
    EXPECT_DOUBLE_EQ(decoded->parts[0].vertices[3].x, 30.0);
  }
}

const ImportCase kImports[] = {
    {"VolumeInTime", FileFormat::SEGY, parsers::ZAxisKind::Temporal, 11, geometry::PartKind::Segy3D, 3 * 4 * 20},
    {"VolumeInDepth", FileFormat::SEGY, parsers::ZAxisKind::Spatial, 12, geometry::PartKind::Segy3D, 3 * 4 * 20},
    {"PointPerTrace", FileFormat::SEGYPOINT, parsers::ZAxisKind::Spatial, 15, geometry::PartKind::PointSet, 12},
    {"LineOfTraces", FileFormat::SEGYLINE, parsers::ZAxisKind::Temporal, 9, geometry::PartKind::Segy2D, 12},
    {"LineOnShapefileNavigation", FileFormat::SEGYLINE, parsers::ZAxisKind::Spatial, 10,
     geometry::PartKind::Segy2D, 12, true},
    {"PickedHorizon", FileFormat::PICKED_SEGY_HORIZONS, parsers::ZAxisKind::Temporal, 13, geometry::PartKind::Tin, 0},
};

// The name becomes part of the test's name, so each row needs a different one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, SegyReadersToServer, ::testing::ValuesIn(kImports),
                         [](const ::testing::TestParamInfo<ImportCase>& p) { return p.param.name; });

// A survey decimated for delivery, written by segyio: 100 traces numbered
// every fifth inline and crossline span 46 x 46 cells. The server stores every
// cell, the ones without a trace as missing values.
class DecimatedSurveyToServer : public test::ServerFixture {
 protected:
  // A fatal failure here returns before the server is made. gtest then skips the test body, so
  // nothing reaches into the empty server_.
  void SetUp() override {
    // scripts/install-deps.sh installs python3-segyio: a missing module is a
    // broken install, not a reason to pass.
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import segyio' 2>/dev/null"), 0)
        << "segyio is not installed for /usr/bin/python3 (package python3-segyio)";
    pki_ = oxa::testing::make_test_pki(dir_.path());
    test_server::ServerOptions options;
    options.cert_chain = pki_.server_cert;
    options.private_key = pki_.server_key;
    options.user = test::kUser;
    options.password = test::kPassword;
    options.reader_classes = true;
    server_.emplace(options);
  }
};

// No buffered form is built here: the expected grid, origin and samples are worked out in the
// test, so an error shared by both forms would still show.
TEST_F(DecimatedSurveyToServer, StoresEveryCellWithTheMissingOnesAbsent) {
  const auto root = dir_.path() / "data";
  std::filesystem::create_directories(root);
  // The quotes keep an output path with spaces as one argument to the shell.
  const std::string command = std::string("/usr/bin/python3 -W ignore ") + OXA_DECIMATED_SURVEY_SCRIPT + " '" +
                              (root / "decimated.sgy").string() + "'";
  // Zero means that the shell ran and the script ended without an error, so the file can be
  // expected to exist.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  auto upload_form = construct_parser(FileFormat::SEGY, {}, parsers::ZAxisKind::Temporal);
  ASSERT_TRUE(upload_form) << upload_form.error().format();
  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  std::vector<std::optional<std::int64_t>> ids(4);
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  header.name = "decimated.sgy";
  header.feature_class_id = 11;
  auto created = upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return (*upload_form)->parse_file(root, "decimated.sgy", std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  ASSERT_EQ(decoded->parts.size(), 1u);
  const auto& part = decoded->parts[0];
  EXPECT_EQ(part.kind, geometry::PartKind::Segy3D);
  ASSERT_TRUE(part.bound);
  // The upper corner is exclusive: crosslines 2000 to 2045 and inlines 1000 to 1045 give 46 cells
  // each way, with 6 samples below each.
  EXPECT_EQ(*part.bound, (geometry::GridBound{{2000, 1000, 0}, {2046, 1046, 6}}));
  ASSERT_TRUE(part.orientation);
  // The steps are per single crossline and inline, not per trace: neighbouring traces are five
  // numbers apart, so 62.5 and 125 would be wrong here.
  EXPECT_NEAR(part.orientation->u_direction.u, 12.5, 1e-9);
  EXPECT_NEAR(part.orientation->v_direction.v, 25.0, 1e-9);
  EXPECT_NEAR(part.orientation->w_direction.w, -2.0, 1e-9);
  // Index (0, 0, 0) lies 2000 crosslines and 1000 inlines before (45000, 670000).
  EXPECT_NEAR(decoded->feature.origin.x, 45000 - 2000 * 12.5, 1e-6);
  // In numbers, x is 45000 - 25000 = 20000 and y is 670000 - 25000 = 645000.
  EXPECT_NEAR(decoded->feature.origin.y, 670000 - 1000 * 25.0, 1e-6);
  ASSERT_EQ(part.properties.size(), 1u);
  const auto& values = part.properties[0].values;
  // 12696 values. Asserted, because the loops below index up to the last one.
  ASSERT_EQ(values.size(), 46u * 46u * 6u);
  std::size_t present = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    for (int il = 1000; il <= 1045; ++il) {
      for (int xl = 2000; xl <= 2045; ++xl) {
        // Crosslines run fastest, then inlines, then samples. Sample 1 at inline 1005 and
        // crossline 2010 is (1 * 46 + 5) * 46 + 10 = 2356.
        const std::size_t at = (k * 46 + static_cast<std::size_t>(il - 1000)) * 46 + static_cast<std::size_t>(xl - 2000);
        // Two kinds of absence are kept apart: a null pointer means the value has another type, an
        // empty optional means a Float32 cell without data.
        const auto* v = values[at].get_if<geometry::PropertyType::Float32>();
        ASSERT_NE(v, nullptr) << at;
        if (il % 5 == 0 && xl % 5 == 0) {
          ++present;
          // Each sample encodes its own position, so a swapped axis shows up: sample 2 at inline
          // 1005 and crossline 2010 is 20000 + 500 + 10 = 20510. Numbers of this size are exact in
          // a float.
          EXPECT_EQ(*v, std::optional<float>(static_cast<float>(10000 * k + 100 * (il - 1000) + (xl - 2000))))
              << "inline " << il << " crossline " << xl << " sample " << k;
        } else {
          EXPECT_EQ(*v, std::nullopt) << "inline " << il << " crossline " << xl << " sample " << k;
        }
      }
    }
  }
  // Ten inlines by ten crosslines by six samples.
  EXPECT_EQ(present, 600u);
  ASSERT_EQ(features[0].geometries.size(), 2u);
  ASSERT_FALSE(features[0].geometries[1].properties.empty());
  // The server's count takes in the cells without a trace as well, 12696 and not 600.
  EXPECT_EQ(features[0].geometries[1].properties[0].count, 46u * 46u * 6u);
}

}  // namespace
}  // namespace oxa::api
