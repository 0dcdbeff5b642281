// Surpac string files as point sets and DTM files with their string files
// as TINs, in both reader forms; the header function; and damaged files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/surpac/surpac_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/reader_kit/changing_sink.hpp"
#include "oxa/testing/reader_kit/cutting_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::surpac {
namespace {

namespace kit = oxa::testing::reader_kit;
namespace tracing = helper::tracing;
using geometry::Point;

const std::string kStringFile =
    "survey,01-Jan-2020,,ssi_styles:styles.ssi\n"
    "0, 0.000, 0.000, 0.000, 0.000, 0.000, 0.000\n"
    "1, 7000.0, 2000.0, 100.0\n"
    "0, 0.000, 0.000, 0.000\n"
    "0, 0.000, 0.000, 0.000, END\n";

class SurpacRead : public ::testing::Test {
 protected:
  // Makes the parent folders first, so names such as "sub/surface.str" or "../outside.str" work.
  // Binary mode keeps carriage returns and bytes that are not UTF-8 as given. The stream is a
  // temporary, closed at the end of the statement, so the whole text is on disk before a test
  // reads it. A file of the same name is replaced.
  void write(const std::string& name, const std::string& text) {
    const auto path = root_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Reads the file in both forms and hands back the one from memory. A difference between the
  // forms marks the test as failed but does not stop it; an error goes to the caller, who has to
  // check for it before looking at the parts.
  helper::Result<kit::DecodedFeature> read(const std::string& name) {
    const SurpacParser parser;
    auto both = kit::run_both_forms(parser, root_, name);
    if (!both) return std::unexpected(std::move(both.error()));
    const auto diffs = kit::differences(both->from_memory, both->from_upload);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
    return std::move(both->from_memory);
  }
  // The cast picks the parse_file of the BufferedParser base, and wait() blocks until its result
  // is there. A file that reads without error gives "<read>", which begins none of the expected
  // messages, so a missing failure shows as a mismatch.
  std::string failure(const std::string& name) {
    const SurpacParser parser;
    auto r = static_cast<const BufferedParser&>(parser).parse_file(root_, name).wait();
    return r ? "<read>" : r.error().message();
  }
  // Has to stay declared before root_: members are initialized in order of declaration, and the
  // initializer of root_ calls dir_.path().
  oxa::testing::TempDir dir_;
  // A folder below the temporary one, so that files outside it can be made.
  std::filesystem::path root_ = [this] {
    std::filesystem::create_directories(dir_.path() / "root");
    return dir_.path() / "root";
  }();
};

TEST_F(SurpacRead, StringFileAsPointSet) {
  write("survey.str", kStringFile);
  auto f = read("survey.str");
  ASSERT_TRUE(f) << f.error().format();
  EXPECT_EQ(f->feature.name, "survey.str");
  ASSERT_EQ(f->parts.size(), 1u);
  EXPECT_EQ(f->parts[0].kind, geometry::PartKind::PointSet);
  // The second field of the line becomes y and the third x, so "7000.0, 2000.0" turns into (2000,
  // 7000).
  EXPECT_EQ(f->parts[0].vertices, (std::vector<Point>{{2000, 7000, 100}}));
  EXPECT_TRUE(f->parts[0].properties.empty());
}

// One row of the point table. The body leaves out the first two lines, which the test puts in
// front of it.
struct StrCase {
  const char* name;
  std::string body;  // lines after the header and axis lines
  std::vector<Point> points;
};
// GoogleTest finds this overload by argument-dependent lookup and shows the name of the case where
// it would otherwise dump the bytes of the struct.
void PrintTo(const StrCase& c, std::ostream* os) { *os << c.name; }

class StringFilePoints : public SurpacRead, public ::testing::WithParamInterface<StrCase> {};

TEST_P(StringFilePoints, InFileOrder) {
  // The two lines in front are taken as header and axis lines whatever they hold; without them the
  // first two lines of each body would be lost as points.
  write("s.str", "h,d,,x\n0, 0, 0, 0, 0, 0, 0\n" + GetParam().body);
  auto f = read("s.str");
  ASSERT_TRUE(f) << f.error().format();
  EXPECT_EQ(f->parts[0].vertices, GetParam().points);
}

// String numbers from 1 to 32000 give points, while 0 and 32001 do not. Neither a 0 record nor the
// end record stops the reading, and points keep the order of the file, not that of their string
// numbers. Blanks around fields are dropped: " 1 ,  1.5 , 2.5e1 , -3 , a b " gives (25, 1.5, -3).
// A z that is no number drops its line alone, and "+7, inf, -Infinity, 1" is accepted with
// infinite x and y.
INSTANTIATE_TEST_SUITE_P(
    Lines, StringFilePoints,
    ::testing::Values(
        StrCase{"StringNumbers", "1,1,1,1\n2,2,2,2\n5,5,5,5\n40,4,4,4\n32000,3,3,3\n32001,9,9,9\n0,8,8,8\n",
                {{1, 1, 1}, {2, 2, 2}, {5, 5, 5}, {4, 4, 4}, {3, 3, 3}}},
        StrCase{"AcrossStringsAndSeparators", "2,1,10,0\n0,0,0,0\n1,2,20,0\n0,0,0,0,END\n3,3,30,0\n",
                {{10, 1, 0}, {20, 2, 0}, {30, 3, 0}}},
        StrCase{"BlanksAroundNumbersAndBadZ", " 1 ,  1.5 , 2.5e1 , -3 , a b \n1, 1, 1, z\n+7, inf, -Infinity, 1\n",
                {{25, 1.5, -3}, {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 1}}},
        // Only the first field marks an end record: the description keeps its point.
        StrCase{"DescriptionBending", "1, 10, 20, 30, BENDING\nEND\n1, 11, 21, 31\n", {{20, 10, 30}, {21, 11, 31}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Cut short while it is read, the file ends the read in an error rather
// than the program, and what was read is not reported as the file.
TEST_F(SurpacRead, AFileCutShortWhileReadIsIncomplete) {
  std::string body;
  // Lines of 25 or 26 bytes, about half a megabyte in all, so that a change made during the read
  // can fall between the first and the last point.
  for (int i = 0; i < 20000; ++i) body += fmt::format("1, {}.0, 2000.0, 100.0\n", 7000 + i);
  // The inner find gives the first line feed and the outer one the second; adding 1 keeps that
  // second line feed. What remains is the header and axis lines, without the point and end records
  // of kStringFile.
  write("big.str", kStringFile.substr(0, kStringFile.find('\n', kStringFile.find('\n') + 1) + 1) + body);
  const SurpacParser parser;
  // The sink gets the path of the very file that is being parsed, because the cut has to happen
  // while parse is still running.
  kit::CuttingSink sink(root_ / "big.str", 10);
  auto read = static_cast<const SinkReader&>(parser).parse(root_, "big.str", sink);
  // Must stop the test here: error() may not be called on a result that holds a value.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "The file is incomplete");
}

// Written by another program while it is read, the file ends the read in
// an error rather than in a mix of what it held before and after: also
// when the same bytes were written again or only its time moved, which the
// read cannot tell from a change without reading it again.
TEST_F(SurpacRead, AFileWrittenWhileReadIsNotReportedAsRead) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += fmt::format("1, {}.0, 2000.0, 100.0\n", 7000 + i);
  const std::string header = kStringFile.substr(0, kStringFile.find('\n', kStringFile.find('\n') + 1) + 1);
  const std::string text = header + body;
  std::string other = text;
  // Turns 7000.0 into 8000.0 and so on without changing the length, so the size of the file cannot
  // give the change away. The replacement starts behind the header, which stays the same in both
  // texts.
  std::replace(other.begin() + static_cast<std::ptrdiff_t>(header.size()), other.end(), '7', '8');
  const auto path = root_ / "big.str";
  // The functions capture path, text and other by reference and run later, inside parse, so those
  // variables have to outlive the loop. The first case changes the content, the second writes
  // equal bytes again and the third leaves the bytes alone.
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"OverwrittenInPlace", [&] { kit::changes::overwrite_in_place(path, other); }},
      {"TruncatedAndWrittenAgain", [&] { kit::changes::truncate_and_write(path, text); }},
      {"OnlyItsTimeMoved", [&] { kit::changes::touch(path); }},
  };
  for (const auto& c : cases) {
    // The case before has changed the file, so every round starts from the good text again.
    write("big.str", text);
    // Has to come after the write and before the read. File times have a limited resolution, and a
    // change made close to the write could otherwise leave the same time on the file.
    kit::changes::backdate(path);
    const SurpacParser parser;
    kit::ChangingSink sink(c.change);
    auto read = static_cast<const SinkReader&>(parser).parse(root_, "big.str", sink);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message(), "The file \"big.str\" changed while it was read") << c.name;
  }
  // Left alone, the same file reads.
  write("big.str", text);
  kit::changes::backdate(path);
  // A null function means no change. This control run shows that neither the size of the file nor
  // the backdating causes the refusals above.
  kit::ChangingSink untouched(nullptr);
  EXPECT_TRUE(static_cast<const SinkReader&>(SurpacParser{}).parse(root_, "big.str", untouched));
}

TEST_F(SurpacRead, HeaderAndAxisLinesAreNeverPoints) {
  // The first two lines would pass as points further down. They are skipped for their position,
  // not their content, so the third line alone gives a point: (22, 12, 32).
  write("s.str", "1, 10, 20, 30, 4\n2, 11, 21, 31\n3, 12, 22, 32\n");
  auto f = read("s.str");
  ASSERT_TRUE(f) << f.error().format();
  EXPECT_EQ(f->parts[0].vertices, (std::vector<Point>{{22, 12, 32}}));
}

TEST(SurpacLines, UnknownStringLinesRaiseTheTraceEvent) {
  auto capture = std::make_shared<tracing::CaptureSink>();
  // The sink is installed for the whole process, so it is taken out again right after the calls
  // and before the checks that can leave the test early.
  tracing::install(capture, tracing::Filter::all());
  // The number is the index of the line in the file. All five lines come back as StrOther, but not
  // all raise the event: a known string number with a bad z, as in "1, 1, 2, z", stays silent. Of
  // the two junk lines, at index 1 and index 0, one is reported and one is not, which is why junk
  // appears once in the expected list.
  const std::pair<std::string, std::uint64_t> lines[] = {
      {"32001, 1, 2, 3", 2}, {"x, 1, 2, 3", 5}, {"1, 1, 2, z", 3}, {"junk", 1}, {"junk", 0}};
  for (const auto& [line, index] : lines) EXPECT_TRUE(std::holds_alternative<StrOther>(parse_str_line(line, index)));
  tracing::uninstall();
  std::vector<std::string> seen;
  for (const auto& e : capture->events()) {
    // The filter lets everything through, so events of other targets are passed over.
    if (e.target != "oxa_parsers::surpac") continue;
    EXPECT_EQ(e.message, "Encountered unknown line");
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].name, "line");
    seen.push_back(e.fields[0].value);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"32001, 1, 2, 3", "x, 1, 2, 3", "junk"}));
}

// std::get throws if the line was read as another kind, which fails the test without a separate
// check of the kind.
TEST(SurpacLines, DtmLineKinds) {
  EXPECT_EQ(std::get<DtmStringFile>(parse_dtm_line(" surface.str ,01-Jan-2020,,")).name, "surface.str");
  EXPECT_EQ(std::get<DtmObject>(parse_dtm_line("OBJECT, 1,")).number, 1u);
  EXPECT_EQ(std::get<DtmTriangleSet>(parse_dtm_line("TRISOLATION, 2, neighbours=no")).number, 2u);
  // The three fields after the triangle's number are its points, in file order and still counted
  // from 1; the shift to indexes from 0 shows in the TINs read below. Fields beyond the seventh do
  // no harm.
  const auto t = std::get<DtmTriangle>(parse_dtm_line("1, 3, 1, 2, 0, 0, 2, 0"));
  EXPECT_EQ(t.points[0], 3u);
  EXPECT_EQ(t.points[2], 2u);
  // A triangle needs seven fields, and the third line shows that a negative point makes it no
  // triangle. An OBJECT line without a number and an empty line are passed over too, not treated
  // as errors.
  for (const char* other : {"END", "1, 3, 1, 2, 0, 0", "1, 3, -1, 2, 0, 0, 2", "OBJECT, x", ""})
    EXPECT_TRUE(std::holds_alternative<DtmOther>(parse_dtm_line(other))) << other;
}

TEST_F(SurpacRead, DtmWithItsStringFile) {
  write("surface.str", "s,d,,x\n0,0,0,0,0,0,0\n1,0,0,5\n1,0,1,6\n1,1,0,7\n1,1,1,8\n0,0,0,0,END\n");
  // The DTM names two string files and the later one counts: other.str was never written, so
  // opening it would fail the read. The line "2, 2, 4, 3" has too few fields for a triangle and is
  // left out.
  write("surface.dtm",
        "other.str,01-Jan-2020,,\nsurface.str,01-Jan-2020,,\n0, 0.000, 0.000, 0.000, END\nOBJECT, 1,\n"
        "TRISOLATION, 1, neighbours=no\n1, 3, 1, 2, 0, 0, 2, 0\n2, 2, 4, 3\n3, 2, 4, 3, 1, 0, 0\nEND\n");
  auto f = read("surface.dtm");
  ASSERT_TRUE(f) << f.error().format();
  EXPECT_EQ(f->feature.name, "surface.dtm");
  const kit::DecodedPart& p = f->parts[0];
  EXPECT_EQ(p.kind, geometry::PartKind::Tin);
  EXPECT_EQ(p.vertices, (std::vector<Point>{{0, 0, 5}, {1, 0, 6}, {0, 1, 7}, {1, 1, 8}}));
  // Points count from 1 in the file and from 0 here: 3, 1, 2 becomes 2, 0, 1, and 2, 4, 3 becomes
  // 1, 3, 2. The order of the corners is kept.
  EXPECT_EQ(p.primitives, (std::vector<std::vector<std::uint64_t>>{{2, 0, 1}, {1, 3, 2}}));
}

// Line feeds, CR LF pairs and lone carriage returns all end lines: a file
// saved with CR line ends reads as the same points and triangles.
TEST_F(SurpacRead, EveryLineEndReadsAlike) {
  // The points lie in two strings with a 0 record between them. Numbering runs on across that
  // record, so point 4 of the second triangle is the last point of string 2.
  const std::string str = "s,d,,x\n0,0,0,0,0,0,0\n1,0,0,5\n1,0,1,6\n0,0,0,0\n2,1,0,7\n2,1,1,8\n0,0,0,0,END\n";
  const std::string dtm = "surface.str,01-Jan-2020,,\nOBJECT, 1,\nTRISOLATION, 1, neighbours=no\n1, 3, 1, 2, 0, 0, 2, 0\n"
                          "2, 2, 4, 3, 1, 0, 0\nEND\n";
  // Puts the given end in place of each line feed, so the three variants differ in nothing but
  // their line ends.
  auto with_ends = [](std::string text, std::string_view end) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += end;
      else out += c;
    }
    return out;
  };
  // If a lone carriage return did not end a line, the CR variant would be one long header line
  // without points.
  for (const std::string_view end : {"\n", "\r\n", "\r"}) {
    const std::string label = end == "\r" ? "CR" : end == "\n" ? "LF" : "CRLF";
    write("surface.str", with_ends(str, end));
    write("surface.dtm", with_ends(dtm, end));
    auto points = read("surface.str");
    ASSERT_TRUE(points) << label << ": " << points.error().format();
    EXPECT_EQ(points->parts[0].vertices, (std::vector<Point>{{0, 0, 5}, {1, 0, 6}, {0, 1, 7}, {1, 1, 8}})) << label;
    auto tin = read("surface.dtm");
    ASSERT_TRUE(tin) << label << ": " << tin.error().format();
    EXPECT_EQ(tin->parts[0].vertices.size(), 4u) << label;
    EXPECT_EQ(tin->parts[0].primitives, (std::vector<std::vector<std::uint64_t>>{{2, 0, 1}, {1, 3, 2}})) << label;
  }
}

// The string file is looked up beside the DTM, inside the root folder.
TEST_F(SurpacRead, StringFileBesideTheDtm) {
  // A decoy with the same name in the root folder. It holds one point, so a lookup there would
  // fail on points 2 and 3 of the triangle.
  write("surface.str", "s,d,,x\n0,0,0,0,0,0,0\n1,9,9,9\n");
  write("sub/surface.str", "s,d,,x\n0,0,0,0,0,0,0\n1,0,0,1\n1,0,1,2\n1,1,0,3\n");
  // The OBJECT and TRISOLATION lines are missing on purpose: the triangle is read without them.
  write("sub/surface.dtm", "surface.str,,\n1,1,2,3,0,0,0\n");
  auto f = read("sub/surface.dtm");
  ASSERT_TRUE(f) << f.error().format();
  EXPECT_EQ(f->parts[0].vertices.size(), 3u);
  EXPECT_EQ(f->parts[0].vertices[0], (Point{0, 0, 1}));
}

// One row of the failure table: the files to write as pairs of name and text, the name to open,
// and the beginning of the expected message.
struct DtmFailure {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string open;
  std::string message;
};
void PrintTo(const DtmFailure& c, std::ostream* os) { *os << c.name; }

class SurpacFailure : public SurpacRead, public ::testing::WithParamInterface<DtmFailure> {};

TEST_P(SurpacFailure, EndsWithItsMessage) {
  for (const auto& [name, text] : GetParam().files) write(name, text);
  const std::string message = failure(GetParam().open);
  // Compares the beginning because some messages go on with details, such as resolved paths, that
  // depend on the temporary folder.
  EXPECT_TRUE(message.starts_with(GetParam().message)) << message;
}

// The points (0, 0, 1), (1, 0, 2) and (0, 1, 3), so 3 is the highest point number a DTM may use
// with this file.
const std::string kThreePoints = "s,d,,x\n0,0,0,0,0,0,0\n1,0,0,1\n1,0,1,2\n1,1,0,3\n";

// A triangle is named by the number in its first field, hence triangle 7 for the second one in
// PointZero. The file outside the root exists and is well formed, so it is the path that gets it
// refused. Extensions are compared with their case. The byte 0xFF never occurs in UTF-8, which
// makes the last string file unreadable as text.
INSTANTIATE_TEST_SUITE_P(
    Files, SurpacFailure,
    ::testing::Values(
        DtmFailure{"NoReference", {{"a.dtm", "1,1,2,3,0,0,0\n"}}, "a.dtm", "Defective str file reference in dtm file"},
        DtmFailure{"PointZero",
                   {{"a.str", kThreePoints}, {"a.dtm", "a.str\n1,1,2,3,0,0,0\n7,0,1,2,0,0,0\n"}},
                   "a.dtm",
                   "Triangle 7 of the DTM file refers to point 0; points count from 1"},
        DtmFailure{"PointBeyondTheStringFile",
                   {{"a.str", kThreePoints}, {"a.dtm", "a.str\n1,1,2,4,0,0,0\n"}},
                   "a.dtm",
                   "The DTM file refers to point 4, but its string file a.str holds 3 points"},
        DtmFailure{"ReferenceOutsideTheRoot",
                   {{"../outside.str", kThreePoints}, {"a.dtm", "../outside.str\n1,1,2,3,0,0,0\n"}},
                   "a.dtm",
                   "Requested a non-local path"},
        DtmFailure{"MissingStringFile", {{"a.dtm", "gone.str\n"}}, "a.dtm", "Failed to canonicalize"},
        DtmFailure{"UpperCaseExtension", {{"a.DTM", "x"}}, "a.DTM", "Unknown file type a.DTM"},
        DtmFailure{"OtherExtension", {{"pit/a.txt", "x"}}, "pit/a.txt", "Unknown file type pit/a.txt"},
        DtmFailure{"NotUtf8", {{"a.str", "h,d,,x\n0,0,0,0,0,0,0\n1,1,1,\xff\n"}}, "a.str", "Failed to read a.str"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// None of the named files exists in the folder, so a success shows that the entry comes from the
// name alone.
TEST(SurpacHeader, NamedByTheLastComponentWithoutOpening) {
  oxa::testing::TempDir dir;
  struct Row {
    const char* file;
    const char* name;
    GeometryType type;
  };
  for (const Row& r : {Row{"survey.str", "survey.str", GeometryType::PointSet},
                       Row{"pit/surface.dtm", "surface.dtm", GeometryType::Tin},
                       Row{"a.b.str", "a.b.str", GeometryType::PointSet}}) {
    // The type passed in is Undefined, yet the entry carries the type that belongs to the
    // extension. In "a.b.str" the last extension decides.
    auto entries = parse_header(dir.path(), r.file, GeometryType::Undefined);
    ASSERT_TRUE(entries) << entries.error().format();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, r.name);
    EXPECT_EQ((*entries)[0].geometry_type, r.type);
    EXPECT_EQ((*entries)[0].z_axis, ZAxisKind::Spatial);
    EXPECT_TRUE((*entries)[0].properties.empty());
  }
  // A name that is just ".str" counts as having no extension, and "a/.." has no last component to
  // serve as a name. The message shows the last component, surface.txt, where opening a file shows
  // the path as requested.
  const std::pair<const char*, const char*> refused[] = {
      {"surface.DTM", "Unknown file type surface.DTM"}, {"pit/surface.txt", "Unknown file type surface.txt"},
      {".str", "Unknown file type .str"},               {"", "Defective filename in parse_header()"},
      {"a/..", "Defective filename in parse_header()"}};
  for (const auto& [file, message] : refused) {
    auto entries = parse_header(dir.path(), file, GeometryType::Tin);
    ASSERT_FALSE(entries) << file;
    EXPECT_EQ(entries.error().message(), message);
  }
}

// The texts by which the reader names what is wrong with a file (message
// beginnings). A damaged copy must end in one of them.
const std::string_view kCauses[] = {
    "Defective str file reference in dtm file",
    "Triangle ",
    "The DTM file refers to point ",
    "Requested a non-local path",
    "Failed to canonicalize",
    "Failed to read ",
    "stream did not contain valid UTF-8",
    "invalid file",
};

::testing::AssertionResult names_a_cause(const helper::Report& report) {
  // Looks through the whole chain, since the message that names the cause may lie beneath a more
  // general one. One match anywhere is enough.
  for (const std::string& message : report.chain())
    for (std::string_view cause : kCauses)
      if (message.starts_with(cause)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no known cause in: " << report.format();
}

// Damaged string and DTM files end in an error that names its cause, or
// read alike in both forms into one part whose triangles use its points. A
// file cut short keeps the points and triangles before the cut: all but the
// last, which the cut may have shortened, are those of the whole file.
TEST(SurpacDamage, EndInTheirCauseOrReadSoundly) {
  // The two added points follow the end record and still count, which gives the three points that
  // the triangles of the DTM refer to.
  const std::string str = kStringFile + "1, 7001.0, 2001.0, 101.0, d\n2, 7002.0, 2002.0, 102.0\n";
  const std::string dtm = "d.str,01-Jan-2020,,\nOBJECT, 1,\nTRISOLATION, 1, neighbours=no\n1, 1, 2, 3, 0, 0, 0\n"
                          "2, 3, 2, 1, 0, 0, 0\nEND\n";
  oxa::testing::TempDir dir;
  const SurpacParser parser;
  // Returns nothing for a refused file, after checking that the refusal names a cause. For a file
  // that reads, it checks that both forms agree, that there is one part and that no triangle index
  // reaches the number of vertices.
  auto read = [&](const std::string& name, const std::string& what) -> std::optional<kit::DecodedFeature> {
    auto both = kit::run_both_forms(parser, dir.path(), name);
    if (!both) {
      EXPECT_TRUE(names_a_cause(both.error())) << what;
      return std::nullopt;
    }
    const auto diffs = kit::differences(both->from_memory, both->from_upload);
    EXPECT_TRUE(diffs.empty()) << what << ": " << ::testing::PrintToString(diffs);
    EXPECT_EQ(both->from_memory.parts.size(), 1u) << what;
    for (const auto& p : both->from_memory.parts)
      for (const auto& t : p.primitives)
        for (std::uint64_t v : t) EXPECT_LT(v, p.vertices.size()) << what;
    return std::move(both->from_memory);
  };
  // All of `items` but the last.
  auto all_but_last = [](const auto& items) {
    auto out = items;
    if (!out.empty()) out.pop_back();
    return out;
  };
  for (const auto& [name, good] : {std::pair{std::string("d.str"), str}, std::pair{std::string("d.dtm"), dtm}}) {
    // Written anew for each round: the last damaged copy of the string file is still on disk when
    // the DTM round begins, and the DTM needs the good one.
    std::ofstream(dir.path() / "d.str", std::ios::binary | std::ios::trunc) << str;
    std::ofstream(dir.path() / name, std::ios::binary | std::ios::trunc) << good;
    const auto whole = read(name, "good " + name);
    ASSERT_TRUE(whole) << name;
    const kit::DecodedPart& w = whole->parts[0];
    // The step keeps the number of cuts to at most 50 and is at least 1, so the loop ends for
    // short files too. The string file has 215 bytes: the step is 5, and the cuts run from 0, an
    // empty file, to 210.
    for (std::size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 50) {
      std::ofstream(dir.path() / name, std::ios::binary | std::ios::trunc) << good.substr(0, cut);
      const std::string what = fmt::format("{} cut at {}", name, cut);
      const auto f = read(name, what);
      // read has already reported a wrong number of parts; going on would index a part that may
      // not exist.
      if (!f || f->parts.size() != 1) continue;
      const kit::DecodedPart& p = f->parts[0];
      // These bounds also protect the comparisons below: std::equal with three iterators reads as
      // many items from the whole file as the cut one holds.
      ASSERT_LE(p.vertices.size(), w.vertices.size()) << what;
      ASSERT_LE(p.primitives.size(), w.primitives.size()) << what;
      // The last point may be a shortened one: a cut within 101.0 can leave 10, which is still a
      // number and gives a point with another z.
      const auto points = all_but_last(p.vertices);
      EXPECT_TRUE(std::equal(points.begin(), points.end(), w.vertices.begin())) << what;
      const auto triangles = all_but_last(p.primitives);
      EXPECT_TRUE(std::equal(triangles.begin(), triangles.end(), w.primitives.begin())) << what;
    }
    for (std::size_t at = 0; at < good.size(); at += 1 + good.size() / 120) {
      // Kept as int because 0xFF and 0xC3 do not fit a signed char. Neither byte can stand before
      // a plain character in UTF-8; the separators and line ends shift fields or split lines, and
      // the digits change numbers unnoticed.
      for (int with : std::initializer_list<int>{0x00, 0xFF, ',', '\n', '\r', '0', '9', 0xC3}) {
        std::string copy = good;
        copy[at] = static_cast<char>(with);
        std::ofstream(dir.path() / name, std::ios::binary | std::ios::trunc) << copy;
        // The result is dropped, as the checks are inside read. It is not compared with the whole
        // file, since one changed byte may rightly add, drop or alter a point.
        read(name, fmt::format("{} byte {} = {:#x}", name, at, with));
      }
    }
  }
}

}  // namespace
}  // namespace oxa::parsers::surpac
