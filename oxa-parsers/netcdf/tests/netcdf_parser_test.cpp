// netCDF grids written with the netCDF C API, in the classic and the
// netCDF-4 form, read by the netCDF reader: the voxet with its placement and
// columns (x index fastest, no-data values absent), the same in both reader
// forms; every refusal; the header entry with its SRS.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <cmath>
#include <filesystem>
#include <functional>

#include "grid_files.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/netcdf/netcdf_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/helper/netcdf.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::netcdf {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace fx = fixtures;
namespace T = fixtures::nc_type;
using geometry::PropertyType;
using geometry::PropertyValue;

// Used as a test name suffix, so it must stay alphanumeric.
const char* form_name(fx::Form f) { return f == fx::Form::Classic ? "Classic" : "Netcdf4"; }

// Base of the suites here: a test writes a layout into its own temporary folder, then reads it
// back by its name relative to that folder. The folder is the root that the reader is given.
class NetcdfReader : public ::testing::Test {
 protected:
  std::string write(const fx::GridLayout& layout, const std::string& name = "grid.nc") {
    // A set optional is the error text. ADD_FAILURE records it and lets the function go on to
    // return a name, which the fatal ASSERT macros cannot do in a function with a result.
    if (auto failed = fx::write_netcdf(dir_.path() / name, layout)) ADD_FAILURE() << "writing " << name << ": " << *failed;
    return name;
  }
  // Reads through the buffered interface, waits for the result and decodes it into plain parts and
  // columns. A failed parse is passed on as the error; it does not fail the test by itself.
  helper::Result<kit::DecodedFeature> read(const std::string& name) {
    const BufferedParser& buffered = reader_;
    auto geometry = buffered.parse_file(dir_.path(), name).wait();
    if (!geometry) return std::unexpected(std::move(geometry.error()));
    return kit::from_buffered(*geometry);
  }
  // A file that reads without error gives "<no error>", so a search for an expected message fails
  // and shows why.
  std::string error_of(const std::string& name) {
    auto r = read(name);
    return r ? std::string("<no error>") : r.error().format();
  }

  NetcdfParser reader_;
  oxa::testing::TempDir dir_{"oxa-netcdf-"};
};

// Brings the three column types that the tests compare to one optional double. An absent value
// gives nullopt, but so does a value of another type, so tests that depend on the type check it
// separately. Int64 values beyond 2^53 compare exactly only if a double can hold them, as 2^62
// can.
std::optional<double> number(const PropertyValue& v) {
  if (const auto* i = v.get_if<PropertyType::Int64>()) return *i ? std::optional<double>(double(**i)) : std::nullopt;
  if (const auto* f = v.get_if<PropertyType::Float32>()) return *f ? std::optional<double>(**f) : std::nullopt;
  if (const auto* d = v.get_if<PropertyType::Float64>()) return *d;
  return std::nullopt;
}

// ---------------------------------------------------------------- grids

class GridForms : public NetcdfReader, public ::testing::WithParamInterface<fx::Form> {};

TEST_P(GridForms, ReadsTheVoxetWithXFastestAndNoDataAbsent) {
  // Three different lengths, so that swapped axes show up in the bounds and in the values.
  const std::size_t nx = 4, ny = 3, nz = 5;
  const std::string file = write(fx::regular_grid(GetParam(), nx, ny, nz));
  // Compares the reader's two forms with each other; the checks below then compare the buffered
  // one with the layout.
  EXPECT_TRUE(kit::equal_in_both_forms(reader_, dir_.path(), file));
  auto feature = read(file);
  ASSERT_TRUE(feature) << feature.error().format();
  ASSERT_EQ(feature->parts.size(), 1u);
  const kit::DecodedPart& part = feature->parts[0];
  EXPECT_EQ(part.kind, geometry::PartKind::Voxet);
  EXPECT_EQ(part.name, "grid");
  EXPECT_EQ(part.origin, (geometry::Point{500000, 5600000, -100}));
  // Both are optional and are dereferenced below, so a missing one has to stop the test here.
  ASSERT_TRUE(part.bound && part.orientation);
  EXPECT_EQ(part.bound->lower, (geometry::IntPoint{0, 0, 0}));
  // The upper bound is the number of values on each axis, not the last index, which would be (3,
  // 2, 4).
  EXPECT_EQ(part.bound->upper, (geometry::IntPoint{4, 3, 5}));
  EXPECT_EQ(part.orientation->u_direction, (geometry::Vec3{25, 0, 0}));
  EXPECT_EQ(part.orientation->v_direction, (geometry::Vec3{0, 50, 0}));
  EXPECT_EQ(part.orientation->w_direction, (geometry::Vec3{0, 0, -10}));
  // Six variables are in the file, but the coordinate variables x, y and z place the grid and do
  // not become columns.
  ASSERT_EQ(part.properties.size(), 3u);
  const std::pair<const char*, PropertyType> columns[] = {
      {"amp", PropertyType::Float32}, {"count", PropertyType::Int64}, {"depth", PropertyType::Float64}};
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(part.properties[c].name, columns[c].first);
    EXPECT_EQ(part.properties[c].type, columns[c].second);
    ASSERT_EQ(part.properties[c].values.size(), nx * ny * nz);
  }
  for (std::size_t k = 0; k < nz; ++k)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t i = 0; i < nx; ++i) {
        // The file has z fastest, the voxet x fastest. Cell (1, 2, 3) is file item (1 * 3 + 2) * 5
        // + 3 = 28 and grid item 1 + 4 * (2 + 3 * 3) = 45; its value is 30201, so "amp" holds
        // 15100.5 there.
        const std::size_t item = i + nx * (j + ny * k);
        const double v = fx::value_at(i, j, k);
        const bool hole = fx::is_hole(i, j, k);
        EXPECT_EQ(number(part.properties[0].values[item]), hole ? std::nullopt : std::optional(v * 0.5)) << item;
        EXPECT_EQ(number(part.properties[1].values[item]), hole ? std::nullopt : std::optional(v)) << item;
        // "depth" has no missing_value attribute and is written without holes, so a value is
        // expected in every cell.
        EXPECT_EQ(number(part.properties[2].values[item]), std::optional(-v)) << item;
      }
}

// Grids of more than a million values, read whole: several threads reorder
// them, each over its own x slices (neither width a whole number of tiles).
TEST_P(GridForms, LargeGridsReorderedOnThreadsKeepTheirOrder) {
  struct Shape {
    std::size_t nx, ny, nz;
  };
  // 1,080,000 and 2,121,800 values. The first shape is deep in z, the second has wide x and y with
  // two layers, so the reordering meets both long and short runs along z.
  for (const Shape s : {Shape{120, 100, 90}, Shape{1030, 1030, 2}}) {
    fx::GridLayout layout = fx::regular_grid(GetParam(), s.nx, s.ny, s.nz);
    // Leaves "amp" and "count" as columns 0 and 1, one Float32 and one Int64, which are the
    // indices used below.
    std::erase_if(layout.vars, [](const fx::Var& v) { return v.name == "depth"; });
    const std::string file = write(layout, "large.nc");
    auto feature = read(file);
    ASSERT_TRUE(feature) << feature.error().format();
    const auto& columns = feature->parts.at(0).properties;
    ASSERT_EQ(columns.size(), 2u);
    const auto& amp = columns[0].values;
    const auto& count = columns[1].values;
    ASSERT_EQ(amp.size(), s.nx * s.ny * s.nz);
    ASSERT_EQ(count.size(), s.nx * s.ny * s.nz);
    // Mismatches are counted and checked once per column, as an assertion for each of millions of
    // values would be slow and would flood the output on failure.
    std::size_t wrong[2] = {};
    for (std::size_t k = 0; k < s.nz; ++k)
      for (std::size_t j = 0; j < s.ny; ++j)
        for (std::size_t i = 0; i < s.nx; ++i) {
          const std::size_t item = i + s.nx * (j + s.ny * k);
          const bool hole = fx::is_hole(i, j, k);
          const double v = fx::value_at(i, j, k);
          // Comparing for equality is exact although the column is Float32: the largest value,
          // 900019 * 0.5 = 450009.5 in the first shape, still fits a float's 24 significant bits.
          wrong[0] += number(amp[item]) != (hole ? std::nullopt : std::optional(v * 0.5));
          wrong[1] += number(count[item]) != (hole ? std::nullopt : std::optional(v));
        }
    EXPECT_EQ(wrong[0], 0u) << "amp " << s.nx << "x" << s.ny << "x" << s.nz;
    EXPECT_EQ(wrong[1], 0u) << "count " << s.nx << "x" << s.ny << "x" << s.nz;
  }
}

// Grids larger than one read, which a column of 64-bit values makes some
// four million values: whole planes for several layers at a time (16 of
// 330 layers from a mapping, then the rest), and planes too large for one
// read taken in runs of lines (2046 of 2050 lines, then the rest). Blocks of a million
// values or more are reordered on several threads, also one past the first
// layer. One column, as the blocks are the same in either form.
TEST_F(NetcdfReader, GridsLargerThanOneReadKeepTheirOrderAcrossBlocks) {
  struct Shape {
    std::size_t nx, ny, nz;
  };
  // The first shape has 4,290,000 values, a little more than one read. In the second a single x-y
  // plane has 4,202,500 values, while 2046 lines of 2050 make 4,194,300. Changing these sizes can
  // move the block borders and lose the cases.
  for (const Shape s : {Shape{130, 100, 330}, Shape{2050, 2050, 2}}) {
    fx::GridLayout layout = fx::regular_grid(fx::Form::Classic, s.nx, s.ny, s.nz);
    // Leaves "count", whose Int64 column is the 64-bit case.
    std::erase_if(layout.vars, [](const fx::Var& v) { return v.name == "amp" || v.name == "depth"; });
    const std::string file = write(layout, "larger.nc");
    auto feature = read(file);
    ASSERT_TRUE(feature) << feature.error().format();
    const auto& count = feature->parts.at(0).properties.at(0).values;
    ASSERT_EQ(count.size(), s.nx * s.ny * s.nz);
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < s.nz; ++k)
      for (std::size_t j = 0; j < s.ny; ++j)
        for (std::size_t i = 0; i < s.nx; ++i) {
          const std::size_t item = i + s.nx * (j + s.ny * k);
          // The value names its cell only partly in these sizes, but a block put in the wrong
          // place still shifts values and holes against the expected ones.
          wrong += number(count[item]) != (fx::is_hole(i, j, k) ? std::nullopt : std::optional(fx::value_at(i, j, k)));
        }
    EXPECT_EQ(wrong, 0u) << s.nx << "x" << s.ny << "x" << s.nz;
  }
}

// Every way the values lie in a file: a classic file (big-endian, read
// from a mapping), a contiguous netCDF-4 variable of either byte order (read
// from a mapping) and chunked ones (read through netCDF-C), over whole and
// partial tiles of the reordering, each value and no-data flag in place.
struct StorageCase {
  const char* name;
  fx::Form form;
  // One size for each of x, y and z. Empty leaves the storage to netCDF-C, which stores these
  // fixed-size, uncompressed variables contiguously in netCDF-4.
  std::vector<std::size_t> chunks;
  bool big_endian;
};
// Found by GoogleTest when it reports a parameter, so that a failure shows the case's name and not
// the bytes of the struct.
void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

class Storages : public NetcdfReader, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(Storages, EveryColumnKeepsItsValuesInTheGridsOrder) {
  const StorageCase& c = GetParam();
  // 27,306 values. 37 and 41 are prime, so along x and z no tile size between 1 and the full
  // length divides the grid evenly.
  const std::size_t nx = 37, ny = 18, nz = 41;
  fx::GridLayout layout = fx::regular_grid(c.form, nx, ny, nz);
  for (fx::Var& v : layout.vars) {
    // The coordinate variables have one dimension and keep the default storage; the three chunk
    // sizes are meant for the data variables.
    if (v.dims.size() != 3) continue;
    v.chunks = c.chunks;
    v.big_endian = c.big_endian;
  }
  const std::string file = write(layout);
  auto feature = read(file);
  ASSERT_TRUE(feature) << feature.error().format();
  const auto& columns = feature->parts.at(0).properties;
  ASSERT_EQ(columns.size(), 3u);
  // One counter per column, in the order "amp", "count", "depth" in which the layout defines them.
  std::size_t wrong[3] = {};
  for (std::size_t k = 0; k < nz; ++k)
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t i = 0; i < nx; ++i) {
        const std::size_t item = i + nx * (j + ny * k);
        const double v = fx::value_at(i, j, k);
        const bool hole = fx::is_hole(i, j, k);
        wrong[0] += number(columns[0].values.at(item)) != (hole ? std::nullopt : std::optional(v * 0.5));
        wrong[1] += number(columns[1].values.at(item)) != (hole ? std::nullopt : std::optional(v));
        wrong[2] += number(columns[2].values.at(item)) != std::optional(-v);
      }
  EXPECT_EQ(wrong[0], 0u) << "amp";
  EXPECT_EQ(wrong[1], 0u) << "count";
  EXPECT_EQ(wrong[2], 0u) << "depth";
  EXPECT_TRUE(kit::equal_in_both_forms(reader_, dir_.path(), file));
}

// Chunks of 7 x 9 x 11 cut 37 x 18 x 41 into 6 x 2 x 4, with the last chunks filled only 2 deep in
// x and 8 in z. Chunks of 16 x 18 x 41 span y and z whole and split x into 16, 16 and 5, so
// partial chunks occur in both cases.
const StorageCase kStorageCases[] = {
    {"Classic", fx::Form::Classic, {}, false},
    {"Netcdf4Contiguous", fx::Form::Netcdf4, {}, false},
    {"Netcdf4ContiguousBigEndian", fx::Form::Netcdf4, {}, true},
    {"Netcdf4Chunked", fx::Form::Netcdf4, {7, 9, 11}, false},
    {"Netcdf4ChunkedBigEndian", fx::Form::Netcdf4, {16, 18, 41}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Storages, ::testing::ValuesIn(kStorageCases),
                         [](const ::testing::TestParamInfo<StorageCase>& p) { return std::string(p.param.name); });

// Runs the GridForms tests once per file form, with the form's name as the suffix.
INSTANTIATE_TEST_SUITE_P(Forms, GridForms, ::testing::Values(fx::Form::Classic, fx::Form::Netcdf4),
                         [](const ::testing::TestParamInfo<fx::Form>& p) { return form_name(p.param); });

// ---------------------------------------------------------------- placements

struct PlacementCase {
  const char* name;
  // Called inside the test, so a grid is built only when its case runs.
  std::function<fx::GridLayout()> make;
  geometry::Point origin;
  // Steps from one grid index to the next, with their length: an x axis spaced by 25 has u = (25,
  // 0, 0), not a unit vector.
  geometry::Vec3 u, v, w;
};
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

std::vector<PlacementCase> placement_cases() {
  // One step in i adds 0.5 to "lon" and 0.0625 to "lat", one step in j adds 0.125 and 0.25; these
  // make u and v. The z axis still comes from the coordinate z. When the first named variable is
  // the latitude, the two change places, so the origin becomes (47, 7, -100) and u becomes
  // (0.0625, 0.5, 0).
  const geometry::Vec3 aux_u{0.5, 0.0625, 0}, aux_v{0.125, 0.25, 0}, aux_w{0, 0, -10};
  return {
      {"TwoValuesPerAxis", [] { return fx::regular_grid(fx::Form::Classic, 2, 2, 2); },
       {500000, 5600000, -100}, {25, 0, 0}, {0, 50, 0}, {0, 0, -10}},
      {"DecreasingCoordinates",
       [] {
         fx::GridLayout g = fx::regular_grid(fx::Form::Classic, 3, 2, 2);
         // The origin is the first value stored, not the smallest: 30 with a step of -10.
         g.var("x")->values = {30, 20, 10};
         g.var("y")->values = {-1.5, -3};
         return g;
       },
       {30, -1.5, -100}, {-10, 0, 0}, {0, -1.5, 0}, {0, 0, -10}},
      {"FloatCoordinates",
       [] {
         fx::GridLayout g = fx::regular_grid(fx::Form::Classic, 3, 2, 2);
         // Stored as floats, the coordinates are no longer exact: the steps 0.1 to 0.2 and 0.2 to
         // 0.3 differ by about 7e-9 and must still count as even. The expected step is therefore
         // taken from the floats, as it is about 1.5e-9 away from 0.1, more than the tolerance of
         // the comparison.
         g.var("x")->type = T::Float;
         g.var("x")->values = {0.1, 0.2, 0.3};
         return g;
       },
       {double(0.1f), 5600000, -100}, {double(0.2f) - double(0.1f), 0, 0}, {0, 50, 0}, {0, 0, -10}},
      {"AuxiliaryOverXY", [] { return fx::auxiliary_grid(fx::Form::Classic, false); }, {7, 47, -100}, aux_u, aux_v, aux_w},
      {"AuxiliaryOverYX", [] { return fx::auxiliary_grid(fx::Form::Classic, true); }, {7, 47, -100}, aux_u, aux_v, aux_w},
      {"AuxiliaryWithBlanks",
       [] { return fx::auxiliary_grid(fx::Form::Classic, false, "degrees_east", "  lon \t lat\u00A0\u3000"); },
       {7, 47, -100}, aux_u, aux_v, aux_w},
      // The first named variable in degrees north is the latitude.
      {"AuxiliaryLatitudeFirst", [] { return fx::auxiliary_grid(fx::Form::Classic, false, "degrees_north"); }, {47, 7, -100},
       {0.0625, 0.5, 0}, {0.25, 0.125, 0}, aux_w},
      // An "epsg" attribute wins over "coordinates": the plain axes are used.
      {"EpsgBeforeCoordinates",
       [] {
         // The file keeps "lon", "lat" and the "coordinates" attributes, so without the "epsg" on
         // x the origin would be (7, 47, -100).
         fx::GridLayout g = fx::auxiliary_grid(fx::Form::Classic, false);
         g.var("x")->attrs.push_back({"epsg", T::Int, {25832}, {}});
         return g;
       },
       {500000, 5600000, -100}, {25, 0, 0}, {0, 50, 0}, {0, 0, -10}},
  };
}

class Placements : public NetcdfReader, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placements, OriginAndAxes) {
  const std::string file = write(GetParam().make());
  auto feature = read(file);
  ASSERT_TRUE(feature) << feature.error().format();
  const kit::DecodedPart& part = feature->parts.at(0);
  // Compares component by component with an absolute tolerance of 1e-9. The origin is a Point and
  // is repacked as a Vec3 to use the same comparison.
  const auto near = [](const geometry::Vec3& a, const geometry::Vec3& b) {
    return std::abs(a.u - b.u) < 1e-9 && std::abs(a.v - b.v) < 1e-9 && std::abs(a.w - b.w) < 1e-9;
  };
  EXPECT_TRUE(near({part.origin.x, part.origin.y, part.origin.z}, {GetParam().origin.x, GetParam().origin.y,
                                                                    GetParam().origin.z}));
  ASSERT_TRUE(part.orientation);
  EXPECT_TRUE(near(part.orientation->u_direction, GetParam().u)) << part.orientation->u_direction.u;
  EXPECT_TRUE(near(part.orientation->v_direction, GetParam().v)) << part.orientation->v_direction.v;
  EXPECT_TRUE(near(part.orientation->w_direction, GetParam().w));
  EXPECT_TRUE(kit::equal_in_both_forms(reader_, dir_.path(), file));
}

INSTANTIATE_TEST_SUITE_P(Cases, Placements, ::testing::ValuesIn(placement_cases()),
                         [](const ::testing::TestParamInfo<PlacementCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- no data

struct NoDataCase {
  const char* name;
  fx::Form form;
  // Type of the variable; the attribute has its own type, and whether the two agree in kind
  // decides several cases.
  int type;
  std::vector<fx::Attr> attrs;
  // Put at file item 3, the one cell that may turn out absent.
  double stored;
  // Whether that cell is expected to be no data.
  bool absent;
};
void PrintTo(const NoDataCase& c, std::ostream* os) { *os << c.name; }

class NoData : public NetcdfReader, public ::testing::WithParamInterface<NoDataCase> {};

TEST_P(NoData, ValuesEqualToTheNoDataValueAreAbsent) {
  fx::GridLayout g = fx::regular_grid(GetParam().form, 2, 2, 2);
  // Erase first: it moves the elements of `vars`, and the reference taken next has to stay valid
  // until the file is written.
  std::erase_if(g.vars, [](const fx::Var& v) { return v.name == "amp" || v.name == "count"; });
  fx::Var& depth = *g.var("depth");
  depth.type = GetParam().type;
  // Replaces all attributes, so the case's own are the only source of a no-data value.
  depth.attrs = GetParam().attrs;
  // Seven cells hold 5, which none of the cases declares as no data.
  depth.values.assign(8, 5.0);
  depth.values[3] = GetParam().stored;
  auto feature = read(write(g));
  ASSERT_TRUE(feature) << feature.error().format();
  const auto& values = feature->parts.at(0).properties.at(0).values;
  ASSERT_EQ(values.size(), 8u);
  // File item 3 is (i, j, k) = (0, 1, 1): grid item 0 + 2 * (1 + 2 * 1) = 6.
  EXPECT_EQ(values[6].is_absent(), GetParam().absent);
  // An ordinary value has to stay, so a reader that marks the whole column absent fails here.
  EXPECT_FALSE(values[0].is_absent());
}

// An integer attribute matches an integer variable even at another width (Int for Int64), and a
// floating one a floating variable, but the two kinds do not match each other. The attribute must
// be one number: text or a pair of numbers declares nothing. NaN equals no value, itself included,
// so it stays a value. "_FillValue" and "missing_value" both count when a variable has both.
const NoDataCase kNoDataCases[] = {
    {"IntMissingValueInt", fx::Form::Classic, T::Int, {{"missing_value", T::Int, {-9999}, {}}}, -9999, true},
    {"ShortMissingValueShort", fx::Form::Classic, T::Short, {{"missing_value", T::Short, {-1}, {}}}, -1, true},
    {"Int64MissingValueInt", fx::Form::Netcdf4, T::Int64, {{"missing_value", T::Int, {-7}, {}}}, -7, true},
    {"FloatWithIntMissingValueIsAValue", fx::Form::Classic, T::Float, {{"missing_value", T::Int, {-9999}, {}}},
     -9999, false},
    {"IntWithFloatMissingValueIsAValue", fx::Form::Classic, T::Int, {{"missing_value", T::Double, {-9999}, {}}},
     -9999, false},
    {"FloatMissingValueFloat", fx::Form::Netcdf4, T::Float, {{"missing_value", T::Float, {-3.5}, {}}}, -3.5, true},
    {"DoubleMissingValueNaNNeverMatches", fx::Form::Classic, T::Double, {{"missing_value", T::Double, {NAN}, {}}},
     NAN, false},
    {"TextMissingValueNeverMatches", fx::Form::Classic, T::Int, {{"missing_value", T::Char, {}, {"-1"}}}, -1, false},
    {"SeveralMissingValuesAreNone", fx::Form::Classic, T::Int, {{"missing_value", T::Int, {-1, -2}, {}}}, -1, false},
    // Fill values mark cells without data as well.
    {"FillValueInt", fx::Form::Classic, T::Int, {{"_FillValue", T::Int, {-32767}, {}}}, -32767, true},
    {"FillValueDoubleNetcdf4", fx::Form::Netcdf4, T::Double, {{"_FillValue", T::Double, {1e30}, {}}}, 1e30, true},
    {"FillValueBesideMissingValue", fx::Form::Netcdf4, T::Float,
     {{"missing_value", T::Float, {-1}, {}}, {"_FillValue", T::Float, {-2}, {}}}, -2, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NoData, ::testing::ValuesIn(kNoDataCases),
                         [](const ::testing::TestParamInfo<NoDataCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- integer types

// Masks and flags come in every integer type: each is read into an Int64
// column with its value (signed or not), its no-data value absent.
struct IntegerCase {
  const char* name;
  fx::Form form;
  int type;
  std::vector<double> stored;  // file items 0..7
  // Replaces `stored[3]` when the file is written, so the number listed there is not used.
  double no_data;              // also stored at file item 3
};
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

class IntegerTypes : public NetcdfReader, public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(IntegerTypes, ReadIntoInt64Columns) {
  const IntegerCase& c = GetParam();
  fx::GridLayout g = fx::regular_grid(c.form, 2, 2, 2);
  std::erase_if(g.vars, [](const fx::Var& v) { return v.name == "amp" || v.name == "depth"; });
  fx::Var& mask = *g.var("count");
  // The reference still points to the same variable after the new name; only a lookup by "count"
  // would fail from here on.
  mask.name = "mask";
  mask.type = c.type;
  // The attribute has the variable's own type, so an unsigned no-data value is stored as unsigned.
  mask.attrs = {{"missing_value", c.type, {c.no_data}, {}}};
  mask.values = c.stored;
  mask.values[3] = c.no_data;
  const std::string file = write(g);

  // The header must announce the same column type that the read then delivers.
  auto header = parse_header(dir_.path(), file);
  ASSERT_TRUE(header) << header.error().format();
  ASSERT_EQ(header->front().properties.size(), 1u);
  EXPECT_EQ(header->front().properties[0].type, ParsedPropertyType::Int64);

  auto feature = read(file);
  ASSERT_TRUE(feature) << feature.error().format();
  const auto& column = feature->parts.at(0).properties.at(0);
  EXPECT_EQ(column.name, "mask");
  EXPECT_EQ(column.type, PropertyType::Int64);
  ASSERT_EQ(column.values.size(), 8u);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t k = 0; k < 2; ++k) {
        // The item in the file, z fastest, against the column's x fastest. Cell (0, 0, 1) is
        // stored as item 1 and read at item 4, so for UnsignedByte the 255 is expected at item 4.
        const std::size_t stored = (i * 2 + j) * 2 + k;
        const auto got = number(column.values[i + 2 * (j + 2 * k)]);
        if (stored == 3) {
          EXPECT_EQ(got, std::nullopt) << "the no-data value";
        } else {
          // Compared as a number: a sign mistake turns the unsigned byte 255 into -1 and fails
          // here.
          EXPECT_EQ(got, std::optional(c.stored[stored])) << stored;
        }
      }
  EXPECT_TRUE(kit::equal_in_both_forms(reader_, dir_.path(), file));
}

// The values sit at the edges of their types, such as -128 and 127, or 65535 and 32768, where a
// wrong sign or width changes the result. They pass through double on the way in and out, so the
// 64-bit cases use powers of two: 2^62 = 4611686018427387904 and 2^63 are exact, the largest
// UInt64 is not. The unsigned types exist only in the netCDF-4 form here.
const IntegerCase kIntegerCases[] = {
    {"ByteClassic", fx::Form::Classic, T::Byte, {-128, 127, -1, 0, 5, 6, 7, 8}, -99},
    {"ByteNetcdf4", fx::Form::Netcdf4, T::Byte, {-128, 127, -1, 0, 5, 6, 7, 8}, -99},
    {"UnsignedByte", fx::Form::Netcdf4, T::UByte, {0, 255, 128, 0, 1, 2, 3, 4}, 254},
    {"UnsignedShort", fx::Form::Netcdf4, T::UShort, {0, 65535, 32768, 0, 1, 2, 3, 4}, 65534},
    {"UnsignedInt", fx::Form::Netcdf4, T::UInt, {0, 4294967295.0, 2147483648.0, 0, 1, 2, 3, 4}, 4294967294.0},
    {"UnsignedInt64", fx::Form::Netcdf4, T::UInt64, {0, 4611686018427387904.0, 1, 0, 2, 3, 4, 5}, 7},
    // A no-data value past the signed range matches by its bits.
    {"UnsignedInt64NoDataBeyondTheSignedRange", fx::Form::Netcdf4, T::UInt64, {0, 1, 2, 0, 3, 4, 5, 6},
     9223372036854775808.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, IntegerTypes, ::testing::ValuesIn(kIntegerCases),
                         [](const ::testing::TestParamInfo<IntegerCase>& p) { return std::string(p.param.name); });

// A column the reader cannot fill is refused before any geometry is started.
TEST_F(NetcdfReader, UnreadableColumnsAreRefusedBeforeTheGeometryStarts) {
  fx::GridLayout g = fx::regular_grid(fx::Form::Netcdf4, 2, 2, 2);
  // Added behind three readable columns, so the refusal must come from a check of all columns and
  // not from reaching this one in turn. Its values stay unwritten.
  g.vars.push_back(fx::Var{"label", T::String, {"x", "y", "z"}, {}, {}});
  const std::string file = write(g);
  kit::DiscardingSink sink;
  auto parsed = reader_.parse(dir_.path(), file, sink);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "unsupported property type combination");
  // No part reached the sink, so a receiver has nothing to undo.
  EXPECT_EQ(sink.counts().parts, 0u);
}

// Asked for a chunk of its array's size, netCDF4 stores a variable as one
// chunk: here 257 MiB of floats, all one value, in a file of a few hundred
// kilobytes. It is listed and read whole.
TEST_F(NetcdfReader, AVariableInOneChunkOfMoreThan256MiBIsListedAndRead) {
  // 512 x 512 floats are 1 MiB, so the 257 x layers make 257 MiB, just above the 256 MiB that the
  // assertion below keeps the case over.
  constexpr std::size_t nx = 257, ny = 512, nz = 512;
  static_assert(nx * ny * nz * 4 > (std::size_t{256} << 20));
  // A set optional means that writing failed, hence the ASSERT_FALSE.
  const auto written = fx::write_one_chunk_grid(dir_.path() / "one_chunk.nc", nx, ny, nz, 1.5f);
  ASSERT_FALSE(written) << *written;
  auto header = parse_header(dir_.path(), "one_chunk.nc");
  ASSERT_TRUE(header) << header.error().format();
  ASSERT_EQ(header->size(), 1u);
  ASSERT_EQ(header->front().properties.size(), 1u);
  EXPECT_EQ(header->front().properties[0].name, "amp");
  // Counts the 67,371,008 values without keeping them, so the test itself does not hold a decoded
  // column of that size.
  kit::DiscardingSink sink;
  auto parsed = reader_.parse(dir_.path(), "one_chunk.nc", sink);
  ASSERT_TRUE(parsed) << parsed.error().format();
  EXPECT_EQ(sink.counts().values, nx * ny * nz);
}

// A cell never written holds the variable's fill value, which is no data.
TEST_F(NetcdfReader, UnwrittenCellsOfAVariableWithAFillValueAreAbsent) {
  fx::GridLayout g = fx::regular_grid(fx::Form::Netcdf4, 2, 2, 2);
  std::erase_if(g.vars, [](const fx::Var& v) { return v.name == "amp" || v.name == "count"; });
  // Empty values make the writer skip the variable, so its cells are left as the library fills
  // them.
  g.var("depth")->values.clear();
  // Set while the file is still being defined, which lets netCDF-C fill the cells with -999.
  g.var("depth")->attrs = {{"_FillValue", T::Double, {-999}, {}}};
  auto feature = read(write(g));
  ASSERT_TRUE(feature) << feature.error().format();
  for (const auto& v : feature->parts.at(0).properties.at(0).values) EXPECT_TRUE(v.is_absent());
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
  const char* name;
  fx::Form form;
  // Changes a valid 3 x 2 x 2 grid before it is written. The result must still be a file that
  // netCDF-C can write: where an edit alters the number of cells, the values have to be resized or
  // cleared to fit.
  std::function<void(fx::GridLayout&)> damage;
  // A part of the formatted error, not the whole text.
  const char* message;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public NetcdfReader, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, FailWithTheirMessage) {
  fx::GridLayout g = fx::regular_grid(GetParam().form, 3, 2, 2);
  GetParam().damage(g);
  const std::string file = write(g);
  const std::string error = error_of(file);
  // A successful read gives "<no error>" and fails here too.
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  // The upload form fails alike.
  auto both = kit::run_both_forms(reader_, dir_.path(), file);
  // Only the failure is checked for both forms together; the message is checked for the buffered
  // one.
  EXPECT_FALSE(both);
}

// Removes the variable but not the dimension of the same name, so others can still run along it.
// An unknown name changes nothing. Pointers from `var` do not survive it.
void drop(fx::GridLayout& g, const char* name) {
  std::erase_if(g.vars, [&](const fx::Var& v) { return v.name == name; });
}
// The number of values must equal the product of the dimension lengths, since they are written: 6
// over (x, y) or (x, z), 9 over (x, x).
void add_aux(fx::GridLayout& g, const char* name, std::vector<std::string> dims, std::vector<double> values,
             std::vector<fx::Attr> attrs) {
  g.vars.push_back(fx::Var{name, T::Double, std::move(dims), std::move(values), std::move(attrs)});
}
// `var` must exist in the grid, but the variables named in `text` need not; several cases depend
// on that.
void name_coordinates(fx::GridLayout& g, const char* var, const char* text) {
  g.var(var)->attrs.push_back({"coordinates", T::Char, {}, {text}});
}
fx::Attr units(const char* text) { return {"units", T::Char, {}, {text}}; }
const std::vector<double> kEvenAux{0, 1, 2, 3, 4, 5};  // over (x 3, y 2): steps 2 along x, 1 along y

// Where a case could fail for more than one reason, its message also fixes the order of the
// reader's checks, so moving a check can change the error a file gets.
const RefusalCase kRefusals[] = {
    {"NoTitle", fx::Form::Classic, [](fx::GridLayout& g) { g.globals.clear(); }, "No grid name found"},
    {"TitleListOfTexts", fx::Form::Netcdf4,
     [](fx::GridLayout& g) { g.globals = {{"title", T::String, {}, {"a", "b"}}}; }, "No grid name found"},
    {"NoX", fx::Form::Classic, [](fx::GridLayout& g) { drop(g, "x"); }, "No x coordinate found"},
    {"NoZBeforeDimensionTests", fx::Form::Classic,
     [](fx::GridLayout& g) {
       drop(g, "z");
       // A second defect, which would give the message about dimensions. The missing z is reported
       // instead, so all three coordinates are looked up before their dimensions are tested.
       g.var("x")->dims = {"x", "y"};
       // x now covers 3 x 2 cells and needs six values for the write.
       g.var("x")->values.resize(6);
     },
     "No z coordinate found"},
    {"XOverTwoDimensions", fx::Form::Classic,
     [](fx::GridLayout& g) {
       g.var("x")->dims = {"x", "y"};
       g.var("x")->values = {0, 1, 2, 3, 4, 5};
     },
     "Expect that there is exactly one dimension for all coordinates"},
    {"OneValueOnY", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // A dimension of its own for y, so the y of the data variables keeps its length of 2 and
       // their values still fit.
       g.dims.push_back({"single", 1});
       g.var("y")->dims = {"single"};
       g.var("y")->values = {0};
     },
     "Expect at least 2 coordinates in each direction"},
    {"IrregularX", fx::Form::Classic, [](fx::GridLayout& g) { g.var("x")->values = {0, 1, 5}; },
     "The coordinate x is not evenly spaced"},
    {"IrregularZNetcdf4", fx::Form::Netcdf4,
     [](fx::GridLayout& g) {
       // Three values are needed for uneven steps, here 1 and then 2. The data now has 18 cells
       // but only 12 values, so it is left unwritten.
       g.dims[2].second = 3;
       g.var("z")->values = {0, 1, 3};
       for (const char* n : {"amp", "count", "depth"}) g.var(n)->values.clear();
     },
     "The coordinate z is not evenly spaced"},
    {"EqualFirstValues", fx::Form::Classic, [](fx::GridLayout& g) { g.var("x")->values = {4, 4, 4}; },
     "Parallel vectors are not valid to describe a Grid."},
    {"DataOverZYX", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // 2 x 2 x 3 is still 12 cells, so the values can be written unchanged and only the order of
       // the dimensions is at fault.
       g.var("depth")->dims = {"z", "y", "x"};
     },
     "Only supports the order X/Y/Z"},
    {"DataOverXYTime", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // As long as z, so "depth" keeps its 12 cells; having three dimensions is not enough, the
       // third must be z.
       g.dims.push_back({"time", 2});
       g.var("depth")->dims = {"x", "y", "time"};
     },
     "Only supports the order X/Y/Z"},
    // The coordinate x runs along its own dimension of 3; the data's x has 4.
    {"DataLongerThanTheCoordinates", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // The data grows to 16 cells, more than the 12 values held, and is left unwritten.
       g.dims[0].second = 4;
       g.dims.push_back({"xc", 3});
       g.var("x")->dims = {"xc"};
       for (const char* n : {"amp", "count", "depth"}) g.var(n)->values.clear();
     },
     "The dimensions of amp do not match the coordinates"},
    {"DataShorterThanTheCoordinates", fx::Form::Netcdf4,
     [](fx::GridLayout& g) {
       // The opposite case: the data has one layer, while the coordinate z moves to "zc" and keeps
       // its two values.
       g.dims[2].second = 1;
       g.dims.push_back({"zc", 2});
       g.var("z")->dims = {"zc"};
       for (const char* n : {"amp", "count", "depth"}) g.var(n)->values.clear();
     },
     "The dimensions of amp do not match the coordinates"},
    // A small file declaring an axis of 2^27 values that were never written:
    // refused before 1 GiB is set aside for them.
    {"HugeUnwrittenAxis", fx::Form::Netcdf4,
     [](fx::GridLayout& g) {
       g.dims[0].second = std::size_t{1} << 27;
       g.var("x")->values.clear();
       // Chunks get storage in the file when they are written, so the axis takes up almost no
       // space on disk.
       g.var("x")->chunks = {4096};
       // The data variables run over the lengthened x as well; without them x is the only large
       // variable.
       for (const char* n : {"amp", "count", "depth"}) drop(g, n);
     },
     "netCDF value too large: variable x"},
    {"StringData", fx::Form::Netcdf4,
     [](fx::GridLayout& g) {
       // The numbers in `values` stay, but the writer skips string variables.
       g.var("count")->type = T::String;
       g.var("count")->attrs.clear();
     },
     "unsupported property type combination"},
    // 2^63: one past the largest signed 64-bit value.
    {"UnsignedValueBeyondTheSignedRange", fx::Form::Netcdf4,
     [](fx::GridLayout& g) {
       g.var("count")->type = T::UInt64;
       g.var("count")->attrs.clear();
       // Replaces the grid's values, because the -9999 in the holes does not fit an unsigned type
       // and the write would fail.
       g.var("count")->values.assign(12, 1);
       // File item 4 is cell (1, 0, 0). A double holds 2^63 exactly, so it is stored as meant.
       g.var("count")->values[4] = 9223372036854775808.0;
     },
     "The variable count holds the value 9223372036854775808, beyond the range of 64-bit signed integers"},
    {"CoordinatesNotText", fx::Form::Classic,
     [](fx::GridLayout& g) { g.var("amp")->attrs.push_back({"coordinates", T::Int, {1}, {}}); },
     "`coordinates` attribute should be a string"},
    {"CoordinatesNamingThree", fx::Form::Classic,
     [](fx::GridLayout& g) { name_coordinates(g, "amp", "lon lat height"); },
     "`coordinates` attribute should reference two variables"},
    {"CoordinatesInTwoOrders", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // Neither "lon" nor "lat" is in this grid, yet the error is about the two orders: the
       // attributes are compared before the variables are looked up.
       name_coordinates(g, "amp", "lon lat");
       name_coordinates(g, "count", "lat lon");
     },
     "Doesn't support multiple coordinate systems in the same file"},
    {"CoordinatesVariableMissing", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // The first named variable is present and complete, so the error can only come from the
       // second.
       add_aux(g, "lon", {"x", "y"}, kEvenAux, {units("degrees_east")});
       name_coordinates(g, "amp", "lon lat");
     },
     "Variable lat not found"},
    {"CoordinatesWithoutUnits", fx::Form::Classic,
     [](fx::GridLayout& g) {
       add_aux(g, "lon", {"x", "y"}, kEvenAux, {});
       add_aux(g, "lat", {"x", "y"}, kEvenAux, {});
       name_coordinates(g, "amp", "lon lat");
     },
     "Coordinates must have the units attributes"},
    {"CoordinatesWithNumericUnits", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // "lat" has no units at all, but the error is about the type of those of "lon", the first
       // one named.
       add_aux(g, "lon", {"x", "y"}, kEvenAux, {{"units", T::Int, {3}, {}}});
       add_aux(g, "lat", {"x", "y"}, kEvenAux, {});
       name_coordinates(g, "amp", "lon lat");
     },
     "The units attribute must be a string"},
    {"CoordinateOverOtherDimensions", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // x and z have the lengths 3 and 2, the same as x and y, so a check of lengths alone would
       // let this pass.
       add_aux(g, "lon", {"x", "z"}, kEvenAux, {units("degrees_east")});
       add_aux(g, "lat", {"x", "y"}, kEvenAux, {});
       name_coordinates(g, "amp", "lon lat");
     },
     "Coordinate must reference exactly the X & Y dimensions"},
    {"CoordinateOverXTwice", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // The right number of dimensions and both of them known, but y is not among them. 3 x 3
       // cells need nine values.
       add_aux(g, "lon", {"x", "x"}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {units("degrees_east")});
       add_aux(g, "lat", {"x", "y"}, kEvenAux, {});
       name_coordinates(g, "amp", "lon lat");
     },
     "Coordinate must reference exactly the X & Y dimensions"},
    // The auxiliary variables run over the data's x of 4, the coordinate x has 3.
    {"AuxiliaryLongerThanTheCoordinates", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // The data variables are too long as well, but the message names "lat", so the auxiliary
       // variables are compared with the coordinates before the data is.
       g.dims[0].second = 4;
       g.dims.push_back({"xc", 3});
       g.var("x")->dims = {"xc"};
       for (const char* n : {"amp", "count", "depth"}) g.var(n)->values.clear();
       add_aux(g, "lon", {"x", "y"}, {0, 1, 2, 3, 4, 5, 6, 7}, {units("degrees_east")});
       add_aux(g, "lat", {"x", "y"}, {0, 1, 2, 3, 4, 5, 6, 7}, {});
       name_coordinates(g, "amp", "lon lat");
     },
     "The dimensions of lat do not match the coordinates"},
    {"IrregularLatitude", fx::Form::Classic,
     [](fx::GridLayout& g) {
       add_aux(g, "lon", {"x", "y"}, kEvenAux, {units("degrees_east")});
       // The last value, at (2, 1), would be 5 with steps of 2 along x and 1 along y. The first
       // row and column are even, so a test of those alone would miss it.
       add_aux(g, "lat", {"x", "y"}, {0, 1, 2, 3, 4, 6}, {});
       name_coordinates(g, "amp", "lon lat");
     },
     "The coordinate lat is not evenly spaced"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// The file is opened through the root-folder check: a name leading out of
// the root, or a link inside it to a file outside, is refused by both entry
// points before netCDF-C sees a path.
TEST_F(NetcdfReader, FilesOutsideTheRootFolderAreRefused) {
  oxa::testing::TempDir outside("oxa-netcdf-outside-");
  // A valid grid that would read well inside the root: the refusals below are due to where it
  // lies.
  ASSERT_FALSE(fx::write_netcdf(outside.path() / "grid.nc", fx::regular_grid(fx::Form::Classic, 2, 2, 2)));
  std::filesystem::create_symlink(outside.path() / "grid.nc", dir_.path() / "link.nc");
  // Climbs out of the root and into the other temporary folder, which is expected to lie beside
  // it.
  const std::string escaping = "../" + outside.path().filename().string() + "/grid.nc";
  // Three ways out: a relative path with "..", a symbolic link inside the root, and an absolute
  // path.
  for (const std::string& name : {escaping, std::string("link.nc"), (outside.path() / "grid.nc").string()}) {
    auto parsed = read(name);
    ASSERT_FALSE(parsed) << name;
    const auto* cause = parsed.error().cause_as<ParserError>();
    ASSERT_NE(cause, nullptr) << parsed.error().format();
    // The reader must name the cause, a path outside the root, and not just fail to open the file.
    EXPECT_NE(cause->as<parser_error::NonLocalPath>(), nullptr) << parsed.error().format();
    auto header = parse_header(dir_.path(), name);
    ASSERT_FALSE(header) << name;
    EXPECT_NE(header.error().cause_as<ParserError>(), nullptr) << header.error().format();
  }
  // A missing file and a folder are refused before netCDF-C sees them.
  EXPECT_FALSE(read("missing.nc"));
  std::filesystem::create_directory(dir_.path() / "folder.nc");
  auto folder = read("folder.nc");
  ASSERT_FALSE(folder);
  ASSERT_NE(folder.error().cause_as<ParserError>(), nullptr) << folder.error().format();
  // A folder lies inside the root, so it gets another cause than the paths above.
  EXPECT_NE(folder.error().cause_as<ParserError>()->as<parser_error::InvalidFile>(), nullptr);
}

// ---------------------------------------------------------------- hostile files

// netCDF-4 grids with what makes netCDF-C read outside the root folder, hang
// or grow without bound, added with HDF5 after netCDF-C wrote them; and an
// HDF5 file whose superblock declares driver information of 4 GiB. The
// header listing and both reader forms refuse each with its cause; they run
// in a child with 1 GiB of address space and 30 s.
struct HostileFile {
  const char* name;
  // Gets the finished grid file open for writing and a folder outside the root with the files to
  // point to.
  std::function<void(hid_t file, const std::filesystem::path& outside)> add;  // none: the superblock case
  const char* message;
};
void PrintTo(const HostileFile& c, std::ostream* os) { *os << c.name; }

class HostileFiles : public NetcdfReader, public ::testing::WithParamInterface<HostileFile> {
 protected:
  // Writes the case's file into the root and returns its name. HDF5 is called directly here, next
  // to netCDF-C.
  std::string make() {
    const std::filesystem::path file = dir_.path() / "hostile.nc";
    // Covers the HDF5 calls as well, since netCDF-C uses the same library. write_netcdf takes the
    // lock again further down, so it must be one that a thread can take twice.
    helper::netcdf::Lock lock;
    if (!GetParam().add) {
      // A version 0 superblock whose driver information block, appended to
      // the file, declares 0xFFFFFF00 bytes.
      const hid_t f = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
      H5Fclose(f);
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(bytes.at(8), 0) << "a version 0 superblock";
      const std::uint64_t at = bytes.size();
      // In a version 0 superblock with 8-byte addresses, 24 bytes of fixed fields and three
      // addresses come before the address of the driver information, so it starts at byte 48. It
      // is written least significant byte first and points to the old end of the file, where the
      // block is appended.
      for (int i = 0; i < 8; ++i) bytes[24 + 3 * 8 + i] = static_cast<char>(at >> (8 * i));
      // The length of 16 is given explicitly, as the text starts with zero bytes and would
      // otherwise end up empty.
      bytes += std::string("\0\0\0\0\0\xff\xff\xff" "NCSAmult", 16);
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the name is returned.
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
      return "hostile.nc";
    }
    std::filesystem::create_directories(outside_.path());
    // Existing targets, so links and external storage are not refused merely for pointing to
    // nothing. 4096 bytes are what the external dataset of 512 doubles asks for. Opening the FIFO
    // beside it to read would block until someone writes.
    std::ofstream(outside_.path() / "secret.bin", std::ios::binary) << std::string(4096, 'S');
    ::mkfifo((outside_.path() / "fifo").c_str(), 0600);
    const hid_t secret = H5Fcreate((outside_.path() / "secret.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    H5Gclose(H5Gcreate2(secret, "/group", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    H5Fclose(secret);
    if (auto failed = fx::write_netcdf(file, fx::regular_grid(fx::Form::Netcdf4, 3, 2, 2))) ADD_FAILURE() << *failed;
    // Opened only after write_netcdf has closed it, and closed again before the reader gets the
    // name.
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    GetParam().add(f, outside_.path());
    H5Fclose(f);
    return "hostile.nc";
  }

  // The death test's child runs the fixture again and ends by _Exit: its
  // folders go in here.
  oxa::testing::TempDirForChildren children_;
  oxa::testing::TempDir outside_{"oxa-netcdf-outside-"};
};

// Runs in the child and reports by exit code: 0 if the header listing and the read of both forms
// failed with the expected text, otherwise 1. A hang ends by the alarm's signal, which is not an
// exit with 0 either. The limits apply to the whole process and are not lifted, so this must not
// be called in the test process itself.
[[noreturn]] void read_bounded(const NetcdfParser& reader, const std::filesystem::path& root, const std::string& name,
                               const std::string& expected) {
  ::alarm(30);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve their shadow memory far beyond this cap.
  const rlimit limit{1u << 30, 1u << 30};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
  auto header = parse_header(root, name);
  const std::string header_error = header ? "<listed>" : header.error().message();
  auto both = kit::run_both_forms(reader, root, name);
  const std::string read_error = both ? "<read>" : both.error().format();
  // Shows both results in the output of a failed death test, as the exit code alone does not tell
  // which one was wrong.
  std::fprintf(stderr, "header: %s\nread: %s\n", header_error.c_str(), read_error.c_str());
  const bool named = header_error.find(expected) != std::string::npos && read_error.find(expected) != std::string::npos;
  // Ends without destructors, so the fixture's folders are not removed from here.
  std::_Exit(named ? 0 : 1);
}

TEST_P(HostileFiles, AreRefusedByTheHeaderAndBothForms) {
  const std::string file = make();
  // The child is started afresh and runs the test up to the EXPECT_EXIT again, so it does not
  // inherit the state of other threads from a bare fork. It therefore makes its own file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_bounded(reader_, dir_.path(), file, GetParam().message), ::testing::ExitedWithCode(0), "");
}

const HostileFile kHostileFiles[] = {
    {"ExternalLinkToAFifo",
     [](hid_t f, const std::filesystem::path& outside) {
       // Following the link means opening the FIFO, which would hang until the alarm.
       H5Lcreate_external((outside / "fifo").c_str(), "/group", f, "/far", H5P_DEFAULT, H5P_DEFAULT);
     },
     "HDF5 external links are not followed: /far"},
    {"ExternalLinkToAGroup",
     [](hid_t f, const std::filesystem::path& outside) {
       // This target is a valid HDF5 file with that group, so following the link would succeed and
       // lead outside the root.
       H5Lcreate_external((outside / "secret.h5").c_str(), "/group", f, "/far", H5P_DEFAULT, H5P_DEFAULT);
     },
     "HDF5 external links are not followed: /far"},
    {"ExternalStorage",
     [](hid_t f, const std::filesystem::path& outside) {
       const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
       // The dataset's bytes come from the outside file: 512 doubles of 8 bytes are the 4096
       // declared here.
       H5Pset_external(dcpl, (outside / "secret.bin").c_str(), 0, 4096);
       const hsize_t n = 512;
       const hid_t space = H5Screate_simple(1, &n, nullptr);
       // The dataset is closed as soon as it is made. An open one would keep the file open beyond
       // H5Fclose in `make`.
       H5Dclose(H5Dcreate2(f, "/leak", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
       H5Sclose(space);
       H5Pclose(dcpl);
     },
     "HDF5 datasets with external storage are refused: /leak"},
    {"VirtualDataset",
     [](hid_t f, const std::filesystem::path& outside) {
       const hsize_t n = 12;
       const hid_t space = H5Screate_simple(1, &n, nullptr);
       const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
       // Maps all 12 values to a dataset in another file; reading the view would open that file.
       H5Pset_virtual(dcpl, space, (outside / "secret.h5").c_str(), "/data", space);
       H5Dclose(H5Dcreate2(f, "/view", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
       H5Pclose(dcpl);
       H5Sclose(space);
     },
     "HDF5 virtual datasets are refused: /view"},
    {"GroupHardLinkedToTheRoot",
     [](hid_t f, const std::filesystem::path&) {
       H5Gclose(H5Gcreate2(f, "/sub", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
       // Makes a cycle: a walk by names would go from /sub/loop to /sub/loop/sub/loop and on
       // without end.
       H5Lcreate_hard(f, "/", f, "/sub/loop", H5P_DEFAULT, H5P_DEFAULT);
     },
     "Damaged HDF5 file: the group /sub/loop is reached by more than one link"},
    {"ChunkOfAGibibyteForSixValues",
     [](hid_t f, const std::filesystem::path&) {
       // 2^27 doubles are 1,073,741,824 bytes for 6 * 8 = 48 bytes of data. The dimension is
       // unlimited because HDF5 does not accept a chunk longer than a fixed one.
       const hsize_t n = 6, unlimited = H5S_UNLIMITED, chunk = hsize_t{1} << 27;
       const hid_t space = H5Screate_simple(1, &n, &unlimited);
       const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
       H5Pset_chunk(dcpl, 1, &chunk);
       H5Dclose(H5Dcreate2(f, "/wide", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT));
       H5Pclose(dcpl);
       H5Sclose(space);
     },
     "HDF5 chunk too large: \"/wide\" is stored in chunks of 1073741824 bytes for 48 bytes of data"},
    {"DriverInformationOfFourGibibytes", {},
     "Damaged HDF5 file: the superblock's driver information does not fit the file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileFiles, ::testing::ValuesIn(kHostileFiles),
                         [](const ::testing::TestParamInfo<HostileFile>& p) { return std::string(p.param.name); });

// A block whose memory cannot be had ends the read with a text, in a
// process whose address space leaves less room than the block takes: the
// reader neither throws nor ends the process.
[[noreturn]] void read_short_of_memory(const NetcdfParser& reader, const std::filesystem::path& root,
                                       const std::string& name, const std::string& expected) {
  ::alarm(30);
  // The first number is the size of the process's address space in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  // Leaves 8 MiB above what is already mapped, half of the 16 MiB block. It has to be measured in
  // this process just before the limit is set, as a fixed limit could stop the process earlier or
  // leave room for the block.
  const rlim_t room = static_cast<rlim_t>(pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + (8u << 20));
  const rlimit limit{room, room};
  ::setrlimit(RLIMIT_AS, &limit);
  // Keeps no values, so the reader's own block is the large request here.
  kit::DiscardingSink sink;
  auto done = reader.parse(root, name, sink);
  const std::string error = done ? "<read>" : done.error().format();
  std::fprintf(stderr, "read: %s\n", error.c_str());
  // A read that succeeds gives "<read>" and exits with 1, so the test also fails if the limit did
  // not bite.
  std::_Exit(error.find(expected) != std::string::npos ? 0 : 1);
}

TEST_F(NetcdfReader, ABlockThatCannotBeHadEndsTheReadWithItsText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory rules out RLIMIT_AS";
#endif
  // 16 layers of 512 x 512 floats: a block of 16 MiB.
  fx::GridLayout g = fx::regular_grid(fx::Form::Classic, 512, 512, 16);
  // One column is enough: "amp" with 512 * 512 * 16 = 4,194,304 values, the number in the expected
  // text.
  std::erase_if(g.vars, [](const fx::Var& v) { return v.name == "count" || v.name == "depth"; });
  const std::string file = write(g, "large.nc");
  // The child runs this test again from the start and makes a folder of its own.
  oxa::testing::TempDirForChildren children;
  // Also gives the child a fresh address space to measure, free of what earlier tests have mapped.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_short_of_memory(reader_, dir_.path(), file, "Not enough memory for a block of 4194304 values"),
              ::testing::ExitedWithCode(0), "");
}

// A file without any three-dimensional variable is a voxet without columns.
TEST_F(NetcdfReader, AGridWithoutDataVariablesHasNoColumns) {
  fx::GridLayout g = fx::regular_grid(fx::Form::Classic, 2, 3, 2);
  for (const char* n : {"amp", "count", "depth"}) drop(g, n);
  auto feature = read(write(g));
  ASSERT_TRUE(feature) << feature.error().format();
  EXPECT_TRUE(feature->parts.at(0).properties.empty());
  // The size comes from the coordinates alone, as there is no data variable to take it from.
  EXPECT_EQ(feature->parts.at(0).bound->upper, (geometry::IntPoint{2, 3, 2}));
}

// ---------------------------------------------------------------- header

struct HeaderCase {
  const char* name;
  fx::Form form;
  // Edits a valid 2 x 2 x 2 grid; the file is only listed, not read.
  std::function<void(fx::GridLayout&)> change;
  // The expected code; nullopt means that the entry has no SRS at all.
  std::optional<std::int32_t> epsg;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class Headers : public NetcdfReader, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(Headers, TheSrsComesFromEpsgOrCoordinates) {
  fx::GridLayout g = fx::regular_grid(GetParam().form, 2, 2, 2);
  GetParam().change(g);
  auto header = parse_header(dir_.path(), write(g));
  ASSERT_TRUE(header) << header.error().format();
  ASSERT_EQ(header->size(), 1u);
  const FileHeaderEntry& e = header->front();
  if (!GetParam().epsg) {
    EXPECT_FALSE(e.srs);
    // Without an SRS there is nothing more to compare, and going on would dereference an empty
    // optional.
    return;
  }
  ASSERT_TRUE(e.srs);
  EXPECT_EQ(e.srs->proj, "+init=epsg:" + std::to_string(*GetParam().epsg));
  EXPECT_EQ(e.srs->epsg, GetParam().epsg);
}

void epsg_on(fx::GridLayout& g, const char* var, fx::Attr a) {
  // Sets the name here, so the cases give just a type and a value.
  a.name = "epsg";
  g.var(var)->attrs.push_back(std::move(a));
}

// A code counts if it is an integer or a text with a whole number, a plus sign allowed, and stands
// on a coordinate variable. A floating type, a fraction, a negative number or a place on a data
// variable gives no SRS. With "coordinates" the SRS is 4326 even though these grids have no "lon"
// or "lat": the header does not look the variables up.
const HeaderCase kHeaderCases[] = {
    {"None", fx::Form::Classic, [](fx::GridLayout&) {}, std::nullopt},
    {"IntOnX", fx::Form::Classic, [](fx::GridLayout& g) { epsg_on(g, "x", {"", T::Int, {25832}, {}}); }, 25832},
    {"ShortOnZ", fx::Form::Netcdf4, [](fx::GridLayout& g) { epsg_on(g, "z", {"", T::Short, {3035}, {}}); }, 3035},
    {"TextWithPlus", fx::Form::Classic, [](fx::GridLayout& g) { epsg_on(g, "x", {"", T::Char, {}, {"+2056"}}); },
     2056},
    {"TextWithFraction", fx::Form::Classic, [](fx::GridLayout& g) { epsg_on(g, "x", {"", T::Char, {}, {"2056.0"}}); },
     std::nullopt},
    {"Float", fx::Form::Classic, [](fx::GridLayout& g) { epsg_on(g, "x", {"", T::Double, {2056}, {}}); },
     std::nullopt},
    {"Negative", fx::Form::Classic, [](fx::GridLayout& g) { epsg_on(g, "x", {"", T::Int, {-1}, {}}); },
     std::nullopt},
    {"OnADataVariable", fx::Form::Classic, [](fx::GridLayout& g) { epsg_on(g, "amp", {"", T::Int, {2056}, {}}); },
     std::nullopt},
    {"CoordinatesGiveWgs84", fx::Form::Classic, [](fx::GridLayout& g) { name_coordinates(g, "amp", "lon lat"); },
     4326},
    {"UnusableEpsgThenCoordinates", fx::Form::Classic,
     [](fx::GridLayout& g) {
       // Unlike a usable "epsg", which wins over "coordinates", this one is passed over and the
       // other attribute decides.
       epsg_on(g, "x", {"", T::Int, {-1}, {}});
       name_coordinates(g, "amp", "lon lat");
     },
     4326},
};

INSTANTIATE_TEST_SUITE_P(Cases, Headers, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& p) { return std::string(p.param.name); });

TEST_F(NetcdfReader, TheHeaderListsTitleGlobalsAndDataVariables) {
  fx::GridLayout g = fx::regular_grid(fx::Form::Netcdf4, 2, 2, 2);
  // Six globals, of which five are expected back in file order. "pair" holds two numbers and is
  // left out; the single string in "names" is listed like plain text. The title is both the
  // entry's name and an attribute.
  g.globals = {{"history", T::Char, {}, {"made here"}},
               {"title", T::Char, {}, {"Basin"}},
               {"cells", T::Int, {8}, {}},
               {"scale", T::Double, {0.5}, {}},
               {"pair", T::Int, {1, 2}, {}},
               {"names", T::String, {}, {"one"}}};
  g.var("count")->type = T::UByte;
  g.var("count")->attrs.clear();
  // The grid's values include -9999, which does not fit an unsigned byte and would make the write
  // fail.
  g.var("count")->values.clear();
  g.vars.push_back(fx::Var{"label", T::String, {"x", "y", "z"}, {}, {}});
  // The last argument makes it variable-length, so it is expected as a column of integer lists.
  g.vars.push_back(fx::Var{"ragged", T::Int, {"x", "y", "z"}, {}, {}, true});
  // Over all three dimensions but of characters, and not expected among the properties; the next
  // one is numeric but has only two dimensions and is left out as well.
  g.vars.push_back(fx::Var{"chars", T::Char, {"x", "y", "z"}, {}, {}});
  g.vars.push_back(fx::Var{"flat", T::Double, {"x", "y"}, {}, {}});
  auto header = parse_header(dir_.path(), write(g));
  ASSERT_TRUE(header) << header.error().format();
  ASSERT_EQ(header->size(), 1u);
  const FileHeaderEntry& e = header->front();
  EXPECT_EQ(e.name, "Basin");
  EXPECT_EQ(e.geometry_type, GeometryType::Voxet);
  EXPECT_EQ(e.z_axis_code(), 0);
  EXPECT_EQ(e.read_offset_start, -1);
  EXPECT_EQ(e.read_offset_end, -1);
  namespace fav = geometry::feature_attribute_value;
  const std::vector<HeaderAttribute> attributes = {
      {"history", fav::String{"made here"}, HeaderAttributeKind::String},
      {"title", fav::String{"Basin"}, HeaderAttributeKind::String},
      {"cells", fav::Integer{8}, HeaderAttributeKind::Int},
      {"scale", fav::Float{0.5}, HeaderAttributeKind::Float},
      {"names", fav::String{"one"}, HeaderAttributeKind::String},
  };
  EXPECT_EQ(e.attributes, attributes);
  using K = geometry::FeaturePropertyKind;
  // The listing is wider than what can be read: "label" appears here as a String column, while
  // parsing a file with such a variable is refused.
  const std::vector<HeaderProperty> properties = {
      {"amp", K::Vertex, ParsedPropertyType::Float32},  {"count", K::Vertex, ParsedPropertyType::Int64},
      {"depth", K::Vertex, ParsedPropertyType::Float64}, {"label", K::Vertex, ParsedPropertyType::String},
      {"ragged", K::Vertex, ParsedPropertyType::VecInt64},
  };
  EXPECT_EQ(e.properties, properties);
}

TEST_F(NetcdfReader, AHeaderWithoutTitleIsRefused) {
  for (const fx::Form form : {fx::Form::Classic, fx::Form::Netcdf4}) {
    fx::GridLayout g = fx::regular_grid(form, 2, 2, 2);
    // There is a global attribute, just not the title. The header gives another message here than
    // the reader, which says "No grid name found".
    g.globals = {{"other", T::Char, {}, {"x"}}};
    auto header = parse_header(dir_.path(), write(g));
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(), "Unnamed geometry");
  }
}

}  // namespace
}  // namespace oxa::parsers::netcdf
