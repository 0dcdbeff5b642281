// The header of Isatis grid exports: which texts are read, what they give,
// and which are refused with which message.
#include <gtest/gtest.h>

#include <fstream>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/isatis/header.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::isatis {
namespace {

const std::string kFileBlock =
    "# FILE SAVING: Directory: /data/my proj  File: grid export.csv\n"
    "# csv_file=Y\n"
    "# csv_separator=\",\"\n"
    "# csv_decimal_symbol=\".\"\n"
    "#\n";

// The unit z_unit and the keys z0, dz and nz make this grid a voxet. Its last item, psi=0, has no
// semicolon behind it: the case GridEndingInSemicolonSwallowsFields adds one and loses the field
// blocks that follow.
const std::string kVoxetGrid =
    "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
    "#                 sorting=+X +Y +Z;\n"
    "#                 x0=  100.00 , y0=  200.00 , z0=  -50.00 ;\n"
    "#                 dx=   10.00 , dy=   20.00 , dz=    5.00 ;\n"
    "#                 nx=2 , ny=2 , nz=2 ;\n"
    "#                 theta=0 , phi=0 , psi=0\n"
    "#\n";

const std::string kPlaneGrid =
    "# structure=grid, x_unit=m, y_unit=m;\n"
    "#                 sorting=+X +Y;\n"
    "#                 x0=0, y0=0;\n"
    "#                 dx=1, dy=1;\n"
    "#                 nx=3, ny=2\n";

// Only the second block has f_type=Decimal right before ffff and a marker right before the line
// end. The edits of the cases FreeFormat and UnclosedQuote search for these texts, so reordering
// the items here breaks them.
const std::string kFields =
    "# field=1 , type=numeric , name=\"a\" , ffff=\"-9999\" ;\n"
    "#           f_type=Decimal , f_length=10 , f_digits=2\n"
    "# field=2 , type=numeric , name=\"b\" , f_type=Decimal , ffff=\"-9999\"\n";

// The name doubles as the suffix of the test name, so it has to be unique and made of letters,
// digits and underscores, or gtest rejects the suite.
struct RefusedCase {
  const char* name;
  std::string text;
  std::string message;
};
// gtest finds this by argument-dependent lookup; without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Edits the first match only. A text that is not found throws, since a case that silently kept the
// good header would test nothing of what its name says.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("fixture text not found");
  return text.replace(at, from.size(), to);
}

const std::string kNoGrid = "Got no grid geometry, this is not supported by OXA yet";
const std::string kInconsistent = "Got an inconsistent grid definition. The file is likely corrupted";
const std::string kNoFields = "missing or unparsable field-infos";
const std::string kShortSorting = "missing at least one grid sorting dimension";
const std::string kBadSorting = "grid sorting dimensions incorrect (only Sorting = +X +Y +Z is allowed)";

// The expected message is not always about the place of the edit: the quote left open in the last
// field block makes the grid unreadable too, so UnclosedQuote ends in the no-grid message. The
// vertical keys have to agree with each other: z_unit without nz, or z0 without z_unit, counts as
// an inconsistent grid. In the sorting, too few entries and a wrong order or direction have
// separate messages.
std::vector<RefusedCase> refused_cases() {
  const std::string voxet = kFileBlock + kVoxetGrid + kFields;
  return {
      {"FirstByteNotHash", "x\n" + voxet, kNoGrid},
      {"FreeTextBeforeGrid", "# exported by hand\n" + kVoxetGrid + kFields, kNoGrid},
      {"GridLineWithoutSemicolon", replaced(voxet, "y_unit=\"m\", z_unit=\"m\";", "z_unit=\"m\"\n# y_unit=\"m\";"),
       kNoGrid},
      {"BlankBeforeUnitValue", replaced(voxet, "x_unit=\"m\"", "x_unit= \"m\""), kNoGrid},
      {"UnclosedQuote", replaced(kVoxetGrid + kFields, "\"-9999\"\n", "\"-9999\n"), kNoGrid},
      {"VerticalUnitWithoutCount", replaced(voxet, "nz=2 ;", ";"), kInconsistent},
      {"OriginZWithoutUnit", replaced(kPlaneGrid, "y0=0", "y0=0, z0=1") + kFields, kInconsistent},
      {"NoFieldBlock", kFileBlock + kVoxetGrid, kNoFields},
      {"GridEndingInSemicolonSwallowsFields", replaced(kVoxetGrid, "psi=0\n#\n", "psi=0 ;\n") + kFields, kNoFields},
      {"VoxetWithTwoSortingEntries", replaced(voxet, "+X +Y +Z", "+X +Y"), kShortSorting},
      {"SortingOutOfOrder", replaced(voxet, "+X +Y +Z", "+Y +X +Z"), kBadSorting},
      {"SortingDescending", replaced(voxet, "+X +Y +Z", "+X -Y +Z"), kBadSorting},
      {"FreeFormat", replaced(voxet, "f_type=Decimal , ffff", "f_type=Free , ffff"),
       "invalid syntax: 'f_type=Free - this mode not supported' "},
  };
}

class RefusedHeader : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedHeader, FailsWithItsMessage) {
  oxa::testing::TempDir dir;
  std::ofstream(dir.path() / "g.csv", std::ios::binary) << GetParam().text << "1,2\n";
  auto read = read_header(dir.path(), "g.csv");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), GetParam().message);
  auto entries = parse_header(dir.path(), "g.csv");
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Texts, RefusedHeader, ::testing::ValuesIn(refused_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct AcceptedSorting {
  const char* name;
  std::string text;
};

// Lower case, a surplus fourth entry and a plane with a Z entry all pass. For two sorting items
// the entries add up: "+X" and then "+Y +Z" give the three a voxet needs, while replacing would
// leave two and end as too short.
TEST(HeaderSorting, AcceptedForms) {
  const std::string voxet = kVoxetGrid + kFields;
  const AcceptedSorting cases[] = {
      {"LowerCaseAndExtraEntry", replaced(voxet, "+X +Y +Z", "+x +y +z +Z")},
      {"TwoSortingItemsAppend", replaced(voxet, "sorting=+X +Y +Z", "sorting=+X, sorting=+Y +Z")},
      {"PlaneWithThreeEntries", replaced(kPlaneGrid, "+X +Y", "+X +Y +Z") + kFields},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(check_header(parse_header_text(c.text + "#.."))) << c.name;
  }
}

TEST(HeaderText, ReadsEveryBlockOfATypicalExport) {
  const IsatisHeader h = parse_header_text(kFileBlock + kVoxetGrid + kFields + "#..");
  EXPECT_EQ(h.file_info.directory, "/data/my proj");
  EXPECT_EQ(h.file_info.file, "grid export.csv");
  EXPECT_EQ(h.file_info.csv_separator, ',');
  EXPECT_EQ(h.file_info.csv_decimal_symbol, '.');
  const IsatisGridInfo& g = h.grid_info;
  // The text has several blanks between "x0=" and 100.00: they are accepted before a number,
  // unlike a blank before a unit, which BlankBeforeUnitValue shows to lose the grid.
  EXPECT_EQ(g.x0, 100.0);
  EXPECT_EQ(g.z0, -50.0);
  EXPECT_EQ(g.dy, 20.0);
  EXPECT_EQ(g.nz, 2);
  EXPECT_EQ(g.theta, 0.0);
  EXPECT_EQ(g.z_unit, "m");
  ASSERT_EQ(g.sorting.size(), 3u);
  EXPECT_EQ(g.sorting[2], (IsatisSortingEntry{IsatisAxis::Z, '+'}));
  ASSERT_EQ(h.fields.size(), 2u);
  EXPECT_EQ(h.fields[0].id, 1);
  EXPECT_EQ(h.fields[0].name, "a");
  EXPECT_EQ(h.fields[0].kind, IsatisFieldKind::numeric);
  EXPECT_EQ(h.fields[0].format, IsatisFieldFormat::Decimal);
  EXPECT_EQ(h.fields[0].f_length, 10);
  EXPECT_EQ(h.fields[0].f_digits, 2);
  // The marker stays text and is not turned into a number. The parser tests rely on that: with the
  // marker 1e3 a cell 1000 is still a value.
  EXPECT_EQ(h.fields[0].ffff, "-9999");
  EXPECT_TRUE(check_header(h));
}

TEST(HeaderText, LaterBlocksReplaceOrMerge) {
  const std::string text =
      "# csv_separator=\";;\" nskip=3\n"
      "# csv_file=N csv_decimal_symbol=\",\"\n"
      "#\n"
      "# structure=grid, x_unit=m, y_unit=m, x0=9, nx=7\n"
      "# structure=grid, x_unit=km, y_unit=km, y0=1\n"
      "# field=4, name=\"n\"\n#..";
  const IsatisHeader h = parse_header_text(text);
  EXPECT_EQ(h.file_info.csv_separator, ';');
  EXPECT_EQ(h.file_info.nskip, 3);
  EXPECT_EQ(h.file_info.csv_decimal_symbol, ',');
  // Only the second grid block counts, also for keys only the first set.
  EXPECT_EQ(h.grid_info.x_unit, "km");
  EXPECT_EQ(h.grid_info.y0, 1.0);
  EXPECT_FALSE(h.grid_info.x0);
  EXPECT_FALSE(h.grid_info.nx);
  ASSERT_EQ(h.fields.size(), 1u);
  EXPECT_EQ(h.fields[0].ffff, "");
  EXPECT_FALSE(h.fields[0].kind);
}

// The grid block between them does not keep the two file blocks apart. The separator set last
// wins, ';' then '*', and nskip survives because the second block does not name it.
TEST(HeaderText, TwoFileBlocksMerge) {
  const IsatisHeader h = parse_header_text(
      "# csv_separator=\";\" nskip=1\n# structure=grid, x_unit=m\n# csv_separator=\"*\"\n#..");
  EXPECT_EQ(h.file_info.csv_separator, '*');
  EXPECT_EQ(h.file_info.nskip, 1);
}

TEST(HeaderText, TypeWordsSetKindOrFormatWhicheverKeyCarriesThem) {
  const IsatisHeader h = parse_header_text(
      "# field=1, type=Integer, f_type=alpha\n# field=2, type=numeric, f_type=Unknown\n#..");
  ASSERT_EQ(h.fields.size(), 2u);
  EXPECT_EQ(h.fields[0].format, IsatisFieldFormat::Integer);
  EXPECT_EQ(h.fields[0].kind, IsatisFieldKind::alpha);
  // A word that is not known leaves the format unset and the header readable, whereas f_type=Free
  // is refused in RefusedHeader.
  EXPECT_FALSE(h.fields[1].format);
}

TEST(HeaderFields, SortedByIdStably) {
  std::vector<IsatisFieldInfo> fields(4);
  // Id 2 occurs twice, as b1 and then b2. The two compare equal, so only a stable sort is sure to
  // keep them in file order.
  const std::int64_t ids[] = {3, 2, 1, 2};
  const char* names[] = {"c", "b1", "a", "b2"};
  for (std::size_t i = 0; i < 4; ++i) {
    fields[i].id = ids[i];
    fields[i].name = names[i];
  }
  sort_fields_by_id(fields);
  std::vector<std::string> order;
  for (const auto& f : fields) order.push_back(*f.name);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b1", "b2", "c"}));
}

// The format only matters once the kind is numeric: alpha with Integer stays String, and Integer
// without a kind gives Float64, not Int64.
TEST(HeaderFields, AttributesByKindAndFormat) {
  struct Row {
    std::optional<IsatisFieldKind> kind;
    std::optional<IsatisFieldFormat> format;
    ParsedPropertyType type;
  };
  const Row rows[] = {
      {IsatisFieldKind::alpha, IsatisFieldFormat::Integer, ParsedPropertyType::String},
      {IsatisFieldKind::numeric, IsatisFieldFormat::Integer, ParsedPropertyType::Int64},
      {IsatisFieldKind::numeric, IsatisFieldFormat::Decimal, ParsedPropertyType::Float64},
      {IsatisFieldKind::numeric, std::nullopt, ParsedPropertyType::Float64},
      {std::nullopt, IsatisFieldFormat::Integer, ParsedPropertyType::Float64},
  };
  for (const Row& r : rows) {
    IsatisFieldInfo f;
    f.id = 1;
    f.name = "f";
    f.kind = r.kind;
    f.format = r.format;
    const auto attributes = field_attributes({f}, std::nullopt);
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].type, r.type);
  }
}

TEST(HeaderFields, ElevationFieldOnlyOnPlanes) {
  const IsatisHeader plane = parse_header_text(kPlaneGrid +
                                               "# field=1, name=\"X\"\n# field=3, name=\"elevation_data\"\n"
                                               "# field=3, name=\"again\"\n# field=2\n#..");
  const auto index = elevation_field_index(plane.grid_info, plane.fields);
  // Ids count from 1 and cells from 0, so the field with id 3 holds its heights in cell 2.
  EXPECT_EQ(index, 2);
  auto fields = plane.fields;
  sort_fields_by_id(fields);
  const auto attributes = field_attributes(fields, index);
  // Of the four fields only X is left. Both fields with id 3 point to the height cell, so "again"
  // goes with "elevation_data", and field 2 has no name to show.
  ASSERT_EQ(attributes.size(), 1u);
  EXPECT_EQ(attributes[0].name, "X");

  // The smallest id wraps instead of overflowing.
  const IsatisHeader lowest = parse_header_text(kPlaneGrid + "# field=-9223372036854775808, name=\"elevation_data\"\n#..");
  EXPECT_EQ(elevation_field_index(lowest.grid_info, lowest.fields), INT64_MAX);
  // Taking 1 from the lowest 64-bit id wraps to the highest. The filter has to wrap in the same
  // way, or the height field would not match the index and would appear as a property.
  EXPECT_TRUE(field_attributes(lowest.fields, INT64_MAX).empty());

  const IsatisHeader voxet = parse_header_text(kVoxetGrid + "# field=1, name=\"elevation_data\"\n#..");
  EXPECT_FALSE(elevation_field_index(voxet.grid_info, voxet.fields));
  EXPECT_EQ(field_attributes(voxet.fields, std::nullopt).size(), 1u);
}

TEST(HeaderFields, EntryOfAFile) {
  oxa::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "grids");
  std::ofstream(dir.path() / "grids/block.A.csv", std::ios::binary)
      << kPlaneGrid << "# field=2, type=numeric, name=\"elevation_data\"\n# field=1, type=alpha, name=\"rock\"\n"
      << "A,1\n";
  auto entries = parse_header(dir.path(), "grids/block.A.csv");
  ASSERT_TRUE(entries) << entries.error().format();
  ASSERT_EQ(entries->size(), 1u);
  const FileHeaderEntry& e = entries->front();
  // Only the last extension is cut and the folder stays; a name without a dot, as in the last
  // check, comes back unchanged.
  EXPECT_EQ(e.name, "grids/block.A");
  EXPECT_EQ(e.geometry_type, GeometryType::ElevationGrid);
  EXPECT_EQ(e.z_axis, ZAxisKind::Any);
  EXPECT_EQ(e.read_offset_start, -1);
  EXPECT_FALSE(e.srs);
  ASSERT_EQ(e.properties.size(), 1u);
  EXPECT_EQ(e.properties[0].name, "rock");
  EXPECT_EQ(e.properties[0].type, ParsedPropertyType::String);
  EXPECT_EQ(geometry_name("grid"), "grid");
}

// Only a header without any file block is told about at debug level; a
// block that sets nothing ("csv_file=Y") counts as one.
TEST(HeaderText, MissingFileBlockIsADebugEvent) {
  namespace tracing = helper::tracing;
  oxa::testing::TempDir dir;
  const std::pair<std::string, std::size_t> files[] = {{kVoxetGrid + kFields, 1},
                                                       {"# csv_file=Y\n" + kVoxetGrid + kFields, 0}};
  for (const auto& [text, events] : files) {
    std::ofstream(dir.path() / "g.csv", std::ios::binary | std::ios::trunc) << text << "1,2\n";
    auto capture = std::make_shared<tracing::CaptureSink>();
    // A fresh sink per round keeps the event of the first file out of the count for the second.
    // The read itself has to succeed in both rounds: a missing file block is reported, not
    // refused.
    tracing::install(capture, tracing::Filter::all());
    EXPECT_TRUE(read_header(dir.path(), "g.csv"));
    tracing::uninstall();
    std::size_t seen = 0;
    for (const auto& e : capture->events()) {
      if (e.target == "oxa_parsers::isatis" && e.level == tracing::Level::Debug &&
          e.message == "missing or unparsable file-infos. Maybe missing csv_file=Y ?")
        ++seen;
    }
    EXPECT_EQ(seen, events);
  }
}

struct AxesCase {
  const char* name;
  IsatisGridInfo grid;
  geometry::Vec3 u, v, w;
};

// Angles are in degrees. Theta turns about z, so u goes from (2, 0, 0) to (0, 2, 0) and v from (0,
// 3, 0) to (-3, 0, 0); phi turns about y, so u goes to (0, 0, -2) and w to (4, 0, 0).
TEST(HeaderAxes, RotationColumnsScaledByCellSizes) {
  IsatisGridInfo plain;
  plain.dx = 2;
  plain.dy = 3;
  plain.dz = 4;
  IsatisGridInfo no_dz = plain;
  // A grid without dz, as a plane is, gets a w of length 1, not a zero vector.
  no_dz.dz.reset();
  IsatisGridInfo turned = plain;
  turned.theta = 90;
  IsatisGridInfo tilted = plain;
  tilted.phi = 90;
  const AxesCase cases[] = {
      {"NoAngles", plain, {2, 0, 0}, {0, 3, 0}, {0, 0, 4}},
      {"NoCellHeight", no_dz, {2, 0, 0}, {0, 3, 0}, {0, 0, 1}},
      {"Theta90", turned, {0, 2, 0}, {-3, 0, 0}, {0, 0, 4}},
      {"Phi90", tilted, {0, 0, -2}, {0, 3, 0}, {4, 0, 0}},
  };
  for (const auto& c : cases) {
    const GridAxes a = grid_axes(c.grid);
    EXPECT_EQ(a.u, c.u) << c.name;
    EXPECT_EQ(a.v, c.v) << c.name;
    EXPECT_EQ(a.w, c.w) << c.name;
  }
}

}  // namespace
}  // namespace oxa::parsers::isatis
