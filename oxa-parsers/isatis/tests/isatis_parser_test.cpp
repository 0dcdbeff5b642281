// Isatis grid exports read into both reader forms: the grid, its origin and
// axes, one column per named field and the heights of elevation grids.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "oxa/parsers/isatis/isatis_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::isatis {
namespace {

namespace kit = oxa::testing::reader_kit;
using geometry::PropertyType;
using geometry::PropertyValue;

PropertyValue F(double v) { return PropertyValue::of<PropertyType::Float64>(v); }
PropertyValue I(std::int64_t v) { return PropertyValue::of<PropertyType::Int64>(v); }
PropertyValue S(std::string v) { return PropertyValue::of<PropertyType::String>(std::move(v)); }
PropertyValue absent(PropertyType t) { return PropertyValue::absent(t); }

// Unequal cell sizes and a nonzero origin let the axes be told apart in the results. The grid has
// 2 * 2 * 2 = 8 nodes and so needs rows(8). The text extra_grid is glued on right after "nz=2" and
// has to bring its own comma, as ", theta=90" does.
std::string voxet_header(std::string_view file_block = "", std::string_view extra_grid = "") {
  return std::string(file_block) +
         "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
         "#   sorting=+X +Y +Z;\n"
         "#   x0=100, y0=200, z0=-50;\n"
         "#   dx=10, dy=20, dz=4;\n"
         "#   nx=2, ny=2, nz=2" +
         std::string(extra_grid) + "\n";
}

std::string plane_header(std::string_view file_block = "", std::string_view size = "nx=3, ny=2") {
  return std::string(file_block) +
         "# structure=grid, x_unit=m, y_unit=m;\n"
         "#   sorting=+X +Y;\n"
         "#   x0=0, y0=0;\n"
         "#   dx=1, dy=1;\n"
         "#   " + std::string(size) + "\n";
}

const std::string kTwoDecimalFields =
    "# field=1, type=numeric, name=\"a\", f_type=Decimal\n"
    "# field=2, type=numeric, name=\"b\", f_type=Decimal\n";

// rows(2) gives "0,0.5" and "1,1.5": both cells carry the row number, so a value tells which row
// it came from. Two cells per row fit kTwoDecimalFields.
std::string rows(int n, std::string_view separator = ",") {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::to_string(i) + std::string(separator) + std::to_string(i) + ".5\n";
  return out;
}

class IsatisRead : public ::testing::Test {
 protected:
  // Reads the text through both reader forms and hands back the one from memory once the two have
  // been compared. A difference is recorded and the test goes on, but a failed read comes back as
  // an error, so callers assert on the result before they use it.
  helper::Result<kit::DecodedFeature> read(const std::string& text, const std::string& name = "g.csv",
                                           std::vector<CrossParseRequest> requests = {}) {
    const auto path = dir_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    IsatisParser parser;
    parser.crossparse_properties = std::move(requests);
    auto both = kit::run_both_forms(parser, dir_.path(), name);
    if (!both) return std::unexpected(std::move(both.error()));
    const auto diffs = kit::differences(both->from_memory, both->from_upload);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
    return std::move(both->from_memory);
  }

  // The message of a file that fails; both forms fail alike.
  std::string failure(const std::string& text, std::vector<CrossParseRequest> requests = {}) {
    std::ofstream(dir_.path() / "g.csv", std::ios::binary) << text;
    IsatisParser parser;
    parser.crossparse_properties = std::move(requests);
    auto r = static_cast<const BufferedParser&>(parser).parse_file(dir_.path(), "g.csv").wait();
    // No expected message equals this word, so a file that reads after all fails the comparison.
    if (r) return "<read>";
    return r.error().message();
  }

  oxa::testing::TempDir dir_;
};

TEST_F(IsatisRead, VoxetWithTwoColumns) {
  auto f = read(voxet_header() + kTwoDecimalFields + rows(8), "grids/block.v2.csv");
  ASSERT_TRUE(f) << f.error().format();
  EXPECT_EQ(f->feature.name, "grids/block.v2");
  // The header gives the centre of the first cell and the origin is its corner, half a cell back:
  // 100 - 10/2 = 95, 200 - 20/2 = 190, -50 - 4/2 = -52.
  EXPECT_EQ(f->feature.origin, (geometry::Point{95, 190, -52}));
  ASSERT_EQ(f->parts.size(), 1u);
  const kit::DecodedPart& p = f->parts[0];
  EXPECT_EQ(p.kind, geometry::PartKind::Voxet);
  EXPECT_EQ(p.bound, (geometry::GridBound{{0, 0, 0}, {2, 2, 2}}));
  EXPECT_EQ(p.orientation->u_direction, (geometry::Vec3{10, 0, 0}));
  ASSERT_EQ(p.properties.size(), 2u);
  EXPECT_EQ(p.properties[0].name, "a");
  EXPECT_EQ(p.properties[0].type, PropertyType::Float64);
  ASSERT_EQ(p.properties[1].values.size(), 8u);
  EXPECT_EQ(p.properties[0].values[7], F(7));
  EXPECT_EQ(p.properties[1].values[7], F(7.5));
}

// The half-cell shift goes back along the rotated axes, so that the nodes
// stay at the cell centres of a rotated grid.
TEST_F(IsatisRead, OriginShiftFollowsTheRotation) {
  // Half the sum of the three axes is (-10, 5, 2). Taken from (100, 200, -50) it gives (110, 195,
  // -52); a shift along the unrotated axes would give (95, 190, -52).
  auto f = read(voxet_header("", ", theta=90") + kTwoDecimalFields + rows(8));
  ASSERT_TRUE(f) << f.error().format();
  // u = (0, 10, 0), v = (-20, 0, 0), w = (0, 0, 4)
  EXPECT_EQ(f->feature.origin, (geometry::Point{110, 195, -52}));
  EXPECT_EQ(f->parts[0].orientation->v_direction, (geometry::Vec3{-20, 0, 0}));
}

TEST_F(IsatisRead, ElevationGridHeightsFromTheirField) {
  const std::string fields =
      "# field=1, type=numeric, name=\"X\", ffff=\"-9999\"\n"
      "# field=2, type=numeric, name=\"elevation_data\", ffff=\"-9999\"\n"
      "# field=3, type=alpha, name=\"rock\"\n";
  auto f = read(plane_header() + fields + "1,10,a\n-9999,-9999,b\n3,x,\n4,13,d\n5,14,e\n6,15,f\n");
  ASSERT_TRUE(f) << f.error().format();
  EXPECT_EQ(f->feature.origin, (geometry::Point{-0.5, -0.5, 0}));
  const kit::DecodedPart& p = f->parts[0];
  EXPECT_EQ(p.kind, geometry::PartKind::ElevationGrid);
  EXPECT_EQ(p.bound, (geometry::GridBound{{0, 0, 0}, {3, 2, 1}}));
  ASSERT_TRUE(p.elevations);
  // The heights do not go through the no-data marker: -9999 stays a height although ffff names it,
  // while the same text in column X becomes absent below. The cell "x" is no number and leaves a
  // gap, so the list still has one entry per node.
  EXPECT_EQ(*p.elevations, (std::vector<std::optional<double>>{10, -9999, std::nullopt, 13, 14, 15}));
  ASSERT_EQ(p.properties.size(), 2u);
  EXPECT_EQ(p.properties[0].values[1], absent(PropertyType::Float64));
  EXPECT_EQ(p.properties[1].type, PropertyType::String);
  EXPECT_EQ(p.properties[1].values[0], S("a"));
  // Without "ffff=" the empty cell is the no-data marker.
  EXPECT_EQ(p.properties[1].values[2], absent(PropertyType::String));
}

TEST_F(IsatisRead, ElevationGridWithoutHeightFieldKeepsEveryColumn) {
  auto f = read(plane_header() + kTwoDecimalFields + rows(6));
  ASSERT_TRUE(f) << f.error().format();
  EXPECT_EQ(f->parts[0].properties.size(), 2u);
  EXPECT_TRUE(f->parts[0].elevations.value_or(std::vector<std::optional<double>>{}).empty());
}

// The cells fill the 3 by 2 plane, so a case has six of them, matched one to one by six values.
struct CellCase {
  const char* name;
  std::string field;  // one field block for cell 1
  std::string file_block;
  std::string cells;  // one cell per line
  std::vector<CrossParseRequest> requests;
  std::vector<PropertyValue> values;
};
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

// An Integer column reads number text and then truncates toward zero: 12.7 gives 12, -3.9 gives
// -3, nan gives 0 and 1e30 stops at INT64_MAX. Text that is no number, such as abc, gives an
// absent value. Decimal cells are read whole, so a blank on either side makes them absent.
std::vector<CellCase> cell_cases() {
  const auto i_absent = absent(PropertyType::Int64);
  const auto f_absent = absent(PropertyType::Float64);
  // The marker is compared as text before the cell is read as a number: with ffff 1e3, the cell
  // 1e3 is absent, while 1000 and 1E3 both read as 1000. With ',' declared, 1,5 and 1.5 both give
  // 1.5, but 1,5,0 has two commas and fails. An alpha field without f_type may be requested as
  // Float64; with f_type=Decimal the same request is refused, as AlphaRequestedAsFloat shows. Text
  // cells keep their blanks, and a quoted cell may run over a line end.
  return {
      {"IntegerTruncates", "# field=1, type=numeric, f_type=Integer, name=\"n\"\n", "",
       "12.7\n-3.9\n1e3\nnan\nabc\n1e30\n", {}, {I(12), I(-3), I(1000), I(0), i_absent, I(INT64_MAX)}},
      {"DecimalStrict", "# field=1, type=numeric, name=\"d\"\n", "", " 1.5\n1.5 \n+2\n.5\nINF\n-7e-1\n", {},
       {f_absent, f_absent, F(2), F(0.5), F(std::numeric_limits<double>::infinity()), F(-0.7)}},
      {"NoDataMarkerBeforeNumber", "# field=1, type=numeric, name=\"d\", ffff=\"1e3\"\n", "",
       "1e3\n1000\n1E3\nx\n\"\"\n\"1\"\"\"\n", {}, {f_absent, F(1000), F(1000), f_absent, f_absent, f_absent}},
      // The file's decimal symbol is honoured.
      {"DecimalComma", "# field=1, type=numeric, name=\"d\"\n",
       "# csv_separator=\";\" csv_decimal_symbol=\",\"\n", "1,5\n-0,25\n3\n1.5\n1,5,0\nx\n", {},
       {F(1.5), F(-0.25), F(3), F(1.5), f_absent, f_absent}},
      {"DecimalRequestedAsInteger", "# field=1, type=numeric, f_type=Decimal, name=\"d\"\n", "",
       "1.9\n-1.9\n0\n7\n8\n9\n", {{"d", "", ParsedPropertyType::Int64}}, {I(1), I(-1), I(0), I(7), I(8), I(9)}},
      {"AlphaWithoutFormatRequestedAsFloat", "# field=1, type=alpha, name=\"s\"\n", "", "1\n2\n3\n4\n5\nx\n",
       {{"s", "", ParsedPropertyType::Float64}}, {F(1), F(2), F(3), F(4), F(5), f_absent}},
      {"QuotedText", "# field=1, type=alpha, f_type=Decimal, name=\"s\"\n", "",
       "\"a,b\"\n\"say \"\"hi\"\"\"\nplain\n\"\"\n x \n\"multi\nline\"\n", {},
       {S("a,b"), S("say \"hi\""), S("plain"), absent(PropertyType::String), S(" x "), S("multi\nline")}},
  };
}

// Joins read() of IsatisRead with a parameter. WithParamInterface is the base here since
// TestWithParam would bring in a second ::testing::Test.
class IsatisCells : public IsatisRead, public ::testing::WithParamInterface<CellCase> {};

TEST_P(IsatisCells, ValuesOfOneColumn) {
  const CellCase& c = GetParam();
  auto f = read(plane_header(c.file_block) + c.field + c.cells, "g.csv", c.requests);
  ASSERT_TRUE(f) << f.error().format();
  ASSERT_EQ(f->parts[0].properties.size(), 1u);
  EXPECT_EQ(f->parts[0].properties[0].values, c.values);
}

INSTANTIATE_TEST_SUITE_P(Cells, IsatisCells, ::testing::ValuesIn(cell_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(IsatisRead, FieldsReadTheirOwnCells) {
  // ids 3, 1, 2 in file order give the columns 1, 2, 3 from cells 0, 1, 2;
  // id 5 reads cell 4 and cell 3 is read by no field; a field without a
  // name gives nothing.
  const std::string fields =
      "# field=3, name=\"c\"\n# field=1, name=\"a\"\n# field=2, name=\"b\"\n# field=5, name=\"e\"\n"
      "# field=4, type=numeric\n";
  auto f = read(plane_header("", "nx=1, ny=1") + fields + "0,1,2,x,4\n");
  ASSERT_TRUE(f) << f.error().format();
  const auto& props = f->parts[0].properties;
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props[0].name, "a");
  EXPECT_EQ(props[0].values[0], F(0));
  EXPECT_EQ(props[2].values[0], F(2));
  // Cell 3 holds "x". If fields took cells by their place in the sorted list instead of by id, e
  // would read that text and come out absent, not 4.
  EXPECT_EQ(props[3].name, "e");
  EXPECT_EQ(props[3].values[0], F(4));
}

TEST_F(IsatisRead, SkippedLinesAndCommentRows) {
  // nskip=2 drops the title and units lines. The "#note" line and the empty line give no rows,
  // while "\n", "\r\n", a lone "\r" and the end of the text all end one, which leaves the six rows
  // 0 to 5.
  auto f = read(plane_header("# nskip=2\n") + kTwoDecimalFields + "title line\nunits\n0,0\n#note\n1,1\n\n2,2\r\n3,3\r4,4\n5,5");
  ASSERT_TRUE(f) << f.error().format();
  EXPECT_EQ(f->parts[0].properties[0].values.back(), F(5));
  EXPECT_EQ(f->parts[0].properties[0].values.size(), 6u);
}

struct FailureCase {
  const char* name;
  std::string text;
  std::string message;
  std::vector<CrossParseRequest> requests = {};
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A row count that does not match the nodes is an error in both directions, too few and too many.
// A grid without nodes is named first: NoNodesInPlane has two rows to spare and still does not end
// as a count mismatch.
std::vector<FailureCase> failure_cases() {
  // The count cases hinge on their products. 4000000000 * 4000000000 = 1.6e19 still fits an
  // unsigned 64-bit number but passes the signed maximum of about 9.22e18. And -2 * -3 = 6 equals
  // the number of rows given, so checking the product alone would accept the negative counts.
  const std::string found = "Found incorrect amount of data. ";
  // A field reads cell id - 1: id 4 asks for cell 3 of a row with cells 0 to 2, and id 0 wraps to
  // 2^64 - 1 = 18446744073709551615. A column where not one cell is a number is an error, unlike
  // one with single bad cells, which become absent; heights follow the same rule.
  // SeparatorIsDecimalSymbol declares only the decimal symbol, so the clash is with the separator
  // ',' that holds by default.
  return {
      {"SevenRowsOfEight", voxet_header() + kTwoDecimalFields + rows(7), found + "7 elements found but 8 elements expected."},
      {"NineRowsOfEight", voxet_header() + kTwoDecimalFields + rows(9), found + "9 elements found but 8 elements expected."},
      {"NegativeSkipSkipsEverything", voxet_header("# nskip=-1\n") + kTwoDecimalFields + rows(8),
       found + "0 elements found but 8 elements expected."},
      {"NoNodesInVoxet", voxet_header().replace(voxet_header().find("nx=2"), 4, "nx=0") + kTwoDecimalFields, "Voxet cell count is zero. Empty voxet will not be uploaded"},
      {"NoNodesInPlane", plane_header("", "nx=0, ny=2") + kTwoDecimalFields + rows(2),
       "Voxet cell count is zero. Empty voxet will not be uploaded"},
      // The node count alone reserves nothing.
      {"HugeGridFewRows", plane_header("", "nx=1000000000, ny=1000000000") + kTwoDecimalFields + rows(6),
       found + "6 elements found but 1000000000000000000 elements expected."},
      // Node counts whose product leaves the 64-bit range, or that are negative,
      // make no grid: 2^61 + 1 times 8 wraps to 8, which eight rows would fill.
      {"WrappingNodeCount",
       "# structure=grid, x_unit=m, y_unit=m, z_unit=m, sorting=+X +Y +Z, x0=0, y0=0, z0=0, dx=1, dy=1, dz=1,"
       " nx=2305843009213693953, ny=8, nz=1\n" + kTwoDecimalFields + rows(8),
       "The grid size nx=2305843009213693953, ny=8, nz=1 has more nodes than a 64-bit count holds"},
      {"CountBeyondTheSignedRange", plane_header("", "nx=4000000000, ny=4000000000") + kTwoDecimalFields + rows(6),
       "The grid size nx=4000000000, ny=4000000000, nz=1 has more nodes than a 64-bit count holds"},
      {"NegativeCounts", plane_header("", "nx=-2, ny=-3") + kTwoDecimalFields + rows(6),
       "The grid size nx=-2, ny=-3, nz=1 holds a negative count"},
      // Numbers written with another decimal symbol than the declared one.
      {"UndeclaredDecimalComma", plane_header("# csv_separator=\";\"\n") + kTwoDecimalFields +
           "0;0,5\n1;1,5\n2;2,5\n3;3,5\n4;4,5\n5;5,5\n",
       "No value of the field \"b\" is a number (the file's decimal symbol is '.')"},
      {"HeightsWithDecimalComma",
       plane_header("# csv_separator=\";\"\n") + "# field=1, name=\"elevation_data\"\n" +
           "1,5\n2,5\n3,5\n\"4,5\"\n5,5\n6,5\n",
       "No value of the field \"elevation_data\" is a number (the file's decimal symbol is '.')"},
      {"FieldBeyondTheRow", plane_header() + "# field=4, name=\"d\"\n" + "1,2,3\n",
       "Invalid field accessed. Tried to get 3 but only 3 fields exist"},
      {"FieldIdZero", plane_header() + "# field=0, name=\"d\"\n" + "1,2,3\n",
       "Invalid field accessed. Tried to get 18446744073709551615 but only 3 fields exist"},
      {"ShortRow", plane_header() + kTwoDecimalFields + "1,2\n3\n", "Failed to read the Isatis data rows"},
      {"SeparatorIsDecimalSymbol", plane_header("# csv_decimal_symbol=\",\"\n") + kTwoDecimalFields + rows(6),
       "The decimal symbol ',' of the file is also its CSV separator"},
      {"DecimalRequestedAsString", plane_header() + kTwoDecimalFields + rows(6),
       "Incompatible properties: Trying to parse a native Float32 property as String. This is not permitted.",
       {{"a", "", ParsedPropertyType::String}}},
      {"AlphaRequestedAsFloat", plane_header() + "# field=1, type=alpha, f_type=Decimal, name=\"a\"\n" + rows(6),
       "Incompatible properties: Trying to parse a native String property as Float64. This is not permitted.",
       {{"a", "", ParsedPropertyType::Float64}}},
      // Text cells are not read as time stamps.
      {"AlphaRequestedAsTimestamp", plane_header() + "# field=1, type=alpha, f_type=Decimal, name=\"t\"\n" + rows(6),
       "The Isatis field \"t\" cannot be read as Timestamp", {{"t", "", ParsedPropertyType::Timestamp}}},
      {"TextNotUtf8", plane_header("", "nx=1, ny=1") + "# field=1, type=alpha, name=\"a\"\n\xff\xfe\n",
       "Row 1 holds text that is not UTF-8"},
  };
}

class IsatisFailure : public IsatisRead, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(IsatisFailure, EndsWithItsMessage) {
  EXPECT_EQ(failure(GetParam().text, GetParam().requests), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Files, IsatisFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(IsatisRead, ManyRowsTravelInRuns) {
  std::string text = voxet_header("", "").substr(0);
  text = "# structure=grid, x_unit=m, y_unit=m, z_unit=m, sorting=+X +Y +Z, x0=0, y0=0, z0=0, dx=1, dy=1, dz=1,"
         " nx=100, ny=100, nz=5\n# field=1, type=numeric, f_type=Integer, name=\"i\", ffff=\"-1\"\n"
         "# field=2, type=numeric, name=\"f\"\n";
  // The grid has 100 * 100 * 5 = 50000 nodes. Rows whose number divides by 7, row 0 included,
  // carry the marker -1 in the first column; the second column ends in .25, which a double holds
  // exactly, so plain equality is enough.
  for (int i = 0; i < 50000; ++i) text += (i % 7 ? std::to_string(i) : "-1") + "," + std::to_string(i) + ".25\n";
  auto f = read(text);
  ASSERT_TRUE(f) << f.error().format();
  const auto& values = f->parts[0].properties[0].values;
  ASSERT_EQ(values.size(), 50000u);
  // 49999 leaves 5 when divided by 7 and is a value; 49994 = 7 * 7142 holds the marker and is
  // absent. A row lost or doubled on the way would shift these last values.
  EXPECT_EQ(values[49999], I(49999));
  EXPECT_EQ(values[49994], absent(PropertyType::Int64));
  EXPECT_EQ(f->parts[0].properties[1].values[20000], F(20000.25));
}

}  // namespace
}  // namespace oxa::parsers::isatis
