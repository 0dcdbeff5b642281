/*
 * Exercises the path from a byte stream to batches of GOCAD records. A reader wraps the stream
 * with an optional byte limit, a buffer holds the bytes not yet parsed, and the parse functions
 * take a view and return the records with the unparsed rest. That rest links the steps: the buffer
 * is moved to it, and the next refill appends behind it. Failures are compared by their rendered
 * text, so a changed wording breaks these tests.
 */
#include "oxa/parsers/gocad/stream.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace oxa::parsers::gocad {
namespace {

std::string message_of(const SyntaxFailure& f) { return to_parser_error(f).to_string(); }

TEST(RecordBatch, HeaderAndBodyModes) {
  struct Case {
    const char* name;
    std::string_view input;
    bool header_mode;
    std::vector<std::string_view> kinds;  // record names kept
    std::string_view rest;
    bool ended;
  };
  // Besides running out of input, a batch stops in front of a vertex in header mode, behind a
  // geometry part, behind END, or in front of a record that is not complete. The part is kept as
  // the last record, while END is dropped and only sets ended. The blank line in the first row
  // leaves no record, although parse_mesh_record alone turns one into an entry with an empty
  // keyword.
  const Case cases[] = {
      {"header_stops_before_vertex", "NAME x\n\nHEADER {\nname:a\n}\nVRTX 1 0 0 0\n", true,
       {"PropertyEntry", "PropertyMap"}, "VRTX 1 0 0 0\n", false},
      {"body_keeps_vertex", "VRTX 1 0 0 0\nTRGL 1 1 1\n", false, {"Vertex", "Triangle"}, "", false},
      {"part_marker_ends_batch", "TFACE\nVRTX 1 0 0 0\n", false, {"GeometryPart"}, "VRTX 1 0 0 0\n", false},
      {"header_keeps_part_marker", "NAME x\nTFACE\nVRTX 1 0 0 0\n", true, {"PropertyEntry", "GeometryPart"},
       "VRTX 1 0 0 0\n", false},
      {"end_ends_object", "VRTX 1 0 0 0\nEND\nGOCAD TSurf 1\n", false, {"Vertex"}, "GOCAD TSurf 1\n", true},
      {"incomplete_record_stays", "VRTX 1 0 0 0\nVRTX 2 0", false, {"Vertex"}, "VRTX 2 0", false},
      {"end_word_is_no_end", "END_X\n", false, {"PropertyEntry"}, "", false},
  };
  for (const auto& c : cases) {
    std::vector<GocadRecord> out;
    auto r = parse_record_batch(c.input, c.header_mode, out);
    // ASSERT rather than EXPECT, because r is dereferenced below.
    ASSERT_TRUE(r) << c.name;
    std::vector<std::string_view> kinds;
    for (const auto& rec : out) kinds.push_back(record_name(rec));
    EXPECT_EQ(kinds, c.kinds) << c.name;
    EXPECT_EQ(r->rest, c.rest) << c.name;
    EXPECT_EQ(r->ended, c.ended) << c.name;
  }
}

TEST(RecordBatch, FailuresAndTheirTexts) {
  std::vector<GocadRecord> out;
  // A CR followed by a letter: the body path names the rule's kind ...
  auto body = parse_record_batch("VRTX 1 0 0 0\nZPOSITIVE\rx\nNEXT\n", false, out);
  // The good vertex ahead of the bad line does not rescue the batch; one syntax error fails the
  // whole call.
  ASSERT_FALSE(body);
  EXPECT_EQ(message_of(body.error()), "invalid syntax: 'Parser with message Tag' ");
  // ... the header listing shows the failing line.
  auto header = parse_header_records("NAME a\nZPOSITIVE\rx\nNEXT\n", out);
  ASSERT_FALSE(header);
  EXPECT_EQ(message_of(header.error()), "invalid syntax: 'Parser failed at/after line/Position `unknown line`' ");

  const std::string long_line(150, 'a');
  struct Case {
    std::string at;
    std::string expected;
  };
  // Quoting a position takes two complete lines, so "first\nsecond" without its last line feed
  // gives the fallback text. The quote is cut at 100 characters: of 150 letters 100 remain, and
  // the second line is lost.
  const Case cases[] = {
      {"first\nsecond\n", "first\nsecond"},
      {"first\nsecond", "unknown line"},
      {"first", "unknown line"},
      {long_line + "\nb\n", std::string(100, 'a')},
      {"\xff\xfe\nb\n", "non-utf8 string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(SyntaxFailure{c.at, ErrorKind::Fail, false, {}}),
              "invalid syntax: 'Parser failed at/after line/Position `" + c.expected + "`' ");
  // The incomplete flag wins over the kind, so Tag does not show up in the text.
  EXPECT_EQ(message_of(SyntaxFailure{"", ErrorKind::Tag, true, {}}), "The file is incomplete");
}

TEST(HeaderRecords, DropsWhatDoesNotDescribeTheObject) {
  std::vector<GocadRecord> out;
  auto r = parse_header_records("# c\nSPLIT 1 2\nNAME a\nREGION r 1\nVRTX 1 0 0 0\nMORE x\n", out);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ended);
  // "# c" is a keyword line; the split line is dropped.
  ASSERT_EQ(out.size(), 3u);
  // The vertex line ends the listing and is consumed, whereas parse_record_batch in header mode
  // leaves it in rest. No END line is needed for ended to be true.
  EXPECT_EQ(r->rest, "MORE x\n");
}

TEST(SgridHeaderRecords, KeepOnlyWhatTheGridUses) {
  std::vector<GocadRecord> out;
  auto r = parse_sgrid_header_records(
      "HEADER {\nname:g\n}\nOTHER {\nk:v\n}\n# c\nAXIS_N 2 2 2\nSPLIT 1 2 3 0 0 0 7 1 0 0 0 0 0 0 1\n"
      "FACE_SET f 1\n0 1\nREC 1 0 2\nEND\nX",
      out);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ended);
  EXPECT_EQ(r->rest, "X");
  std::vector<std::string_view> kinds;
  for (const auto& rec : out) kinds.push_back(record_name(rec));
  // Two blocks go in but one PropertyMap comes out, and the REC line leaves nothing. The two
  // entries are "# c" and AXIS_N.
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"PropertyMap", "PropertyEntry", "PropertyEntry", "Split Node Data",
                                                  "Split Face"}));
}

helper::Result<GocadObjectType> start_of(const std::string& bytes, std::optional<std::uint64_t> limit = std::nullopt) {
  std::istringstream in(bytes);
  ObjectReader reader(in, limit);
  ObjectBuffer buffer;
  auto type = read_streaming_records(reader, buffer);
  if (type) {
    // On success the start line, including its line feed, must be gone from the buffer, with the
    // following bytes kept for the record parsers.
    EXPECT_EQ(buffer.view().substr(0, 4), std::string_view(bytes).substr(bytes.find('\n') + 1, 4));
  }
  return type;
}

TEST(StartLine, ReadAndRefused) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"GOCAD TSurf 1\nHEADER", "TSurf"},
      {"GOCAD VSet 0.01\r\nNAME", "VSet"},
      {"GOCAD TSurf\nHEADER", "invalid syntax: 'Parser with message Space' "},
      {"GOCAD Foo 1\nHEADER", "invalid syntax: 'Unknown gocad file type Foo' "},
      {"GOCAD TSurf 1", "The file is incomplete"},
      {"", "The file is incomplete"},
      {"HELLO", "invalid syntax: 'Parser with message Tag' "},
  };
  for (const auto& c : cases) {
    auto r = start_of(c.bytes);
    EXPECT_EQ(r ? std::string(object_type_name(*r)) : r.error().message(), c.expected) << c.bytes;
  }
}

TEST(StartLine, WindowedObject) {
  // The limit cuts the start line: the object is incomplete.
  auto r = start_of("GOCAD TSurf 1\nX", 8);
  // Eight bytes leave just "GOCAD TS", although the stream holds the whole line.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The file is incomplete");
}

// A refill of a buffer that is already full reads nothing; the object goes
// on, so a line cut at the buffer's end later is read whole, not refused.
TEST(Refill, OfAFullBufferLeavesTheReaderOpen) {
  std::istringstream in("abcdefgh");
  ObjectReader reader(in, std::nullopt);
  ObjectBuffer buffer;
  buffer.assign(std::string(kMiB, 'x'));
  auto got = buffer.refill(reader, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_FALSE(reader.exhausted());
  // Dropping all but the last two bytes makes room, so the same reader now delivers its eight
  // letters behind "xx".
  buffer.consume_to(buffer.view().substr(kMiB - 2));
  got = buffer.refill(reader, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(buffer.view(), "xxabcdefgh");
}

TEST(Refill, CarriesTheRestAndRefusesHugeBlocks) {
  std::istringstream in("abcdefgh");
  ObjectReader reader(in, 6);
  ObjectBuffer buffer;
  buffer.assign("xy");
  auto got = buffer.refill(reader, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 6u);
  EXPECT_EQ(buffer.view(), "xyabcdef");
  // Six of the eight stream bytes fit the limit. Skipping six of the eight buffered bytes leaves
  // "ef", and the next refill adds nothing because the limit, not the stream, is used up.
  buffer.consume_to(buffer.view().substr(6));
  got = buffer.refill(reader, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
  EXPECT_TRUE(reader.exhausted());
  EXPECT_EQ(buffer.view(), "ef");
  // A factor above the maximum comes back as an error value.
  auto huge = buffer.refill(reader, kMaxSizeFactor + 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "Ran out of memory");
}

}  // namespace
}  // namespace oxa::parsers::gocad
