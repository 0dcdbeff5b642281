// RESQML packages imported to the OXA test server over TLS through the
// reader built by the parser factory: what the server stores is what the
// buffered form of the same reader keeps, for every representation kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "fixtures.hpp"
#include "oxa/api/feature_api/upload.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace upload = network::sending_geometry;
namespace proto = network::proto;
namespace rt = parsers::resqml::test;

using test::stored_items;

// One case of the parameterised test. `id` is the object's number in the package that SetUp
// writes, and rt::uuid turns it into the identifier the reader is asked for; `parts` is how many
// parts that reader must yield. `feature_class_type` goes to the reader unchanged, so nullopt
// requests no particular type.
struct Representation {
  const char* name;
  int id;
  std::size_t parts;
  std::optional<network::FeatureType> feature_class_type = std::nullopt;
  // An elevation grid's stored placement and heights, where the case checks them.
  struct Placement {
    geometry::Point origin;
    geometry::Vec3 u;
    geometry::Vec3 v;
    std::vector<std::optional<double>> elevations;
  };
  // When set, the decoded result is also held against these fixed numbers, not just against the
  // buffered form.
  std::optional<Placement> placement = std::nullopt;
};

// GoogleTest finds this through argument-dependent lookup and prints the case's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const Representation& r, std::ostream* os) { *os << r.name; }

// Imports "model.epc" of `dir` as one feature of class 3 named `name`, with
// `geometries` ids handed out from 1.
auto upload_package(const ApiClients& clients, const parsers::UploadParser& upload_form, const std::filesystem::path& dir,
                    std::size_t geometries, const std::string& name) {
  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  std::vector<std::optional<std::int64_t>> ids(geometries);
  // The list may be longer than the upload needs: one test passes 8 ids for at most two parts plus
  // the collection's header, the other passes 4 for a single voxet.
  std::iota(ids.begin(), ids.end(), 1);
  upload::HeaderContext header;
  header.name = name;
  header.feature_class_id = 3;
  // The lambda fills the feature: it moves the sink into the reader, blocks until the parse has
  // finished and returns the parse result, so a failed parse reaches upload_feature instead of
  // being dropped here.
  return upload::upload_feature(client, ids, header, [&](upload::UploadSink sink) {
    return upload_form.parse_file(dir, "model.epc", std::move(sink)).wait();
  });
}

class ResqmlToServer : public test::ServerFixture, public ::testing::WithParamInterface<Representation> {
 protected:
  // Writes one package holding the representations of all the cases; each test then picks its own
  // by number.
  void SetUp() override {
    test::ServerFixture::SetUp();
    {
      // The writer lives only in this block, so it is destroyed before the package is written and
      // before a test reads model.h5.
      rt::Hdf5Writer h5(dir_.path() / "model.h5");
      // Four nodes of three coordinates, shared by the point set, the first triangle patch and the
      // polylines. Arrays used with it must agree with the count of four.
      h5.f64("/xyz", {0, 0, 0, 1, 0, 1, 0, 1, 2, 1, 1, 3}, {4, 3});
      h5.f64("/xyz2", {5, 5, 0, 6, 5, 1, 5, 6, 2}, {3, 3});
      h5.i64("/t0", {0, 1, 2, 2, 1, 3}, {2, 3});
      // Node indices run on across patches: the first patch owns nodes 0 to 3 from /xyz, so 4, 5
      // and 6 are the three nodes of /xyz2.
      h5.i64("/t1", {4, 5, 6}, {1, 3});
      // Nodes per polyline, adding up to the four rows of /xyz: the first line takes nodes 0 to 2,
      // the second has node 3 alone.
      h5.i64("/counts", {3, 1});
      // Seven values cover the 4 + 3 nodes of the two-patch surface.
      h5.f64("/v", {0.5, 1.5, -1, 3.5, 4.5, 5.5, 6.5});
      // One code per point, each a key of lookup table 13: sand, shale, sand, shale.
      h5.i64("/codes", {1, 2, 1, 2});
      h5.f64("/z", {1, 2, 3, 4, 5, 6});
      h5.f64("/cells", {0, 1, 2, 3, 4, 5, 6, 7}, {2, 2, 2});
      // The heights of the 2 x 2 window, positive here; the window case expects them stored as -1
      // to -4.
      h5.f64("/window", {1, 2, 3, 4});
      // Stratigraphic grids: nodes at x = 10 i, y = 20 j, z = 5 k, layer by
      // layer, the extra pillar of a split line after the regular ones.
      auto nodes = [](int NI, int NJ, int NK, std::vector<int> split) {
        // NI and NJ count pillars, not cells, so a grid of 2 x 2 columns needs 3 x 3. `split`
        // names the pillars to repeat at the end of each layer.
        std::vector<double> out;
        for (int k = 0; k < NK; ++k) {
          for (int p = 0; p < NI * NJ; ++p) out.insert(out.end(), {10.0 * (p % NI), 20.0 * (p / NI), 5.0 * k});
          // The copy is shifted by 0.5 in x so that it can be told from its pillar. With NI = 3,
          // pillar 5 has i = 2 and j = 1: it stands at (20, 20) and its copy at (20.5, 20).
          for (int q : split) out.insert(out.end(), {10.0 * (q % NI) + 0.5, 20.0 * (q / NI), 5.0 * k});
        }
        return out;
      };
      // Two node layers of 9 regular pillars plus 1 split line, which gives the shape {2, 10, 3}.
      h5.f64("/fault/xyz", nodes(3, 3, 2, {5}), {2, 10, 3});
      h5.i64("/fault/pillars", {5});
      // The split line serves columns 1 and 3 of the 2 x 2 columns, the two with i = 1, which both
      // touch pillar 5. The cumulative count of 2 below closes that list for the single split
      // line.
      h5.i64("/fault/columns", {1, 3});
      h5.i64("/fault/cumulative", {2});
      h5.i64("/fault/trace", {0, 1, 2});
      h5.f64("/fault/porosity", {0.1, 0.2, 0.3, 0.4}, {1, 2, 2});
      // Three cell layers with two gaps need 3 + 1 + 2 = 6 node layers, because the layers on
      // either side of a gap do not share nodes.
      h5.f64("/gaps/xyz", nodes(2, 2, 6, {}), {6, 4, 3});
      // One flag per cell layer: a gap follows the first and the second. The total of 2 must match
      // the count given to rt::k_gaps.
      h5.u8("/gaps/after", {1, 1, 0});
      // The third cell layer is flagged as having no geometry, although its nodes are in the array
      // and it has a zone value.
      h5.u8("/gaps/defined", {1, 1, 0}, {3, 1, 1});
      h5.i64("/gaps/zone", {1, 2, 3}, {3, 1, 1});
    }
    const auto ints = [](const std::string& element, const std::string& path) {
      return rt::hdf_array(element, path, "resqml2:IntegerHdf5Array");
    };
    // Each entry gives the type, the object's number, its XML and the numbers of related objects.
    // Where a property or another object belongs to a representation, both list each other, so a
    // new one has to be entered on both sides.
    rt::write_epc(dir_.path() / "model.epc",
                  {{"obj_LocalDepth3dCrs", 1, rt::depth_crs(true), {}},
                   {"obj_PointSetRepresentation", 10, rt::point_set("wells", 1, rt::coordinates("/xyz")), {11, 12}},
                   {"obj_ContinuousProperty", 11,
                    rt::property("v", "nodes", 10, rt::hdf_array("resqml2:Values", "/v", "resqml2:DoubleHdf5Array", "-1")),
                    {10}},
                   {"obj_CategoricalProperty", 12,
                    rt::property("facies", "nodes", 10, rt::hdf_array("resqml2:Values", "/codes", "resqml2:IntegerHdf5Array"), 13),
                    {10, 13}},
                   {"obj_StringTableLookup", 13, rt::lookup_table({{1, "sand"}, {2, "shale"}}), {12}},
                   {"obj_TriangulatedSetRepresentation", 20,
                    rt::citation("horizon") + rt::triangle_patch(0, 2, 1, "/t0", rt::coordinates("/xyz")) +
                        rt::triangle_patch(1, 1, 1, "/t1", rt::coordinates("/xyz2")),
                    {21}},
                   {"obj_ContinuousProperty", 21, rt::property("v", "nodes", 20, rt::hdf_array("resqml2:Values", "/v")), {20}},
                   {"obj_PolylineSetRepresentation", 30,
                    rt::polyline_set("faults", true,
                                     rt::hdf_array("resqml2:NodeCountPerPolyline", "/counts", "resqml2:IntegerHdf5Array"), 1,
                                     rt::coordinates("/xyz")),
                    {}},
                   {"obj_Grid2dRepresentation", 40, rt::grid2d("dem", 1, 3, 2, "/z"), {41}},
                   {"obj_ContinuousProperty", 41, rt::property("z again", "nodes", 40, rt::hdf_array("resqml2:Values", "/z")), {40}},
                   // Heights on nodes 5, 7, 9 and 11 of a lattice of 4 x 3 nodes.
                   {"obj_Grid2dRepresentation", 42, rt::grid2d_lattice("base", 1, 4, 3), {}},
                   {"obj_Grid2dRepresentation", 43, rt::grid2d_window("window", 1, 2, 2, 42, 5, 2, 4, "/window"), {}},
                   {"obj_IjkGridRepresentation", 50, rt::ijk_grid("cube", 1, 2, 2, 2), {51}},
                   {"obj_ContinuousProperty", 51, rt::property("porosity", "cells", 50, rt::hdf_array("resqml2:Values", "/cells")), {50}},
                   {"obj_IjkGridRepresentation", 60,
                    rt::ijk_sgrid("faulted", 1, 2, 2, 1, 9, rt::coordinates("/fault/xyz"),
                                  rt::split_lines("/fault/pillars", "/fault/columns", "/fault/cumulative")),
                    {61, 62}},
                   {"obj_SubRepresentation", 61, rt::sub_representation("F1", 60, "pillars", ints("resqml2:Indices", "/fault/trace")), {60}},
                   {"obj_ContinuousProperty", 62,
                    rt::property("porosity", "cells", 60, rt::hdf_array("resqml2:Values", "/fault/porosity")), {60}},
                   {"obj_IjkGridRepresentation", 63,
                    rt::ijk_sgrid("gaps", 1, 1, 1, 3, 4, rt::coordinates("/gaps/xyz"),
                                  rt::hdf_array("resqml2:CellGeometryIsDefined", "/gaps/defined", "resqml2:BooleanHdf5Array"),
                                  rt::k_gaps(2, rt::hdf_array("resqml2:GapAfterLayer", "/gaps/after", "resqml2:BooleanHdf5Array"))),
                    {64}},
                   {"obj_DiscreteProperty", 64, rt::property("zone", "cells", 63, ints("resqml2:Values", "/gaps/zone")), {63}}});
  }

  // GoogleTest builds a new fixture object for each test, so each case writes and reads its own
  // directory.
  oxa::testing::TempDir dir_;
};

// Runs one reader twice over the same package, first into memory and then to the server, decodes
// what the server stored and compares the two. Checks against fixed numbers follow for the cases
// that need them.
TEST_P(ResqmlToServer, TheServerStoresWhatTheBufferedFormKeeps) {
  const Representation& r = GetParam();
  parsers::FileParsingOptions options;
  options.subfeature_id = rt::uuid(r.id);
  options.fc_geometry_type = r.feature_class_type;
  auto reader = construct_reader(parsers::FileFormat::RESQML, options, parsers::ZAxisKind::Spatial,
                                 ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().format();
  // The same object serves as buffered parser here and as upload parser below, so both runs share
  // the same options.
  const parsers::BufferedParser& buffered_form = **reader;
  auto buffered = buffered_form.parse_file(dir_.path(), "model.epc").wait();
  ASSERT_TRUE(buffered) << buffered.error().format();
  ASSERT_EQ(buffered->parts.size(), r.parts);

  // The name comes from the buffered header, so this step depends on the buffered read having
  // succeeded.
  auto created = upload_package(log_in(), **reader, dir_.path(), 8, buffered->header.name);
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  // An empty list means the two forms agree. That alone would not notice a mistake common to both,
  // which is why fixed values are checked next.
  const auto diffs = kit::differences(kit::from_buffered(*buffered), *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  if (r.placement) {
    EXPECT_EQ(decoded->feature.origin, r.placement->origin);
    ASSERT_EQ(decoded->parts.size(), 1u);
    const auto& grid = decoded->parts[0];
    ASSERT_TRUE(grid.orientation);
    EXPECT_EQ(grid.orientation->u_direction, r.placement->u);
    EXPECT_EQ(grid.orientation->v_direction, r.placement->v);
    ASSERT_TRUE(grid.elevations);
    EXPECT_EQ(*grid.elevations, r.placement->elevations);
  }
  // Comparing an optional with a value is false for nullopt, so cases that request no type skip
  // this block.
  if (r.feature_class_type == network::FeatureType::SGrid) {
    ASSERT_EQ(decoded->parts.size(), 1u);
    const auto& grid = decoded->parts[0];
    EXPECT_EQ(grid.kind, geometry::PartKind::SGrid);
    ASSERT_TRUE(grid.bound);
    // For a stratigraphic grid the bound is measured in nodes: there is one vertex per position
    // and there are four flag entries per vertex.
    const auto [ni, nj, nk] = grid.bound->extents();
    EXPECT_EQ(grid.node_flags.size(), static_cast<std::size_t>(4 * ni * nj * nk)) << "one flag word per node";
    EXPECT_EQ(grid.vertices.size(), static_cast<std::size_t>(ni * nj * nk));
    ASSERT_EQ(grid.properties.size(), 1u);
    EXPECT_FALSE(grid.properties[0].values.empty());
  }
  EXPECT_EQ(features[0].geometries.size(), r.parts + 1) << "the collection's header and one geometry per part";
  // Starts at 1 because entry 0 is the collection's header; the parts come after it.
  for (std::size_t i = 1; i < features[0].geometries.size(); ++i) EXPECT_TRUE(features[0].geometries[i].ended);
}

// Each case gives a name, an object number and a part count. The surface yields two parts, one per
// patch, while two polylines make one part. In the window case node 5 of the 4-wide lattice is
// column 1, row 1; node 7 lies two columns on and node 9 one row on, so u covers two lattice
// columns and v one row. The names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Kinds, ResqmlToServer,
                         ::testing::Values(Representation{"PointSet", 10, 1}, Representation{"TwoPatchSurface", 20, 2},
                                           Representation{"ClosedPolylines", 30, 1},
                                           Representation{"ElevationGrid", 40, 1},
                                           Representation{"ElevationGridOnAWindow", 43, 1, std::nullopt,
                                                          Representation::Placement{{125, 250, -1},
                                                                                    {50, 0, 1},
                                                                                    {0, 50, 2},
                                                                                    {-1, -2, -3, -4}}},
                                           Representation{"Voxet", 50, 1, network::FeatureType::Voxet},
                                           Representation{"FaultedSGrid", 60, 1, network::FeatureType::SGrid},
                                           Representation{"SGridWithKGaps", 63, 1, network::FeatureType::SGrid}),
                         [](const auto& p) { return std::string(p.param.name); });

// A voxet whose arrays h5py wrote as modelling tools store them: node
// points and a node property over the (Ni + 1) x (Nj + 1) x (Nk + 1) nodes,
// a cell property over the cells. The server takes one value per cell of
// each column: those of the nodes below (Nk, Nj, Ni) for the node property.
class ResqmlVoxetToServer : public test::ServerFixture {};

TEST_F(ResqmlVoxetToServer, StoresANodePropertyOverTheCells) {
  // scripts/install-deps.sh installs python3-h5py: a missing module is a
  // broken install, not a reason to pass.
  const std::string command = std::string("/usr/bin/python3 -W ignore ") + OXA_RESQML_VOXET_ARRAYS_SCRIPT + " '" +
                              (dir_.path() / "model.h5").string() + "'";
  // std::system returns 0 only if the shell found the interpreter and the script succeeded, so a
  // failure stops the test before a package refers to arrays that do not exist.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  rt::write_epc(dir_.path() / "model.epc",
                {{"obj_LocalDepth3dCrs", 1, rt::depth_crs(true), {}},
                 {"obj_IjkGridRepresentation", 10,
                  rt::ijk_sgrid("cube", 1, 2, 2, 2, 9, rt::coordinates("/RESQML/grid/Points")), {11, 12}},
                 {"obj_ContinuousProperty", 11,
                  rt::property("node depth", "nodes", 10,
                               rt::hdf_array("resqml2:Values", "/RESQML/node_depth/values_patch0")),
                  {10}},
                 {"obj_ContinuousProperty", 12,
                  rt::property("porosity", "cells", 10,
                               rt::hdf_array("resqml2:Values", "/RESQML/porosity/values_patch0")),
                  {10}}});
  parsers::FileParsingOptions options;
  options.subfeature_id = rt::uuid(10);
  // The grid is described by explicit node points, like the stratigraphic ones above; this option
  // is what asks for it as a voxet.
  options.fc_geometry_type = network::FeatureType::Voxet;
  auto reader = construct_reader(parsers::FileFormat::RESQML, options, parsers::ZAxisKind::Spatial,
                                 ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().format();
  auto created = upload_package(log_in(), **reader, dir_.path(), 4, "cube");
  ASSERT_TRUE(created) << created.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  ASSERT_EQ(decoded->parts.size(), 1u);
  const auto& voxet = decoded->parts[0];
  EXPECT_EQ(voxet.kind, geometry::PartKind::Voxet);
  // The bound counts the 2 x 2 x 2 cells here, not the 3 x 3 x 3 nodes.
  EXPECT_EQ(voxet.bound, (geometry::GridBound{{0, 0, 0}, {2, 2, 2}}));
  ASSERT_EQ(voxet.properties.size(), 2u);
  const auto doubles = [](std::initializer_list<double> v) {
    std::vector<geometry::PropertyValue> out;
    for (double x : v)
      out.push_back(geometry::PropertyValue::of<geometry::PropertyType::Float64>(std::optional<double>(x)));
    return out;
  };
  EXPECT_EQ(voxet.properties[0].name, "node depth");
  EXPECT_EQ(voxet.properties[0].kind, geometry::FeaturePropertyKind::Vertex);
  // Eight of the 27 node values remain, one per cell, yet the property is still marked as a vertex
  // property.
  EXPECT_EQ(voxet.properties[0].values, doubles({0, 1, 10, 11, 100, 101, 110, 111}));
  EXPECT_EQ(voxet.properties[1].kind, geometry::FeaturePropertyKind::Primitive);
  EXPECT_EQ(voxet.properties[1].values, doubles({0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}));
  // Entry 0 is the collection's header, so entry 1 is the voxet.
  EXPECT_TRUE(features[0].geometries[1].ended);
}

}  // namespace
}  // namespace oxa::api
