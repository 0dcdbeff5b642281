// netCDF grids written with the netCDF C API, classic and netCDF-4, on plain
// x, y, z axes and on auxiliary longitude and latitude, imported through the
// parser factory into the OXA test server: what the server stored is what
// the buffered form keeps, and the header dispatcher lists the grid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "grid_files.hpp"
#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/feature_api/upload.hpp"
#include "oxa/api/parser_api/header_parser.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace upload = network::sending_geometry;
namespace fx = parsers::netcdf::fixtures;
using parsers::FileFormat;

constexpr std::int64_t kVoxetClass = 5;  // the test server's "Voxets"

// `make` is a function, so a layout is built only when its test runs. `values` is the number of
// nodes, which every column of the grid must reach; `epsg` is the code the header reading must
// report.
struct GridFile {
  const char* name;
  std::function<fx::GridLayout()> make;
  std::uint64_t values;  // per column
  std::optional<std::int32_t> epsg;
};
void PrintTo(const GridFile& g, std::ostream* os) { *os << g.name; }

// The regular grids have 5 x 4 x 3 = 60 nodes, and their code 25832 comes from the attribute added
// to `x` here. The lambdas copy `with_epsg`, because they are called after this function has
// returned; a capture by reference would dangle.
std::vector<GridFile> grid_files() {
  auto with_epsg = [](fx::Form form) {
    fx::GridLayout g = fx::regular_grid(form, 5, 4, 3);
    g.var("x")->attrs.push_back({"epsg", fx::nc_type::Int, {25832}, {}});
    return g;
  };
  return {
      {"ClassicAxes", [=] { return with_epsg(fx::Form::Classic); }, 60, 25832},
      {"Netcdf4Axes", [=] { return with_epsg(fx::Form::Netcdf4); }, 60, 25832},
      {"ClassicLongitudeLatitude", [] { return fx::auxiliary_grid(fx::Form::Classic, false); }, 12, 4326},
      {"Netcdf4LongitudeLatitude", [] { return fx::auxiliary_grid(fx::Form::Netcdf4, true); }, 12, 4326},
      // A mask of unsigned bytes travels as an Int64 column, its no-data
      // value absent.
      {"Netcdf4UnsignedByteMask",
       [=] {
         fx::GridLayout g = with_epsg(fx::Form::Netcdf4);
         fx::Var& mask = *g.var("count");
         mask.type = fx::nc_type::UByte;
         // Replaces all attributes the variable had, so 255 is the only no-data marker left on it.
         mask.attrs = {{"missing_value", fx::nc_type::UByte, {255}, {}}};
         // The old marker -9999 becomes 255. Any other value is reduced below 200 in size, so 255
         // itself would turn into 55 and no real value can be taken for the marker.
         for (double& v : mask.values) v = v == -9999 ? 255 : std::fmod(v, 200);
         return g;
       },
       60, 25832},
  };
}

class NetcdfToServer : public test::ServerFixture, public ::testing::WithParamInterface<GridFile> {
 protected:
  // The base class has to run first, since it sets up the server whose store is seeded here. The
  // seeding comes before any upload, as these name a class by its id.
  void SetUp() override {
    ServerFixture::SetUp();
    server_->store().seed_reader_classes();
  }
  oxa::testing::TempDir files_{"oxa-netcdf-import-"};
};

using test::stored_items;

TEST_P(NetcdfToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const GridFile& grid = GetParam();
  // `write_netcdf` returns something that is true on failure, hence ASSERT_FALSE for a file that
  // was written.
  ASSERT_FALSE(fx::write_netcdf(files_.path() / "grid.nc", grid.make()));
  auto reader = construct_reader(FileFormat::NETCDF, {}, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().format();
  // Compares the two forms without the server first, so a failure here points at the reader and
  // not at the transfer.
  EXPECT_TRUE(kit::equal_in_both_forms(**reader, files_.path(), "grid.nc"));
  const parsers::BufferedParser& buffered_form = **reader;
  auto buffered = buffered_form.parse_file(files_.path(), "grid.nc").wait();
  ASSERT_TRUE(buffered) << buffered.error().format();

  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  // Eight ids, 1 to 8, while the grid has three columns. `iota` counts in int and assigns each
  // number into its optional, so none stays empty.
  std::vector<std::optional<std::int64_t>> ids(8);
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  header.name = buffered->header.name;
  header.feature_class_id = kVoxetClass;
  const parsers::UploadParser& upload_form = **reader;
  auto created = upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return upload_form.parse_file(files_.path(), "grid.nc", std::move(sink)).wait();
  });
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);

  // The server's own view of the one voxet part and its three columns.
  ASSERT_EQ(features[0].geometries.size(), 2u);
  // Index 0 is the extra geometry that each feature has before its parts, so the grid is at index
  // 1. The size check above must stay fatal, as this line would otherwise read past the end.
  const test_server::StoredGeometry& part = features[0].geometries[1];
  EXPECT_TRUE(test_server::is_grid_kind(part.header.feature_type()));
  ASSERT_EQ(part.properties.size(), 3u);
  // No-data values don't shorten a column: the mask too must arrive with all 60.
  for (const auto& p : part.properties) EXPECT_EQ(p.count, grid.values);
  EXPECT_TRUE(part.ended);
  // The box is optional and is dereferenced on the next line, so a missing one has to stop the
  // test here.
  ASSERT_TRUE(part.box);
  EXPECT_DOUBLE_EQ(part.box->o().x(), buffered->header.origin.x);

  // No feature type is given, unlike in the mesh test that asks for Tin. The format alone must
  // lead to Voxet.
  auto entries = parse_file_header(FileFormat::NETCDF, std::nullopt, files_.path(), "grid.nc");
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "grid");
  EXPECT_EQ(entries->front().feature_type, FeatureType::Voxet);
  EXPECT_EQ(entries->front().properties.size(), 3u);
  ASSERT_TRUE(entries->front().srs);
  EXPECT_EQ(entries->front().srs->epsg, grid.epsg);
  EXPECT_EQ(entries->front().z_axis, 0);
}

// A reader that dies in the confined process after its geometry began: the
// call is reset as for any failed parse, and the server keeps no feature.
TEST_F(NetcdfToServer, AReaderKilledBySignalLeavesNoFeature) {
  ASSERT_FALSE(fx::write_netcdf(files_.path() / "grid.nc", fx::regular_grid(fx::Form::Classic, 5, 4, 3)));
  // The reader is built directly and not through the factory, so that the settings can name
  // another program to run. That program takes its fault from the environment variable set in the
  // loop.
  parsers::confined::ConfinementSettings settings;
  settings.program = OXA_READER_FAULTS_PATH;
  const parsers::confined::ConfinedReader reader({FileFormat::NETCDF, {}}, settings);
  auto clients = log_in();
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  upload::HeaderContext header;
  header.name = "grid";
  header.feature_class_id = kVoxetClass;
  const parsers::UploadParser& upload_form = reader;
  // The two faults end differently: "segv" must be reported as SIGSEGV and "partial" as SIGABRT.
  // The variable is set only around the upload, so the last upload of the test runs without a
  // fault.
  for (const char* fault : {"partial", "segv"}) {
    ::setenv("OXA_READER_FAULT", fault, 1);
    auto created = upload::upload_feature(client, {}, header, [&](upload::UploadSink sink) {
      return upload_form.parse_file(files_.path(), "grid.nc", std::move(sink)).wait();
    });
    ::unsetenv("OXA_READER_FAULT");
    ASSERT_FALSE(created) << fault;
    // Two levels are checked. The message naming the file may stand anywhere in the chain, while
    // the signal has to be the cause.
    const auto chain = created.error().chain();
    EXPECT_THAT(chain, ::testing::Contains("Failed to read \"grid.nc\" in the confined reader")) << fault;
    EXPECT_EQ(created.error().cause_message(), std::string(fault) == "segv"
                                                   ? "The reader stopped: signal SIGSEGV (Segmentation fault)"
                                                   : "The reader stopped: signal SIGABRT (Aborted)");
    EXPECT_TRUE(server_->store().features().empty()) << fault;
  }
  // The same reader without a fault stores its grid.
  auto created = upload::upload_feature(client, {}, header, [&](upload::UploadSink sink) {
    return upload_form.parse_file(files_.path(), "grid.nc", std::move(sink)).wait();
  });
  // The same reader, client and header are used again, so this also shows that two dead readers
  // leave them usable. The count of one below covers the failed uploads too: none of them may have
  // left a feature.
  ASSERT_TRUE(created) << created.error().format();
  EXPECT_EQ(server_->store().features().size(), 1u);
}

// A file outside the import's folder, through ".." or through a folder
// linked to elsewhere, is refused by the import as by the buffered form, and
// nothing reaches the server.
TEST_F(NetcdfToServer, AFileOutsideTheImportsFolderIsRefusedInBothForms) {
  const auto inside = files_.path() / "inside";
  const auto outside = files_.path() / "outside";
  std::filesystem::create_directories(inside);
  std::filesystem::create_directories(outside);
  // A complete, readable grid, so that a refusal can't be put down to a missing or broken file.
  ASSERT_FALSE(fx::write_netcdf(outside / "secret.nc", fx::regular_grid(fx::Form::Netcdf4, 3, 2, 2)));
  ASSERT_FALSE(fx::write_netcdf(inside / "grid.nc", fx::regular_grid(fx::Form::Netcdf4, 3, 2, 2)));
  // With this link, "linked/secret.nc" reaches the outside file without any ".." in its text. Only
  // a check that resolves links can tell that it leaves the folder.
  std::filesystem::create_directory_symlink(outside, inside / "linked");
  auto reader = construct_reader(FileFormat::NETCDF, {}, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().format();
  const parsers::BufferedParser& buffered_form = **reader;
  auto clients = log_in();
  // The requests differ only in the file, so the import that succeeds at the end shows that the
  // path alone caused the refusals.
  auto request = [&](const std::string& file) {
    FeatureUploadRequest r;
    r.base_path = inside.string();
    r.file_path = file;
    r.name = "grid";
    r.feature_class_id = kVoxetClass;
    r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
    r.srs_flag = true;
    r.file_format = FileFormat::NETCDF;
    return r;
  };
  for (const char* file : {"../outside/secret.nc", "linked/secret.nc"}) {
    auto buffered = buffered_form.parse_file(inside, file).wait();
    ASSERT_FALSE(buffered) << file;
    EXPECT_THAT(buffered.error().message(), ::testing::StartsWith("Requested a non-local path: ")) << file;
    auto imported = create_feature2(clients, request(file));
    ASSERT_FALSE(imported) << file;
    // The import must pass on the reader's message unchanged, without a wrapper of its own in
    // front.
    EXPECT_EQ(imported.error().message(), buffered.error().message()) << file;
  }
  // The refusal comes before the call is opened. That is stricter than for a file without
  // geometry, where the call is opened and then reset.
  EXPECT_TRUE(server_->calls_to("/OxaFeatureApi/create_feature2").empty());
  EXPECT_TRUE(server_->store().features().empty());
  // A file in the folder imports, its companions' folder its own.
  auto imported = create_feature2(clients, request("grid.nc"));
  ASSERT_TRUE(imported) << imported.error().format();
  EXPECT_EQ(server_->store().features().size(), 1u);
}

// Only the TEST_P above is multiplied by these grids; the two TEST_F tests run once each and write
// their own files.
INSTANTIATE_TEST_SUITE_P(Files, NetcdfToServer, ::testing::ValuesIn(grid_files()),
                         [](const ::testing::TestParamInfo<GridFile>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
