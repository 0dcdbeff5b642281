/*
 * Checks the pick reader at three levels: single lines, whole files turned into surfaces, and the
 * header entry. Tables of named cases feed the parameterized tests, which write their files into a
 * temporary directory and compare the result with the expected value in the case. Separate tests
 * cover what a table cannot express, such as NaN, missing files and systematically damaged copies
 * of a good file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "oxa/parsers/picked_segy_horizons/picked_segy_horizons.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::picked_segy_horizons {
namespace {

namespace kit = oxa::testing::reader_kit;

// Binary mode keeps "\r\n" and stray bytes as the case spells them. The temporary stream is closed
// at the end of the statement, so the file is complete when a test reads it.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct LineCase {
  std::string name;
  std::string line;
  std::optional<Pick> pick;   // when it parses
  std::string error;          // else its message; empty with no pick: a comment
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class PickLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(PickLines, ParseOrFailWithTheirMessage) {
  const LineCase& c = GetParam();
  auto parsed = parse_pick_line(c.line);
  // A non-empty error decides that the case must fail; the return keeps the checks on the value
  // from running without one.
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().message();
  // Compares optionals, so a comment must give an empty one and not merely succeed. Doubles are
  // compared exactly, which is why NaN has a test of its own.
  EXPECT_EQ(*parsed, c.pick);
}

// Pick lists its indices first while the text has them last: "1.5 2.5 -3 10 20" is Pick{10, 20,
// 1.5, 2.5, -3}. The two out-of-range indices lie one step beyond the limits of a signed 64-bit
// integer.
const LineCase kLines[] = {
    {"Plain", "1.5 2.5 -3 10 20", Pick{10, 20, 1.5, 2.5, -3}, ""},
    {"TabsAndExtraFields", "\t1 2 3\t+4  -5 six seven", Pick{4, -5, 1, 2, 3}, ""},
    {"UnicodeSpace", "1\u00A02 3 4 5", Pick{4, 5, 1, 2, 3}, ""},
    {"Exponents", "1e3 +2.5E-1 .5 0 0", Pick{0, 0, 1000, 0.25, 0.5}, ""},
    {"Comment", "# x y z i j", std::nullopt, ""},
    {"BlankThenHashIsNoComment", "  # word 1 2 3", std::nullopt, "invalid float literal"},
    {"FourFields", "1 2 3 4", std::nullopt, "Expect another segment"},
    {"Empty", "", std::nullopt, "Expect another segment"},
    {"OnlyBlanks", "   \t ", std::nullopt, "Expect another segment"},
    {"FloatAsIndex", "1 2 3 4.5 5", std::nullopt, "invalid digit found in string"},
    {"IndexTooLarge", "1 2 3 9223372036854775808 5", std::nullopt, "number too large to fit in target type"},
    {"IndexTooSmall", "1 2 3 -9223372036854775809 5", std::nullopt, "number too small to fit in target type"},
    {"LoneSign", "1 2 3 - 5", std::nullopt, "invalid digit found in string"},
    {"TextAsFloat", "1 two 3 4 5", std::nullopt, "invalid float literal"},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Picks, PickLines, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& p) { return p.param.name; });

// A plain TEST may reuse the suite name, since the parameterized cases are registered under
// "Picks/PickLines".
TEST(PickLines, NotANumberAndInfinity) {
  auto parsed = parse_pick_line("NaN inf -Infinity 1 2");
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_TRUE(std::isnan((*parsed)->x));
  EXPECT_EQ((*parsed)->y, std::numeric_limits<double>::infinity());
  EXPECT_EQ((*parsed)->z, -std::numeric_limits<double>::infinity());
}

// Triangles hold positions in `vertices`, so the expected order of the vertices matters as much as
// their coordinates.
struct SurfaceCase {
  std::string name;
  std::string file;
  std::vector<geometry::Point> vertices;
  std::vector<std::vector<std::uint64_t>> triangles;
};

void PrintTo(const SurfaceCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each case, so no case sees the files of another.
class PickedSurfaces : public ::testing::TestWithParam<SurfaceCase> {
 protected:
  oxa::testing::TempDir dir_;
};

TEST_P(PickedSurfaces, JoinCompleteCellsInBothForms) {
  const SurfaceCase& c = GetParam();
  write(dir_.path() / "horizon.txt", c.file);
  PickedSegyHorizonsParser reader;
  auto both = kit::run_both_forms(reader, dir_.path(), "horizon.txt");
  ASSERT_TRUE(both) << both.error().format();
  // Once both forms are known to agree, checking the one from memory against the case is enough.
  EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
  const auto& f = both->from_memory;
  EXPECT_EQ(f.feature.name, "horizon.txt");
  EXPECT_TRUE(f.feature.temporal_z_axis);
  // A surface is expected even from a file without a single pick; it is then empty.
  ASSERT_EQ(f.parts.size(), 1u);
  EXPECT_EQ(f.parts[0].kind, geometry::PartKind::Tin);
  EXPECT_EQ(f.parts[0].vertices, c.vertices);
  EXPECT_EQ(f.parts[0].primitives, c.triangles);
  EXPECT_TRUE(f.parts[0].properties.empty());
}

// OneCell lists (11, 20) before (10, 21), yet the vertices follow the sorted indices. In TwoCells
// the first cell takes vertices 0 to 3; the second finds 1 and 3 again and adds 4 and 5, giving
// {1, 4, 3} and {4, 5, 3}. In LaterPickWins the fifth line repeats the indices (10, 20) and so
// moves vertex 0 to 9 9 9.
const SurfaceCase kSurfaces[] = {
    {"OnlyComments", "# picks\n#\n", {}, {}},
    {"EmptyFile", "", {}, {}},
    // One complete cell: two triangles, vertices in the order of first use.
    {"OneCell", "0 0 1 10 20\n1 0 2 11 20\n0 1 3 10 21\n1 1 4 11 21\n",
     {{0, 0, 1}, {0, 1, 3}, {1, 0, 2}, {1, 1, 4}}, {{0, 1, 2}, {1, 3, 2}}},
    {"CrlfLines", "0 0 1 10 20\r\n1 0 2 11 20\r\n0 1 3 10 21\r\n1 1 4 11 21\r\n",
     {{0, 0, 1}, {0, 1, 3}, {1, 0, 2}, {1, 1, 4}}, {{0, 1, 2}, {1, 3, 2}}},
    {"LShapeMakesNothing", "0 0 1 10 20\n1 0 2 11 20\n0 1 3 10 21\n", {}, {}},
    {"LaterPickWins", "0 0 1 10 20\n1 0 2 11 20\n0 1 3 10 21\n1 1 4 11 21\n9 9 9 10 20\n",
     {{9, 9, 9}, {0, 1, 3}, {1, 0, 2}, {1, 1, 4}}, {{0, 1, 2}, {1, 3, 2}}},
    // Two cells side by side share an edge and two vertices.
    {"TwoCells", "0 0 0 0 0\n0 1 0 0 1\n0 2 0 0 2\n1 0 0 1 0\n1 1 0 1 1\n1 2 0 1 2\n",
     {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 2, 0}}, {{0, 1, 2}, {1, 3, 2}, {1, 4, 3}, {4, 5, 3}}},
};

INSTANTIATE_TEST_SUITE_P(Picks, PickedSurfaces, ::testing::ValuesIn(kSurfaces),
                         [](const ::testing::TestParamInfo<SurfaceCase>& p) { return p.param.name; });

// The bad byte in latin1.txt stands after the fifth field, in text that would be ignored if it
// were valid UTF-8.
TEST(PickedSurfaces, ABadLineEndsTheReadBeforeAnyGeometry) {
  oxa::testing::TempDir dir;
  write(dir.path() / "horizon.txt", "0 0 1 10 20\n1 0 2 11\n");
  write(dir.path() / "latin1.txt", "0 0 1 10 20 caf\xE9\n");
  PickedSegyHorizonsParser reader;
  const BufferedParser& buffered = reader;
  auto read = buffered.parse_file(dir.path(), "horizon.txt").wait();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Expect another segment");
  EXPECT_FALSE(buffered.parse_file(dir.path(), "latin1.txt").wait());
  EXPECT_FALSE(buffered.parse_file(dir.path(), "missing.txt").wait());
}

// Damaged copies of one complete cell. A copy cut short reads the picks of
// its whole lines, and of a last line with all five fields: never enough for
// the cell but in the whole file less its last line break; a shorter last
// line is refused. A byte with its top bit set is never UTF-8 here. A digit
// changed in a position moves that one vertex; in an index it breaks the cell.
TEST(PickedSurfaces, DamagedCopiesEndInTheirErrorOrReadAsTheyMust) {
  oxa::testing::TempDir dir;
  const std::string good = "# picks\n0 0 1 10 20\n1 0 2 11 20\n0 1 3 10 21\n1 1 4 11 21\n";
  PickedSegyHorizonsParser reader;
  write(dir.path() / "good.txt", good);
  auto undamaged = kit::run_both_forms(reader, dir.path(), "good.txt");
  ASSERT_TRUE(undamaged) << undamaged.error().format();
  // Refers into `undamaged`, which has to stay alive for the comparisons below.
  const auto& whole = undamaged->from_memory.parts.at(0);
  ASSERT_EQ(whole.primitives.size(), 2u);

  // Empty means a successful read that yields a surface without vertices. Where an error is
  // expected the outcome is not looked at.
  enum class Outcome { Whole, Empty, OneVertexMoved };
  struct Damage {
    std::string name;
    std::string text;
    std::string error;  // empty: it reads
    Outcome outcome = Outcome::Empty;
  };
  // Counts the places where a run of non-spaces begins. Splitting at ' ' alone is enough, as the
  // good text has no other blanks within its lines.
  const auto fields_in = [](std::string_view line) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < line.size(); ++i)
      if (line[i] != ' ' && (i == 0 || line[i - 1] == ' ')) ++n;
    return n;
  };
  std::vector<Damage> damages;
  for (std::size_t at = 0; at < good.size(); ++at) {
    const std::string text = good.substr(0, at);
    // The unfinished last line, which is empty when the cut falls right after a line break.
    const std::string_view last = std::string_view(text).substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    const bool reads = last.empty() || last.front() == '#' || fields_in(last) >= 5;
    // A cut can leave a shortened last index and still read: "1 1 4 11 2" is a pick at (11, 2), so
    // the cell stays incomplete. Only the loss of the final line break changes nothing, because
    // getline also returns an unterminated last line.
    damages.push_back({"CutAt" + std::to_string(at), text, reads ? "" : "Expect another segment",
                       at + 1 == good.size() ? Outcome::Whole : Outcome::Empty});
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string text = good;
    // The text is ASCII, so this turns one byte into a value of 0x80 or more among ASCII
    // neighbours. Damage to the comment line counts too, since the reader checks the encoding
    // before it looks for '#'.
    text[at] = static_cast<char>(text[at] ^ 0x80);
    damages.push_back({"TopBitAt" + std::to_string(at), text, "stream did not contain valid UTF-8"});
  }
  for (std::size_t at = good.find('\n') + 1; at < good.size(); ++at) {
    if (good[at] < '0' || good[at] > '9') continue;
    std::string text = good;
    // Adding 1 modulo 10 gives a different digit in the same place, so the field remains a valid
    // number of the same length.
    text[at] = static_cast<char>('0' + (good[at] - '0' + 1) % 10);
    const std::size_t line_start = good.rfind('\n', at) + 1;
    // Counting up to and including the digit gives its field number from 1: in "1 0 2 11 20" a
    // digit of 11 is in field 4, an index, while fields 1 to 3 are the position.
    const std::size_t field = fields_in(std::string_view(good).substr(line_start, at - line_start + 1));
    damages.push_back({"DigitAt" + std::to_string(at), text, "", field <= 3 ? Outcome::OneVertexMoved : Outcome::Empty});
  }

  for (const Damage& d : damages) {
    // All damages run in one test, so the trace tells which copy a failure belongs to.
    SCOPED_TRACE(d.name);
    write(dir.path() / "damaged.txt", d.text);
    auto both = kit::run_both_forms(reader, dir.path(), "damaged.txt");
    if (!d.error.empty()) {
      ASSERT_FALSE(both);
      EXPECT_EQ(both.error().cause_message(), d.error);
      continue;
    }
    ASSERT_TRUE(both) << both.error().format();
    EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
    ASSERT_EQ(both->from_memory.parts.size(), 1u);
    const auto& part = both->from_memory.parts[0];
    switch (d.outcome) {
      case Outcome::Whole:
        EXPECT_EQ(part.vertices, whole.vertices);
        EXPECT_EQ(part.primitives, whole.primitives);
        break;
      case Outcome::Empty:
        EXPECT_TRUE(part.vertices.empty());
        EXPECT_TRUE(part.primitives.empty());
        break;
      case Outcome::OneVertexMoved: {
        EXPECT_EQ(part.primitives, whole.primitives);
        ASSERT_EQ(part.vertices.size(), whole.vertices.size());
        std::size_t moved = 0;
        // Vertices are numbered by their indices and not by position, so a moved pick keeps its
        // number and the lists can be compared place by place.
        for (std::size_t v = 0; v < part.vertices.size(); ++v) moved += part.vertices[v] == whole.vertices[v] ? 0 : 1;
        EXPECT_EQ(moved, 1u);
        break;
      }
    }
  }
}

// Without a `companion` no XML file is written; without `srs` the entry must carry no reference.
struct HeaderCase {
  std::string name;
  std::optional<std::string> companion;
  std::optional<HeaderSrs> srs;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class PickHeaders : public ::testing::TestWithParam<HeaderCase> {
 protected:
  oxa::testing::TempDir dir_;
};

constexpr const char* kWgs84Esri =
    "PROJCS[\"WGS_1984_UTM_Zone_32N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
    "6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",9.0],PARAMETER[\"Scale_Factor\",0.9996],PARAMETER[\"Latitude_Of_Origin\",0.0],"
    "UNIT[\"Meter\",1.0]]";
// Unlike the text above, this one names its own code in the last AUTHORITY node, which is where
// the expected 32632 comes from.
constexpr const char* kUtm32WithAuthority =
    "PROJCS[\"WGS 84 / UTM zone 32N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
    "298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",9],PARAMETER[\"scale_factor\",0.9996],"
    "PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],"
    "AUTHORITY[\"EPSG\",\"32632\"]]";

TEST_P(PickHeaders, ListOneTinWithTheCompanionsReference) {
  const HeaderCase& c = GetParam();
  write(dir_.path() / "horizon.txt", "0 0 1 10 20\n");
  if (c.companion) write(dir_.path() / "horizon.txt.crsmeta.xml", *c.companion);
  // Asks for a point set on purpose: the entry must be a Tin whatever type is passed.
  auto entries = parse_header(dir_.path(), "horizon.txt", GeometryType::PointSet);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  const FileHeaderEntry& e = entries->front();
  EXPECT_EQ(e.name, "horizon.txt");
  EXPECT_EQ(e.geometry_type, GeometryType::Tin);
  EXPECT_EQ(e.z_axis, ZAxisKind::Temporal);
  EXPECT_EQ(e.read_offset_start, -1);
  EXPECT_EQ(e.read_offset_end, -1);
  // Comparing presence first reports a reference that is missing or unexpected; the members are
  // then read only if both sides have one.
  EXPECT_EQ(e.srs.has_value(), c.srs.has_value());
  if (e.srs && c.srs) {
    EXPECT_EQ(e.srs->epsg, c.srs->epsg);
    EXPECT_EQ(e.srs->proj, c.srs->proj);
  }
}

// The first three cases succeed without a reference: no file, no <WKT> marker, and marked text
// that GDAL refuses.
const HeaderCase kHeaders[] = {
    {"NoCompanion", std::nullopt, std::nullopt},
    {"NoMarkers", "<CRS>nothing</CRS>", std::nullopt},
    {"UnreadableWkt", "<WKT>not a reference</WKT>", std::nullopt},
    // GDAL cannot name an EPSG code for this one: PROJ.4 text only.
    {"EsriUtm32", std::string("<x><WKT>") + kWgs84Esri + "</WKT></x>",
     HeaderSrs{"+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs", std::nullopt}},
    {"WithAuthority", std::string("<x><WKT>") + kUtm32WithAuthority + "</WKT></x>",
     HeaderSrs{"+proj=utm +zone=32 +datum=WGS84 +units=m +no_defs", 32632}},
};

INSTANTIATE_TEST_SUITE_P(Picks, PickHeaders, ::testing::ValuesIn(kHeaders),
                         [](const ::testing::TestParamInfo<HeaderCase>& p) { return p.param.name; });

// The companion is valid here, so the failure can come only from opening the pick file.
TEST(PickHeaders, AMissingPickFileFailsEvenWithItsCompanion) {
  oxa::testing::TempDir dir;
  write(dir.path() / "gone.txt.crsmeta.xml", std::string("<WKT>") + kWgs84Esri + "</WKT>");
  EXPECT_FALSE(parse_header(dir.path(), "gone.txt", GeometryType::Tin));
}

}  // namespace
}  // namespace oxa::parsers::picked_segy_horizons
