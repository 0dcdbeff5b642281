// FDSN event lists and earthquake catalogues imported through the parser
// factory as point-set features of the OXA test server over TLS: what the
// server stored is, part by part and value by value, what the buffered form
// of the same file builds, and the same events in either format give the
// same points.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/testing/reader_kit/both_forms.hpp"
#include "server_fixture.hpp"

namespace oxa::api {
namespace {

namespace kit = oxa::testing::reader_kit;
using parsers::FileFormat;
using test::stored_items;

constexpr std::int64_t kPointSets = 15;  // of the test server's reader classes

// The last column, EventType, is what sets this title apart: the file that opens with it is
// expected to give 11 property columns, the one without a title 10.
const std::string kFdsnTitle =
    "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|MagType|Magnitude|"
    "MagAuthor|EventLocationName|EventType\n";

// Builds one catalogue record as JSON text; the doubled braces are fmt's escape for literal ones.
// The magnitude goes in unquoted, so the caller decides its JSON type: 9.1 becomes a number,
// "\"2.1\"" a string and "\"\"" an empty string. Depth is in metres and positive downwards, and
// the id also ends up in the name, as in "Ort 2".
std::string quake(int id, const char* utc, double lon, double lat, double depth_m, const char* mag) {
  return fmt::format(
      R"({{"erg_id": {}, "ergtime_utc": "{}", "ergtime_mez": "", "koordx": {}, "koordy": {}, "tiefe_in_m": {}, )"
      R"("name": "Ort {}", "ursache": "", "meldetyp": "gefuehlt", "rechts4": "", "hoch4": "", "utm_east": "", )"
      R"("utm_north": "", "mag_ml": {}, "fehler_mag": 0.1, "fehler_hw": "", "fehler_rw": "", )"
      R"("fehler_tiefe_in_m": 250}})",
      id, utc, lon, lat, depth_m, id, mag);
}

struct Case {
  const char* name;
  FileFormat format;
  const char* file;
  std::string text;
  // Serves twice: as the number of sink ids handed to the import and as the number of properties
  // the stored part must have.
  std::size_t columns;
  // In the order longitude, latitude, height in metres, so a depth below ground is negative.
  std::vector<geometry::Point> points;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The same three events in each form: longitude, latitude, depth.
const std::vector<geometry::Point> kPoints = {{142.4, 38.3, -29000}, {12.4, 50.9, -10500}, {-70.5, -33.25, 0}};

// FDSN rows give latitude before longitude and depth in kilometres: 38.3|142.4|29 must become
// (142.4, 38.3, -29000). The untitled file mixes in CRLF line ends, a note line and a last row
// with one field more than the others, and still has to give 10 columns. The catalogues vary the
// magnitude between number, string, empty and "n/a", and 08:28:53+02:00 is the same instant as
// 06:28:53Z.
const Case kCases[] = {
    {"fdsn_with_event_type", FileFormat::FDSN, "events.txt",
     kFdsnTitle + "a|2011-03-11T05:46:24.120|38.3|142.4|29|us|NEIC PDE|us|a1|MW|9.1|us|Honshu|earthquake\n"
                  "b|2017-04-29T06:28:53|50.9|12.4|10.5||SXNET|||ML|2.1||Klingenthal|\n"
                  "c|2010-02-27T06:34:11Z|-33.25|-70.5|0|us|cat|us|c1|MW||us|Chile|earthquake\n",
     11, kPoints},
    {"fdsn_without_event_type", FileFormat::FDSN, "events13.txt",
     "a|2011-03-11T05:46:24.120|38.3|142.4|29|us|NEIC PDE|us|a1|MW|9.1|us|Honshu\r\n"
     "# a note\r\n"
     "b|2017-04-29T06:28:53|50.9|12.4|10.5||SXNET|||ML|2.1||Klingenthal\r\n"
     "c|2010-02-27T06:34:11Z|-33.25|-70.5|0|us|cat|us|c1|MW||us|Chile|earthquake\r\n",
     10, kPoints},
    {"catalogue_array", FileFormat::SAXQUAKE, "quakes.json",
     "[\n" + quake(1, "2011-03-11T05:46:24.12Z", 142.4, 38.3, 29000, "9.1") + ",\n" +
         quake(2, "2017-04-29T06:28:53Z", 12.4, 50.9, 10500, "\"2.1\"") + ",\n" +
         quake(3, "2010-02-27T06:34:11Z", -70.5, -33.25, 0, "\"\"") + "\n]\n",
     11, kPoints},
    {"catalogue_one_per_line", FileFormat::SAXQUAKE, "quakes.jsonl",
     quake(1, "2011-03-11T05:46:24.12Z", 142.4, 38.3, 29000, "9.1") + "\n" +
         quake(2, "2017-04-29 08:28:53+02:00", 12.4, 50.9, 10500, "2.1") + "\n" +
         quake(3, "2010-02-27T06:34:11Z", -70.5, -33.25, 0, "\"n/a\"") + "\n",
     11, kPoints},
};

class EventListsToServer : public test::ServerFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // The base set-up has to run first, since the next lines use server_. The reader classes are
  // seeded before any import, which refers to one of them by id.
  void SetUp() override {
    ServerFixture::SetUp();
    server_->store().seed_reader_classes();
    clients_.emplace(log_in());
  }
  // Empty until SetUp logs in; the test dereferences it without a check.
  std::optional<ApiClients> clients_;
};

TEST_P(EventListsToServer, TheServerStoresWhatTheBufferedFormBuilds) {
  const Case& c = GetParam();
  {
    // The inner scope closes the stream, so the whole text is on disk before either form reads it.
    // Binary mode keeps the \r\n and \n line ends exactly as the case spells them.
    std::ofstream out(dir_.path() / c.file, std::ios::binary);
    out << c.text;
  }

  FeatureUploadRequest r;
  r.base_path = dir_.path().string();
  r.file_path = c.file;
  // The import names the feature; the buffered form names it after the file.
  r.name = c.file;
  r.feature_class_id = kPointSets;
  r.srs_selection = SrsSelection{"4326", SrsKind::Epsg};
  r.file_format = c.format;
  // One id per expected column, 201 to 211 for eleven of them; a column without an id would not be
  // sent and would then be missing in the comparison.
  for (std::size_t i = 0; i < c.columns; ++i) r.sink_entries.push_back(static_cast<std::int64_t>(201 + i));
  auto imported = create_feature2(*clients_, r);
  ASSERT_TRUE(imported) << imported.error().format();

  // Built from the same format and options as the import, so that the two results differ only by
  // the way they were produced.
  auto reader = construct_buffered_parser(c.format, r.options, parsers::ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(reader) << reader.error().message();
  auto buffered = (*reader)->parse_file(dir_.path(), c.file).wait();
  ASSERT_TRUE(buffered) << buffered.error().format();

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 1u);
  auto decoded = kit::decode_stream(stored_items(features[0]));
  ASSERT_TRUE(decoded) << decoded.error().format();
  const auto expected = kit::from_buffered(*buffered);
  const auto diffs = kit::differences(expected, *decoded);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);

  // The comparison above would also pass if both forms misread the file in the same way, so the
  // points and the column count are checked against the case's own numbers too.
  ASSERT_EQ(decoded->parts.size(), 1u);
  const kit::DecodedPart& part = decoded->parts[0];
  EXPECT_EQ(part.kind, geometry::PartKind::PointSet);
  EXPECT_EQ(part.vertices, c.points);
  ASSERT_EQ(part.properties.size(), c.columns);
  // A column holds one entry per event even where the value is absent, as with the empty magnitude
  // of the third event.
  for (const auto& p : part.properties) EXPECT_EQ(p.values.size(), c.points.size()) << p.name;

  // The collection's header comes first, then the point set, which must have been closed by the
  // end of its stream.
  ASSERT_EQ(features[0].geometries.size(), 2u);
  EXPECT_TRUE(features[0].geometries[1].ended);
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, EventListsToServer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
