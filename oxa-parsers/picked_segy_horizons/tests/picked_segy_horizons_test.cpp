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

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct LineCase {
  std::string name;
  std::string line;
  std::optional<Pick> pick;   // when it parses
  std::string error;          // else its message; empty with no pick: a comment
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class PickLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(PickLines, ParseOrFailWithTheirMessage) {
  const LineCase& c = GetParam();
  auto parsed = parse_pick_line(c.line);
  if (!c.error.empty()) {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, c.pick);
}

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

INSTANTIATE_TEST_SUITE_P(Picks, PickLines, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& p) { return p.param.name; });

TEST(PickLines, NotANumberAndInfinity) {
  auto parsed = parse_pick_line("NaN inf -Infinity 1 2");
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_TRUE(std::isnan((*parsed)->x));
  EXPECT_EQ((*parsed)->y, std::numeric_limits<double>::infinity());
  EXPECT_EQ((*parsed)->z, -std::numeric_limits<double>::infinity());
}

struct SurfaceCase {
  std::string name;
  std::string file;
  std::vector<geometry::Point> vertices;
  std::vector<std::vector<std::uint64_t>> triangles;
};

void PrintTo(const SurfaceCase& c, std::ostream* os) { *os << c.name; }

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
  EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
  const auto& f = both->from_memory;
  EXPECT_EQ(f.feature.name, "horizon.txt");
  EXPECT_TRUE(f.feature.temporal_z_axis);
  ASSERT_EQ(f.parts.size(), 1u);
  EXPECT_EQ(f.parts[0].kind, geometry::PartKind::Tin);
  EXPECT_EQ(f.parts[0].vertices, c.vertices);
  EXPECT_EQ(f.parts[0].primitives, c.triangles);
  EXPECT_TRUE(f.parts[0].properties.empty());
}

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

TEST(PickedSurfaces, DamagedCopiesEndInAnErrorOrAResult) {
  oxa::testing::TempDir dir;
  const std::string good = "# picks\n0 0 1 10 20\n1 0 2 11 20\n0 1 3 10 21\n1 1 4 11 21\n";
  PickedSegyHorizonsParser reader;
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (const std::string& damaged : {good.substr(0, at), [&] {
           std::string s = good;
           s[at] = static_cast<char>(s[at] ^ 0x80);
           return s;
         }()}) {
      write(dir.path() / "damaged.txt", damaged);
      auto both = kit::run_both_forms(reader, dir.path(), "damaged.txt");
      if (!both) {
        EXPECT_FALSE(both.error().message().empty());
      }
    }
  }
}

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
  auto entries = parse_header(dir_.path(), "horizon.txt", GeometryType::PointSet);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  const FileHeaderEntry& e = entries->front();
  EXPECT_EQ(e.name, "horizon.txt");
  EXPECT_EQ(e.geometry_type, GeometryType::Tin);
  EXPECT_EQ(e.z_axis, ZAxisKind::Temporal);
  EXPECT_EQ(e.read_offset_start, -1);
  EXPECT_EQ(e.read_offset_end, -1);
  EXPECT_EQ(e.srs.has_value(), c.srs.has_value());
  if (e.srs && c.srs) {
    EXPECT_EQ(e.srs->epsg, c.srs->epsg);
    EXPECT_EQ(e.srs->proj, c.srs->proj);
  }
}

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

TEST(PickHeaders, AMissingPickFileFailsEvenWithItsCompanion) {
  oxa::testing::TempDir dir;
  write(dir.path() / "gone.txt.crsmeta.xml", std::string("<WKT>") + kWgs84Esri + "</WKT>");
  EXPECT_FALSE(parse_header(dir.path(), "gone.txt", GeometryType::Tin));
}

}  // namespace
}  // namespace oxa::parsers::picked_segy_horizons
