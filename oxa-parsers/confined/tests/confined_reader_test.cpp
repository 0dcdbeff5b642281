// The confined reader process: RESQML, geoh5 and netCDF files read in it give
// in both forms what the readers give in process, header listings included;
// a reader that crashes, hangs, passes its memory ceiling or writes damaged
// output ends in an error naming the file and the cause; a compressed chunk
// that unpacks past its own size is refused; the memory ceiling gives way to
// a lower hard limit the program inherited; and the process can read its
// root folder only, write nothing and open no socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <blosc.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "../../geoh5/tests/fixtures.hpp"
#include "../../resqml/import/tests/fixtures.hpp"
#include "grid_files.hpp"
#include "oxa/helper/hdf5.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "oxa/parsers/confined/reader_table.hpp"
#include "oxa/parsers/geoh5/geoh5.hpp"
#include "oxa/parsers/netcdf/netcdf_parser.hpp"
#include "oxa/parsers/resqml/import/header.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/parsers/resqml/uuid.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

// Most tests here hand a ConfinedReader a request and settings, wait for the read, and compare the
// geometry, listing or error that comes back with what the same reader gives inside this process
// or with a fixed text. Their input is a temporary folder that the fixture writes once per suite,
// with many of the derived fixtures' tests reading the same files. Misbehaviour is asked for
// through the environment variable OXA_READER_FAULT, set before a read of the fault program and
// unset after it. That variable, the other settings, the tracing capture and the running reader
// servers belong to the whole test process, so a test that changes one has to put it back or leave
// it harmless for the next. The later tests write damaged HDF5 chunks in folders of their own,
// lower the address-space limit in a second process, and check settings and request encoding
// without reading a file.
extern char** environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Tests that depend on a limit of the address space skip themselves when this is true: a sanitizer
// reserves a huge range of addresses for its shadow memory, so a ceiling of some hundred MiB would
// be passed before the reader did anything.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace oxa::parsers::confined {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace nc = netcdf::fixtures;
namespace rq = resqml::test;
namespace g5 = geoh5::test;

// The messages are joined one to a line, so that a substring match finds a cause at whatever depth
// of the chain it sits, and a failed check prints the whole chain.
std::string chain_of(const helper::Report& report) {
  std::string out;
  for (const auto& m : report.chain()) out += m + "\n";
  return out;
}

// The object of the strips and surfaces the tests write.
constexpr const char* kStrip = "/GEOSCIENCE/Groups/{ws}/Objects/{strip}";

// One folder with a file of every format the process reads.
class Files : public ::testing::Test {
 protected:
  // Runs once for each suite built on this class, because googletest finds the inherited static
  // function for the derived fixtures too. Every one of those suites therefore gets a freshly
  // written folder, and a file left behind by one is gone for the next. A FAIL or ASSERT in here
  // returns at once, leaving the later files unwritten.
  static void SetUpTestSuite() {
    dir_ = new oxa::testing::TempDir("oxa-confined-");
    const auto& d = dir_->path();
    // The writer returns something that tests true on failure and can be dereferenced for its
    // text, which is why each write sits in the condition of an `if` that fails the set-up.
    auto netcdf4 = nc::regular_grid(nc::Form::Netcdf4, 5, 4, 3);
    if (auto failed = nc::write_netcdf(d / "grid.nc", nc::regular_grid(nc::Form::Classic, 5, 4, 3)))
      FAIL() << *failed;
    if (auto failed = nc::write_netcdf(d / "grid4.nc", netcdf4)) FAIL() << *failed;
    // Large enough that its values cross the shared ring.
    if (auto failed = nc::write_netcdf(d / "large.nc", nc::regular_grid(nc::Form::Netcdf4, 96, 64, 40)))
      FAIL() << *failed;
    // Its values big-endian; rows of z that a piece of the ring takes only
    // some thousands of at a time.
    if (auto failed = nc::write_netcdf(d / "large_classic.nc", nc::regular_grid(nc::Form::Classic, 96, 64, 40)))
      FAIL() << *failed;
    // 4100 x 2 x 16 nodes make 131200 values. The grid is long in its first direction and thin in
    // the second, unlike the 96 x 64 x 40 grids above, so that the two shapes are cut differently
    // on their way through the ring.
    if (auto failed = nc::write_netcdf(d / "wide.nc", nc::regular_grid(nc::Form::Classic, 4100, 2, 16)))
      FAIL() << *failed;
    g5::write_sample(d);
    {
      // A strip of triangles. Stored as the reader takes them (doubles,
      // 32-bit cells), the program reads vertices, triangles and values from
      // the file itself; stored as HDF5 must convert them (32-bit floats,
      // unsigned 64-bit cells), they cross the shared ring.
      std::vector<std::array<double, 3>> xyz;
      // Indices are kept as 64-bit integers in memory for both files; the stored type passed to
      // the writer below decides whether the file holds them in 32 or 64 bits.
      std::vector<std::int64_t> triangles;
      // The bound is inclusive: 1500 quads need 1501 columns of two vertices, hence 3002 vertices.
      // Column i owns vertex 2i at y = 0 and vertex 2i + 1 at y = 1. The coordinates are multiples
      // of one half, which a 32-bit float holds exactly, so both files describe the same surface.
      for (int i = 0; i <= kStripQuads; ++i) {
        xyz.push_back({1.0 * i, 0, 0.5 * (i % 3)});
        xyz.push_back({1.0 * i, 1, 0});
      }
      // Quad i becomes two triangles sharing the edge from 2i + 1 to 2i + 2. Quad 0 gives (0, 2,
      // 1) and (1, 2, 3); the last one, 1499, gives (2998, 3000, 2999) and (2999, 3000, 3001),
      // ending exactly on the last vertex. The 1500 quads make 3000 triangles.
      for (std::int64_t i = 0; i < kStripQuads; ++i)
        triangles.insert(triangles.end(), {2 * i, 2 * i + 2, 2 * i + 1, 2 * i + 1, 2 * i + 2, 2 * i + 3});
      std::vector<float> height(xyz.size());
      for (std::size_t k = 0; k < height.size(); ++k) height[k] = 0.5f * static_cast<float>(k % 11);
      // One value per triangle: 9000 indices divided by 3 gives 3000. The values run from -2 to 2,
      // so a sign lost on the way would show.
      std::vector<std::int16_t> zone(triangles.size() / 3);
      for (std::size_t k = 0; k < zone.size(); ++k) zone[k] = static_cast<std::int16_t>(k % 5) - 2;
      // The same arrays go into two files that differ in the stored type of vertices and cells
      // alone. This lets one test tell the two paths apart while the expected geometry stays
      // equal.
      for (const bool stored : {false, true}) {
        g5::ProjectWriter w(d / (stored ? "strip_stored.geoh5" : "strip.geoh5"));
        const hid_t strip = w.object(w.workspace("{ws}", "{ws}"), "{strip}", "surface");
        w.vertices(strip, xyz, stored ? H5T_IEEE_F64LE : H5T_IEEE_F32LE);
        w.cells(strip, triangles, 3, stored ? H5T_STD_I32LE : H5T_STD_U64LE);
        // Heights and zones are stored big-endian in both files; HDF5 swaps them from the native
        // memory type on writing. They are still expected to be read straight from the file, since
        // a byte order is something the program can undo itself.
        w.dataset(w.entry(strip, "{height}", "height", "Vertex"), "Data", H5T_IEEE_F32BE, H5T_NATIVE_FLOAT,
                  {height.size()}, height.data());
        w.dataset(w.entry(strip, "{zone}", "zone", "Cell"), "Data", H5T_STD_I16BE, H5T_NATIVE_INT16, {zone.size()},
                  zone.data());
      }
      // Surfaces whose last cell names a vertex they do not have.
      for (const auto& [file, past] :
           {std::pair{"past_vertices.geoh5", std::int64_t{4}}, {"negative_vertex.geoh5", std::int64_t{-1}}}) {
        // Four vertices have the indices 0 to 3, so 4 is the smallest index past the end and -1
        // the nearest one before the start. The first two cells are valid, which makes the
        // offending cell number 2, the number the expected error texts carry.
        g5::ProjectWriter w(d / file);
        const hid_t surface = w.object(w.workspace("{ws}", "{ws}"), "{strip}", "surface");
        w.vertices(surface, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
        w.cells(surface, {0, 1, 2, 1, 3, 2, 2, past, 3}, 3);
      }
    }
    {
      // The writer lives in a block of its own, so it is destroyed before any test opens the file.
      rq::Hdf5Writer h5(d / "model.h5");
      h5.f64("/ps/xyz", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 3});
      h5.f64("/ps/v", {0.5, -1, 2.25});
      h5.f64("/tin/p", {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1}, {4, 3});
      h5.i64("/tin/t", {0, 1, 2, 1, 3, 2}, {2, 3});
      // A 2 x 2 x 1 s-grid split along one coordinate line, with a cell property.
      std::vector<double> nodes;
      for (int k = 0; k < 2; ++k) {
        for (int p = 0; p < 9; ++p) nodes.insert(nodes.end(), {10.0 * (p % 3), 20.0 * (p / 3), 5.0 * k});
        nodes.insert(nodes.end(), {10.0 * (5 % 3) + 0.5, 20.0 * (5 / 3), 5.0 * k});
      }
      // Two layers of ten nodes with three coordinates make the 60 numbers collected above. A
      // change in the number of split nodes has to change the middle extent as well.
      h5.f64("/sg/xyz", nodes, {2, 10, 3});
      h5.i64("/sg/pillars", {5});
      h5.i64("/sg/columns", {1, 3});
      h5.i64("/sg/cumulative", {2});
      // The extents go from slowest to fastest: one layer, two rows, two columns, so four values
      // for the four cells.
      h5.f64("/sg/porosity", {0.1, 0.2, 0.3, 0.4}, {1, 2, 2});
      // A point set whose points and values cross the shared ring.
      std::vector<double> xyz, values;
      // 30000 points give 90000 coordinates and 30000 values, far more than the other sets of this
      // file. The numbers are multiples of a quarter or a half and repeat with periods of 100, 7
      // and 1013, so a piece that lands in the wrong place is unlikely to match what belongs
      // there.
      for (int n = 0; n < 30000; ++n) {
        xyz.insert(xyz.end(), {0.5 * n, 2.0 * (n % 100), -1.0 * (n % 7)});
        values.push_back(0.25 * (n % 1013));
      }
      h5.f64("/big/xyz", xyz, {30000, 3});
      h5.f64("/big/v", values);
      // The very same numbers are written a second time with the writer's last argument set; the
      // package calls this set "compressed points". Tests expect no run to be read straight from
      // the file for these, while /big is read that way.
      h5.f64("/ring/xyz", xyz, {30000, 3}, true);
      h5.f64("/ring/v", values, {}, true);
    }
    // Arrays as h5py stores them: 32-bit float coordinates and values of
    // several types, some big-endian, with NaN and null values.
    const std::string script =
        "/usr/bin/python3 -W ignore " OXA_STORED_ARRAYS_SCRIPT " '" + (d / "typed.h5").string() + "' 5000";
    // The result is 0 when the shell could run the interpreter and the script itself ended well,
    // so a missing package and a failing script both stop the set-up here instead of surfacing
    // later as an unreadable file.
    ASSERT_EQ(std::system(script.c_str()), 0) << "h5py did not write the arrays (package python3-h5py)";
    // Part 10 is the point set and parts 11 to 13 its properties. The relations are given in both
    // directions, the set naming its properties and the coordinate system, each property naming
    // the set. Every property has a null value of its own kind: -999.25 among floating-point
    // numbers, -1 and 65535 among integers.
    rq::write_epc(
        d / "typed.epc",
        {
            {"obj_LocalDepth3dCrs", 1, rq::depth_crs(true), {}},
            {"obj_PointSetRepresentation", 10, rq::point_set("typed", 1, rq::coordinates("/typed/xyz")),
             {11, 12, 13, 1}},
            {"obj_ContinuousProperty", 11,
             rq::property("depth", "nodes", 10,
                          rq::hdf_array("resqml2:Values", "/typed/depth", "resqml2:DoubleHdf5Array", "-999.25")),
             {10}},
            {"obj_DiscreteProperty", 12,
             rq::property("count", "nodes", 10,
                          rq::hdf_array("resqml2:Values", "/typed/count", "resqml2:IntegerHdf5Array", "-1")),
             {10}},
            {"obj_DiscreteProperty", 13,
             rq::property("code", "nodes", 10,
                          rq::hdf_array("resqml2:Values", "/typed/code", "resqml2:IntegerHdf5Array", "65535")),
             {10}},
        });
    // The numbers given to the parts are what reader_cases() and the stored-run test ask for, so
    // renumbering one here means changing it there. A property has the number after its object: 10
    // and 11, 30 and 31, 40 and 41, 42 and 43, 44 and 45. The constant array of part 44 counts
    // 90000 coordinates, which is 30000 points, and so fits the 30000 values of /big/v that part
    // 45 attaches to it.
    rq::write_epc(
        d / "model.epc",
        {
            {"obj_LocalDepth3dCrs", 1, rq::depth_crs(false), {}},
            {"obj_PointSetRepresentation", 10, rq::point_set("points", 1, rq::coordinates("/ps/xyz")), {11, 1}},
            {"obj_ContinuousProperty", 11,
             rq::property("porosity", "nodes", 10, rq::hdf_array("resqml2:Values", "/ps/v")), {10}},
            {"obj_TriangulatedSetRepresentation", 20,
             rq::citation("surface") + rq::triangle_patch(0, 2, 1, "/tin/t", rq::coordinates("/tin/p")), {1}},
            {"obj_IjkGridRepresentation", 30,
             rq::ijk_sgrid("faulted", 1, 2, 2, 1, 9, rq::coordinates("/sg/xyz"),
                           rq::split_lines("/sg/pillars", "/sg/columns", "/sg/cumulative")),
             {31}},
            {"obj_ContinuousProperty", 31,
             rq::property("porosity", "cells", 30, rq::hdf_array("resqml2:Values", "/sg/porosity")), {30}},
            {"obj_PointSetRepresentation", 40, rq::point_set("many points", 1, rq::coordinates("/big/xyz")), {41, 1}},
            {"obj_ContinuousProperty", 41,
             rq::property("value", "nodes", 40, rq::hdf_array("resqml2:Values", "/big/v")), {40}},
            {"obj_PointSetRepresentation", 42, rq::point_set("compressed points", 1, rq::coordinates("/ring/xyz")),
             {43, 1}},
            {"obj_ContinuousProperty", 43,
             rq::property("value", "nodes", 42, rq::hdf_array("resqml2:Values", "/ring/v")), {42}},
            // Points of one constant, which the program makes itself.
            {"obj_PointSetRepresentation", 44,
             rq::point_set("constant points", 1,
                           "<resqml2:Points xsi:type=\"resqml2:Point3dHdf5Array\">" +
                               rq::constant_array("resqml2:Coordinates", "2.5", "90000",
                                                  "resqml2:DoubleConstantArray") +
                               "</resqml2:Points>"),
             {45, 1}},
            {"obj_ContinuousProperty", 45,
             rq::property("value", "nodes", 44, rq::hdf_array("resqml2:Values", "/big/v")), {44}},
        });
    {
      // /xyz is one numeric point for the parts that can be read. /txt holds three strings, as
      // many entries as one point has coordinates, so that part 40 fails because of the type of
      // its data; the tracing test relies on that failure.
      rq::Hdf5Writer h5(d / "told.h5");
      h5.f64("/xyz", {1, 2, 3}, {1, 3});
      h5.text("/txt", {"a", "b", "c"});
    }
    // A package whose reading the reader tells of: a part of a type it does
    // not know, parts whose relationships are missing or sealed, and a point
    // set whose coordinates are text.
    rq::write_epc(d / "told.epc",
                  {{"obj_LocalDepth3dCrs", 1, rq::depth_crs(false), {}},
                   {"obj_PointSetRepresentation", 10, rq::point_set("p", 1, rq::coordinates("/xyz")), {}},
                   {"obj_WellboreTrajectoryRepresentation", 20, rq::citation("well"), {}},
                   {.object_type = "obj_PointSetRepresentation",
                    .id = 30,
                    .content = rq::point_set("orphan", 1, rq::coordinates("/xyz")),
                    .related = {},
                    .rels = false},
                   {"obj_PointSetRepresentation", 40, rq::point_set("text", 1, rq::coordinates("/txt")), {}},
                   {.object_type = "obj_PointSetRepresentation",
                    .id = 50,
                    .content = rq::point_set("sealed", 1, rq::coordinates("/xyz")),
                    .related = {},
                    .sealed_rels = true}});
  }
  // Deletes the folder object after the last test of the suite and clears the pointer, ready for
  // the next suite's set-up to fill it again.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Valid from the end of set-up to tear-down of a suite. Code that runs earlier, such as the
  // generators of test parameters, must not call it, because the pointer is still null then.
  static const std::filesystem::path& root() { return dir_->path(); }

  // Settings that name the fault program, which acts on OXA_READER_FAULT and reads normally when
  // the variable is unset. Tests that want the reader as built pass ConfinementSettings{} instead
  // and leave the program to be found.
  static ConfinementSettings settings() {
    ConfinementSettings s;
    s.program = OXA_READER_FAULTS_PATH;
    return s;
  }

  // grid.nc read by the reader program with `fault`.
  static helper::Result<geometry::SubdividedGeometry> read_grid_with_fault(const std::string& fault) {
    ::setenv("OXA_READER_FAULT", fault.c_str(), 1);
    // The variable is in place before the reader is made and goes away after wait() has returned,
    // so the whole read happens under the fault and the next one does not.
    const ConfinedReader reader({FileFormat::NETCDF, {}}, settings());
    // ConfinedReader offers two forms of reading. The reference to the BufferedParser base picks
    // the one that returns the whole geometry in memory; the same step recurs wherever a test
    // needs one result rather than both forms.
    const BufferedParser& form = reader;
    auto parsed = form.parse_file(root(), "grid.nc").wait();
    ::unsetenv("OXA_READER_FAULT");
    return parsed;
  }

  // A pointer rather than an object, so that the folder is made and removed with each suite
  // instead of living as long as the program.
  static inline oxa::testing::TempDir* dir_ = nullptr;
  // The stored-run test spells out the counts that follow from this: 3002 points and point values,
  // 3000 triangles and triangle values. Changing the number of quads means changing those texts.
  static constexpr int kStripQuads = 1500;
};

// One read to compare: the reader and object asked for, and the file relative to the fixture's
// folder. The name ends up in the name of the generated test, so it has to be unique and made of
// letters, digits and underscores.
struct ReaderCase {
  const char* name;
  ReaderRequest request;
  std::string file;
};
// googletest looks this function up when it prints a parameter; without it the output would show
// the raw bytes of the structure. The other parameter types below have one for the same reason.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// The reader the request names, in this process.
std::unique_ptr<SinkReader> reader_in_process(const ReaderRequest& request) {
  // value() throws when no reader can be built for the request, so a mistake in a test's request
  // ends that test at once rather than passing an empty pointer on.
  return std::move(build_reader(request).value());
}

// The fixture's id is parsed and printed again, so the request carries the identifier in the
// spelling that the program's own type gives it.
ReaderRequest resqml_request(int id, GeometryType kind) {
  return {FileFormat::RESQML, {resqml::parse_uuid(rq::uuid(id))->to_string(), kind}};
}

// Serves two users: the parameterised suite below, which turns each entry into a test, and the
// test of concurrent reads, which walks through the list by index. googletest evaluates it while
// registering tests, before any folder exists, so entries hold plain file names and never a path
// under root().
std::vector<ReaderCase> reader_cases() {
  auto resqml_case = [](const char* name, int id, GeometryType kind) {
    return ReaderCase{name, resqml_request(id, kind), "model.epc"};
  };
  // Most geoh5 entries read the sample project; the two strips name a file of their own, which
  // hold the same object path and are told apart by the file alone.
  auto geoh5_case = [](const char* name, const std::string& object, const char* file = "sample.geoh5") {
    return ReaderCase{name, {FileFormat::GEOH5, {object}}, file};
  };
  auto netcdf_case = [](const char* name, const char* file) {
    return ReaderCase{name, {FileFormat::NETCDF, {}}, file};
  };
  return {
      netcdf_case("NetcdfClassic", "grid.nc"),
      netcdf_case("Netcdf4", "grid4.nc"),
      netcdf_case("NetcdfThroughTheRing", "large.nc"),
      netcdf_case("NetcdfClassicThroughTheRing", "large_classic.nc"),
      netcdf_case("NetcdfRowsSplitAcrossTheRing", "wide.nc"),
      geoh5_case("Geoh5Points", g5::kPoints),
      geoh5_case("Geoh5Curve", g5::kCurve),
      geoh5_case("Geoh5Surface", g5::kSurface),
      geoh5_case("Geoh5TrianglesThroughTheRing", kStrip, "strip.geoh5"),
      geoh5_case("Geoh5TrianglesWhereStored", kStrip, "strip_stored.geoh5"),
      resqml_case("ResqmlPointSet", 10, GeometryType::Undefined),
      resqml_case("ResqmlSurface", 20, GeometryType::Undefined),
      resqml_case("ResqmlSGrid", 30, GeometryType::SGrid),
      resqml_case("ResqmlPointsWhereStored", 40, GeometryType::Undefined),
      resqml_case("ResqmlPointsThroughTheRing", 42, GeometryType::Undefined),
      resqml_case("ResqmlConstantPoints", 44, GeometryType::Undefined),
      ReaderCase{"ResqmlTypedArraysWhereStored", resqml_request(10, GeometryType::Undefined), "typed.epc"},
  };
}

// Combines the shared folder with a parameter. The instantiation further down supplies the cases.
class Readers : public Files, public ::testing::WithParamInterface<ReaderCase> {};

// Three comparisons build on one another. First the confined reader's buffered and upload forms
// have to agree with each other; then each form has to agree with the same form read inside this
// process. The last step catches an error that both confined forms would share.
TEST_P(Readers, BothFormsGiveWhatTheReaderGivesInProcess) {
  const ReaderCase& c = GetParam();
  // Default settings, so this suite runs the reader program as built and not the one that can be
  // told to fail.
  const ConfinedReader confined(c.request, ConfinementSettings{});
  EXPECT_TRUE(kit::equal_in_both_forms(confined, root(), c.file));
  auto inside = kit::run_both_forms(*reader_in_process(c.request), root(), c.file);
  ASSERT_TRUE(inside) << inside.error().format();
  auto outside = kit::run_both_forms(confined, root(), c.file);
  ASSERT_TRUE(outside) << outside.error().format();
  // Guards the comparisons that follow: two empty geometries would show no differences and the
  // test would pass without having read anything.
  ASSERT_FALSE(inside->from_memory.parts.empty());
  const auto memory = kit::differences(inside->from_memory, outside->from_memory);
  EXPECT_TRUE(memory.empty()) << ::testing::PrintToString(memory);
  const auto upload = kit::differences(inside->from_upload, outside->from_upload);
  EXPECT_TRUE(upload.empty()) << ::testing::PrintToString(upload);
  // The name in the buffered header is compared separately from the differences found in the
  // geometry's parts.
  EXPECT_EQ(outside->buffered.header.name, inside->buffered.header.name);
}

INSTANTIATE_TEST_SUITE_P(Files, Readers, ::testing::ValuesIn(reader_cases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& p) { return std::string(p.param.name); });

// A confined read of `file` and the runs it found stored as they are in
// `stored_file`, as the program's tracing tells them: "points 5000", ...
struct StoredRead {
  // The result may be an error; the runs are collected all the same, since a read can fail after
  // arrays were taken from the file.
  helper::Result<geometry::SubdividedGeometry> parsed;
  // A multiset, because one read can give the same text several times: the typed point set has
  // three properties of 5000 values each, hence "values 5000" three times. The order in which runs
  // were read is left out of the comparison.
  std::multiset<std::string> runs;
};

// Observes from outside which way an array took. The geometry alone cannot show it, as both ways
// must give equal numbers, so the events that the program writes about its stored runs are counted
// instead.
StoredRead read_telling_stored_runs(const std::filesystem::path& root, const ReaderRequest& request,
                                    const std::string& file, const std::string& stored_file) {
  // The capture has to exist before the read starts and stay until its events have been taken; an
  // event written while nothing captures is lost. The filter lets the confined reader's messages
  // through down to debug level.
  helper::tracing::ScopedCapture capture(*helper::tracing::Filter::parse("oxa_parsers::confined=debug"));
  const ConfinedReader reader(request, ConfinementSettings{});
  const BufferedParser& form = reader;
  StoredRead out{form.parse_file(root, file).wait(), {}};
  for (const auto& e : capture.events()) {
    // The match is on the exact message, and the field names file, items and count are used just
    // below. Rewording the message in the program leaves the set of runs empty, which shows up as
    // a failed comparison in tests that expect some.
    if (e.message != "Read a stored run") continue;
    std::map<std::string, std::string> fields;
    for (const auto& f : e.fields) fields[f.name] = f.value;
    EXPECT_EQ(fields["file"], stored_file);
    out.runs.insert(fields["items"] + " " + fields["count"]);
  }
  return out;
}

// Arrays that the file stores as plain numbers are read by the program
// from the file, each in one run, whatever their type and byte order;
// compressed ones, or ones HDF5 must convert, are not.
TEST_F(Files, ArraysStoredAsTheyAreAreReadByTheProgram) {
  using Runs = std::multiset<std::string>;
  const GeometryType any = GeometryType::Undefined;
  // Each row gives a request, the file opened, the file that holds the arrays and the runs
  // expected. For a RESQML package the last two differ, since the arrays are in the HDF5 file
  // beside it: model.epc is opened, model.h5 is read.
  const struct {
    ReaderRequest request;
    std::string file, stored_file;
    Runs runs;
  } cases[] = {
      {{FileFormat::GEOH5, {kStrip}}, "strip_stored.geoh5", "strip_stored.geoh5",
       {"points 3002", "primitives 3000", "values 3002", "values 3000"}},
      {resqml_request(10, any), "typed.epc", "typed.h5", {"points 5000", "values 5000", "values 5000", "values 5000"}},
      {resqml_request(40, any), "model.epc", "model.h5", {"points 30000", "values 30000"}},
      // Only the values, which HDF5 need not convert.
      {{FileFormat::GEOH5, {kStrip}}, "strip.geoh5", "strip.geoh5", {"values 3002", "values 3000"}},
      {resqml_request(42, any), "model.epc", "model.h5", {}},
  };
  for (const auto& c : cases) {
    // The exact sets are compared, so a run too many fails as well as one missing. For strip.geoh5
    // that means points and triangles must not appear while its two value arrays must; for the
    // compressed points nothing may appear.
    const StoredRead read = read_telling_stored_runs(root(), c.request, c.file, c.stored_file);
    ASSERT_TRUE(read.parsed) << c.file << ": " << read.parsed.error().format();
    EXPECT_EQ(read.runs, c.runs) << c.file;
  }
}

// A grid's blocks of values that the file holds as its column keeps them
// (floats, doubles) cross the ring as the file holds them and are put in
// the grid's order by the program, block by block of whole layers (how
// many depends on the cores the reader may use); integers that the reader
// widens do not, nor grids too small for the ring.
TEST_F(Files, GridBlocksCrossAsTheFileHoldsThem) {
  // plane is the number of values in one layer and nodes the number in the grid. For large.nc a
  // layer has 96 * 64 = 6144 values and 40 layers make 245760; for wide.nc it is 8200 and 131200.
  // grid.nc has 60 nodes.
  const struct {
    std::string file;
    std::uint64_t plane, nodes;  // 0: no block crosses
  } cases[] = {
      {"large.nc", 96 * 64, 96 * 64 * 40},
      {"large_classic.nc", 96 * 64, 96 * 64 * 40},
      {"wide.nc", 4100 * 2, 4100 * 2 * 16},
      {"grid.nc", 0, 0},
  };
  for (const auto& c : cases) {
    // A capture per file; one shared by the loop would add the blocks of earlier files to the sums
    // of later ones.
    helper::tracing::ScopedCapture capture(*helper::tracing::Filter::parse("oxa_parsers::confined=debug"));
    const ConfinedReader reader({FileFormat::NETCDF, {}}, ConfinementSettings{});
    const BufferedParser& form = reader;
    auto parsed = form.parse_file(root(), c.file).wait();
    ASSERT_TRUE(parsed) << c.file << ": " << parsed.error().format();
    // Counts are added up by column because the number of blocks may differ between machines while
    // the total may not. Whether 40 layers come as one block or as ten of 24576 values, the sum is
    // 245760.
    std::map<std::string, std::uint64_t> crossed;  // values by column
    for (const auto& e : capture.events()) {
      if (e.message != "Reordered a block given as the file holds it") continue;
      std::map<std::string, std::string> fields;
      for (const auto& f : e.fields) fields[f.name] = f.value;
      const std::uint64_t count = std::stoull(fields["count"]);
      // A block has to end on a layer boundary: 24576 is four layers of 6144 and passes, 24000
      // leaves a remainder and fails. Grids without expected blocks have a plane of 0 and skip the
      // check, which would otherwise divide by zero.
      if (c.plane > 0) EXPECT_EQ(count % c.plane, 0u) << c.file << ": a block of " << count << " values";
      crossed[fields["index"]] += count;
    }
    // Columns 0 and 2 have to cross whole. The maps are compared exactly, so a block of any other
    // column, such as the one numbered 1 between them, fails the test too.
    const std::map<std::string, std::uint64_t> expected =
        c.nodes ? std::map<std::string, std::uint64_t>{{"0", c.nodes}, {"2", c.nodes}}
                : std::map<std::string, std::uint64_t>{};
    EXPECT_EQ(crossed, expected) << c.file;
  }
}

// A block given z fastest is taken only into a grid, of an extent the
// program holds, piece by piece where the last one ended, and whole.
TEST_F(Files, GridBlocksOutOfPlaceOrUnfinishedAreRefused) {
  // Each fault makes the program send one block that breaks a single rule, and the texts differ,
  // so the test also shows which check stopped it. A check that another one hides would be noticed
  // by the wrong text.
  for (const auto& [fault, cause] : std::vector<std::pair<std::string, std::string>>{
           {"block-place", "The reader's output is damaged: a piece of a block out of its place"},
           {"block-unfinished", "The reader's output is damaged: a block of values left unfinished"},
           {"block-extent", "The reader's output is damaged: a block of values of an extent that does not cross so"},
           {"block-outside", "The reader's output is damaged: a block of values outside a grid"}}) {
    auto parsed = read_grid_with_fault(fault);
    ASSERT_FALSE(parsed) << fault;
    EXPECT_EQ(parsed.error().cause_message(), cause) << fault;
  }
}

// A stored cell that names a vertex the surface lacks fails the read as
// it fails in process.
TEST_F(Files, AStoredCellPastTheVerticesFailsAsInProcess) {
  // The confined program reads these 32-bit cells from the file itself, past the reader's own
  // checks in the other process, and so has to find the bad index on its own. The comparison with
  // the reader in this process keeps the two wordings equal.
  const ReaderRequest request{FileFormat::GEOH5, {kStrip}};
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"past_vertices.geoh5", "Cell index out of range: cell 2 refers to vertex 4, but the object has 4 vertices"},
           {"negative_vertex.geoh5",
            "Cell index out of range: cell 2 refers to vertex -1, but the object has 4 vertices"}}) {
    const StoredRead read = read_telling_stored_runs(root(), request, file, file);
    // Four points and three cells were still taken from the file before the read failed, which
    // shows that the index is checked on this path and not by a fallback to the ring.
    EXPECT_EQ(read.runs, (std::multiset<std::string>{"points 4", "primitives 3"})) << file;
    ASSERT_FALSE(read.parsed) << file;
    EXPECT_EQ(read.parsed.error().message(), text) << file;
    auto in_process = reader_in_process(request)->parse_file(root(), file).wait();
    ASSERT_FALSE(in_process) << file;
    EXPECT_EQ(in_process.error().message(), text) << file;
  }
}

// A listing takes a different entry point from a read: confined_header() with a format and a kind
// to list, without a reader object. The results are compared as whole vectors, so the order of
// entries counts as well as their content.
TEST_F(Files, HeaderListingsAreThoseOfTheReadersInProcess) {
  struct Case {
    FileFormat format;
    std::string file;
    GeometryType requested;
    // Held as a function because root() is to be called when the case runs; the lambdas need no
    // capture, as root() is static.
    std::function<helper::Result<std::vector<FileHeaderEntry>>()> in_process;
  };
  const std::vector<Case> cases{
      {FileFormat::NETCDF, "grid4.nc", GeometryType::Undefined, [] { return netcdf::parse_header(root(), "grid4.nc"); }},
      {FileFormat::GEOH5, "sample.geoh5", GeometryType::Undefined,
       [] { return geoh5::parse_header(root(), "sample.geoh5", GeometryType::Undefined); }},
      {FileFormat::GEOH5, "sample.geoh5", GeometryType::PointSet,
       [] { return geoh5::parse_header(root(), "sample.geoh5", GeometryType::PointSet); }},
      {FileFormat::RESQML, "model.epc", GeometryType::Undefined,
       [] { return resqml::parse_header(root(), "model.epc", GeometryType::Undefined); }},
  };
  for (const auto& c : cases) {
    auto expected = c.in_process();
    ASSERT_TRUE(expected) << c.file << ": " << expected.error().format();
    // An empty listing from both sides would compare equal and prove nothing, so the expected one
    // must hold at least one entry.
    ASSERT_FALSE(expected->empty()) << c.file;
    auto listed = confined_header(c.format, root(), c.file, c.requested, ConfinementSettings{});
    ASSERT_TRUE(listed) << c.file << ": " << listed.error().format();
    EXPECT_EQ(*listed, *expected) << c.file;
  }
}

namespace tracing = helper::tracing;

// A copy of one tracing event reduced to what must be the same in and out of process. Whatever
// else an event carries is left out. Fields and spans are vectors, so their order is part of the
// comparison.
struct Told {
  tracing::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> spans;
  // Compares member by member, which is what lets whole lists of events be checked with a single
  // EXPECT_EQ.
  bool operator==(const Told&) const = default;
};
// Spells out every member, because a failed comparison of two lists is of little use unless it
// shows in which field or span they part.
void PrintTo(const Told& t, std::ostream* os) {
  *os << tracing::level_name(t.level) << " " << t.target << ": " << t.message;
  for (const auto& [k, v] : t.fields) *os << " " << k << "=" << v;
  for (const auto& span : t.spans) *os << " in " << span;
}

// What `run` tells the tracing under `directives`, inside a span of the
// caller's own.
std::vector<Told> told(const char* directives, const std::function<void()>& run) {
  // The extra directive lets the caller's span through whatever directives the case brings.
  // Without it a filter such as "oxa_parsers::resqml=info" would leave that span out, and the test
  // could no longer see that the reader's events are placed inside it.
  tracing::ScopedCapture capture(*tracing::Filter::parse(std::string(directives) + ",oxa_test=error"));
  {
    // The span ends with the inner block, before the events are read out. Its field job with the
    // value "told" is what directives such as [caller{job=told}] match on.
    const tracing::Span outer(tracing::Level::Error, "oxa_test", "caller", {{"job", "told"}});
    run();
  }
  std::vector<Told> out;
  for (const auto& e : capture.events()) {
    Told t{e.level, e.target, e.message, {}, e.spans};
    for (const auto& f : e.fields) t.fields.emplace_back(f.name, f.value);
    out.push_back(std::move(t));
  }
  return out;
}

// The readers' spans and events in the confined process reach the program
// where its tracing is set up: each in the spans it was made in, inside the
// caller's, with its target, level and fields, as the reader in process
// tells them; also when the read fails.
TEST_F(Files, TheReadersTellWhatTheyTellInProcess) {
  // One case runs twice, once with false for the reader in this process and once with true for the
  // confined one, under the same directives. What differs between the two lists of events is then
  // due to the confinement alone.
  struct Case {
    const char* name;
    const char* directives;
    std::function<void(bool confined)> run;
    // Span directives let the program's own events of the replay through too.
    bool with_the_replays_own = false;
  };
  // Returns a function for later use, so the request, the file and the expected outcome are
  // captured by copy; references to these parameters would dangle once the helper has returned.
  auto parse = [](ReaderRequest request, std::string file, bool succeeds) {
    return [=](bool confined) {
      auto inside = reader_in_process(request);
      const ConfinedReader outside(request, ConfinementSettings{});
      // Both readers are made on either path, but one is used. The cast gives the two branches of
      // the conditional a common type, the base through which the buffered form is called.
      const BufferedParser& form = confined ? static_cast<const BufferedParser&>(outside) : *inside;
      auto parsed = form.parse_file(root(), file).wait();
      EXPECT_EQ(static_cast<bool>(parsed), succeeds) << (parsed ? "" : parsed.error().format());
    };
  };
  auto resqml = [&](int id, bool succeeds) {
    return parse(resqml_request(id, GeometryType::Undefined), "told.epc", succeeds);
  };
  // The header counterpart of the helper above. The in-process side is passed in as a function,
  // because each format has its own parse_header with its own parameters.
  auto header = [](FileFormat format, std::string file, std::function<void()> in_process) {
    return [=](bool confined) {
      if (!confined) return in_process();
      EXPECT_TRUE(confined_header(format, root(), file, GeometryType::Undefined, ConfinementSettings{}));
    };
  };
  // The first group filters by target and level, the second by span. In the second, an event
  // passes because of the span it was made in, so the confined process has to know of spans that
  // are open in this one. Part 40 of the told package supplies the read that fails.
  const std::vector<Case> cases{
      {"ResqmlImport", "oxa_parsers::resqml=info", resqml(10, true)},
      {"ResqmlImportThatFails", "oxa_parsers::resqml=debug", resqml(40, false)},
      {"ResqmlHeader", "oxa_parsers::resqml=info",
       header(FileFormat::RESQML, "told.epc",
              [] { EXPECT_TRUE(resqml::parse_header(root(), "told.epc", GeometryType::Undefined)); })},
      {"Geoh5Import", "oxa_parsers::geoh5=debug",
       parse({FileFormat::GEOH5, {g5::kPoints}}, "sample.geoh5", true)},
      {"Geoh5Header", "oxa_parsers::geoh5=debug",
       header(FileFormat::GEOH5, "sample.geoh5",
              [] { EXPECT_TRUE(geoh5::parse_header(root(), "sample.geoh5", GeometryType::Undefined)); })},
      // Span directives: the reader's own spans, and the caller's around the
      // read, which the confined process is told of.
      {"ResqmlImportInItsOwnSpan", "oxa_parsers[parse_file]=debug", resqml(10, true), true},
      {"ResqmlImportInTheCallersSpan", "[caller]=debug", resqml(10, true), true},
      {"Geoh5ImportInTheCallersSpan", "[caller{job=told}]=debug",
       parse({FileFormat::GEOH5, {g5::kPoints}}, "sample.geoh5", true), true},
      {"Geoh5HeaderInTheCallersSpan", "[{job}]=debug",
       header(FileFormat::GEOH5, "sample.geoh5",
              [] { EXPECT_TRUE(geoh5::parse_header(root(), "sample.geoh5", GeometryType::Undefined)); }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inside = told(c.directives, [&] { c.run(false); });
    // Equality of two empty lists would say nothing, so the directives of a case must let at least
    // one event through in process.
    ASSERT_FALSE(inside.empty());
    auto outside = told(c.directives, [&] { c.run(true); });
    // Applied to the confined side alone: the reader in this process makes no events of that
    // target, and a span directive lets the program's own messages pass along with the reader's.
    // Cases with plain target directives keep the stricter comparison.
    if (c.with_the_replays_own)
      std::erase_if(outside, [](const Told& t) { return t.target == "oxa_parsers::confined"; });
    EXPECT_EQ(outside, inside);
  }
  // Below their level nothing is told, in the spans that are not entered either.
  EXPECT_EQ(told("oxa_parsers::resqml=warn", [&] { resqml(10, true)(true); }), std::vector<Told>{});
  // The caller's span has job set to "told", so a directive asking for "other" never applies
  // although the span's name fits.
  EXPECT_EQ(told("[caller{job=other}]=debug", [&] { resqml(10, true)(true); }), std::vector<Told>{});
}

// The confined process is told the program's filter with each request, and
// nothing when the program records nothing.
TEST_F(Files, TheProcessIsToldTheProgramsFilter) {
  ::setenv("OXA_READER_FAULT", "tracing", 1);
  // Under the fault "tracing" the program names the geometry after the filter it was given, so the
  // header's name carries the answer back. A failed read returns its error text, which then
  // appears in the comparison.
  auto filter_in_process = [] {
    const ConfinedReader reader({FileFormat::NETCDF, {}}, settings());
    const BufferedParser& form = reader;
    auto parsed = form.parse_file(root(), "grid.nc").wait();
    return parsed ? parsed->header.name : parsed.error().format();
  };
  // No capture is active here, and the process must be told "off" instead of nothing readable.
  EXPECT_EQ(filter_in_process(), "off");
  for (const char* directives : {"oxa_parsers::resqml=info", "warn,oxa_parsers::geoh5=debug", "off",
                                 "warn,oxa_parsers[parse_file{file_name=grid.nc,part}]=debug"}) {
    // The capture lasts for one round, so the next directives replace these. The text has to come
    // back unchanged, which checks parsing, sending and printing of filters together, including a
    // span directive with a field value and a bare field name.
    tracing::ScopedCapture capture(*tracing::Filter::parse(directives));
    EXPECT_EQ(filter_in_process(), directives);
  }
  ::unsetenv("OXA_READER_FAULT");
}

// The program trusts no trace record: a span left that was never entered,
// or an event of no level, damages the stream.
TEST_F(Files, TraceRecordsThatDoNotFitAreRefused) {
  // Buffered reads and header listings are both tried, since trace records travel in the streams
  // of either. The variable is unset before the first assertion, so a failure that returns early
  // cannot hand the fault to the next test.
  for (const auto& [fault, cause] : std::vector<std::pair<std::string, std::string>>{
           {"span-unentered", "The reader's output is damaged: a span left that was not entered"},
           {"event-level", "The reader's output is damaged: a trace record of an unknown level"}}) {
    ::setenv("OXA_READER_FAULT", fault.c_str(), 1);
    tracing::ScopedCapture capture;
    const ConfinedReader reader({FileFormat::NETCDF, {}}, settings());
    const BufferedParser& form = reader;
    auto parsed = form.parse_file(root(), "grid.nc").wait();
    auto header = confined_header(FileFormat::NETCDF, root(), "grid.nc", GeometryType::Undefined, settings());
    ::unsetenv("OXA_READER_FAULT");
    ASSERT_FALSE(parsed) << fault;
    EXPECT_EQ(parsed.error().cause_message(), cause) << fault;
    ASSERT_FALSE(header) << fault;
    EXPECT_EQ(header.error().cause_message(), cause) << fault;
  }
}

// An error of the reader itself is to look as if no second process existed: message and chain are
// both equal to the in-process ones. This is the opposite of the faults below, whose chain must
// contain the words "in the confined reader".
TEST_F(Files, TheReadersOwnErrorsArriveWithTheirText) {
  const ConfinedReader missing_object({FileFormat::GEOH5, {"/GEOSCIENCE/Groups/{ws}/Objects/{none}"}},
                                      ConfinementSettings{});
  const BufferedParser& confined = missing_object;
  const auto in_this_process = reader_in_process(missing_object.request());
  const BufferedParser& inside = *in_this_process;
  auto expected = inside.parse_file(root(), "sample.geoh5").wait();
  ASSERT_FALSE(expected);
  auto got = confined.parse_file(root(), "sample.geoh5").wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), expected.error().message());
  EXPECT_EQ(got.error().chain(), expected.error().chain());

  // The same holds for a listing. The chains are compared instead of fixed texts, so the test
  // follows when the wording of the reader changes.
  auto header = confined_header(FileFormat::NETCDF, root(), "missing.nc", GeometryType::Undefined, {});
  auto header_inside = netcdf::parse_header(root(), "missing.nc");
  ASSERT_FALSE(header);
  ASSERT_FALSE(header_inside);
  EXPECT_EQ(header.error().chain(), header_inside.error().chain());
}

// A reader that misbehaves in the process: the error names the file and the cause.
struct FaultCase {
  // Limits are part of the case because some faults need a small one to be reached in reasonable
  // time; the rest take the defaults.
  const char* name;
  std::string fault;
  std::string file;
  std::uint64_t memory_limit;
  std::chrono::milliseconds time_limit;
  // The innermost message of the error, compared in full. For limits it includes the amount, so
  // the text and the limit of a case have to be changed together.
  std::string cause;
  // Set for faults that end by running into the memory limit. These are skipped in sanitized
  // builds; the others run there too.
  bool needs_memory_ceiling = false;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Faults : public Files, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Runs after a test body even when an assertion returned from it early, so a fault cannot leak
  // into the next test. The bodies can therefore leave the variable set.
  void TearDown() override { ::unsetenv("OXA_READER_FAULT"); }
};

// The same fault is run through all three ways into the confined process: the buffered form, the
// two forms of the kit, and the header listing. Each has to report the same cause and carry the
// context line with the file's name somewhere in its chain.
TEST_P(Faults, EndInAnErrorNamingTheFileAndTheCause) {
  const FaultCase& c = GetParam();
  if (c.needs_memory_ceiling && kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory rules out RLIMIT_AS";
  ::setenv("OXA_READER_FAULT", c.fault.c_str(), 1);
  ConfinementSettings s = settings();
  s.memory_limit = c.memory_limit;
  s.time_limit = c.time_limit;
  const ConfinedReader reader({FileFormat::NETCDF, {}}, s);
  // This has to be one whole entry of the chain, since Contains compares entries and not parts of
  // them.
  const std::string context = "Failed to read \"" + c.file + "\" in the confined reader";
  // The name of the form is added to the failure message, as three reads go through the same
  // check.
  auto check = [&](const helper::Report& report, const char* form) {
    EXPECT_EQ(report.cause_message(), c.cause) << form << "\n" << chain_of(report);
    EXPECT_THAT(report.chain(), ::testing::Contains(context)) << form;
  };
  const BufferedParser& buffered = reader;
  auto parsed = buffered.parse_file(root(), c.file).wait();
  ASSERT_FALSE(parsed);
  check(parsed.error(), "buffered");
  auto upload = kit::run_both_forms(reader, root(), c.file);
  ASSERT_FALSE(upload);
  check(upload.error(), "both forms");
  auto header = confined_header(FileFormat::NETCDF, root(), c.file, GeometryType::Undefined, s);
  if (c.fault == "partial") return;  // the header stream takes no sink calls
  ASSERT_FALSE(header);
  check(header.error(), "header");
}

// The hanging reader gets a limit of one second so that the test ends soon. The two memory cases
// set 512 MiB and 1 GiB and expect these amounts in the text. The library case reads a file that
// does not exist and still has to report the memory limit, so the failed allocation must win over
// the missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"Abort", "abort", "grid.nc", kDefaultMemoryLimit, kDefaultTimeLimit,
                  "The reader stopped: signal SIGABRT (Aborted)"},
        FaultCase{"Segv", "segv", "grid.nc", kDefaultMemoryLimit, kDefaultTimeLimit,
                  "The reader stopped: signal SIGSEGV (Segmentation fault)"},
        FaultCase{"AbortAfterGeometry", "partial", "grid.nc", kDefaultMemoryLimit, kDefaultTimeLimit,
                  "The reader stopped: signal SIGABRT (Aborted)"},
        FaultCase{"Hang", "hang", "grid.nc", kDefaultMemoryLimit, std::chrono::seconds(1),
                  "The reader stopped: the time limit of 1 s without progress was reached"},
        FaultCase{"DamagedOutput", "garbage", "grid.nc", kDefaultMemoryLimit, kDefaultTimeLimit,
                  "The reader's output is damaged: an unknown record 238"},
        FaultCase{"CppAllocations", "memory", "grid.nc", std::uint64_t{512} << 20, kDefaultTimeLimit,
                  "The reader stopped: the memory limit of 512 MiB was reached", true},
        FaultCase{"LibraryAllocation", "malloc", "missing.nc", std::uint64_t{1} << 30, kDefaultTimeLimit,
                  "The reader stopped: the memory limit of 1 GiB was reached", true},
        FaultCase{"SetUpRefused", "setup", "grid.nc", kDefaultMemoryLimit, kDefaultTimeLimit,
                  "The reader cannot confine its folder: the test refused its set-up"}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// The probes of the fault program: 41 when the process could, 42 when refused.
struct ProbeCase {
  // A probe does not read the file: the program tries one action and ends with a status that tells
  // whether it succeeded. The outcome is thus seen through the error that the ended process
  // leaves.
  const char* name;
  std::string fault;  // "<probe>:<path>"; a path "ROOT/..." lies in the root, "OUTSIDE/..." beside it
  int status;
  // True where the refusal comes from the confinement to the folder, which the kernel may not
  // offer. The socket probe does not need it and so runs on every kernel.
  bool needs_landlock;
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class Probes : public Files, public ::testing::WithParamInterface<ProbeCase> {
 protected:
  void TearDown() override { ::unsetenv("OXA_READER_FAULT"); }
};

// The read always has to fail, also for the probe that is allowed its action. The exit status in
// the error is the answer, so a probe that never ran would give another text and fail the test.
TEST_P(Probes, TheProcessReadsItsRootFolderOnly) {
  const ProbeCase& c = GetParam();
  if (c.needs_landlock && !folder_confinement_available()) GTEST_SKIP() << "this kernel offers no Landlock";
  // A second temporary folder with a real, readable file in it. A refusal to open that file can
  // then be put down to the confinement and not to a missing file.
  oxa::testing::TempDir outside("oxa-confined-outside-");
  std::ofstream(outside.path() / "secret.txt") << "secret";
  std::string fault = c.fault;
  // Replaces the first occurrence if there is one and leaves other probes, such as "socket", as
  // they are. The paths are known at run time only, which is why the parameters carry
  // placeholders.
  auto replace = [&](const std::string& from, const std::string& to) {
    if (auto at = fault.find(from); at != std::string::npos) fault.replace(at, from.size(), to);
  };
  replace("ROOT", root().string());
  replace("OUTSIDE", outside.path().string());
  ::setenv("OXA_READER_FAULT", fault.c_str(), 1);
  const ConfinedReader reader({FileFormat::NETCDF, {}}, settings());
  const BufferedParser& form = reader;
  auto parsed = form.parse_file(root(), "grid.nc").wait();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().cause_message(), "The reader stopped with exit status " + std::to_string(c.status))
      << fault;
}

// The first case is the control: opening a file inside the folder has to give 41. Without it the
// refusals would also be explained by a process that can open nothing at all. The path ROOT/../
// tests that climbing out of the folder is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Probes,
    ::testing::Values(ProbeCase{"ReadsInTheRoot", "open:ROOT/grid.nc", 41, false},
                      ProbeCase{"ReadsNothingBesideTheRoot", "open:OUTSIDE/secret.txt", 42, true},
                      ProbeCase{"ReadsNoSystemFile", "open:/etc/passwd", 42, true},
                      ProbeCase{"ReadsNoHomeBeyondTheRoot", "open:ROOT/../", 42, true},
                      ProbeCase{"WritesNothingInTheRoot", "create:ROOT/new.txt", 42, true},
                      ProbeCase{"OpensNoSocket", "socket", 42, false}),
    [](const ::testing::TestParamInfo<ProbeCase>& p) { return std::string(p.param.name); });

// The reader's malloc is asked for huge pages; glibc settings of the user's
// own reach it unchanged.
TEST_F(Files, TheReaderKeepsTheUsersGlibcSettings) {
  // users is what this process has in its environment, nothing meaning unset; reader_sees is the
  // value the confined process must find.
  struct Case {
    std::optional<std::string> users;
    std::string reader_sees;
  };
  // Copied into a string at once, because setenv may change or free the memory that getenv points
  // to. The value is put back at the end, or removed if there was none.
  const char* before = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  // Unset and empty are treated alike. A setting of another tunable stays in front, with the
  // huge-page one appended after a colon. If the user has chosen a value for that same tunable, it
  // is passed on and nothing is added.
  for (const Case& c : {Case{std::nullopt, "glibc.malloc.hugetlb=1"},
                        Case{"", "glibc.malloc.hugetlb=1"},
                        Case{"glibc.malloc.tcache_count=0", "glibc.malloc.tcache_count=0:glibc.malloc.hugetlb=1"},
                        Case{"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"}}) {
    if (c.users) ::setenv("GLIBC_TUNABLES", c.users->c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
    ::setenv("OXA_READER_FAULT", ("tunables:" + c.reader_sees).c_str(), 1);
    // The expected text is sent inside the fault's name, so the comparison is made in the confined
    // process, and status 41 means that it found exactly this value.
    const ConfinedReader reader({FileFormat::NETCDF, {}}, settings());
    const BufferedParser& form = reader;
    auto parsed = form.parse_file(root(), "grid.nc").wait();
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().cause_message(), "The reader stopped with exit status 41") << c.users.value_or("unset");
  }
  ::unsetenv("OXA_READER_FAULT");
  if (saved) ::setenv("GLIBC_TUNABLES", saved->c_str(), 1);
  else ::unsetenv("GLIBC_TUNABLES");
}

// The reader program is started once, as a server that forks one confined
// process per file. The fault program's "pids" names the geometry after the
// server's pid and the reading process's own.
struct Pids {
  // -1 is no process, so a pair that was not filled in cannot be taken for a real one.
  pid_t server = -1;
  pid_t child = -1;
};

// Tests of the server's life: when it is reused, replaced or ended. They see it through the two
// process ids that a read brings back, and unset the fault afterwards whatever happened.
class Serving : public Files {
 protected:
  void TearDown() override { ::unsetenv("OXA_READER_FAULT"); }

  // The default argument takes the fault program, so the servers seen here are those of that
  // program and not of the reader as built.
  static ConfinedReader netcdf_reader(ConfinementSettings s = settings()) {
    return ConfinedReader({FileFormat::NETCDF, {}}, std::move(s));
  }

  // With OXA_READER_FAULT=pids.
  static helper::Result<Pids> read_pids() {
    const ConfinedReader reader = netcdf_reader();
    const BufferedParser& form = reader;
    auto parsed = form.parse_file(root(), "grid.nc").wait();
    // The error is handed on as it is, so a caller's message shows why the read failed and not
    // merely that no ids came.
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    Pids pids;
    // Two numbers must be found. A geometry name of any other shape, for instance when the fault
    // variable was not set, becomes an error with that name in it.
    if (std::sscanf(parsed->header.name.c_str(), "%d %d", &pids.server, &pids.child) != 2)
      return std::unexpected(helper::Report::msg("no pids in \"" + parsed->header.name + "\""));
    return pids;
  }

  // Reads with the fault program while no fault is set, to show that the server still does real
  // work. Callers have to unset the variable first, or the name of the geometry would be made from
  // process ids.
  static void expect_clean_read() {
    const ConfinedReader reader = netcdf_reader();
    EXPECT_TRUE(kit::equal_in_both_forms(reader, root(), "grid.nc"));
  }
};

TEST_F(Serving, OneServerReadsFileAfterFileEachInAProcessOfItsOwn) {
  ::setenv("OXA_READER_FAULT", "pids", 1);
  auto first = read_pids();
  ASSERT_TRUE(first) << first.error().format();
  // The files are not read in a process forked by a server living here: the server is a process
  // other than this one.
  EXPECT_NE(first->server, ::getpid());
  // Five reads in a row must give five different ids, so a process that served two files would
  // make the set smaller. The id of the server must not be among them either.
  std::set<pid_t> children{first->child};
  for (int n = 0; n < 4; ++n) {
    auto next = read_pids();
    ASSERT_TRUE(next) << next.error().format();
    EXPECT_EQ(next->server, first->server) << n;
    children.insert(next->child);
  }
  EXPECT_EQ(children.size(), 5u);
  EXPECT_FALSE(children.contains(first->server));
  // A real read between them, and the same server still serving after it.
  ::unsetenv("OXA_READER_FAULT");
  // The fault changes between the reads without costing the server, as the last comparison shows:
  // the variable travels with the request.
  expect_clean_read();
  ::setenv("OXA_READER_FAULT", "pids", 1);
  auto last = read_pids();
  ASSERT_TRUE(last) << last.error().format();
  EXPECT_EQ(last->server, first->server);
}

// HDF5 and netCDF start in the server, so a setting they read at their start
// that differs from the server's needs a server of its own; other settings
// travel with each request.
TEST_F(Serving, ASettingTheLibrariesReadAtTheirStartStartsAnotherServer) {
  struct Case {
    const char* name;
    bool new_server;
  };
  // Four names the libraries read at their start, each expected to bring a new server, and one
  // unrelated name that must not. The value is the same for all, so the name alone decides.
  for (const Case& c : {Case{"HDF5_PLUGIN_PATH", true}, Case{"HDF5_USE_FILE_LOCKING", true},
                        Case{"NETCDF_TEST_SETTING", true}, Case{"NCRCENV_IGNORE", true},
                        Case{"OXA_TEST_UNRELATED_SETTING", false}}) {
    ::setenv("OXA_READER_FAULT", "pids", 1);
    // Taken again in every round instead of once, because the previous round may have left another
    // server in use.
    auto before = read_pids();
    ASSERT_TRUE(before) << before.error().format();
    ::setenv(c.name, "1", 1);
    // The variable is unset right after the read and before the assertion, so that a failed read
    // does not leave it in the environment.
    auto with = read_pids();
    ::unsetenv(c.name);
    ASSERT_TRUE(with) << c.name << ": " << with.error().format();
    EXPECT_EQ(with->server != before->server, c.new_server) << c.name;
  }
}

// Works in two steps: real reads of different files at the same time, then reads that tell who
// served them. The first shows that streams are not mixed up, the second that parallel requests
// share a server.
TEST_F(Serving, ConcurrentReadsGiveWhatEachReaderGivesAlone) {
  const auto cases = reader_cases();
  // Worked out one after another, before any thread starts. The threads only read this list, so it
  // needs no lock.
  std::vector<kit::BothForms> expected;
  for (const auto& c : cases) {
    auto inside = kit::run_both_forms(*reader_in_process(c.request), root(), c.file);
    ASSERT_TRUE(inside) << c.name << ": " << inside.error().format();
    expected.push_back(std::move(*inside));
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  // One list for each thread, filled with texts and checked after the threads have ended. No list
  // is written by two threads, and all failures of a thread are reported together.
  std::vector<std::vector<std::string>> found(kThreads);
  {
    // The threads are joined when this block ends, because a jthread joins in its destructor. The
    // checks below must stay outside it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          // Thread 0 reads the entries 0, 1 and 2, thread 1 the entries 1, 2 and 3, and so on.
          // Neighbouring threads therefore meet on the same file as well as on different ones. The
          // remainder keeps the index within the list if it becomes shorter.
          const std::size_t at = static_cast<std::size_t>(t + round) % cases.size();
          const ReaderCase& c = cases[at];
          const ConfinedReader confined(c.request, settings());
          auto outside = kit::run_both_forms(confined, root(), c.file);
          if (!outside) {
            found[t].push_back(std::string(c.name) + ": " + outside.error().format());
            continue;
          }
          for (auto& d : kit::differences(expected[at].from_memory, outside->from_memory))
            found[t].push_back(std::string(c.name) + " buffered: " + ::testing::PrintToString(d));
          for (auto& d : kit::differences(expected[at].from_upload, outside->from_upload))
            found[t].push_back(std::string(c.name) + " upload: " + ::testing::PrintToString(d));
        }
      });
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_THAT(found[t], ::testing::IsEmpty()) << "thread " << t;

  // Requests that arrive together are served by the one server.
  ::setenv("OXA_READER_FAULT", "pids", 1);
  // Filled with an error beforehand, so that a slot no thread wrote is reported as "not run"
  // instead of passing for a result. Each thread writes its own slot and the vector does not grow
  // meanwhile.
  std::vector<helper::Result<Pids>> pids(kThreads, std::unexpected(helper::Report::msg("not run")));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { pids[t] = read_pids(); });
  }
  std::set<pid_t> servers, children;
  for (const auto& p : pids) {
    ASSERT_TRUE(p) << p.error().format();
    servers.insert(p->server);
    children.insert(p->child);
  }
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_EQ(children.size(), static_cast<std::size_t>(kThreads));
}

// The first read after the kill has to succeed: the loss of the server is made good inside that
// read and not reported to the caller. The read after it must then find the new server, so the
// replacement is kept.
TEST_F(Serving, AServerKilledBetweenTwoReadsIsReplaced) {
  ::setenv("OXA_READER_FAULT", "pids", 1);
  auto before = read_pids();
  ASSERT_TRUE(before) << before.error().format();
  ASSERT_EQ(::kill(before->server, SIGKILL), 0);
  auto after = read_pids();
  ASSERT_TRUE(after) << after.error().format();
  EXPECT_NE(after->server, before->server);
  auto again = read_pids();
  ASSERT_TRUE(again) << again.error().format();
  EXPECT_EQ(again->server, after->server);
  ::unsetenv("OXA_READER_FAULT");
  expect_clean_read();
}

TEST_F(Serving, StoppedServersEndAndTheNextReadStartsOne) {
  ::setenv("OXA_READER_FAULT", "pids", 1);
  auto before = read_pids();
  ASSERT_TRUE(before) << before.error().format();
  // The server must be gone when this returns. kill with signal 0 sends nothing and asks whether
  // the process exists; a process that has ended but was not yet waited for still counts as
  // existing, so ESRCH also shows that it was collected.
  stop_reader_servers();
  EXPECT_EQ(::kill(before->server, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  auto after = read_pids();
  ASSERT_TRUE(after) << after.error().format();
  EXPECT_NE(after->server, before->server);
}

// A read returns once its stream is complete, while its process ends; the
// processes of reads in a row all end, more of them than the rings kept.
TEST_F(Serving, TheProcessesOfCompleteReadsEnd) {
  ::setenv("OXA_READER_FAULT", "pids", 1);
  // The ids are gathered over ten reads first and checked afterwards, so a process kept by the
  // next read is given away when nothing follows it.
  std::vector<int> children;
  for (int n = 0; n < 10; ++n) {
    auto pids = read_pids();
    ASSERT_TRUE(pids) << pids.error().format();
    children.push_back(pids->child);
  }
  for (const int child : children) {
    bool gone = false;
    // Asks every 10 ms, up to 500 times, which allows each process about five seconds. The wait is
    // needed because a read may return before its process has ended; errno is looked at straight
    // after the call that sets it.
    for (int wait = 0; wait < 500 && !gone; ++wait) {
      gone = ::kill(child, 0) == -1 && errno == ESRCH;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "process " << child << " of a complete read is still there";
  }
  expect_clean_read();
}

// The reading process dies with its server, and the read ends at once with
// the signal, not at the time limit.
TEST_F(Serving, AServerKilledDuringAReadEndsTheRead) {
  ::setenv("OXA_READER_FAULT", "pids", 1);
  // The id has to be learned by a read of its own before the fault is changed, because a read that
  // hangs brings nothing back.
  auto server = read_pids();
  ASSERT_TRUE(server) << server.error().format();
  ::setenv("OXA_READER_FAULT", "hang", 1);
  ConfinementSettings s = settings();
  // Long enough to be told from the end by signal. The read has to finish within 30 seconds, so
  // one that waited for its limit would fail that check.
  s.time_limit = std::chrono::seconds(60);
  const ConfinedReader reader = netcdf_reader(s);
  // The pause gives the read time to start, so that the kill falls into it and not before. A kill
  // that came too early would be the case of the replaced server, in which the read succeeds.
  std::jthread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(server->server, SIGKILL);
  });
  const auto began = std::chrono::steady_clock::now();
  const BufferedParser& form = reader;
  auto parsed = form.parse_file(root(), "grid.nc").wait();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().cause_message(), "The reader stopped: signal SIGKILL (Killed)");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  // Waits for the thread that uses the server's id by reference before the rest of the test goes
  // on.
  killer.join();
  ::unsetenv("OXA_READER_FAULT");
  expect_clean_read();
}

// Each kind of failure is followed by a read that asks for the server's id, which has to be the
// one from before the loop. A crash must therefore stay within the process of its file.
TEST_F(Serving, AReaderThatCrashesLeavesTheServerServing) {
  ::setenv("OXA_READER_FAULT", "pids", 1);
  auto before = read_pids();
  ASSERT_TRUE(before) << before.error().format();
  for (const char* fault : {"segv", "abort", "garbage", "memory"}) {
    if (std::string_view(fault) == "memory" && kSanitized) continue;
    ::setenv("OXA_READER_FAULT", fault, 1);
    ConfinementSettings s = settings();
    // Applies to every fault of the loop but matters to the one that fills memory, which reaches
    // 512 MiB far sooner than the default.
    s.memory_limit = std::uint64_t{512} << 20;
    const ConfinedReader reader = netcdf_reader(s);
    const BufferedParser& form = reader;
    auto parsed = form.parse_file(root(), "grid.nc").wait();
    ASSERT_FALSE(parsed) << fault;
    ::setenv("OXA_READER_FAULT", "pids", 1);
    auto after = read_pids();
    ASSERT_TRUE(after) << fault << ": " << after.error().format();
    EXPECT_EQ(after->server, before->server) << fault;
  }
}

// A run announced in the shared ring is taken only where the last one
// ended, no longer than a run may be, and primitives only into a mesh.
TEST_F(Files, SharedRunsOutOfPlaceOrTooLongAreRefused) {
  // Three announcements that each break one rule. The text names the rule, so the test fails if a
  // different check catches the record first.
  for (const auto& [fault, cause] : std::vector<std::pair<std::string, std::string>>{
           {"ring-place", "The reader's output is damaged: a shared run out of its place"},
           {"ring-length", "The reader's output is damaged: a shared run too long"},
           {"ring-mesh", "The reader's output is damaged: primitives outside a mesh"}}) {
    auto parsed = read_grid_with_fault(fault);
    ASSERT_FALSE(parsed) << fault;
    EXPECT_EQ(parsed.error().cause_message(), cause) << fault;
  }
}

// The program reads a stored run only from a file inside the folder, the
// one the reader opened, and only where that file holds it; what no reader
// would send damages the stream.
TEST_F(Files, StoredRunsOutsideTheFolderOrTheirFileAreRefused) {
  // Two kinds of answer are expected. What a reader would not send counts as damaged output; a
  // file that no longer is, or no longer holds, what was announced is reported as changed while it
  // was read, since that can happen without any fault of the reader.
  for (const auto& [fault, cause] : std::vector<std::pair<std::string, std::string>>{
           {"stored-outside", "The reader's output is damaged: a stored file outside the folder: \"../grid.nc\""},
           {"stored-absolute", "The reader's output is damaged: a stored file outside the folder: \"/etc/hostname\""},
           {"stored-replaced", "The file \"grid.nc\" changed while it was read"},
           {"stored-past-end", "The file \"grid.nc\" changed while it was read"},
           {"stored-unnamed", "The reader's output is damaged: a stored run in a file not named"},
           {"stored-ints", "The reader's output is damaged: stored points that are no floats"},
           {"stored-constant", "The reader's output is damaged: a constant run too long"}}) {
    auto parsed = read_grid_with_fault(fault);
    ASSERT_FALSE(parsed) << fault;
    EXPECT_EQ(parsed.error().cause_message(), cause) << fault;
  }
}

// A program that starts but does not serve is named with how it ended.
TEST_F(Files, AProgramThatDoesNotServeIsNamed) {
  const auto script = root() / "not-a-reader.sh";
  // The stream is a temporary, so the script is closed at the end of this statement. Linux refuses
  // to execute a file that is still open for writing, and a named stream living on would turn the
  // expected exit status into another error.
  std::ofstream(script) << "#!/bin/sh\nexit 7\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ConfinementSettings s;
  s.program = script;
  const ConfinedReader reader({FileFormat::NETCDF, {}}, s);
  const BufferedParser& form = reader;
  auto parsed = form.parse_file(root(), "grid.nc").wait();
  ASSERT_FALSE(parsed);
  // Both the path and the exit status are in the text; the 7 comes from the script above.
  EXPECT_EQ(parsed.error().cause_message(),
            "The reader program \"" + s.program.string() + "\" could not be started: it ended with exit status 7");
  // The folder is shared with the other tests of the suite, so the script is taken out again.
  std::filesystem::remove(script);
}

TEST_F(Files, AProgramThatCannotStartIsNamed) {
  ConfinementSettings s;
  // Never created, so the system's own message for a missing file is what the error must end with.
  s.program = root() / "no-such-reader";
  const ConfinedReader reader({FileFormat::NETCDF, {}}, s);
  const BufferedParser& form = reader;
  auto parsed = form.parse_file(root(), "grid.nc").wait();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().cause_message(), "The reader program \"" + s.program.string() +
                                                "\" could not be started: No such file or directory");
}

// A server started ahead serves the first read; one that cannot start is
// named as the first read then names it.
TEST_F(Files, TheServerStartedAheadServesTheFirstRead) {
  // Waited for, or asked at once, while it still starts.
  for (const bool until_serving : {true, false}) {
    // Servers left over from earlier tests are stopped first; with one still running, the call
    // below would have nothing to start and the test would show nothing.
    stop_reader_servers();
    ASSERT_TRUE(start_reader_servers(ConfinementSettings{}, until_serving)) << "the built reader program";
    const ConfinedReader reader({FileFormat::NETCDF, {}}, ConfinementSettings{});
    const BufferedParser& form = reader;
    auto parsed = form.parse_file(root(), "grid.nc").wait();
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().format());
  }

  const auto script = root() / "exits.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 7\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The two ways a start can go wrong: the program runs and ends by itself, or it cannot be run at
  // all. Either has to give the same text from the early start and from a later read, so a user
  // sees one wording whenever it comes up.
  for (const auto& [program, reason] : {std::pair{script, std::string("it ended with exit status 7")},
                                        std::pair{root() / "no-such-reader", std::string("No such file or directory")}}) {
    ConfinementSettings s;
    s.program = program;
    const std::string cause = "The reader program \"" + program.string() + "\" could not be started: " + reason;
    // With the second argument true the call waits, which is what lets it learn that the script
    // has ended and with which status.
    auto started = start_reader_servers(s, true);
    ASSERT_FALSE(started) << program;
    EXPECT_EQ(started.error().cause_message(), cause);
    const ConfinedReader failing({FileFormat::NETCDF, {}}, s);
    auto read = static_cast<const BufferedParser&>(failing).parse_file(root(), "grid.nc").wait();
    ASSERT_FALSE(read) << program;
    EXPECT_EQ(read.error().cause_message(), cause);
  }
  std::filesystem::remove(script);
}

// A zlib stream of `mebibytes` MiB of zeros, a thousandth of that long: a
// MiB of zeros deflated and flushed whole gives the same bytes each time.
std::string zeros_stream(std::size_t mebibytes) {
  const std::string zeros(std::size_t{1} << 20, '\0');
  z_stream z{};
  // The negative window size asks for raw deflate data with no header or checksum. Output with
  // those around every piece could not be joined into one stream.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  auto run = [&](const std::string& in, int flush) {
    // The bound is for a single finished stream; the extra 64 bytes leave room for what a flush
    // adds.
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    // Cuts off the unused end: next_out has moved on by the number of bytes written, so the
    // difference to the start of the buffer is the length.
    out.erase(static_cast<std::size_t>(reinterpret_cast<char*>(z.next_out) - out.data()));
    return out;
  };
  // A full flush ends on a byte boundary and forgets the data before it. The block then refers to
  // nothing outside itself and can be repeated any number of times.
  const std::string block = run(zeros, Z_FULL_FLUSH);
  // Confirms what the repetition rests on: the second MiB has to give the same bytes as the first,
  // although it comes later in the stream.
  EXPECT_EQ(run(zeros, Z_FULL_FLUSH), block);
  // With no input left this gives the closing block that marks the end of the deflate data.
  const std::string end = run("", Z_FINISH);
  deflateEnd(&z);
  // The checksum of one MiB of zeros, started from Adler-32's initial value. It is worked out once
  // and then combined, so the full length is never run through.
  const uLong one = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  uLong sum = adler32(0, nullptr, 0);
  // The two header bytes of a zlib stream: deflate with a 32 KiB window, and a second byte that
  // makes the pair a multiple of 31, as the format demands (0x78da is 30938, or 31 * 998).
  std::string stream = "\x78\xda";
  for (std::size_t i = 0; i < mebibytes; ++i) {
    stream += block;
    // Gives the checksum of the data so far with another MiB behind it, from the two sums and the
    // length of the second part.
    sum = adler32_combine(sum, one, static_cast<z_off_t>(zeros.size()));
  }
  stream += end;
  // The stream ends with the checksum, most significant byte first, so the shifts go 24, 16, 8, 0.
  for (int shift = 24; shift >= 0; shift -= 8) stream += static_cast<char>((sum >> shift) & 0xff);
  return stream;
}

// The one chunk of `dataset` in the HDF5 file `file` replaced by `bytes`, as stored.
void replace_chunk(const std::filesystem::path& file, const char* dataset, const std::string& bytes) {
  // HDF5 keeps state for the whole process, so its calls here are made under the lock that the
  // program's own readers share.
  const std::lock_guard lock(helper::hdf5::library_lock());
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  const hid_t d = H5Dopen2(f, dataset, H5P_DEFAULT);
  ASSERT_GE(d, 0);
  // The position of the first chunk, zero in every dimension. The array has room for the largest
  // rank HDF5 allows, so one function serves datasets of any rank.
  const hsize_t origin[H5S_MAX_RANK] = {};
  // Writes the bytes as they are, past the filters of the dataset. The mask 0 says that no filter
  // was left out, so a reader will put these bytes through the whole chain when it unpacks the
  // chunk.
  EXPECT_GE(H5Dwrite_chunk(d, H5P_DEFAULT, 0, origin, bytes.size(), bytes.data()), 0);
  H5Dclose(d);
  H5Fclose(f);
}

// Files whose one small chunk unpacks to far more than the chunk: the reader
// process refuses the chunk, naming its dataset, under a ceiling far below
// what the stream unfolds into.
class ChunkBombs : public ::testing::Test {
 protected:
  // A member and not a static, so each test has an empty folder, unlike the tests built on Files.
  oxa::testing::TempDir dir_{"oxa-confined-bombs-"};
  // 384 MiB, less than the 512 MiB and 1 GiB the chunks claim. A reader that unpacked one in full
  // would end with the memory text and not with the expected one.
  static constexpr std::uint64_t kCeiling = std::uint64_t{384} << 20;
};

TEST_F(ChunkBombs, ADeflateStreamStopsAtItsChunk) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory rules out RLIMIT_AS";
  // 8192 values in one chunk of 64 KiB, its stream unfolding into 1 GiB.
  nc::GridLayout g = nc::regular_grid(nc::Form::Netcdf4, 32, 16, 16);
  // The chunk is as large as the grid, so the dataset has a single chunk and replacing the one at
  // the origin replaces everything.
  g.var("depth")->chunks = {32, 16, 16};
  g.var("depth")->deflate_level = 1;
  // The writer returns nothing on success, hence ASSERT_FALSE.
  ASSERT_FALSE(nc::write_netcdf(dir_.path() / "bomb.nc", g));
  const std::string stream = zeros_stream(1024);
  // Shows that the replacement is small as stored: less than 2 MiB for 1024 MiB of content.
  ASSERT_LT(stream.size(), std::size_t{2} << 20);
  replace_chunk(dir_.path() / "bomb.nc", "/depth", stream);

  ConfinementSettings s;
  s.memory_limit = kCeiling;
  const ConfinedReader reader({FileFormat::NETCDF, {}}, s);
  const std::string cause = "HDF5 chunk too large: \"/depth\" holds a chunk of 65536 bytes that unpacks into far more";
  const BufferedParser& buffered = reader;
  auto parsed = buffered.parse_file(dir_.path(), "bomb.nc").wait();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().cause_message(), cause) << chain_of(parsed.error());
  // The forms are tried separately, as one may succeed where the other fails; both have to name
  // the dataset and the size of its chunk.
  auto both = kit::run_both_forms(reader, dir_.path(), "bomb.nc");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().cause_message(), cause) << chain_of(both.error());

  // The same grid deflated as written reads.
  ASSERT_FALSE(nc::write_netcdf(dir_.path() / "deflated.nc", g));
  // The counterpart with the same layout, level and ceiling. It rules out that the bound refuses
  // honest chunks or that the ceiling is too low for the reader to work at all.
  auto deflated = kit::run_both_forms(reader, dir_.path(), "deflated.nc");
  ASSERT_TRUE(deflated) << deflated.error().format();
  EXPECT_TRUE(kit::equal_in_both_forms(reader, dir_.path(), "deflated.nc"));
}

// A Blosc chunk whose header declares 512 MiB, packed from zeros.
std::string blosc_bomb(const std::string&) {
  const std::size_t declared = std::size_t{512} << 20;
  // Pages of zeros the kernel maps without taking memory for them.
  std::unique_ptr<char, decltype(&std::free)> zeros(static_cast<char*>(std::calloc(declared, 1)), &std::free);
  if (!zeros) return {};
  // Room for the packed form; 16 MiB is a 32nd of the input. If it did not fit, the compressor
  // would return no positive size.
  std::string packed(std::size_t{16} << 20, '\0');
  const int size = blosc_compress_ctx(5, 1, sizeof(double), declared, zeros.get(), packed.data(), packed.size(),
                                      "blosclz", 0, 1);
  // A failure gives zero or a negative number, which becomes an empty string here. The test
  // asserts that the string is not empty, so a failed compression is reported and not written as a
  // chunk.
  packed.resize(static_cast<std::size_t>(std::max(size, 0)));
  return packed;
}

// The szip chunk as written, its leading size (four bytes, least
// significant first) raised to 1 GiB.
std::string szip_bomb(const std::string& written) {
  std::string out = written;
  // Least significant byte first, 00 00 00 40 is 0x40000000, or 1073741824. The length 4 is passed
  // along because the literal begins with a zero byte and would otherwise give an empty string. A
  // chunk of fewer than four bytes is returned unchanged.
  if (out.size() >= 4) out.replace(0, 4, std::string("\x00\x00\x00\x40", 4));
  return out;
}

// A filter whose chunks state their own unpacked size: how to switch it on for a new dataset, and
// how to make a chunk whose statement is too large.
struct DeclaredBomb {
  const char* name;
  std::function<void(hid_t)> filters;
  // Gets the bytes HDF5 stored, so a case can alter a valid chunk or ignore it and build another.
  std::function<std::string(const std::string&)> chunk;  // from the chunk as written
};
void PrintTo(const DeclaredBomb& c, std::ostream* os) { *os << c.name; }

class DeclaredSizes : public ChunkBombs, public ::testing::WithParamInterface<DeclaredBomb> {};

TEST_P(DeclaredSizes, StopAtTheChunk) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory rules out RLIMIT_AS";
  // 1024 points in one chunk of 24 KiB, its unpacked size declared far larger.
  std::vector<double> xyz;
  // 1024 points of three doubles take 1024 * 3 * 8 = 24576 bytes, the size the expected text
  // names.
  for (int n = 0; n < 1024; ++n) xyz.insert(xyz.end(), {1.0 * n, 2.0, 3.0});
  const auto file = dir_.path() / "bomb.h5";
  {
    rq::Hdf5Writer h5(file);
    // Taken after the writer is made, so it is released before the writer is destroyed at the end
    // of the block.
    const std::lock_guard lock(helper::hdf5::library_lock());
    const hsize_t dims[2] = {1024, 3};
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // Chunk and dataset have the same extents, which leaves one chunk starting at the origin, the
    // one that replace_chunk() overwrites.
    H5Pset_chunk(dcpl, 2, dims);
    GetParam().filters(dcpl);
    // Two datasets with equal content and filters. The first gets its chunk replaced; the second
    // stays as written and shows later that the same filter reads well under the same ceiling.
    for (const char* name : {"/ps", "/ok"}) {
      const hid_t d = H5Dcreate2(static_cast<hid_t>(h5.id()), name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl,
                                 H5P_DEFAULT);
      ASSERT_GE(d, 0);
      ASSERT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, xyz.data()), 0);
      H5Dclose(d);
    }
    H5Pclose(dcpl);
    H5Sclose(space);
  }
  std::string written;
  {
    const std::lock_guard lock(helper::hdf5::library_lock());
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(f, "/ps", H5P_DEFAULT);
    const hsize_t origin[2] = {0, 0};
    hsize_t stored = 0;
    ASSERT_GE(H5Dget_chunk_storage_size(d, origin, &stored), 0);
    written.resize(stored);
    std::uint32_t mask = 0;
    // Reads the stored bytes without unpacking them, into a string sized by the call before. The
    // file is opened again for this, after the writer is gone.
    ASSERT_GE(H5Dread_chunk(d, H5P_DEFAULT, origin, &mask, written.data()), 0);
    H5Dclose(d);
    H5Fclose(f);
  }
  const std::string bomb = GetParam().chunk(written);
  // Stops here if building the chunk failed, as both makers can hand back an empty string.
  ASSERT_FALSE(bomb.empty());
  replace_chunk(file, "/ps", bomb);
  rq::write_epc(dir_.path() / "bomb.epc",
                {{"obj_LocalDepth3dCrs", 1, rq::depth_crs(false), {}},
                 {"obj_PointSetRepresentation", 10, rq::point_set("bomb", 1, rq::coordinates("/ps")), {1}},
                 {"obj_PointSetRepresentation", 20, rq::point_set("fine", 1, rq::coordinates("/ok")), {1}}});

  ConfinementSettings s;
  s.memory_limit = kCeiling;
  auto reader_of = [&](int id) {
    return ConfinedReader(resqml_request(id, GeometryType::Undefined), s);
  };
  const ConfinedReader bombed = reader_of(10);
  auto both = kit::run_both_forms(bombed, dir_.path(), "bomb.epc");
  ASSERT_FALSE(both);
  // Looked for anywhere in the chain and not as its innermost message, since the refusal may have
  // further messages around it.
  EXPECT_THAT(chain_of(both.error()), ::testing::HasSubstr("HDF5 chunk too large: \"/ps\" holds a chunk of 24576 "
                                                          "bytes that unpacks into far more"));
  // The chunk as written reads under the same bound.
  const ConfinedReader fine = reader_of(20);
  EXPECT_TRUE(kit::equal_in_both_forms(fine, dir_.path(), "bomb.epc"));
}

INSTANTIATE_TEST_SUITE_P(
    Filters, DeclaredSizes,
    ::testing::Values(DeclaredBomb{"Blosc",
                                   [](hid_t dcpl) {
                                     // These numbers are the parameters of the filter and are the
                                     // same as in the test of well-formed chunks below, so the two
                                     // differ in the chunk alone.
                                     const unsigned cd[7] = {2, 2, 8, 0, 5, 1, 0};
                                     // Filter 32001 is the number registered for Blosc. Marked
                                     // mandatory, a filter that cannot run makes the write fail;
                                     // an optional one could leave the chunk unpacked and the test
                                     // would not touch the filter.
                                     H5Pset_filter(dcpl, 32001, H5Z_FLAG_MANDATORY, 7, cd);
                                   },
                                   blosc_bomb},
                      DeclaredBomb{"Szip", [](hid_t dcpl) { H5Pset_szip(dcpl, H5_SZIP_NN_OPTION_MASK, 8); },
                                   szip_bomb}),
    [](const ::testing::TestParamInfo<DeclaredBomb>& p) { return std::string(p.param.name); });

// Chunks as HDF5 and the Blosc plugin write them, stored as they are or as
// floats, read in the reader process under the bound of their chunk as the
// reader reads them in process.
TEST_F(ChunkBombs, ChunksAsWrittenReadThroughTheBoundedFilters) {
  // The name doubles as the dataset's name and the title of its point set. stored is the type in
  // the file, doubles unless a case says otherwise.
  struct Case {
    const char* name;
    std::function<void(hid_t)> filters;
    hid_t stored = H5T_NATIVE_DOUBLE;
  };
  // Filters run in the order they are added, so shuffling and the checksum come before deflate
  // here. The scaled case keeps three decimals and may lose digits, which does no harm because the
  // two readers are compared with each other and not with the numbers written.
  const std::vector<Case> cases{
      {"floats", [](hid_t dcpl) { H5Pset_deflate(dcpl, 6); }, H5T_NATIVE_FLOAT},
      {"deflate", [](hid_t dcpl) { H5Pset_deflate(dcpl, 6); }},
      {"shuffled", [](hid_t dcpl) { H5Pset_shuffle(dcpl); H5Pset_deflate(dcpl, 1); }},
      {"checksummed", [](hid_t dcpl) { H5Pset_fletcher32(dcpl); H5Pset_deflate(dcpl, 9); }},
      {"szip", [](hid_t dcpl) { H5Pset_szip(dcpl, H5_SZIP_NN_OPTION_MASK, 8); }},
      {"blosc", [](hid_t dcpl) {
         const unsigned cd[7] = {2, 2, 8, 0, 5, 1, 0};
         H5Pset_filter(dcpl, 32001, H5Z_FLAG_MANDATORY, 7, cd);
       }},
      {"scaled", [](hid_t dcpl) { H5Pset_scaleoffset(dcpl, H5Z_SO_FLOAT_DSCALE, 3); }},
  };
  std::vector<double> xyz;
  for (int n = 0; n < 1000; ++n) xyz.insert(xyz.end(), {0.5 * n, 1.25 * (n % 17), -0.125 * (n % 5)});
  std::vector<rq::Part> parts{{"obj_LocalDepth3dCrs", 1, rq::depth_crs(false), {}}};
  {
    rq::Hdf5Writer h5(dir_.path() / "filters.h5");
    const std::lock_guard lock(helper::hdf5::library_lock());
    // 1000 points in chunks of 250 make four chunks for each dataset, 250 * 3 * 8 = 6000 bytes
    // unpacked when stored as doubles and 3000 as floats. The bound is thus tested on several
    // chunks in a row.
    const hsize_t dims[2] = {1000, 3}, chunk[2] = {250, 3};
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
      H5Pset_chunk(dcpl, 2, chunk);
      cases[i].filters(dcpl);
      const std::string name = std::string("/") + cases[i].name;
      const hid_t d = H5Dcreate2(static_cast<hid_t>(h5.id()), name.c_str(), cases[i].stored, space, H5P_DEFAULT,
                                 dcpl, H5P_DEFAULT);
      ASSERT_GE(d, 0) << cases[i].name;
      // The memory type is double for every case; for the one stored as floats HDF5 converts while
      // writing.
      ASSERT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, xyz.data()), 0) << cases[i].name;
      H5Dclose(d);
      H5Pclose(dcpl);
      // Starts at 10 because 1 is the coordinate system. The loop that reads works the number out
      // in the same way, so the two have to be changed together.
      const int id = 10 + static_cast<int>(i);
      parts.push_back({"obj_PointSetRepresentation", id, rq::point_set(cases[i].name, 1, rq::coordinates(name)), {1}});
    }
    H5Sclose(space);
  }
  rq::write_epc(dir_.path() / "filters.epc", parts);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int id = 10 + static_cast<int>(i);
    const ConfinedReader confined(resqml_request(id, GeometryType::Undefined), ConfinementSettings{});
    auto inside = kit::run_both_forms(*reader_in_process(confined.request()), dir_.path(), "filters.epc");
    ASSERT_TRUE(inside) << cases[i].name << ": " << inside.error().format();
    auto outside = kit::run_both_forms(confined, dir_.path(), "filters.epc");
    ASSERT_TRUE(outside) << cases[i].name << ": " << outside.error().format();
    const auto memory = kit::differences(inside->from_memory, outside->from_memory);
    EXPECT_TRUE(memory.empty()) << cases[i].name << ::testing::PrintToString(memory);
  }
}

// Tests the choice on plain numbers, with no process started, so machines of any size can be
// tried. The three bounds are the setting, the machine's memory and the hard limit inherited.
TEST(ConfinementSettings, TheCeilingIsTheLowestOfWhatBoundsIt) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  // The largest value of its type, so as a bound it never is the lowest.
  constexpr std::uint64_t kNone = RLIM_INFINITY;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> setting;
    std::uint64_t machine;
    std::uint64_t hard;
    MemoryCeiling expected;
  };
  // With no setting the default of 16 GiB holds, unless the machine has less: 64 GiB leaves 16, 8
  // GiB brings it down to 8. A machine size of 0 means unknown and is left out. A setting given by
  // the user is not cut to the machine, 32 GiB standing on one of 8, but the inherited limit cuts
  // everything, also a setting of 2 GiB down to 1.
  const std::vector<Case> cases{
      {"DefaultOnALargeMachine", std::nullopt, 64 * GiB, kNone, {16 * GiB, MemorySource::Setting}},
      {"DefaultOnASmallMachine", std::nullopt, 8 * GiB, kNone, {8 * GiB, MemorySource::Machine}},
      {"MachineUnknown", std::nullopt, 0, kNone, {16 * GiB, MemorySource::Setting}},
      {"SettingAboveTheMachine", 32 * GiB, 8 * GiB, kNone, {32 * GiB, MemorySource::Setting}},
      {"InheritedBelowTheDefault", std::nullopt, 64 * GiB, 4 * GiB, {4 * GiB, MemorySource::Inherited}},
      {"InheritedBelowTheMachine", std::nullopt, 8 * GiB, 4 * GiB, {4 * GiB, MemorySource::Inherited}},
      {"InheritedBelowTheSetting", 2 * GiB, 64 * GiB, GiB, {GiB, MemorySource::Inherited}},
      {"SettingBelowTheInherited", GiB, 64 * GiB, 4 * GiB, {GiB, MemorySource::Setting}},
  };
  for (const auto& c : cases) {
    const MemoryCeiling got = choose_memory_ceiling(c.setting, c.machine, c.hard);
    EXPECT_EQ(got.bytes, c.expected.bytes) << c.name;
    EXPECT_EQ(got.source, c.expected.source) << c.name;
  }
  // The process's own: never above its hard limit.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
  // Checks the same rule with the values of the process the test runs in. If it has no hard limit,
  // the right side is the largest value and the check holds trivially.
  EXPECT_LE(memory_ceiling(ConfinementSettings{}).bytes, own.rlim_max);
}

TEST(ConfinementSettings, TheMemoryTextSaysWhichLimitApplied) {
  // The amount alone is named when it came from the settings or the default. The other two sources
  // are spelled out, because the user would otherwise look in vain for a setting with that number.
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  EXPECT_EQ(ConfinedError(confined_error::MemoryLimit{2 * GiB, MemorySource::Setting}).to_string(),
            "The reader stopped: the memory limit of 2 GiB was reached");
  EXPECT_EQ(ConfinedError(confined_error::MemoryLimit{8 * GiB, MemorySource::Machine}).to_string(),
            "The reader stopped: the memory limit of 8 GiB, the machine's memory, was reached");
  EXPECT_EQ(ConfinedError(confined_error::MemoryLimit{4 * GiB, MemorySource::Inherited}).to_string(),
            "The reader stopped: the memory limit of 4 GiB, the address-space limit the program inherited, was "
            "reached");
}

// Run by InheritedLimit below, in a process whose hard address-space limit
// it lowered to 4 GiB before this program started: the reader server this
// process starts inherits it.
constexpr const char* kUnderLoweredLimit = "OXA_TEST_UNDER_LOWERED_LIMIT";
// A suite meant for the second process only. It has to be a class of its own, so that a name
// filter can pick its tests and leave out the rest.
class UnderALoweredLimit : public Files {
 protected:
  void SetUp() override {
    // In an ordinary run the variable is missing and the test is reported as skipped, with the
    // name of the one that runs it properly. A skip in SetUp keeps the test body from running.
    if (!std::getenv(kUnderLoweredLimit)) GTEST_SKIP() << "run by InheritedLimit.ReadersWorkUnderIt";
  }
  void TearDown() override { ::unsetenv("OXA_READER_FAULT"); }
};

// Goes through three things under the lowered limit: a plain grid reads, files that point outside
// themselves are refused with their own texts and not with a memory error, and a reader that does
// use up its memory is told where the limit came from.
TEST_F(UnderALoweredLimit, GridsImportAndHostileFilesAreRefusedWithTheirTexts) {
  const ConfinedReader grid({FileFormat::NETCDF, {}}, ConfinementSettings{});
  EXPECT_TRUE(kit::equal_in_both_forms(grid, root(), "grid4.nc"));
  auto listed = confined_header(FileFormat::NETCDF, root(), "grid4.nc", GeometryType::Undefined, {});
  EXPECT_TRUE(listed) << listed.error().format();

  oxa::testing::TempDir outside("oxa-confined-outside-");
  std::ofstream(outside.path() / "secret.bin", std::ios::binary) << std::string(4096, 'S');
  struct Case {
    const char* file;
    std::function<void(hid_t)> add;
    std::string cause;
  };
  // The first file keeps the data of a dataset in another file: 512 doubles are 4096 bytes,
  // exactly what the outside file holds. The second has a link into another HDF5 file. That file
  // is never made, and need not be, as HDF5 does not look at the target when it creates such a
  // link.
  const std::vector<Case> cases{
      {"storage.nc",
       [&](hid_t f) {
         const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_external(dcpl, (outside.path() / "secret.bin").c_str(), 0, 4096);
         const hsize_t n = 512;
         const hid_t space = H5Screate_simple(1, &n, nullptr);
         H5Dclose(H5Dcreate2(f, "/leak", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
         H5Sclose(space);
         H5Pclose(dcpl);
       },
       "HDF5 datasets with external storage are refused: /leak"},
      {"link.nc",
       [&](hid_t f) {
         H5Lcreate_external((outside.path() / "secret.h5").c_str(), "/group", f, "/far", H5P_DEFAULT, H5P_DEFAULT);
       },
       "HDF5 external links are not followed: /far"},
  };
  for (const auto& c : cases) {
    // A regular grid is written first and then altered, so the refusal is due to the added object
    // in a file that is otherwise readable.
    ASSERT_FALSE(nc::write_netcdf(root() / c.file, nc::regular_grid(nc::Form::Netcdf4, 3, 2, 2)));
    {
      // The lock and the file handle are given up at the end of this block, before the file is
      // read through the other process and, by the library, possibly here.
      const std::lock_guard lock(helper::hdf5::library_lock());
      const hid_t f = H5Fopen((root() / c.file).c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
      ASSERT_GE(f, 0);
      c.add(f);
      H5Fclose(f);
    }
    auto both = kit::run_both_forms(grid, root(), c.file);
    ASSERT_FALSE(both) << c.file;
    EXPECT_THAT(chain_of(both.error()), ::testing::HasSubstr(c.cause)) << c.file;
  }

  // A reader that passes the lowered limit is told so.
  ::setenv("OXA_READER_FAULT", "memory", 1);
  // No memory limit is set, so the default of 16 GiB applies and the inherited 4 GiB is the lower
  // of the two.
  const ConfinedReader faulty({FileFormat::NETCDF, {}}, settings());
  const BufferedParser& form = faulty;
  auto parsed = form.parse_file(root(), "grid.nc").wait();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().cause_message(),
            "The reader stopped: the memory limit of 4 GiB, the address-space limit the program inherited, was "
            "reached");
}

// Starts this same test program again with a filter for the suite above and takes its exit status
// as the result. One failure there fails this test; the details are in the other process's output.
TEST(InheritedLimit, ReadersWorkUnderIt) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory rules out RLIMIT_AS";
  // The limit cannot be raised again: it is lowered in a process of its own,
  // which runs the tests above.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=UnderALoweredLimit.*";
  // The arrays for execve are made before the fork. Between fork and execve the child of a process
  // with threads should not allocate memory, as another thread may have held the allocator's lock
  // at that moment.
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(kUnderLoweredLimit) + "=1");
  // Holds pointers into the strings of `environment`, so that vector may not change from here on.
  // Both lists end with a null pointer, as execve requires.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Soft and hard limit are both set. Lowering the soft one alone would leave the hard limit
    // high, and that is the one the reader's ceiling is chosen by.
    const rlimit lowered{std::uint64_t{4} << 30, std::uint64_t{4} << 30};
    // _exit leaves the child without running the test program's exit handlers. 126 says that the
    // limit could not be set and 127 that the program could not be started, so the two can be told
    // apart from the 0 or 1 of the tests.
    if (::setrlimit(RLIMIT_AS, &lowered) != 0) ::_exit(126);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait without the child having ended, so it is repeated for that
  // reason alone; any other failure leaves the loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status to speak of and is reported here with the raw
  // value.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the output of UnderALoweredLimit above";
}

// Text in, limits or an error out. Of the two variables, each refused case has one unreadable, and
// the error has to name that variable and quote its text.
TEST(ConfinementSettings, AreReadFromTheEnvironment) {
  struct Case {
    const char* memory;
    const char* time;
    std::optional<std::uint64_t> bytes;  // nothing: refused
    std::chrono::milliseconds limit;
    std::string error;
  };
  // Empty texts count as not set. A number without a unit is in bytes, and "G" and "MiB" are
  // powers of two. Zero is refused for both settings, as is a unit that does not exist.
  // 99999999999T is about 10^23 bytes, beyond what 64 bits hold, and must be refused instead of
  // wrapping round to a small limit.
  const std::vector<Case> cases{
      {"", "", kDefaultMemoryLimit, kDefaultTimeLimit, ""},
      {"2G", "30", std::uint64_t{2} << 30, std::chrono::seconds(30), ""},
      {"1536MiB", "", std::uint64_t{1536} << 20, kDefaultTimeLimit, ""},
      {"4096", "", 4096, kDefaultTimeLimit, ""},
      {"2X", "", std::nullopt, {}, "The setting OXA_READER_MEMORY_LIMIT cannot be read: \"2X\""},
      {"0", "", std::nullopt, {}, "The setting OXA_READER_MEMORY_LIMIT cannot be read: \"0\""},
      {"99999999999T", "", std::nullopt, {}, "The setting OXA_READER_MEMORY_LIMIT cannot be read: \"99999999999T\""},
      {"", "ten", std::nullopt, {}, "The setting OXA_READER_TIME_LIMIT cannot be read: \"ten\""},
      {"", "0", std::nullopt, {}, "The setting OXA_READER_TIME_LIMIT cannot be read: \"0\""},
  };
  for (const auto& c : cases) {
    ::setenv("OXA_READER_MEMORY_LIMIT", c.memory, 1);
    ::setenv("OXA_READER_TIME_LIMIT", c.time, 1);
    auto s = ConfinementSettings::from_environment();
    // The two branches check opposite outcomes; a case with no bytes is one that has to be
    // refused.
    if (c.bytes) {
      ASSERT_TRUE(s) << c.memory << " " << c.time << ": " << s.error().format();
      // Without a setting the ceiling is chosen when a reader starts.
      if (*c.memory) EXPECT_EQ(s->memory_limit, c.bytes) << c.memory;
      else EXPECT_FALSE(s->memory_limit);
      EXPECT_EQ(s->time_limit, c.limit) << c.time;
    } else {
      ASSERT_FALSE(s) << c.memory << " " << c.time;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  ::unsetenv("OXA_READER_MEMORY_LIMIT");
  ::unsetenv("OXA_READER_TIME_LIMIT");
}

// The largest unit that divides the amount evenly is used, so nothing is rounded: 1536 MiB is not
// written as 1.5 GiB, nor 90 s as 1.5 min. 1000 bytes fit no larger unit and stay as they are.
TEST(ConfinementSettings, LimitsAreDescribedInWholeUnits) {
  EXPECT_EQ(describe_bytes(std::uint64_t{2} << 30), "2 GiB");
  EXPECT_EQ(describe_bytes(std::uint64_t{1536} << 20), "1536 MiB");
  EXPECT_EQ(describe_bytes(1000), "1000 bytes");
  EXPECT_EQ(describe_duration(std::chrono::minutes(10)), "10 min");
  EXPECT_EQ(describe_duration(std::chrono::seconds(90)), "90 s");
  EXPECT_EQ(describe_duration(std::chrono::milliseconds(250)), "250 ms");
}

// The request the program writes is the one the reader program reads; bytes
// cut short, with more after them, or with a field that no request holds are
// no request, so that the process ends on "the program's request cannot be
// read" rather than reading something else.
TEST(Request, ReadsBackAsWrittenAndNothingElseIsARequest) {
  // Every member gets a value of its own that differs from an empty or zero one, so a field that
  // is dropped or swapped while encoding shows up when it is read back.
  const Request request{Task::Header,
                        {FileFormat::RESQML, {"123e4567-e89b-12d3-a456-426614174000", GeometryType::Voxet}},
                        "/data/models",
                        "sub/model.epc",
                        std::uint64_t{3} << 30,
                        *helper::tracing::Filter::parse("warn,oxa_parsers::resqml=debug,[{job=a}]=trace"),
                        {"HOME=/home/u", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
                        helper::tracing::Level::Debug};
  const std::string bytes = encode_request(request);
  const auto back = decode_request(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->task, request.task);
  EXPECT_EQ(back->reader, request.reader);
  EXPECT_EQ(back->folder, request.folder);
  EXPECT_EQ(back->file, request.file);
  EXPECT_EQ(back->memory_limit, request.memory_limit);
  // Filters are compared by their text; the request uses a target, a level and a span with a field
  // value, so all three have to survive the journey.
  EXPECT_EQ(back->tracing.to_string(), request.tracing.to_string());
  EXPECT_EQ(back->environment, request.environment);
  EXPECT_EQ(back->tracing_scope, request.tracing_scope);

  // Changes one byte of the valid encoding. The first three bytes are the task, the format and the
  // geometry type, and the last one is the level of the tracing scope.
  auto changed = [&](std::size_t at, char to) {
    std::string out = bytes;
    out[at] = to;
    return out;
  };
  // For values that have to be written properly before they can be refused: the change is made to
  // a copy of the request, which is then encoded with correct lengths.
  auto written = [&](const std::function<void(Request&)>& change) {
    Request r = request;
    change(r);
    return encode_request(r);
  };
  // A level that does not exist makes the whole filter unreadable.
  std::string bad_filter = bytes;
  const std::string filter = request.tracing.to_string();
  ASSERT_NE(filter.find("=debug"), std::string::npos) << filter;
  // The replacement has six characters like the original, so the length written in front of the
  // filter stays right and the refusal can come from the word alone.
  bad_filter.replace(bad_filter.find(filter) + filter.find("=debug"), 6, "=loudy");
  std::string long_text = bytes;
  const std::uint64_t past_the_end = bytes.size();
  // The first text follows the three leading bytes, with its length as a 64-bit number at offset
  // 3. Giving it the length of the whole request makes it reach past the end, whatever follows.
  std::memcpy(long_text.data() + 3, &past_the_end, sizeof past_the_end);
  // Each entry spoils one thing and leaves the rest valid, so each rule of the decoder is tried by
  // itself. The strings with a NUL inside are built with explicit lengths, because they would
  // otherwise stop at the NUL and be valid requests.
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"nothing", ""},
      {"cut short", bytes.substr(0, bytes.size() - 1)},
      {"more after it", bytes + "x"},
      {"an unknown task", changed(0, 9)},
      {"a number that is no format", changed(1, 2)},
      {"an unknown geometry type", changed(2, 11)},
      {"a text longer than the rest", long_text},
      {"a filter that cannot be read", bad_filter},
      {"a NUL in the file name", written([](Request& r) { r.file = std::string("a\0b", 3); })},
      {"a NUL in an environment entry", written([](Request& r) { r.environment.push_back(std::string("A=1\0B=2", 7)); })},
      {"a scope of no level", changed(bytes.size() - 1, 6)},
  };
  for (const auto& c : refused) EXPECT_FALSE(decode_request(c.bytes)) << c.name;
}

// Uses settings that name no program, so the search itself is tested. The tests above that pass
// ConfinementSettings{} depend on its finding the built reader.
TEST(ReaderProgram, IsFoundInTheBuildTree) {
  auto program = find_reader_program(ConfinementSettings{});
  ASSERT_TRUE(program) << program.error().format();
  EXPECT_EQ(program->filename(), "oxa-tarnwell-reader");
  EXPECT_TRUE(std::filesystem::exists(*program));
}

}  // namespace
}  // namespace oxa::parsers::confined
