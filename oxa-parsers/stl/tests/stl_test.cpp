/*
 * Checks the STL reader at two levels: read_stl and is_ascii_stl on bytes in memory, and StlParser
 * on files in a temporary folder. ascii_stl and binary_stl write the same facets in the two forms,
 * so one expected mesh serves both. The first tests cover vertex merging, the choice of form and
 * damaged input; the StlParserTest ones cover the finished geometry, its error messages and a file
 * that another thread overwrites during the read.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oxa/geometry/subdivided_geometry.hpp"
#include "oxa/parsers/stl/stl_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/changing_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers {
namespace {

using stl::StlMesh;
using Tin = geometry::BufferedMesh<geometry::Triangle>;
using Facet = std::array<std::array<float, 3>, 3>;

// Two triangles sharing an edge, and one whose corner differs from another
// only in the sign of a zero.
const std::vector<Facet> kFacets = {
    Facet{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}},
    Facet{{{1, 0, 0}, {1, 1, 0.5f}, {0, 1, 0}}},
    Facet{{{-0.0f, 0, 0}, {1, 1, 0.5f}, {2.25f, -3e-7f, 1e30f}}},
};

// Writes an ASCII STL with a fixed normal of 0 0 1. The first line is taken as given, so a caller
// that asks for capitals must pass that line in capitals itself; `capitals` reaches the keywords
// alone.
std::string ascii_stl(const std::vector<Facet>& facets, std::string_view first_line = "solid test mesh",
                      std::string_view eol = "\n", bool capitals = false) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  auto word = [&](std::string w) {
    if (capitals)
      for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return w;
  };
  std::string out = std::string(first_line) + std::string(eol);
  for (const auto& f : facets) {
    out += fmt::format("  {} {} 0 0 1{}    {} {}{}", word("facet"), word("normal"), eol, word("outer"), word("loop"),
                       eol);
    // Nine significant digits bring any finite float back to the same value, so the tests can
    // compare the ASCII mesh with == instead of a tolerance. The sign of -0.0 is printed too.
    for (const auto& c : f) out += fmt::format("      {} {:.9g} {:.9g} {:.9g}{}", word("vertex"), c[0], c[1], c[2], eol);
    out += fmt::format("    {}{}  {}{}", word("endloop"), eol, word("endfacet"), eol);
  }
  return out + word("endsolid") + std::string(eol);
}

// Writes a binary STL: an 80-byte header, a 4-byte count, then 50 bytes per facet. The three
// facets of kFacets give 84 + 3 * 50 = 234 bytes. Numbers are copied in the byte order of the
// machine.
std::string binary_stl(const std::vector<Facet>& facets, std::string_view header = "binary") {
  std::string out(80, '\0');
  // A longer header is cut at 80 bytes and a shorter one stays padded with zeros, so the count
  // begins at byte 80 in either case.
  std::memcpy(out.data(), header.data(), std::min<std::size_t>(header.size(), 80));
  const auto count = static_cast<std::uint32_t>(facets.size());
  out.append(reinterpret_cast<const char*>(&count), 4);
  for (const auto& f : facets) {
    const float normal[3] = {0, 0, 1};
    out.append(reinterpret_cast<const char*>(normal), 12);
    for (const auto& c : f) out.append(reinterpret_cast<const char*>(c.data()), 12);
    // The two attribute bytes that close a facet: 12 for the normal, 36 for the corners and these
    // 2 make 50.
    out.append(2, '\0');
  }
  return out;
}

// One input of the StlForms suite; `name` also becomes the end of the test's name.
struct FormCase {
  const char* name;
  std::string bytes;
};
// GoogleTest finds this by argument lookup and prints the short name where it would otherwise dump
// the whole case, file bytes included.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class StlForms : public ::testing::TestWithParam<FormCase> {};

// Runs once per file form and expects the identical mesh, vertex order included.
TEST_P(StlForms, GiveTheSameIndexedMesh) {
  auto mesh = stl::read_stl(GetParam().bytes);
  ASSERT_TRUE(mesh.has_value()) << mesh.error().message();
  // Nine corners fold into six vertices: the second facet brings one new corner, and the third
  // brings two and reuses (1, 1, 0.5). An ASSERT, because the lines below index up to vertices[5].
  ASSERT_EQ(mesh->vertices.size(), 6u);
  EXPECT_EQ(mesh->vertices[3], (std::array<float, 3>{1, 1, 0.5f}));
  // 0.0 and -0.0 stay two vertices.
  EXPECT_TRUE(std::signbit(mesh->vertices[4][0]));
  EXPECT_EQ(mesh->vertices[5], (std::array<float, 3>{2.25f, -3e-7f, 1e30f}));
  // Vertices are numbered in order of first appearance. The second facet reuses 1 and 2 from the
  // first and adds 3; the third begins with 4, its -0.0 corner, and not with 0.
  const std::vector<std::array<std::uint32_t, 3>> faces = {{0, 1, 2}, {1, 3, 2}, {4, 3, 5}};
  EXPECT_EQ(mesh->faces, faces);
}

// The last argument turns `name` into the test name, which GoogleTest requires to be unique and
// free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Mesh, StlForms,
    ::testing::Values(FormCase{"Ascii", ascii_stl(kFacets)}, FormCase{"Binary", binary_stl(kFacets)},
                      // A binary header may start like an ASCII file; the size tells.
                      FormCase{"BinaryHeaderSayingSolid", binary_stl(kFacets, "solid exported by a CAD tool")},
                      // Writers that leave the name empty, or write in capitals.
                      FormCase{"AsciiWithoutName", ascii_stl(kFacets, "solid")},
                      FormCase{"AsciiWithoutNameCrlf", ascii_stl(kFacets, "solid", "\r\n")},
                      FormCase{"AsciiWithoutNameTab", ascii_stl(kFacets, "solid\tpart")},
                      FormCase{"AsciiInCapitals", ascii_stl(kFacets, "SOLID PART", "\n", true)},
                      FormCase{"AsciiInCapitalsCrlf", ascii_stl(kFacets, "SOLID", "\r\n", true)},
                      FormCase{"AsciiMixedCase", ascii_stl(kFacets, "Solid part")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A size that fits the binary layout outranks the text: binary_stl({}, "solid\n") is 84 bytes with
// a count of 0, and 84 + 0 * 50 matches, so it is binary in spite of its first word. For the other
// inputs the word solid must stand alone, in any case, after optional blanks; "solidworks" does
// not count.
TEST(StlRead, FormIsDecidedBySizeThenByTheFirstWord) {
  const struct {
    const char* name;
    std::string bytes;
    bool ascii;
  } cases[] = {
      {"named", "solid x\n", true},
      {"bare LF", "solid\n", true},
      {"bare CRLF", "solid\r\nendsolid\r\n", true},
      {"bare at the end", "solid", true},
      {"tab", "solid\tx\n", true},
      {"capitals", "SOLID X\n", true},
      {"leading blanks", "  solid x\n", true},
      {"longer word", "solidworks export\n", false},
      {"other word", "mesh\n", false},
      {"binary sized, header saying solid", binary_stl(kFacets, "solid x"), false},
      {"binary sized, bare solid header", binary_stl(kFacets, "solid"), false},
      {"binary sized, empty", binary_stl({}, "solid\n"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(stl::is_ascii_stl(c.bytes), c.ascii) << c.name;
}

// No facets is a valid result, not an error, even where the closing endsolid is absent.
TEST(StlRead, FilesWithoutFacetsGiveAnEmptyMesh) {
  for (const std::string& bytes :
       {ascii_stl({}), binary_stl({}), std::string("solid \n"), std::string("solid"), std::string("solid\r\n"),
        std::string("SOLID\nENDSOLID\n")}) {
    auto mesh = stl::read_stl(bytes);
    ASSERT_TRUE(mesh.has_value()) << mesh.error().message();
    EXPECT_TRUE(mesh->vertices.empty());
    EXPECT_TRUE(mesh->faces.empty());
  }
}

// Tries each proper prefix of a good file, then each single changed byte, and last a table of
// inputs with the exact error expected.
TEST(StlRead, DamagedFilesFailWithoutHarm) {
  const std::string forms[] = {ascii_stl(kFacets), binary_stl(kFacets)};
  for (const std::string& good : forms) {
    // Asked of the undamaged bytes, since a cut or changed file may be taken for the other form.
    const bool binary = !stl::is_ascii_stl(good);
    for (std::size_t size = 0; size < good.size(); ++size) {
      auto mesh = stl::read_stl(std::string_view(good).substr(0, size));
      if (binary) {
        // Any cut must fail here: below 84 bytes the header or count is incomplete, and from 84 to
        // 233 bytes the count still says 3 while fewer than 150 bytes of facets follow.
        EXPECT_FALSE(mesh.has_value()) << "binary cut at " << size;
      } else if (mesh) {
        // A cut ASCII file may only lose whole facets.
        EXPECT_LE(mesh->faces.size(), kFacets.size());
      }
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
      std::string bad = good;
      // The mask is not zero, so the byte really changes. In the low byte of the binary count, 3
      // becomes 0x59, which is 89 facets in a file that holds 3.
      bad[at] = static_cast<char>(bad[at] ^ 0x5A);
      auto mesh = stl::read_stl(bad);
      if (mesh) {
        // A changed byte may still leave a readable file, for example with another coordinate.
        // What must hold then is that each face index names an existing vertex.
        for (const auto& f : mesh->faces)
          for (auto i : f) EXPECT_LT(i, mesh->vertices.size());
      }
    }
  }
  // A number missing at the end of the input is UnexpectedEnd, a wrong keyword is UnexpectedToken,
  // and a decimal comma is BadNumber. The binary cuts fall one byte short of the 84-byte start and
  // one byte short of the last facet.
  const struct {
    std::string bytes;
    stl::StlError error;
  } cases[] = {
      {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 1 2\n", stl::StlError::UnexpectedEnd},
      {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\n", stl::StlError::UnexpectedEnd},
      {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3\nendloop\n", stl::StlError::UnexpectedToken},
      {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 1,0 2 3\n", stl::StlError::BadNumber},
      {"solid x\nfacets\n", stl::StlError::UnexpectedToken},
      {binary_stl(kFacets).substr(0, 83), stl::StlError::TruncatedHeader},
      {binary_stl(kFacets).substr(0, 84 + 50 * 3 - 1), stl::StlError::TruncatedFacets},
  };
  for (const auto& c : cases) {
    auto mesh = stl::read_stl(c.bytes);
    ASSERT_FALSE(mesh.has_value()) << c.bytes;
    // The typed cause is compared, so these cases do not depend on the wording of the messages.
    const auto* error = mesh.error().cause_as<stl::StlError>();
    ASSERT_NE(error, nullptr) << mesh.error().message();
    EXPECT_EQ(*error, c.error) << mesh.error().message();
  }
}

// GoogleTest builds a new fixture for each test, so each has its own folder. `root_` is bound to a
// path inside `dir_` and members are initialised in declaration order: `dir_` has to stay first.
class StlParserTest : public ::testing::Test {
 protected:
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // bytes are written out before a reader opens the file; binary mode keeps line ends as they are.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  oxa::testing::TempDir dir_{"stl-test-"};
  const std::filesystem::path& root_ = dir_.path();
};

// The name in the geometry header is the file name as passed, extension included.
TEST_F(StlParserTest, ParsesIntoOneGreenTin) {
  write("mesh.stl", binary_stl(kFacets));
  auto geometry = StlParser{}.parse_file(root_, "mesh.stl").wait();
  ASSERT_TRUE(geometry.has_value()) << geometry.error().format();
  EXPECT_EQ(geometry->header.name, "mesh.stl");
  ASSERT_EQ(geometry->header.attributes.size(), 1u);
  EXPECT_EQ(geometry->header.attributes[0].second,
            geometry::FeatureAttributeValue(geometry::feature_attribute_value::Color{geometry::Color{1, 0, 1, 0}}));
  ASSERT_EQ(geometry->parts.size(), 1u);
  const auto* tin = geometry->parts[0].get<Tin>();
  ASSERT_NE(tin, nullptr);
  EXPECT_EQ(tin->vertices.size(), 6u);
  EXPECT_EQ(tin->primitives.size(), 3u);
}

TEST_F(StlParserTest, AsciiAndBinaryImportAlikeInBothForms) {
  write("ascii.stl", ascii_stl(kFacets));
  write("binary.stl", binary_stl(kFacets));
  write("solid.stl", binary_stl(kFacets, "solid but binary"));
  write("empty.stl", binary_stl({}));
  // Holds the parts read from ascii.stl, the first name in the loop. They are moved here because
  // `geometry` ends with each pass, while `reference` below must still point at living data.
  std::optional<std::vector<geometry::GeometryPart>> first;
  for (const char* name : {"ascii.stl", "binary.stl", "solid.stl"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(StlParser{}, root_, name));
    auto geometry = StlParser{}.parse_file(root_, name).wait();
    ASSERT_TRUE(geometry.has_value());
    const Tin* tin = geometry->parts.at(0).get<Tin>();
    ASSERT_NE(tin, nullptr);
    if (!first) {
      first.emplace();
      first->push_back(std::move(geometry->parts[0]));
      continue;
    }
    const Tin* reference = first->at(0).get<Tin>();
    // The form of std::equal with four iterators also compares the lengths, so a mesh that is
    // merely a prefix of the other fails.
    EXPECT_TRUE(std::equal(tin->vertices.begin(), tin->vertices.end(), reference->vertices.begin(),
                           reference->vertices.end()));
    EXPECT_TRUE(std::equal(tin->primitives.begin(), tin->primitives.end(), reference->primitives.begin(),
                           reference->primitives.end()));
  }
  // A file with a count of 0 has no mesh to compare with the reference, so it is checked for the
  // two forms alone.
  EXPECT_TRUE(testing::reader_kit::equal_in_both_forms(StlParser{}, root_, "empty.stl"));
}

// Whether this process maps the file with inode `inode` now.
bool mapped_now(ino_t inode) {
  // This listing is Linux's; where it cannot be opened, the loop does not run and the answer is
  // false.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset device inode [path]
    std::istringstream fields(line);
    std::string skip;
    unsigned long long number = 0;
    // Four words are skipped to reach the inode, the fifth field. A line that does not parse that
    // far is passed over.
    if (fields >> skip >> skip >> skip >> skip >> number && number == inode) return true;
  }
  return false;
}

// A grid of facets whose corners all lie `lift` above the plane.
std::vector<Facet> lifted_facets(std::size_t count, float lift) {
  std::vector<Facet> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Rows of 1000: facet 1234 starts at x = 234, y = 1. These small whole numbers are exact as
    // floats.
    const auto x = static_cast<float>(i % 1000), y = static_cast<float>(i / 1000);
    out.push_back(Facet{{{x, y, lift}, {x + 1, y, lift}, {x, y + 1, lift}}});
  }
  return out;
}

// STL decodes its file whole before its geometry starts, so the write of
// another program is made while it decodes: as soon as the file is mapped.
// The read then ends in the change or, when the write came only after the
// read was checked, gives the file as it was; never a mix of the two.
TEST_F(StlParserTest, AFileOverwrittenWhileDecodedIsNotReportedAsRead) {
  // Large enough that decoding takes a while: 84 + 200000 * 50 is about 10 MB. Both contents have
  // the same size, so the overwrite changes bytes and not the length.
  constexpr std::size_t kCount = 200000;
  const std::string before = binary_stl(lifted_facets(kCount, 0.0f));
  const std::string after = binary_stl(lifted_facets(kCount, 7.0f));
  const auto path = root_ / "big.stl";
  bool refused = false;
  // Whether the write lands during the read is a matter of timing, so up to 20 attempts are made,
  // ending at the first refusal. Each begins by writing `before` again, as the last writer may
  // have left `after`.
  for (int attempt = 0; attempt < 20 && !refused; ++attempt) {
    write("big.stl", before);
    testing::reader_kit::changes::backdate(path);
    // The inode is how the writer thread recognises the file among the mappings, so it is taken
    // before that thread starts.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      while (!done.load() && !mapped_now(st.st_ino)) std::this_thread::yield();
      // `done` is looked at again because the wait also ends when the read has finished without
      // the mapping being seen; nothing is written then.
      if (!done.load()) testing::reader_kit::changes::overwrite_in_place(path, after);
    });
    auto read = StlParser{}.parse_file(root_, "big.stl").wait();
    // Must come before the join: a writer that never saw the mapping leaves its loop through this
    // flag alone, and the join would otherwise hang.
    done.store(true);
    writer.join();
    if (!read) {
      EXPECT_EQ(read.error().message(), "The file \"big.stl\" changed while it was read");
      refused = true;
      continue;
    }
    const Tin* tin = read->parts.at(0).get<Tin>();
    ASSERT_NE(tin, nullptr);
    // The old content has z = 0 in all corners and the new one 7, so a single other value would
    // show that bytes of the second write got into a read reported as good.
    EXPECT_TRUE(std::all_of(tin->vertices.begin(), tin->vertices.end(),
                            [](const geometry::Point& p) { return p.z == 0.0; }))
        << "attempt " << attempt;
  }
  // Without a refusal in any attempt the test has not exercised the case it is for, so that counts
  // as a failure.
  EXPECT_TRUE(refused) << "the write never came while the file was decoded";
}

TEST_F(StlParserTest, RefusesMissingAndDamagedFiles) {
  // 100 bytes hold the header, the count of 3 and 16 bytes of the first facet.
  write("short.stl", binary_stl(kFacets).substr(0, 100));
  EXPECT_FALSE(StlParser{}.parse_file(root_, "missing.stl").wait().has_value());
  auto damaged = StlParser{}.parse_file(root_, "short.stl").wait();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().message(), "binary STL ends before the facets that its header counts");
}

// Binary files can carry NaN and infinity as plain bits, so the refusal there names the vertex,
// counted from 0. In ASCII the number itself is refused, and 1e39 falls under this because the
// largest float is about 3.4e38.
TEST_F(StlParserTest, RefusesCoordinatesThatAreNotFiniteNumbers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Facet> with_nan = {Facet{{{0, 0, 0}, {1, 0, 0}, {nan, 1, 0}}}};
  const std::vector<Facet> with_inf = {Facet{{{0, 0, 0}, {1, -inf, 0}, {0, 1, 0}}}};
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"nan.stl", binary_stl(with_nan), "`nan.stl`: vertex 2 has a coordinate that is not a finite number: (NaN, 1, 0)"},
      {"inf.stl", binary_stl(with_inf), "`inf.stl`: vertex 1 has a coordinate that is not a finite number: (1, -inf, 0)"},
      // The ASCII number rule takes neither nan nor a value past the float range.
      {"nan_ascii.stl", ascii_stl(with_nan), "ASCII STL holds a coordinate that is no number"},
      {"big_ascii.stl", "solid big\nfacet normal 0 0 1\nouter loop\nvertex 1e39 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                        "endloop\nendfacet\nendsolid\n",
       "ASCII STL holds a coordinate that is no number"},
  };
  for (const auto& c : cases) {
    write(c.name, c.bytes);
    auto buffered = StlParser{}.parse_file(root_, c.name).wait();
    ASSERT_FALSE(buffered.has_value()) << c.name;
    EXPECT_EQ(buffered.error().message(), c.message);
    auto both = testing::reader_kit::run_both_forms(StlParser{}, root_, c.name);
    ASSERT_FALSE(both.has_value()) << c.name;
    // The message is searched for inside the formatted error, which may hold more text around it.
    EXPECT_NE(both.error().format().find(c.message), std::string::npos) << both.error().format();
  }
}

}  // namespace
}  // namespace oxa::parsers
