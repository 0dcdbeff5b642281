// Voxets, GSurfs and SGrids: the axis arithmetic, the PROPERTY blocks, and
// whole objects with their companion files read in both forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "grid_fixtures.hpp"
#include "oxa/geometry/s_grid.hpp"
#include "oxa/geometry/voxet.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/gocad/geom_info.hpp"
#include "oxa/parsers/gocad/gocad_parser.hpp"
#include "oxa/parsers/gocad/grid.hpp"
#include "oxa/parsers/gocad/header.hpp"
#include "oxa/parsers/gocad/s_grid.hpp"
#include "oxa/parsers/gocad/stream.hpp"
#include "oxa/parsers/gocad/voxet.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::gocad {
namespace {

namespace geo = geometry;
namespace kit = oxa::testing::reader_kit;
using test::be_floats;
using test::be_shorts;
using test::GridFixture;

// Header records of `text`, which must outlive them.
std::vector<GocadRecord> records_of(const std::string& text) {
  // The check on the parse is an EXPECT because a function that returns a value cannot use ASSERT.
  // After a failure the caller still goes on with whatever records were put in `out`.
  std::vector<GocadRecord> out;
  auto parsed = parse_record_batch(text, true, out);
  EXPECT_TRUE(parsed.has_value());
  return out;
}

// ---- axis arithmetic -------------------------------------------------------

struct AxisCase {
  // Becomes the last part of the GoogleTest name through the lambda at the end of the suite, so it
  // has to be unique in its suite and made of letters, digits and underscores.
  const char* name;
  std::string lines;  // after the HEADER block
  GocadObjectType type = GocadObjectType::Voxet;
  // The expected counts as whole numbers, with the lower corner fixed at (0, 0, 0). A fractional
  // count of 10.5 is expected as 11 here, while the step along that axis still divides by 10.5.
  geo::IntPoint upper;
  // Expected steps per node: the axis vector times (max - min) / count. With AXIS_U 100 0 0, a
  // range of 0 to 1 and 11 nodes, the step is 100 / 11, so the divisor is the count and not the
  // count less one.
  geo::Vec3 u, v, w;
  geo::Point origin;
};
// GoogleTest finds PrintTo by argument-dependent lookup and calls it when it shows a parameter.
// Without it, the parameter would be dumped as raw bytes.
void PrintTo(const AxisCase& c, std::ostream* os) { *os << c.name; }

// Only the counts have to be given. `extra` follows AXIS_N and brings its own line end, as in
// "ZPOSITIVE Elevation\n"; `o` replaces the whole origin line and has no line end, since the
// format adds it.
std::string axes(std::string_view n, std::string_view extra = "", std::string_view o = "AXIS_O 0 0 0") {
  return fmt::format("{}\nAXIS_U 100 0 0\nAXIS_V 0 50 0\nAXIS_W 0 0 10\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N {}\n{}", o, n,
                     extra);
}

class VoxetAxes : public ::testing::TestWithParam<AxisCase> {};

TEST_P(VoxetAxes, GiveBoundOrientationAndOrigin) {
  const AxisCase& c = GetParam();
  // Held in a named local because the records refer to its characters until the last use of
  // `records`. The HEADER block in front is for build_geom_info; the error cases further down call
  // voxet_geometry alone and do without it.
  const std::string text = "HEADER {\nname:g\n}\n" + c.lines;
  const auto records = records_of(text);
  auto info = build_geom_info(records, ZAxisKind::Spatial, c.type);
  ASSERT_TRUE(info) << info.error().message();
  // The z scale carries the ZPOSITIVE choice into the geometry. An origin of 5 6 7 is expected as
  // (5, 6, -7) without that line and as (5, 6, 7) with ZPOSITIVE Elevation, and W changes its sign
  // in the same way.
  auto g = voxet_geometry(records, c.type, info->z_scale());
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->bound.lower, (geo::IntPoint{0, 0, 0}));
  EXPECT_EQ(g->bound.upper, c.upper);
  // Steps such as 100 / 11 have no exact double, so they are compared within 1e-9 per component.
  // The origins are small whole numbers that a change of sign leaves exact, which is why they are
  // compared with EXPECT_EQ.
  auto near = [](const geo::Vec3& a, const geo::Vec3& b) {
    return std::abs(a.u - b.u) < 1e-9 && std::abs(a.v - b.v) < 1e-9 && std::abs(a.w - b.w) < 1e-9;
  };
  EXPECT_TRUE(near(g->orientation.u_direction, c.u)) << geo::debug(g->orientation.u_direction);
  EXPECT_TRUE(near(g->orientation.v_direction, c.v)) << geo::debug(g->orientation.v_direction);
  EXPECT_TRUE(near(g->orientation.w_direction, c.w)) << geo::debug(g->orientation.w_direction);
  EXPECT_EQ(g->origin, c.origin);
}

// In the flat cases su and sv are the scales (max - min) / count, not step lengths: for 10 10 1
// both are 1 / 10, so W is (0, 0, 0.1). The expected signs fit cross products of the axes as
// written, before z is mirrored: V x W gives +x and U x W gives -y, and a mirrored W would turn
// both round. A GSurf has one layer too, yet keeps its own W, here (0, 0, 10) mirrored to (0, 0,
// -10).
INSTANTIATE_TEST_SUITE_P(
    Examples, VoxetAxes,
    ::testing::Values(
        AxisCase{"depth", axes("11 6 3"), GocadObjectType::Voxet, {11, 6, 3}, {100.0 / 11, 0, 0}, {0, 50.0 / 6, 0},
                 {0, 0, -10.0 / 3}, {0, 0, 0}},
        AxisCase{"elevation", axes("11 6 3", "ZPOSITIVE Elevation\n"), GocadObjectType::Voxet, {11, 6, 3},
                 {100.0 / 11, 0, 0}, {0, 50.0 / 6, 0}, {0, 0, 10.0 / 3}, {0, 0, 0}},
        AxisCase{"origin_mirrored", axes("11 6 3", "", "AXIS_O 5 6 7"), GocadObjectType::Voxet, {11, 6, 3},
                 {100.0 / 11, 0, 0}, {0, 50.0 / 6, 0}, {0, 0, -10.0 / 3}, {5, 6, -7}},
        AxisCase{"origin_elevation", axes("11 6 3", "ZPOSITIVE Elevation\n", "AXIS_O 5 6 7"), GocadObjectType::Voxet,
                 {11, 6, 3}, {100.0 / 11, 0, 0}, {0, 50.0 / 6, 0}, {0, 0, 10.0 / 3}, {5, 6, 7}},
        // A single node along W: W becomes unit(U x V) * min(su, sv), along +z.
        AxisCase{"flat_w", axes("10 10 1", "ZPOSITIVE Elevation\n"), GocadObjectType::Voxet, {10, 10, 1}, {10, 0, 0},
                 {0, 5, 0}, {0, 0, 0.1}, {0, 0, 0}},
        AxisCase{"flat_u", axes("1 10 10"), GocadObjectType::Voxet, {1, 10, 10}, {0.1, 0, 0}, {0, 5, 0}, {0, 0, -1},
                 {0, 0, 0}},
        // U x W, not W x U: along -y.
        AxisCase{"flat_v", axes("10 1 10"), GocadObjectType::Voxet, {10, 1, 10}, {10, 0, 0}, {0, -0.1, 0},
                 {0, 0, -1}, {0, 0, 0}},
        AxisCase{"fractional_count", axes("10.5 6 3"), GocadObjectType::Voxet, {11, 6, 3}, {100 / 10.5, 0, 0},
                 {0, 50.0 / 6, 0}, {0, 0, -10.0 / 3}, {0, 0, 0}},
        AxisCase{"gsurf_two_counts",
                 "ORIGIN 1 2 3\nAXIS_U 100 0 0\nAXIS_V 0 50 0\nAXIS_W 0 0 10\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 20 "
                 "30\n",
                 GocadObjectType::GSurf2D, {20, 30, 1}, {5, 0, 0}, {0, 50.0 / 30, 0}, {0, 0, -10}, {1, 2, -3}}),
    [](const ::testing::TestParamInfo<AxisCase>& p) { return std::string(p.param.name); });

struct AxisError {
  const char* name;
  std::string lines;
  GocadObjectType type;
  // Compared as a whole, not as a prefix, so a change of wording in the parser has to be made here
  // as well.
  std::string message;
};
void PrintTo(const AxisError& c, std::ostream* os) { *os << c.name; }

class VoxetAxisErrors : public ::testing::TestWithParam<AxisError> {};

TEST_P(VoxetAxisErrors, AreRefused) {
  const AxisError& c = GetParam();
  const auto records = records_of(c.lines);
  // The z scale is passed as a plain -1, so no geometry info has to be built first and the lines
  // need no HEADER block.
  auto g = voxet_geometry(records, c.type, -1.0);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), c.message);
}

// A count of 1 on one axis is replaced by a cross product, which needs the two other axes: 1 1 10
// leaves only one, and (1, 0, 0) with (2, 0, 0) has no normal. The nan count matters because `n <
// 1` is false for nan, so a check written that way would let it through. Equal AXIS_MIN and
// AXIS_MAX would give a step of zero length.
INSTANTIATE_TEST_SUITE_P(
    Examples, VoxetAxisErrors,
    ::testing::Values(
        AxisError{"one_dimensional", axes("1 1 10"), GocadObjectType::Voxet,
                  "One dimensional grids are not yet supported."},
        AxisError{"parallel", "AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 2 0 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\n"
                              "AXIS_N 10 10 1\n",
                  GocadObjectType::Voxet, "Parallel vectors are not valid to describe a Grid."},
        AxisError{"gsurf_three_counts",
                  "ORIGIN 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 2 2 2\n",
                  GocadObjectType::GSurf2D, "No valid AXIS_N entry found"},
        AxisError{"missing_axis", "AXIS_O 0 0 0\nAXIS_V 0 1 0\n", GocadObjectType::Voxet, "No valid AXIS_U entry found"},
        AxisError{"zero_nodes", axes("0 10 10"), GocadObjectType::Voxet,
                  "Invalid AXIS_N entry: the node count 0 of axis U is below 1"},
        AxisError{"nan_nodes", axes("10 nan 10"), GocadObjectType::Voxet,
                  "Invalid AXIS_N entry: the node count nan of axis V is below 1"},
        AxisError{"no_extent",
                  "AXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\nAXIS_MIN 0 0 0.5\nAXIS_MAX 1 1 0.5\n"
                  "AXIS_N 2 2 2\n",
                  GocadObjectType::Voxet, "Invalid AXIS_MIN and AXIS_MAX entries: axis W runs from 0.5 to 0.5"}),
    [](const ::testing::TestParamInfo<AxisError>& p) { return std::string(p.param.name); });

TEST(AxisEntries, TakeTheFirstUsableLine) {
  const std::string text = "AXIS_N 10 10\nAXIS_O 1 x 3\nAXIS_O 4 5 6\n";
  const auto records = records_of(text);
  auto two = find_axis_entry(records, "AXIS_N", 2);
  ASSERT_TRUE(two);
  // Two values were asked for, and the third place is filled with 1. Read as node counts, 10 10
  // therefore means a grid of one layer.
  EXPECT_EQ(*two, (std::array<double, 3>{10, 10, 1}));
  // A line with fewer values than asked for is not usable, and no second AXIS_N line follows, so
  // the same text that served for two values is an error for three.
  auto three = find_axis_entry(records, "AXIS_N", 3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "No valid AXIS_N entry found");
  // The line "1 x 3" is passed over because x is not a number, and the search goes on to "4 5 6"
  // instead of stopping at the first line with the right keyword.
  auto origin = find_axis_entry(records, "AXIS_O", 3);
  ASSERT_TRUE(origin);
  EXPECT_EQ(*origin, (std::array<double, 3>{4, 5, 6}));
}

// ---- region flags ----------------------------------------------------------

struct FlagCase {
  const char* name;
  std::size_t file_bytes;
  // Signed, as a header can declare negative numbers. The array takes esize * array_length bytes
  // from `offset` on; bytes in front of it and after it belong to the file but not to the flags.
  std::int64_t offset, esize, array_length;
  bool ok;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class RegionFlagFiles : public ::testing::TestWithParam<FlagCase> {};

TEST_P(RegionFlagFiles, ReadExactlyTheDeclaredArray) {
  const FlagCase& c = GetParam();
  oxa::testing::TempDir dir{"gocad_region_flags"};
  std::string bytes(c.file_bytes, '\0');
  // 251 is a prime, so the pattern does not repeat at a power of two. A chunk that is read twice,
  // skipped or shifted by such a size therefore shows up when the bytes are compared.
  for (std::size_t n = 0; n < bytes.size(); ++n) bytes[n] = static_cast<char>(n % 251);
  // The stream is a temporary, closed at the end of the statement, so the bytes are on file before
  // open_region_flags looks at its size.
  std::ofstream(dir.path() / "flags@@", std::ios::binary) << bytes;
  GocadGeomInfo info(GocadObjectType::SGrid);
  info.region_flags_file = "flags@@";
  info.region_flags_offset = c.offset;
  info.region_flags_esize = c.esize;
  info.region_flags_bit_length = 8 * c.esize;
  info.region_flags_array_length = c.array_length;
  // Given out of bit order on purpose, to make the expected list below show that the regions are
  // sorted by bit and not kept in header order.
  info.regions = {{"c", 3}, {"a", 1}, {"b", 2}};
  auto header = region_flags_header(info);
  // One of the two element counts is set to the array length itself, so the comparison of the
  // flags with the grid's elements agrees and the outcome rests on offset, record size, length and
  // file size.
  auto file = open_region_flags(info, dir.path(), FlaggedElements{0, static_cast<std::uint64_t>(c.array_length)});
  if (!c.ok) {
    // Either step may be the one to refuse: the header for numbers that make no sense, the opening
    // for a file that does not fit. The message is taken from the header when both fail, and is
    // the same for both.
    ASSERT_FALSE(header && file);
    EXPECT_EQ((header ? file.error() : header.error()).message(), "Voxet Region Flags data is corrupt.");
    return;
  }
  ASSERT_TRUE(header) << header.error().message();
  ASSERT_TRUE(file) << file.error().message();
  // Regions by bit number.
  EXPECT_EQ(header->regions, (std::vector<geo::Region>{{"a", 1}, {"b", 2}, {"c", 3}}));
  std::string read;
  std::size_t chunks = 0;
  auto done = read_region_flags(*file, [&](std::span<const std::uint8_t> chunk) -> helper::Result<void> {
    read.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    // A caller can treat each chunk as whole records and need not carry a rest over to the next
    // one.
    EXPECT_EQ(chunk.size() % static_cast<std::size_t>(c.esize), 0u);
    ++chunks;
    return {};
  });
  ASSERT_TRUE(done) << done.error().message();
  // Checks both ends of the range. With offset 1000, size 4 and length 100 the bytes 1000 to 1399
  // are expected, and the 3600 bytes behind them must not be passed on.
  EXPECT_EQ(read, bytes.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.esize * c.array_length)));
}

// The chunk case holds 1200000 bytes, more than 1 MiB, in records of three; no power of two is a
// multiple of 3, so a cut at one would split a record. The short file ends at 1398 where the array
// needs 1000 + 4 * 100 = 1400. In the overflow case 8 * 2^61 is 2^64, which wraps to 0 in 64 bits
// and would seem to fit in a file of any size.
INSTANTIATE_TEST_SUITE_P(
    Examples, RegionFlagFiles,
    ::testing::Values(FlagCase{"offset_1000", 5000, 1000, 4, 100, true},
                      // Records of three bytes never straddle two chunks.
                      FlagCase{"chunks_of_whole_records", 3 * 400000, 0, 3, 400000, true},
                      FlagCase{"two_bytes_short", 1398, 1000, 4, 100, false},
                      FlagCase{"zero_size_records", 100, 0, 0, 10, false},
                      FlagCase{"negative_length", 100, 0, 4, -1, false},
                      FlagCase{"length_overflows", 100, 0, 8, std::int64_t{1} << 61, false}),
    [](const ::testing::TestParamInfo<FlagCase>& p) { return std::string(p.param.name); });

// ---- property headers ------------------------------------------------------

struct HeaderCase {
  const char* name;
  std::string lines;
  // Validity is more than a readable encoding: the property without a name has the encoding f4 and
  // is still not valid.
  bool valid;
  bool short_block;
  std::string encoding;  // "i1u", "i2s", "f4" ..., or why the values cannot be read
};

std::string describe(const std::expected<GridValueEncoding, std::string>& e) {
  // The reason stands in for the encoding on failure, so one string comparison covers both
  // outcomes. An unsigned two-byte integer gives "i2u" and a float "f4", which has no sign letter.
  if (!e) return e.error();
  return fmt::format("{}{}{}", e->integer ? "i" : "f", e->size, e->integer ? (e->is_signed ? "s" : "u") : "");
}
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class PropertyHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PropertyHeaders, DecideWhatIsRead) {
  const HeaderCase& c = GetParam();
  const auto records = records_of(c.lines);
  // Parsing succeeds even for properties that cannot be read. Whether a property is usable is
  // decided afterwards from its header, so one odd property does not cost the rest of the grid.
  auto headers = parse_grid_property_headers(records, true);
  ASSERT_TRUE(headers) << headers.error().message();
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ(is_valid(headers->front()), c.valid);
  EXPECT_EQ(is_short_block_property(headers->front()), c.short_block);
  EXPECT_EQ(describe(grid_value_encoding(headers->front())), c.encoding);
}

// Name, file and size only: the type is left for each case to add. Used alone it is the case of
// four-byte values without a PROP_ETYPE, which cannot be told apart as float or integer.
const std::string kIeee = "PROPERTY 1 p\nPROP_FILE 1 f\nPROP_ESIZE 1 4\n";
// The size decides first: one and two bytes are integers even when PROP_ETYPE says IEEE, and only
// four bytes need a type to choose between float and integer. A missing PROP_SIGNED means
// unsigned. A PROP_ESIZE in front of its PROPERTY line is not attached to the property. Type words
// are matched without regard to case, as "ieee" and "IEEE" show.
INSTANTIATE_TEST_SUITE_P(
    Rules, PropertyHeaders,
    ::testing::Values(HeaderCase{"ieee_by_type", kIeee + "PROP_TYPE 1 IEEE\n", true, false, "f4"},
                      HeaderCase{"ieee_by_etype", kIeee + "PROP_ETYPE 1 ieee\n", true, false, "f4"},
                      HeaderCase{"ascii_format", kIeee + "PROP_ETYPE 1 IEEE\nPROP_FORMAT 1 Ascii\n", false, false,
                                 "its PROP_FORMAT is Ascii, not RAW"},
                      HeaderCase{"float_storage", kIeee + "PROP_ETYPE 1 IEEE\nPROP_STORAGE_TYPE 1 Float\n", true, false, "f4"},
                      HeaderCase{"esize_before_property", "PROP_ESIZE 1 4\nPROPERTY 1 p\nPROP_FILE 1 f\nPROP_ETYPE 1 IEEE\n",
                                 false, false, "it has no PROP_ESIZE"},
                      HeaderCase{"no_name", "PROPERTY 1\nPROP_FILE 1 f\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\n", false, false,
                                 "f4"},
                      HeaderCase{"short_block",
                                 "PROPERTY 1 p\nPROP_FILE 1 f\nPROP_ESIZE 1 2\nPROP_SIGNED 1 1\nPROP_STORAGE_TYPE 1 Short\n"
                                 "INTERPOLATION_METHOD Block\n",
                                 true, true, "i2s"},
                      // Shorts read linearly are codes all the same.
                      HeaderCase{"short_not_block",
                                 "PROPERTY 1 p\nPROP_FILE 1 f\nPROP_ESIZE 1 2\nPROP_SIGNED 1 1\nPROP_STORAGE_TYPE 1 Short\n",
                                 true, false, "i2s"},
                      HeaderCase{"octet_as_gocad_writes_it",
                                 "PROPERTY 1 p\nPROP_FILE 1 f\nPROP_ESIZE 1 1\nPROP_SIGNED 1 0\nPROP_ETYPE 1 IEEE\n"
                                 "PROP_FORMAT 1 RAW\nPROP_STORAGE_TYPE 1 Octet\n",
                                 true, false, "i1u"},
                      HeaderCase{"signed_octet", "PROPERTY 1 p\nPROP_FILE 1 f\nPROP_ESIZE 1 1\nPROP_SIGNED 1 1\n", true, false,
                                 "i1s"},
                      HeaderCase{"unsigned_short", "PROPERTY 1 p\nPROP_FILE 1 f\nPROP_ESIZE 1 2\n", true, false, "i2u"},
                      HeaderCase{"four_byte_integer", kIeee + "PROP_ETYPE 1 Integer\nPROP_SIGNED 1 1\n", true, false, "i4s"},
                      HeaderCase{"four_byte_octet_type", kIeee + "PROP_ETYPE 1 octet\n", true, false, "i4u"},
                      HeaderCase{"eight_bytes", "PROPERTY 1 p\nPROP_FILE 1 f\nPROP_ESIZE 1 8\nPROP_ETYPE 1 IEEE\n", false,
                                 false, "its PROP_ESIZE 8 is not 1, 2 or 4"},
                      HeaderCase{"four_bytes_without_type", kIeee, false, false, "its 4-byte values have no PROP_ETYPE"},
                      HeaderCase{"four_bytes_of_text", kIeee + "PROP_ETYPE 1 Ascii\n", false, false,
                                 "its 4-byte values have the PROP_ETYPE Ascii"},
                      HeaderCase{"octet_of_text", "PROPERTY 1 p\nPROP_FILE 1 f\nPROP_ESIZE 1 1\nPROP_ETYPE 1 char\n", false,
                                 false, "its 1-byte values have the PROP_ETYPE char"},
                      HeaderCase{"ieee_stored_short", kIeee + "PROP_ETYPE 1 IEEE\nPROP_STORAGE_TYPE 1 Short\n", false, false,
                                 "its 4-byte IEEE values have the PROP_STORAGE_TYPE Short"}),
    [](const ::testing::TestParamInfo<HeaderCase>& p) { return std::string(p.param.name); });

TEST(PropertyHeaderErrors, HaveTheirMessages) {
  // Unlike an unreadable encoding, each of these ends the parse of all the headers. The byte 0xFF
  // cannot occur in UTF-8, and it is tried in a bare and in a quoted name.
  const std::pair<std::string, std::string> cases[] = {
      {"PROPERTY 1 p\nPROP_ALIGNMENT 1 points\n", "Unexpected value for PROP_ALIGNMENT: points"},
      {"PROPERTY 1 p\nPROP_NO_DATA_VALUE 1 x\n", "Failed to parse nodata value"},
      {"PROPERTY 1 p\xff\n", "Could not convert property name to utf8"},
      {"PROPERTY 1 \"p\xff\"\n", "Could not convert property name to utf8"},
      {"AXIS_N 1 2 3\n", "No Property-Headers found"},
  };
  for (const auto& [lines, message] : cases) {
    const auto records = records_of(lines);
    auto headers = parse_grid_property_headers(records, true);
    ASSERT_FALSE(headers) << lines;
    EXPECT_EQ(headers.error().message(), message);
  }
}

TEST(PropertyColumns, IntegerNoDataIsTruncatedAndHeightsAreLeftOut) {
  const std::string text =
      "PROPERTY 1 a\nPROP_FILE 1 f\nPROP_ESIZE 1 2\nPROP_SIGNED 1 1\nPROP_STORAGE_TYPE 1 short\n"
      "INTERPOLATION_METHOD block\nPROP_NO_DATA_VALUE 1 -99.7\n"
      "PROPERTY 2 Z\nPROP_FILE 2 z\nPROP_ESIZE 2 4\nPROP_ETYPE 2 IEEE\n"
      "PROPERTY 3 b\nPROP_FILE 3 g\nPROP_ESIZE 3 2\nPROP_SIGNED 3 1\nPROP_STORAGE_TYPE 3 short\n"
      "INTERPOLATION_METHOD block\n";
  const auto records = records_of(text);
  auto headers = parse_grid_property_headers(records, true);
  ASSERT_TRUE(headers);
  // For a GSurf the property Z holds the heights, so it gets no column. From there on, column and
  // header indices differ: column 1 is header 2.
  auto columns = make_grid_property_columns(*headers, GocadObjectType::GSurf2D, std::nullopt, {});
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ((*columns)[0].property.name(), "a");
  EXPECT_EQ((*columns)[1].property.name(), "b");
  // Two-byte values are widened to a 64-bit column; the size in the file has no bearing on the
  // column type.
  EXPECT_EQ((*columns)[0].property.property_type(), geo::PropertyType::Int64);
  // -99.7 is cut towards zero to -99. Rounding or flooring would give -100 and mark the wrong
  // value as missing.
  EXPECT_EQ(std::get<std::int64_t>((*headers)[0].no_data_value), -99);
  // Property b has no PROP_NO_DATA_VALUE line and takes the default of -9999, as an integer
  // because its values are integers.
  EXPECT_EQ(std::get<std::int64_t>((*headers)[2].no_data_value), -9999);
}

// Headers named by `names` (nullopt: a PROPERTY line without a name).
std::vector<GridPropertyHeader> named(std::vector<std::optional<std::string>> names) {
  std::vector<GridPropertyHeader> out;
  for (auto& n : names) {
    GridPropertyHeader h;
    // Only the name is set, as the search for the height property is meant to depend on nothing
    // else; the other fields keep their defaults.
    h.name = std::move(n);
    out.push_back(std::move(h));
  }
  return out;
}

struct HeightCase {
  std::string_view name;
  std::vector<std::optional<std::string>> names;
  std::optional<std::size_t> height;  // index of the height property
};

class HeightProperty : public ::testing::TestWithParam<HeightCase> {};

TEST_P(HeightProperty, IsTheFirstHeaderNamedWOrZ) {
  const HeightCase& c = GetParam();
  // Has to outlive `found`, which points into this vector.
  const auto headers = named(c.names);
  const GridPropertyHeader* found = find_height_property(headers);
  EXPECT_EQ(has_height_property(headers), c.height.has_value());
  if (!c.height) {
    EXPECT_EQ(found, nullptr);
    return;
  }
  // Compares addresses, not contents, so a pointer to an equal header at another index would fail.
  EXPECT_EQ(found, &headers[*c.height]);
}

// File order decides, not a preference for W: with Z before W the result is index 0. Names must
// match exactly, so "z", "Zone" and "Z " with a trailing blank are ordinary properties, and a
// header without a name is passed over.
INSTANTIATE_TEST_SUITE_P(
    Names, HeightProperty,
    ::testing::Values(HeightCase{"none", {}, std::nullopt}, HeightCase{"z_after_porosity", {"porosity", "Z"}, 1},
                      HeightCase{"first_of_w_and_z", {"Z", "W"}, 0},
                      HeightCase{"unnamed_before_w", {std::nullopt, "W"}, 1},
                      HeightCase{"lower_case", {"z", "w"}, std::nullopt},
                      HeightCase{"longer_names", {"Zone", "WZ", "Z "}, std::nullopt}),
    [](const ::testing::TestParamInfo<HeightCase>& p) { return std::string(p.param.name); });

record::PropertyEntry entry(std::string_view keyword, std::vector<std::string_view> words) {
  // Keyword and words are views, so callers must pass text that outlives the record. The cases
  // below use string literals, which last for the whole run.
  return record::PropertyEntry{keyword, std::move(words)};
}

struct PointsFileCase {
  std::string_view name;
  std::vector<GocadRecord> records;
  std::string expected;  // the name, or the error text
  bool found = true;
};

class PointsFile : public ::testing::TestWithParam<PointsFileCase> {};

TEST_P(PointsFile, IsTheFirstValueOfTheFirstLine) {
  const PointsFileCase& c = GetParam();
  auto path = points_file_path(c.records);
  // The alternative is printed on a mismatch: the path if one was found against expectation, the
  // error text if not.
  ASSERT_EQ(path.has_value(), c.found) << (path ? *path : path.error().message());
  EXPECT_EQ(path ? *path : path.error().message(), c.expected);
}

// The first POINTS_FILE line settles the matter. When it has no value the result is an error, even
// though a usable line follows; the axis entries behave differently and skip lines they cannot
// use. Further words on the line, such as "x", are ignored.
INSTANTIATE_TEST_SUITE_P(
    Lines, PointsFile,
    ::testing::Values(
        PointsFileCase{"first_line",
                       {entry("AXIS_N", {"1", "1", "1"}), entry("POINTS_FILE", {"pts@@", "x"}),
                        entry("POINTS_FILE", {"other"})},
                       "pts@@"},
        PointsFileCase{"absent", {entry("AXIS_N", {"1", "1", "1"}), entry("FLAGS_FILE", {"f"})}, "Points file not found",
                       false},
        PointsFileCase{"without_name", {entry("POINTS_FILE", {}), entry("POINTS_FILE", {"other"})},
                       "No POINTS_FILE name provided", false},
        PointsFileCase{"not_utf8", {entry("POINTS_FILE", {"p\xff"})}, "Could not convert POINTS_FILE name to utf8",
                       false}),
    [](const ::testing::TestParamInfo<PointsFileCase>& p) { return std::string(p.param.name); });

struct FaceSetCase {
  std::string_view name;
  std::string data;
  // Expected cell numbers with their faces, in the order of the text. Empty for the cases that
  // fail.
  std::vector<std::pair<std::uint64_t, geo::SplitFace>> pairs;
  std::string error;  // empty: the pairs are read
};

class SplitFaces : public ::testing::TestWithParam<FaceSetCase> {};

TEST_P(SplitFaces, ArePushedInTextOrderOrFailWithTheirMessages) {
  const FaceSetCase& c = GetParam();
  // An upper corner of 20 2 2 counts nodes and gives 19 * 1 * 1 = 19 cells, numbered 0 to 18, so
  // that the cells 3 to 14 used in the cases lie inside the grid.
  auto grid = geo::BufferedSGrid::create(geo::GeometryHeader{"g", {}, {}, geo::Point{}, false},
                                         geo::GridBound{{0, 0, 0}, {20, 2, 2}}, std::nullopt, false, 1, false);
  ASSERT_TRUE(grid);
  // The declared length is 3 for every case and is only reported in events and errors. The case
  // with two pairs is read without complaint, so the length is not held against the number of
  // pairs.
  const FaceSet set{"f", 3, true, c.data, c.pairs.size()};
  // Must be in place before read_split_faces runs, or its events would be lost.
  helper::tracing::ScopedCapture capture;
  auto done = read_split_faces(set, *grid);
  if (!c.error.empty()) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(grid->split_face_sets.size(), 1u);
  const geo::SplitFaceSet& read = grid->split_face_sets[0];
  EXPECT_TRUE(read.sided);
  std::vector<std::pair<std::uint64_t, geo::SplitFace>> pairs;
  // `cells` and `faces` are parallel arrays: the entries with the same index form one pair.
  for (std::size_t n = 0; n < read.cells.size(); ++n) pairs.emplace_back(read.cells[n], read.faces[n]);
  EXPECT_EQ(pairs, c.pairs);

  std::size_t cell_faces = 0;
  for (const auto& e : capture.events()) {
    if (e.message == "parsing and inserting split face") {
      EXPECT_EQ(e.level, helper::tracing::Level::Debug);
      ASSERT_EQ(e.fields.size(), 3u);
      EXPECT_EQ(e.fields[0].value, "f");
      // The declared length comes out as given, while the third field holds the size of the text
      // in bytes, not the text itself.
      EXPECT_EQ(e.fields[1].value, "3");
      EXPECT_EQ(e.fields[2].value, std::to_string(c.data.size()));
    }
    if (e.message.starts_with("Cell face: ")) {
      EXPECT_EQ(e.level, helper::tracing::Level::Trace);
      ++cell_faces;
    }
  }
  // Each pair has to leave exactly one trace event, whatever blanks stand between the tokens.
  EXPECT_EQ(cell_faces, c.pairs.size());
}

// A face is stored as twice its number, plus one for the minus side: "0+" is 0, "1-" is 3 and "2-"
// is 5. A missing sign counts as plus, so "1" is 2. Tabs, line ends, vertical tabs and form feeds
// all separate tokens. Face numbers end at 2, which makes "3+" an error, and a cell without a face
// fails with the whole text in its message, line end included.
INSTANTIATE_TEST_SUITE_P(
    Data, SplitFaces,
    ::testing::Values(
        FaceSetCase{"three_pairs",
                    "12 0+\n13 1\n14 2-\n",
                    {{12, geo::SplitFace{0}}, {13, geo::SplitFace{2}}, {14, geo::SplitFace{5}}},
                    ""},
        FaceSetCase{"pairs_across_blanks", " 3\t1-\r\n\v4\f0 ", {{3, geo::SplitFace{3}}, {4, geo::SplitFace{0}}}, ""},
        FaceSetCase{"odd_token", "12 0+ 13\n", {}, "Invalid Split Face:name=f, length=3, data=12 0+ 13\n"},
        FaceSetCase{"bad_face", "12 3+\n", {}, "Invalid SGrid: Invalid Face number: \"3+\""}),
    [](const ::testing::TestParamInfo<FaceSetCase>& p) { return std::string(p.param.name); });

// ---- whole objects ---------------------------------------------------------

class GridObjects : public ::testing::Test {
 protected:
  helper::Result<geo::SubdividedGeometry> read(const GridFixture& f, const GocadParser& parser = {}) {
    // Files are overwritten by name, so a test can change its fixture and read again in the same
    // directory. A file dropped from the fixture between two reads would stay there.
    f.write(dir_.path(), "object.gp");
    return parser.parse_file(dir_.path(), "object.gp").wait();
  }
  std::string error_of(const GridFixture& f) {
    auto r = read(f);
    // "<ok>" makes an unexpected success show up as a plain text mismatch instead of reaching for
    // an error that is not there.
    return r ? "<ok>" : r.error().message();
  }
  // GoogleTest makes a new fixture object for each test, so each test starts with a directory of
  // its own.
  oxa::testing::TempDir dir_{"gocad_grids"};
};

// The cast to NullableColumn<T> is not checked, so T has to be the column's real value type: float
// for Float32 and std::int64_t for Int64. Check the property type first where it is in doubt.
// Missing values come out as nullopt.
template <class T>
std::vector<std::optional<T>> items(const geo::BufferedProperty& p) {
  std::vector<std::optional<T>> out;
  const auto& column = static_cast<const geo::NullableColumn<T>&>(p.column());
  for (std::size_t n = 0; n < column.len(); ++n) out.push_back(column.get(n));
  return out;
}

TEST_F(GridObjects, VoxetReadsPropertiesAndRegionFlags) {
  const GridFixture f = test::voxet_fixture();
  auto g = read(f);
  ASSERT_TRUE(g) << g.error().format();
  ASSERT_EQ(g->parts.size(), 1u);
  const auto* vox = g->parts[0].get<geo::BufferedVoxet>();
  ASSERT_NE(vox, nullptr);
  EXPECT_EQ(vox->bound.upper, (geo::IntPoint{3, 2, 2}));
  EXPECT_EQ(g->header.origin, (geo::Point{5, 6, -7}));
  ASSERT_EQ(vox->header.properties.size(), 2u);
  const auto porosity = items<float>(vox->header.properties[0].property);
  ASSERT_EQ(porosity.size(), 12u);
  EXPECT_EQ(porosity[0], 0.1f);
  // -99999.99 as a 32-bit float matches the header's value.
  EXPECT_EQ(porosity[2], std::nullopt);
  EXPECT_EQ(porosity[11], 1.2f);
  const auto facies = items<std::int64_t>(vox->header.properties[1].property);
  ASSERT_EQ(facies.size(), 12u);
  // The facies property names no no-data value, so the default of -9999 applies to its shorts.
  EXPECT_EQ(facies[3], std::nullopt);
  EXPECT_EQ(facies[11], -12);
  ASSERT_TRUE(vox->region_flags);
  EXPECT_EQ(vox->region_flags->regions, (std::vector<geo::Region>{{"base", 0}, {"top", 1}}));
  // The offset is kept as the header gives it, although `data` starts at the first flag and no
  // longer holds the four bytes in front.
  EXPECT_EQ(vox->region_flags->flag_offset, 4u);
  const auto& bytes = vox->region_flags->data;
  // 12 nodes of two bytes each. The "XXXX" in front and the "tail" behind the array must both be
  // gone.
  ASSERT_EQ(bytes.size(), 24u);
  // Byte 22 opens the record of node 11, written as the pair (11 % 2, 11). A slip of even one byte
  // at the offset would change these two.
  EXPECT_EQ(bytes[22], 1);
  EXPECT_EQ(bytes[23], 11);
  // Works on the files that read() left in the directory, so it has to come after it.
  EXPECT_TRUE(kit::equal_in_both_forms(GocadParser{}, dir_.path(), "object.gp"));
}

// Octets, shorts and four-byte integers become Int64 columns beside the
// float one, each value by its own size and sign.
TEST_F(GridObjects, CodedVoxetReadsEveryPropertyByItsEncoding) {
  const GridFixture f = test::coded_voxet_fixture();
  auto g = read(f);
  ASSERT_TRUE(g) << g.error().format();
  const auto* vox = g->parts[0].get<geo::BufferedVoxet>();
  ASSERT_NE(vox, nullptr);
  using I = std::vector<std::optional<std::int64_t>>;
  const auto none = std::nullopt;
  // The values that show the sign rules: 40000 - 65536 comes back as -25536 from the signed short,
  // 40000 stays as it is in the unsigned one, and 4294967295 needs the 64-bit column. Facies 255
  // and cell_id -1 are missing by their own no-data values, the -9999 in region by the default;
  // tilt has no such entry and keeps its -1.
  const std::pair<std::string, I> integers[] = {
      {"facies", I{0, 1, 2, none, 200, 3, 3, 2, 1, 0, none, 254}},
      {"tilt", I{-1, -128, 127, 0, 5, -5, 1, 2, 3, 4, 6, 7}},
      {"region", I{-2, -25536, 7, none, 0, 1, 2, 3, 4, 5, 6, 32767}},
      {"count", I{65535, 40000, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"cell_id", I{none, 2147483647, -2147483648LL, 100000, -100000, 5, 6, 7, 8, 9, 10, 11}},
      {"hash", I{4294967295LL, 3000000000LL, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  ASSERT_EQ(vox->header.properties.size(), 7u);
  const auto& porosity = vox->header.properties[1].property;
  EXPECT_EQ(porosity.name(), "porosity");
  EXPECT_EQ(items<float>(porosity), (std::vector<std::optional<float>>{0.5f, 0.25f, std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (std::size_t n = 0; n < std::size(integers); ++n) {
    // Porosity, a float, sits at index 1 and is checked above, so the integer properties after the
    // first are one place further on: tilt is entry 1 here and property 2 in the grid.
    const auto& p = vox->header.properties[n == 0 ? 0 : n + 1].property;
    EXPECT_EQ(p.name(), integers[n].first);
    // Guards the unchecked cast in items() on the next line.
    ASSERT_EQ(p.property_type(), geo::PropertyType::Int64) << integers[n].first;
    EXPECT_EQ(items<std::int64_t>(p), integers[n].second) << integers[n].first;
  }
  EXPECT_TRUE(kit::equal_in_both_forms(GocadParser{}, dir_.path(), "object.gp"));
}

TEST_F(GridObjects, GSurfReadsHeightsAndOtherProperties) {
  const GridFixture f = test::gsurf_fixture();
  auto g = read(f);
  ASSERT_TRUE(g) << g.error().format();
  const auto* grid = g->parts[0].get<geo::BufferedVoxet>();
  ASSERT_NE(grid, nullptr);
  ASSERT_TRUE(grid->elevation);
  std::vector<std::optional<double>> heights;
  for (std::size_t n = 0; n < grid->elevation->len(); ++n) heights.push_back(grid->elevation->get(n));
  // No ZPOSITIVE and W pointing up: heights are mirrored.
  EXPECT_EQ(heights, (std::vector<std::optional<double>>{-1.5, std::nullopt, -3.0, -4.0, -5.25, -6.0}));
  // Only porosity is left, since Z went into the elevation and must not appear as a property as
  // well.
  ASSERT_EQ(grid->header.properties.size(), 1u);
  EXPECT_EQ(grid->header.properties[0].property.name(), "porosity");
  EXPECT_EQ(items<float>(grid->header.properties[0].property)[2], std::nullopt);
  EXPECT_TRUE(kit::equal_in_both_forms(GocadParser{}, dir_.path(), "object.gp"));
}

TEST_F(GridObjects, SGridReadsNodesFlagsAndSplitData) {
  const GridFixture f = test::sgrid_fixture();
  auto g = read(f);
  ASSERT_TRUE(g) << g.error().format();
  const auto* grid = g->parts[0].get<geo::BufferedSGrid>();
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->bound.upper, (geo::IntPoint{3, 2, 2}));
  ASSERT_EQ(grid->points.size(), 12u);
  // z mirrored without ZPOSITIVE.
  EXPECT_EQ(grid->points[11], (geo::Point{20, 10, -100}));
  ASSERT_TRUE(grid->node_flags);
  // Four bytes of flags for each of the 12 nodes.
  EXPECT_EQ(grid->node_flags->flag_data.size(), 48u);
  ASSERT_EQ(grid->split_nodes.size(), 2u);
  // The node number runs fastest along i, then j, then k. The first SPLIT line names node (1, 0,
  // 1), and 1 + 3 * (0 + 2 * 1) is 7.
  EXPECT_EQ(grid->split_nodes[0].node, 1u + 3u * (0u + 2u * 1u));
  EXPECT_EQ(grid->split_nodes[0].position, (geo::Point{10.5, 0.5, -100}));
  // The two sets share the name fault1, one plain and one sided. A name may occur once in each
  // kind; twice in the same kind is an error, which the faults below cover.
  ASSERT_EQ(grid->split_face_sets.size(), 2u);
  // Counted over both sets, two pairs in one and one in the other, so that the test does not
  // depend on the order in which the sets are kept.
  std::size_t entries = 0;
  for (const auto& s : grid->split_face_sets) entries += s.cells.size();
  EXPECT_EQ(entries, 3u);
  EXPECT_FALSE(grid->point_aligned);
  ASSERT_EQ(grid->header.properties.size(), 1u);
  // A cell-aligned property has one value per cell, and 3 x 2 x 2 nodes enclose 2 * 1 * 1 = 2
  // cells.
  EXPECT_EQ(items<float>(grid->header.properties[0].property),
            (std::vector<std::optional<float>>{12.5f, std::nullopt}));
  ASSERT_TRUE(grid->region_flags);
  EXPECT_EQ(grid->region_flags->data.size(), 2u);
  EXPECT_TRUE(kit::equal_in_both_forms(GocadParser{}, dir_.path(), "object.gp"));
}

// Two properties of 3 MiB + 1 KiB and one of half that are read in turns
// of one chunk each; every value lands in its own column in file order.
TEST_F(GridObjects, InterleavedPropertyFilesReadExactly) {
  // 786688 values. The float files are no whole number of MiB, so they end in a short piece, and
  // the file of shorts is half as long and runs out while the others still have data.
  constexpr std::size_t kValues = (3 * 1048576 + 1024) / 4;  // 256 x 7 x 439
  std::vector<float> a(kValues), b(kValues);
  std::vector<std::int16_t> c(kValues);
  // The three patterns differ, so a piece that lands in the wrong column shows. None of the values
  // is the default no-data value of -9999: `a` and `c` are not negative, and the half in `b` keeps
  // it off whole numbers. The column values can therefore be compared directly.
  for (std::size_t n = 0; n < kValues; ++n) {
    a[n] = static_cast<float>(n) * 0.5f;
    b[n] = -static_cast<float>(n % 10007) - 0.5f;
    c[n] = static_cast<std::int16_t>(n % 30000);
  }
  GridFixture f;
  // The product of the AXIS_N counts has to equal kValues, or the sizes of the property files
  // would not match the grid.
  f.object = "GOCAD Voxet 1\nHEADER {\nname:big\n}\nAXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\n"
             "AXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 256 7 439\n"
             "PROPERTY 1 a\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 a@@\n"
             "PROPERTY 2 b\nPROP_ESIZE 2 4\nPROP_ETYPE 2 IEEE\nPROP_FILE 2 b@@\n"
             "PROPERTY 3 c\nPROP_ESIZE 3 2\nPROP_SIGNED 3 1\nPROP_STORAGE_TYPE 3 short\nINTERPOLATION_METHOD block\n"
             "PROP_FILE 3 c@@\nEND\n";
  f.files["a@@"] = be_floats(a);
  f.files["b@@"] = be_floats(b);
  f.files["c@@"] = be_shorts(c);
  ASSERT_EQ(f.files["a@@"].size(), 3u * 1048576 + 1024);
  auto g = read(f);
  ASSERT_TRUE(g) << g.error().format();
  const auto* vox = g->parts[0].get<geo::BufferedVoxet>();
  ASSERT_NE(vox, nullptr);
  const auto& ca = vox->header.properties[0].property.column_as<geo::PropertyType::Float32>();
  const auto& cb = vox->header.properties[1].property.column_as<geo::PropertyType::Float32>();
  const auto& cc = vox->header.properties[2].property.column_as<geo::PropertyType::Int64>();
  // The lengths are asserted first because std::equal below takes only the start of the second
  // range and would run past a shorter column.
  ASSERT_EQ(ca.len(), kValues);
  ASSERT_EQ(cb.len(), kValues);
  ASSERT_EQ(cc.len(), kValues);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), ca.values().begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), cb.values().begin()));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), cc.values().begin(), [](std::int16_t x, std::int64_t y) { return x == y; }));
}

// ---- faults in the header or the companion files ---------------------------

struct Fault {
  const char* name;
  // A function and not a ready fixture, so each case gets a fresh copy to damage.
  GridFixture (*fixture)();
  std::function<void(GridFixture&)> change;
  std::string message;  // the error's message starts with it
};
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

void replace(std::string& text, std::string_view from, std::string_view to) {
  // Only the first occurrence is changed, so `from` has to be long enough to hit the intended
  // line. If it is absent, the ASSERT marks the test as failed and leaves this function, but the
  // caller goes on with the text unchanged.
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class GridFaults : public GridObjects, public ::testing::WithParamInterface<Fault> {};

TEST_P(GridFaults, EndWithAnError) {
  const Fault& c = GetParam();
  GridFixture f = c.fixture();
  c.change(f);
  f.write(dir_.path(), "object.gp");
  BufferedGeometrySink sink;
  // Parses into a sink of its own instead of going through read(), because the sink is looked at
  // afterwards.
  auto done = GocadParser{}.parse(dir_.path(), "object.gp", sink);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message().starts_with(c.message)) << done.error().message();
  // Faults found in the header or by a file's size send nothing.
  EXPECT_FALSE(sink.started()) << done.error().message();
}

// The damaged sizes follow from the counts: 12 floats take 48 bytes, so 44 is one value short,
// while 6 or 10 bytes do not even hold whole floats. The points file has 12 * 12 = 144 bytes,
// which is 6 points when read as doubles of 24 bytes each. The short flags file has 20 bytes where
// 4 + 12 * 2 = 28 are needed.
INSTANTIATE_TEST_SUITE_P(
    Mended, GridFaults,
    ::testing::Values(
        Fault{"short_property_file", test::voxet_fixture, [](GridFixture& f) { f.files["vox_por@@"].resize(44); },
              "Failed to read property vox_por@@"},
        Fault{"long_property_file", test::voxet_fixture, [](GridFixture& f) { f.files["vox_fac@@"] += "ab"; },
              "Failed to read property vox_fac@@"},
        Fault{"uneven_property_file", test::gsurf_fixture, [](GridFixture& f) { f.files["dem_por@@"].resize(6); },
              "Failed to read property dem_por@@"},
        Fault{"short_heights", test::gsurf_fixture, [](GridFixture& f) { f.files["dem_z@@"].resize(20); },
              "Failed to read elevation data"},
        Fault{"uneven_heights", test::gsurf_fixture, [](GridFixture& f) { f.files["dem_z@@"].resize(10); },
              "Failed to read elevation data"},
        Fault{"missing_height_property", test::gsurf_fixture,
              [](GridFixture& f) { replace(f.object, "PROPERTY 1 Z", "PROPERTY 1 z"); },
              "GSurf is broken: GSurf is missing height property."},
        Fault{"height_without_file", test::gsurf_fixture,
              [](GridFixture& f) { replace(f.object, "PROP_FILE 1 dem_z@@\n", ""); }, "No elevation file found"},
        Fault{"property_file_outside_root", test::voxet_fixture,
              [](GridFixture& f) { replace(f.object, "PROP_FILE 1 vox_por@@", "PROP_FILE 1 ../vox_por@@"); },
              "Failed to open file: "},
        Fault{"short_region_flags", test::voxet_fixture, [](GridFixture& f) { f.files["vox_flags@@"].resize(20); },
              "Voxet Region Flags data is corrupt."},
        Fault{"negative_flag_offset", test::voxet_fixture,
              [](GridFixture& f) { replace(f.object, "FLAGS_OFFSET 4", "FLAGS_OFFSET -4"); },
              "Voxet Region Flags data is corrupt."},
        Fault{"huge_flag_array", test::sgrid_fixture,
              [](GridFixture& f) {
                // The length is 2^63 - 1, and four times that wraps to -4 in 64 bits, so the
                // product has to be checked for overflow before it is compared with the file size.
                replace(f.object, "ARRAY_LENGTH 2", "ARRAY_LENGTH 9223372036854775807");
                // Meets REGION_FLAGS_ESIZE, which stands in front of the property's PROP_ESIZE 1 4
                // in the object text.
                replace(f.object, "ESIZE 1", "ESIZE 4");
              },
              "Voxet Region Flags data is corrupt."},
        // One flag per node of a voxet, per node or per cell of an SGrid.
        Fault{"flags_for_fewer_nodes", test::voxet_fixture,
              [](GridFixture& f) { replace(f.object, "FLAGS_ARRAY_LENGTH 12", "FLAGS_ARRAY_LENGTH 11"); },
              "The region-flag array holds 11 elements, the grid 12 nodes"},
        Fault{"flags_for_more_nodes", test::voxet_fixture,
              [](GridFixture& f) {
                // 13 records of two bytes behind the offset end at byte 30, which the file covers.
                // The error therefore comes from the count and not from a short file.
                replace(f.object, "FLAGS_ARRAY_LENGTH 12", "FLAGS_ARRAY_LENGTH 13");
                f.files["vox_flags@@"] += "xx";
              },
              "The region-flag array holds 13 elements, the grid 12 nodes"},
        Fault{"sgrid_flags_for_neither", test::sgrid_fixture,
              [](GridFixture& f) {
                replace(f.object, "REGION_FLAGS_ARRAY_LENGTH 2", "REGION_FLAGS_ARRAY_LENGTH 5");
                // One byte for each of the five declared flags, so the file fits its header and
                // only the comparison with 12 nodes and 2 cells can fail.
                f.files["sg_regions@@"] = std::string(5, '\x01');
              },
              "The region-flag array holds 5 elements, the grid 12 nodes and 2 cells"},
        Fault{"zero_nodes", test::voxet_fixture, [](GridFixture& f) { replace(f.object, "AXIS_N 3 2 2", "AXIS_N 3 0 2"); },
              "Invalid AXIS_N entry"},
        Fault{"no_extent", test::voxet_fixture,
              [](GridFixture& f) { replace(f.object, "AXIS_MAX 1 1 1", "AXIS_MAX 0 1 1"); },
              "Invalid AXIS_MIN and AXIS_MAX entries"},
        Fault{"no_alignment", test::sgrid_fixture,
              [](GridFixture& f) { replace(f.object, "PROP_ALIGNMENT CELLS\n", ""); },
              "SGrid header file should contain PROP_ALIGNMENT but it was not found."},
        Fault{"split_node_outside", test::sgrid_fixture,
              [](GridFixture& f) { replace(f.object, "SPLIT 2 1 0", "SPLIT 2 1 2"); },
              "Invalid SGrid: the split node (2, 1, 2) lies outside the grid"},
        Fault{"duplicate_face_set", test::sgrid_fixture,
              [](GridFixture& f) { replace(f.object, "SIDED_FACE_SET fault1 1\n1 1\n", "FACE_SET fault1 1\n1 1\n"); },
              "Invalid SGrid: the face set fault1 is declared twice"},
        // Face sets are checked with the header, though read after the grid is made.
        Fault{"bad_face_token", test::sgrid_fixture,
              [](GridFixture& f) { replace(f.object, "1 2-\nSIDED", "1 3+\nSIDED"); },
              "Invalid SGrid: Invalid Face number: \"3+\""},
        Fault{"odd_face_tokens", test::sgrid_fixture,
              [](GridFixture& f) { replace(f.object, "1 2-\nSIDED", "1 2- 7\nSIDED"); },
              "Invalid Split Face:name=fault1, length=2, data=0 0+\n1 2- 7\n"},
        Fault{"uneven_node_flags", test::sgrid_fixture, [](GridFixture& f) { f.files["sg_flags@@"].resize(10); },
              "Corrupt node flags file."},
        Fault{"short_node_flags", test::sgrid_fixture, [](GridFixture& f) { f.files["sg_flags@@"].resize(44); },
              "Node flags file size mismatch for the given sgrid: Expected 12 records, but got 11 records"},
        Fault{"uneven_points", test::sgrid_fixture, [](GridFixture& f) { f.files["sg_points@@"] += "123456"; },
              "Corrupt point file."},
        Fault{"points_as_doubles", test::sgrid_fixture,
              [](GridFixture& f) { replace(f.object, "AXIS_N", "BINARY_POINTS_IN_DOUBLE_PRECISION 1\nAXIS_N"); },
              "Point file size mismatch for the given sgrid: Expected 12 points, but got 6 points"},
        Fault{"too_many_nodes", test::sgrid_fixture,
              [](GridFixture& f) { replace(f.object, "AXIS_N 3 2 2", "AXIS_N 1000 1000 2401"); },
              "Unsupported sgrid with "},
        Fault{"no_points_file", test::sgrid_fixture,
              [](GridFixture& f) { replace(f.object, "POINTS_FILE sg_points@@\n", ""); },
              "No points file/AXIS_N found for SGrid"},
        Fault{"short_octet_file", test::coded_voxet_fixture, [](GridFixture& f) { f.files["codes_facies@@"].resize(11); },
              "Failed to read property codes_facies@@"},
        Fault{"long_int_file", test::coded_voxet_fixture, [](GridFixture& f) { f.files["codes_id@@"] += "abcd"; },
              "Failed to read property codes_id@@"},
        Fault{"sgrid_short_property", test::sgrid_fixture, [](GridFixture& f) { f.files["sg_perm@@"].resize(4); },
              "Failed to read property sg_perm@@"}),
    [](const ::testing::TestParamInfo<Fault>& p) { return std::string(p.param.name); });

// ---- properties the reader cannot read -----------------------------------

struct LeftOut {
  const char* name;
  GridFixture (*fixture)();
  std::function<void(GridFixture&)> change;
  std::vector<std::pair<std::string, std::string>> warned;  // (property, reason)
  std::vector<std::string> columns;                         // what is read, in order
};
void PrintTo(const LeftOut& c, std::ostream* os) { *os << c.name; }

class UnreadableProperties : public GridObjects, public ::testing::WithParamInterface<LeftOut> {};

// The grid is read with the properties it can read; each other one is
// named in a warning with its reason, and the header listing leaves it out.
TEST_P(UnreadableProperties, AreLeftOutByName) {
  const LeftOut& c = GetParam();
  GridFixture f = c.fixture();
  c.change(f);
  // Lets through only this parser's events at warning level or above, so the loop below can
  // require that each captured event is a property left out.
  helper::tracing::ScopedCapture capture(*helper::tracing::Filter::parse("oxa_parsers::gocad=warn"));
  auto g = read(f);
  ASSERT_TRUE(g) << g.error().format();
  std::vector<std::pair<std::string, std::string>> warned;
  // Gathered before the header listing and the second parse further down, which still run under
  // the same capture and could add events of their own.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.level, helper::tracing::Level::Warn);
    EXPECT_EQ(e.message, "Grid property left out");
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].name, "property");
    EXPECT_EQ(e.fields[1].name, "reason");
    warned.emplace_back(e.fields[0].value, e.fields[1].value);
  }
  EXPECT_EQ(warned, c.warned);
  const auto decoded = kit::from_buffered(*g);
  ASSERT_EQ(decoded.parts.size(), 1u);
  std::vector<std::string> columns;
  for (const auto& p : decoded.parts[0].properties) columns.push_back(p.name);
  EXPECT_EQ(columns, c.columns);
  // Reads the object that read() left in the directory. The listing has to agree with the columns
  // in names and order, so that a header never promises a property the grid does not have.
  auto listed = header::parse_header(dir_.path(), "object.gp", GeometryType::Undefined);
  ASSERT_TRUE(listed) << listed.error().format();
  ASSERT_EQ(listed->size(), 1u);
  std::vector<std::string> names;
  for (const auto& p : (*listed)[0].properties) names.push_back(p.name);
  EXPECT_EQ(names, c.columns);
  EXPECT_TRUE(kit::equal_in_both_forms(GocadParser{}, dir_.path(), "object.gp"));
}

// The file sizes are not made to fit: with eight-byte values the porosity file would need 96 bytes
// and has 48, yet the grid is read, because a property that is left out is not held against its
// file. A GSurf porosity without a file is merely skipped, while a height property without one is
// an error. A grid may end up with no properties at all.
INSTANTIATE_TEST_SUITE_P(
    Skipped, UnreadableProperties,
    ::testing::Values(
        LeftOut{"segy_and_ascii_data_file", test::voxet_with_unreadable_properties_fixture, [](GridFixture&) {},
                {{"seismic", "its PROP_FORMAT is SEGY, not RAW"}, {"facies", "it has no PROP_FILE"}},
                {"porosity"}},
        LeftOut{"eight_byte_values", test::voxet_fixture,
                [](GridFixture& f) { replace(f.object, "PROP_ESIZE 1 4", "PROP_ESIZE 1 8"); },
                {{"porosity", "its PROP_ESIZE 8 is not 1, 2 or 4"}},
                {"facies"}},
        LeftOut{"ascii_values", test::sgrid_fixture,
                [](GridFixture& f) { replace(f.object, "PROP_ETYPE 1 IEEE\n", "PROP_ETYPE 1 IEEE\nPROP_FORMAT 1 ASCII\n"); },
                {{"perm", "its PROP_FORMAT is ASCII, not RAW"}},
                {}},
        LeftOut{"no_file", test::gsurf_fixture,
                [](GridFixture& f) { replace(f.object, "PROP_FILE 2 dem_por@@\n", ""); },
                {{"porosity", "it has no PROP_FILE"}},
                {}},
        LeftOut{"no_name", test::voxet_fixture,
                [](GridFixture& f) { replace(f.object, "PROPERTY 2 facies", "PROPERTY 2"); },
                {{"", "the PROPERTY line names no property"}},
                {"porosity"}}),
    [](const ::testing::TestParamInfo<LeftOut>& p) { return std::string(p.param.name); });

// SGrid exports write one region flag per node whatever the alignment; some
// files hold one per cell. Either array is read whole.
TEST_F(GridObjects, SGridRegionFlagsPerNodeOrPerCellAreRead) {
  struct Case {
    const char* alignment;
    std::size_t flags;
  };
  // Both lengths are tried with both alignments, since the flag count must not be judged by
  // PROP_ALIGNMENT.
  for (const Case& c : {Case{"CELLS", 12}, Case{"CELLS", 2}, Case{"POINTS", 12}, Case{"POINTS", 2}}) {
    SCOPED_TRACE(fmt::format("{} with {} flags", c.alignment, c.flags));
    GridFixture f = test::sgrid_fixture();
    replace(f.object, "PROP_ALIGNMENT CELLS", std::string("PROP_ALIGNMENT ") + c.alignment);
    replace(f.object, "REGION_FLAGS_ARRAY_LENGTH 2", fmt::format("REGION_FLAGS_ARRAY_LENGTH {}", c.flags));
    // The fixture's perm file holds two values, one per cell. Aligned on points the property needs
    // 12, or the read would fail on the property before the flags could be compared.
    if (std::string_view(c.alignment) == "POINTS") f.files["sg_perm@@"] = test::be_floats(std::vector<float>(12, 1.0f));
    std::string flags;
    for (std::size_t n = 0; n < c.flags; ++n) flags.push_back(static_cast<char>(n % 3));
    f.files["sg_regions@@"] = flags;
    auto g = read(f);
    ASSERT_TRUE(g) << g.error().format();
    const auto* grid = g->parts[0].get<geo::BufferedSGrid>();
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(grid->region_flags);
    EXPECT_EQ(std::string(grid->region_flags->data.begin(), grid->region_flags->data.end()), flags);
    EXPECT_TRUE(kit::equal_in_both_forms(GocadParser{}, dir_.path(), "object.gp"));
  }
}

TEST_F(GridObjects, DoublePrecisionPointsAndTheLimitOfNodes) {
  GridFixture f = test::sgrid_fixture();
  std::vector<double> points;
  // The x value is the node number, so a point that is taken from the wrong place shows.
  for (int n = 0; n < 12; ++n) points.insert(points.end(), {1.0 * n, 2.0, 3.0});
  f.files["sg_points@@"] = test::be_doubles(points);
  // Puts the new line in front of AXIS_N. The points file has to hold doubles by then, as its size
  // is checked against 24 bytes per point.
  replace(f.object, "AXIS_N", "BINARY_POINTS_IN_DOUBLE_PRECISION 1\nAXIS_N");
  auto g = read(f);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->parts[0].get<geo::BufferedSGrid>()->points[5], (geo::Point{5, 2, -3}));
  // The value 1.0 is not 1: single precision, and 24-byte records do not fit.
  replace(f.object, "PRECISION 1\n", "PRECISION 1.0\n");
  // The file still holds the 12 * 24 = 288 bytes of doubles written above, which make 24 points at
  // 12 bytes each.
  EXPECT_EQ(error_of(f), "Point file size mismatch for the given sgrid: Expected 12 points, but got 24 points");
}

}  // namespace
}  // namespace oxa::parsers::gocad
