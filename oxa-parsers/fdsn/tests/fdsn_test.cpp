// The FDSN event reader: single lines, whole files through both reader
// forms, the values each event leaves in its columns, and the header.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/parsers/fdsn/event_text.hpp"
#include "oxa/parsers/fdsn/fdsn_parser.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::fdsn {
namespace {

namespace kit = oxa::testing::reader_kit;
using geometry::PropertyType;
using geometry::PropertyValue;

// Starts with '#', so the whole-file reader passes over it and takes the column layout from the
// first data line instead. It names 14 fields, as a line with 13 separators has.
constexpr const char* kTitle =
    "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|Magnitude|"
    "MagAuthor|EventLocationName|EventType\n";

// A value as a short text: "-" when absent.
std::string show(const PropertyValue& v) {
  // Absence is tested before the types, and strings are quoted below, so an absent value ("-") and
  // an empty string ("''") stay distinguishable. A type not handled here shows as "?", which no
  // expected list contains.
  if (v.is_absent()) return "-";
  if (auto s = v.get_if<PropertyType::String>()) return fmt::format("'{}'", **s);
  if (auto d = v.get_if<PropertyType::Float64>()) return fmt::format("{}", **d);
  if (auto t = v.get_if<PropertyType::Timestamp>()) return (*t)->to_string();
  return "?";
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  // Binary mode keeps the bytes as given, which the "\r\n" and "\xff" cases rely on. The stream
  // closes when the function returns, so the text is on disk before a reader opens the file.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// ---------------------------------------------------------------------------
// One line

struct LineCase {
  const char* name;
  std::string line;
  // "event", "none" or the error text.
  std::string outcome;
  // Looked at only when the outcome is "event". The order is longitude, latitude, height in
  // metres.
  geometry::Point point{};
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of a raw dump of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// Fields 6 to 13 with their leading separator. Appended to the five fields id to depth it makes a
// 13-field line, and one more "|x" makes 14.
const std::string kFields13 = "|us|NEIC PDE|us|usp000hvnu|MW|9.1|us|near the east coast of Honshu";

// Depth in kilometres counts downwards and becomes a height in metres: latitude 38.3, longitude
// 142.4, depth 29 gives {142.4, 38.3, -29000}, and depth -1.5 gives +1500. A wrong field count is
// an error that quotes the line, while an unreadable time, coordinate or depth, infinity and NaN
// included, yields no event. The table uses kFields13 during its own initialisation, so it has to
// stay below it.
const LineCase kLines[] = {
    {"thirteen_fields", "id|2011-03-11T05:46:24.120|38.3|142.4|29" + kFields13, "event", {142.4, 38.3, -29000}},
    {"fourteen_fields", "id|2011-03-11T05:46:24.120|38.3|142.4|29" + kFields13 + "|earthquake", "event",
     {142.4, 38.3, -29000}},
    {"negative_depth_is_above_zero", "id|2011-03-11T05:46:24Z|-10|-20|-1.5" + kFields13, "event", {-20, -10, 1500}},
    {"empty", "", "none"},
    {"twelve_fields", "id|2011-03-11T05:46:24.120|38.3|142.4|29|us|NEIC PDE|us|x|MW|9.1|us",
     "Aborting due to malformed line: \"id|2011-03-11T05:46:24.120|38.3|142.4|29|us|NEIC PDE|us|x|MW|9.1|us\""},
    {"fifteen_fields", "id|2011-03-11T05:46:24Z|38.3|142.4|29" + kFields13 + "|a|b",
     "Aborting due to malformed line: \"id|2011-03-11T05:46:24Z|38.3|142.4|29" + kFields13 + "|a|b\""},
    {"time_without_fraction", "id|2011-03-11T05:46:24|38.3|142.4|29" + kFields13, "event", {142.4, 38.3, -29000}},
    {"bad_time", "id|11.03.2011 05:46:24|38.3|142.4|29" + kFields13, "none"},
    {"leading_blank_in_latitude", "id|2011-03-11T05:46:24Z| 38.3|142.4|29" + kFields13, "none"},
    {"empty_longitude", "id|2011-03-11T05:46:24Z|38.3||29" + kFields13, "none"},
    {"bad_depth", "id|2011-03-11T05:46:24Z|38.3|142.4|deep" + kFields13, "none"},
    {"infinite_latitude", "id|2011-03-11T05:46:24Z|inf|142.4|29" + kFields13, "none"},
    {"nan_depth", "id|2011-03-11T05:46:24Z|38.3|142.4|NaN" + kFields13, "none"},
    {"comment_is_a_line_like_any_other_here", "#id|2011-03-11T05:46:24Z|38.3|142.4|29" + kFields13, "event",
     {142.4, 38.3, -29000}},
};

class FdsnLine : public ::testing::TestWithParam<LineCase> {};

// The parser's result has two layers: the outer one tells an error from success, the inner one an
// event from a line to skip. A whole-file read aborts on the first and carries on after the
// second.
TEST_P(FdsnLine, Outcome) {
  const LineCase& c = GetParam();
  auto r = parse_fdsn_line(c.line);
  if (c.outcome == "event") {
    ASSERT_TRUE(r) << r.error().message();
    // ASSERT rather than EXPECT, because the next line dereferences both layers.
    ASSERT_TRUE(*r);
    EXPECT_EQ(event_point(**r), c.point);
  } else if (c.outcome == "none") {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
  } else {
    ASSERT_FALSE(r);
    // An outcome other than the two keywords is taken as the complete error text, quoted line
    // included.
    EXPECT_EQ(r.error().message(), c.outcome);
  }
}

// GoogleTest needs the generated names to be unique and made of letters, digits and underscores,
// so a new case's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Lines, FdsnLine, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

TEST(FdsnLineFields, TakenAsTheyStand) {
  // Fourteen fields: the closing separator opens an empty last one. The blanks around "a" and the
  // empty magnitude are deliberate.
  auto r = parse_fdsn_line("ev 1|2011-03-11T05:46:24.120|38.3|142.4|29| a |cat|con|cid|MW||ma|place|");
  ASSERT_TRUE(r && *r);
  const FdsnEvent& e = **r;
  EXPECT_EQ(e.event_id, "ev 1");
  EXPECT_EQ(e.author, " a ");
  EXPECT_EQ(e.catalog, "cat");
  EXPECT_EQ(e.contributor, "con");
  EXPECT_EQ(e.contributor_id, "cid");
  EXPECT_EQ(e.mag_type, "MW");
  // An empty magnitude leaves the value unset and keeps the event, unlike an empty longitude,
  // which drops the whole line.
  EXPECT_FALSE(e.magnitude);
  EXPECT_EQ(e.mag_author, "ma");
  EXPECT_EQ(e.location_name, "place");
  // The field is there but empty, so the type is set to "". A 13-field line leaves it absent
  // instead, as event e2 shows in EachColumnHoldsItsField.
  ASSERT_TRUE(e.event_type);
  EXPECT_EQ(*e.event_type, "");
  EXPECT_EQ(e.time.to_string(), "2011-03-11T05:46:24.120000000");
}

// ---------------------------------------------------------------------------
// Pushes checked against the declared columns

struct PushCase {
  const char* name;
  // The part's columns: those of a 13- or 12-separator line, then changed.
  std::size_t separators;
  // Applied to the fresh columns before the part is built from them; an empty function leaves them
  // alone.
  std::function<void(geometry::GeometryProperties&)> change;
  // The types the reader declared; empty: those of the part.
  std::vector<geometry::PropertyType> declared;
  std::string outcome;  // "ok" or the error text
};

void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

// Indices follow the column order: 1 is Time, 7 Magnitude, 10 EventType. Erasing from 7 on leaves
// seven columns. In time_declared_as_text the declared types agree with the part and both are
// wrong; in declared_unlike_the_part only the declared list is. Either way the push must fail. A
// mistyped EventType is tolerated and merely receives no value.
const std::vector<PushCase> kPushes{
    {"eleven_columns", 13, {}, {}, "ok"},
    {"ten_columns_keep_no_event_type", 12, {}, {}, "ok"},
    {"event_type_of_another_type_is_not_kept", 13,
     [](geometry::GeometryProperties& c) { c[10].property = geometry::BufferedProperty::new_int64("EventType"); }, {},
     "ok"},
    {"time_declared_as_text", 13,
     [](geometry::GeometryProperties& c) { c[1].property = geometry::BufferedProperty::new_string("Time"); }, {},
     "Bad prop order."},
    {"magnitude_missing", 13, [](geometry::GeometryProperties& c) { c.erase(c.begin() + 7, c.end()); }, {},
     "Bad prop order."},
    {"declared_unlike_the_part", 13, {},
     std::vector<geometry::PropertyType>(11, geometry::PropertyType::String), "Bad prop order."},
};

class FdsnPush : public ::testing::TestWithParam<PushCase> {};

TEST_P(FdsnPush, ChecksEachColumnBeforeItsPush) {
  const PushCase& c = GetParam();
  auto columns = create_fdsn_columns(c.separators);
  // Calling an empty std::function would throw, hence the check.
  if (c.change) c.change(columns);
  // Read after the change, so the list matches the altered part, and before the columns are moved
  // into the header on the next line.
  const auto declared = c.declared.empty() ? column_types(columns) : c.declared;
  geometry::BufferedPointSet part(geometry::GeometryHeader{"events", std::move(columns), {}, {}, false});
  // Carries all 14 fields in every case, so with ten columns the event type "quake" has nowhere to
  // go and the push still succeeds.
  auto event = parse_fdsn_line("id|2011-03-11T05:46:24Z|38.3|142.4|29|au|cat|con|cid|MW|9.1|ma|place|quake");
  ASSERT_TRUE(event && *event);
  auto pushed = push_fdsn_event(**event, part, declared);
  if (c.outcome == "ok") {
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(part.points.size(), 1u);
    for (std::size_t i = 0; i < part.header.properties.size(); ++i) {
      // The first ten columns must each have gained one value. The eleventh gains one only if it
      // holds strings; as Int64 it stays at length 0 although the point was added.
      const bool kept = i < 10 || part.header.properties[i].property.property_type() == geometry::PropertyType::String;
      EXPECT_EQ(part.header.properties[i].property.len(), kept ? 1u : 0u) << i;
    }
  } else {
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), c.outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, FdsnPush, ::testing::ValuesIn(kPushes),
                         [](const ::testing::TestParamInfo<PushCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Whole files

struct FileCase {
  const char* name;
  std::string text;
  // Header: the column count, or the error text.
  std::string header;
  // Parse: the point count, or the error text.
  std::string parse;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Twelve separators, so ten columns when it comes first: the 13 fields less latitude, longitude
// and depth, which form the point. kLine14 adds EventType as the eleventh.
const std::string kLine13 = "a|2011-03-11T05:46:24.120|38.3|142.4|29|us|cat|con|cid|MW|9.1|ma|Honshu\n";
const std::string kLine14 = "b|2011-03-11T05:46:24Z|10|20|5|us|cat|con|cid|ML|4.5|ma|Somewhere|earthquake\n";

// The first line without '#' fixes the layout, and the number in the error text is its count of
// separators: "a|b|...|l" has 12 fields and reports 11. An empty line is an error there but
// skipped later on. The header can succeed where the parse fails, as with a malformed or non-UTF-8
// second line.
const FileCase kFiles[] = {
    {"title_then_events", kTitle + kLine14 + kLine13, "11", "2"},
    {"ten_columns_take_a_later_event_type", kLine13 + kLine14, "10", "2"},
    {"crlf_line_ends", "#c\r\n" + kLine14.substr(0, kLine14.size() - 1) + "\r\n", "11", "1"},
    {"comments_only", "# one\n#two\n", "Invalid or empty FDSN file", "Empty fdsn file"},
    {"empty_file", "", "Invalid or empty FDSN file", "Empty fdsn file"},
    {"empty_first_data_line", "#c\n\n" + kLine13, "Invalid FDSN file, expected 12 or 13 columns but got 0",
     "Invalid FDSN file, expected 12 or 13 columns but got 0"},
    {"eleven_separators_first", "a|b|c|d|e|f|g|h|i|j|k|l\n" + kLine13,
     "Invalid FDSN file, expected 12 or 13 columns but got 11",
     "Invalid FDSN file, expected 12 or 13 columns but got 11"},
    {"fourteen_separators_first", "a|b|c|d|e|f|g|h|i|j|k|l|m|n|o\n",
     "Invalid FDSN file, expected 12 or 13 columns but got 14",
     "Invalid FDSN file, expected 12 or 13 columns but got 14"},
    {"malformed_later_line", kLine13 + "x|y\n" + kLine13, "10", "Aborting due to malformed line: \"x|y\""},
    {"empty_and_comment_lines_between", kLine13 + "\n#note\n\n" + kLine14, "10", "2"},
    {"unreadable_lines_are_skipped", kLine13 + "c|yesterday|1|2|3|a|b|c|d|e|f|g|h\n", "10", "1"},
    {"no_line_end_at_the_end", kLine13.substr(0, kLine13.size() - 1), "10", "1"},
    {"not_utf8", kLine13 + "\xff|2011-03-11T05:46:24Z|1|2|3|a|b|c|d|e|f|g|h\n", "10",
     "stream did not contain valid UTF-8"},
    {"every_event_skipped", "c|never|1|2|3|a|b|c|d|e|f|g|h\n", "10", "0"},
};

class FdsnFile : public ::testing::TestWithParam<FileCase> {
 protected:
  // GoogleTest builds a new fixture for each case, so every case writes its events.txt into a
  // directory object of its own.
  oxa::testing::TempDir dir_;
};

TEST_P(FdsnFile, HeaderAndBothForms) {
  const FileCase& c = GetParam();
  write_file(dir_.path() / "events.txt", c.text);

  auto header = parse_header(dir_.path(), "events.txt");
  if (header) {
    ASSERT_EQ(header->size(), 1u);
    // Comparing as text lets one field hold a count or an error. An unexpected success or failure
    // still fails the test, since "10" never equals an error text.
    EXPECT_EQ(std::to_string((*header)[0].properties.size()), c.header);
  } else {
    EXPECT_EQ(header.error().message(), c.header);
  }

  const FdsnParser reader;
  auto both = kit::run_both_forms(reader, dir_.path(), "events.txt");
  if (both) {
    // Holds even when every event was skipped: the result is then one part with no points, not an
    // empty list.
    ASSERT_EQ(both->from_memory.parts.size(), 1u);
    EXPECT_EQ(std::to_string(both->from_memory.parts[0].vertices.size()), c.parse);
    EXPECT_TRUE(kit::equal_in_both_forms(reader, dir_.path(), "events.txt"));
  } else {
    EXPECT_EQ(both.error().cause_message(), c.parse);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FdsnFile, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FileCase>& p) { return std::string(p.param.name); });

TEST(FdsnFileValues, EachColumnHoldsItsField) {
  oxa::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  // The first data line has 13 separators, giving 11 columns. e2 has only 13 fields, several of
  // them empty, and a time with an offset: 14:46:24+09:00 is stored as 05:46:24. e3 has the
  // unreadable magnitude "n/a", which becomes absent without losing the event, and an empty event
  // type.
  write_file(dir.path() / "sub" / "events.txt",
             std::string(kTitle) +
                 "e1|2011-03-11T05:46:24.120|38.3|142.4|29|us|NEIC PDE|us|usp1|MW|9.1|us|Honshu|earthquake\n"
                 "e2|2011-03-11T14:46:24+09:00|-1.5|20|0||cat||||||Somewhere\n"
                 "e3|2011-03-11T05:46:24|0|0|10|a|b|c|d|ML|n/a|e|f|\n");
  const FdsnParser reader;
  auto both = kit::run_both_forms(reader, dir.path(), "sub/events.txt");
  ASSERT_TRUE(both) << both.error().format();
  EXPECT_TRUE(kit::differences(both->from_memory, both->from_upload).empty());
  // The name keeps the path relative to the root, not just the file name.
  EXPECT_EQ(both->buffered.header.name, "sub/events.txt");
  ASSERT_EQ(both->from_memory.parts.size(), 1u);
  const kit::DecodedPart& part = both->from_memory.parts[0];
  EXPECT_EQ(part.kind, geometry::PartKind::PointSet);
  EXPECT_EQ(part.vertices, (std::vector<geometry::Point>{{142.4, 38.3, -29000}, {20, -1.5, -0.0}, {0, 0, -10000}}));

  // In column order, because the loop below matches by index. Each list has one entry per event,
  // "-" included, so that the values stay aligned with the points.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"EventID", {"'e1'", "'e2'", "'e3'"}},
      {"Time", {"2011-03-11T05:46:24.120000000", "2011-03-11T05:46:24.000000000", "2011-03-11T05:46:24.000000000"}},
      {"Author", {"'us'", "-", "'a'"}},
      {"Catalog", {"'NEIC PDE'", "'cat'", "'b'"}},
      {"Contributor", {"'us'", "-", "'c'"}},
      {"ContributorID", {"'usp1'", "-", "'d'"}},
      {"MagType", {"'MW'", "-", "'ML'"}},
      {"Magnitude", {"9.1", "-", "-"}},
      {"MagAuthor", {"'us'", "-", "'e'"}},
      {"EventLocationName", {"'Honshu'", "'Somewhere'", "'f'"}},
      {"EventType", {"'earthquake'", "-", "''"}},
  };
  // Must stop the test on a mismatch, as the loop indexes both lists up to the expected size.
  ASSERT_EQ(part.properties.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(part.properties[i].name, expected[i].first);
    std::vector<std::string> shown;
    for (const auto& v : part.properties[i].values) shown.push_back(show(v));
    EXPECT_EQ(shown, expected[i].second) << expected[i].first;
  }
}

TEST(FdsnHeader, ListsThePointSetWithItsColumnsAndLongLat) {
  oxa::testing::TempDir dir;
  write_file(dir.path() / "events.txt", kTitle + kLine14);
  auto header = parse_header(dir.path(), "events.txt");
  ASSERT_TRUE(header) << header.error().format();
  ASSERT_EQ(header->size(), 1u);
  const FileHeaderEntry& e = (*header)[0];
  EXPECT_EQ(e.name, "events.txt");
  EXPECT_EQ(e.geometry_type, GeometryType::PointSet);
  ASSERT_TRUE(e.srs);
  // Longitude comes first here too, matching the x, y order of the points.
  EXPECT_EQ(e.srs->proj, "+proj=longlat +datum=WGS84 +no_defs +type=crs");
  EXPECT_EQ(e.srs->epsg, 4326);
  EXPECT_EQ(e.z_axis_code(), 2);
  EXPECT_EQ(e.read_offset_start, -1);
  EXPECT_EQ(e.read_offset_end, -1);
  EXPECT_FALSE(e.color);
  // Latitude, Longitude and Depth are missing on purpose, as they go into the point. EventType is
  // listed because kLine14 is the first data line.
  const std::vector<std::pair<std::string, ParsedPropertyType>> columns = {
      {"EventID", ParsedPropertyType::String},       {"Time", ParsedPropertyType::Timestamp},
      {"Author", ParsedPropertyType::String},        {"Catalog", ParsedPropertyType::String},
      {"Contributor", ParsedPropertyType::String},   {"ContributorID", ParsedPropertyType::String},
      {"MagType", ParsedPropertyType::String},       {"Magnitude", ParsedPropertyType::Float64},
      {"MagAuthor", ParsedPropertyType::String},     {"EventLocationName", ParsedPropertyType::String},
      {"EventType", ParsedPropertyType::String},
  };
  ASSERT_EQ(e.properties.size(), columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(e.properties[i].name, columns[i].first);
    EXPECT_EQ(e.properties[i].type, columns[i].second) << columns[i].first;
    EXPECT_EQ(e.properties[i].kind, geometry::FeaturePropertyKind::Vertex);
  }
}

TEST(FdsnOpen, FilesOutsideTheRootAreRefused) {
  oxa::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "root");
  // The file exists and holds a valid event, so the refusals through "../" cannot stem from its
  // content or absence.
  write_file(dir.path() / "outside.txt", kLine13);
  const FdsnParser reader;
  // The path is only refused once the read is waited for, so the test checks the result of wait().
  EXPECT_FALSE(reader.parse_file(dir.path() / "root", "../outside.txt").wait());
  EXPECT_FALSE(parse_header(dir.path() / "root", "../outside.txt"));
  EXPECT_FALSE(parse_header(dir.path() / "root", "missing.txt"));
}

}  // namespace
}  // namespace oxa::parsers::fdsn
