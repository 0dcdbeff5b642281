/*
 * Pins the grammar of single GOCAD records, and of the start line, value lists, colors and
 * integers found around them. Most tables pair an input with expected text: a parsed record is
 * flattened to its name and fields, followed by whatever input was left over. A parser can also
 * ask for more input or refuse, and the tests keep these two apart, because a caller that reads in
 * blocks has to refill on the first and stop on the second.
 */
#include "oxa/parsers/gocad/syntax.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace oxa::parsers::gocad {
namespace {

// A record as comparable text: its name and fields.
std::string summary(const GocadRecord& r) {
  // The branches are chosen at compile time, since each record type has different fields. The
  // final else takes any type not named above it, so a type added to the variant needs its own
  // branch or it prints as IgnoredSplitFaces. Geometry parts print as the number of their
  // enumerator (SUBVSET 0, TFACE 2), so reordering that enum changes the expected texts.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, record::Vertex>)
          return fmt::format("Vertex({},{},{},{},'{}')", v.number, v.point.x, v.point.y, v.point.z, v.values);
        else if constexpr (std::is_same_v<T, record::Triangle>)
          return fmt::format("Triangle({},{},{})", v.vertices[0], v.vertices[1], v.vertices[2]);
        else if constexpr (std::is_same_v<T, record::Tetrahedron>)
          return fmt::format("Tetrahedron({},{},{},{})", v.vertices[0], v.vertices[1], v.vertices[2], v.vertices[3]);
        else if constexpr (std::is_same_v<T, record::LineSegment>)
          return fmt::format("LineSegment({},{})", v.vertices[0], v.vertices[1]);
        else if constexpr (std::is_same_v<T, record::Atom>)
          return fmt::format("Atom({},{},'{}')", v.number, v.vertex, v.values);
        else if constexpr (std::is_same_v<T, record::PropertyRecord>)
          return fmt::format("PropertyRecord({},'{}')", v.number, v.values);
        else if constexpr (std::is_same_v<T, record::PropertyEntry>)
          return fmt::format("PropertyEntry('{}',[{}])", v.keyword, fmt::join(v.words, "|"));
        else if constexpr (std::is_same_v<T, record::PropertyMap>) {
          std::string s = fmt::format("PropertyMap('{}'", v.name);
          // Entries print in stored order, which lets a test see that a repeated key keeps its
          // first place.
          for (const auto& [k, val] : v.entries) s += fmt::format(",'{}'='{}'", k, val);
          return s + ")";
        } else if constexpr (std::is_same_v<T, record::GeometryPart>)
          return fmt::format("GeometryPart({})", static_cast<int>(v.kind));
        else if constexpr (std::is_same_v<T, record::Comment>)
          return fmt::format("Comment('{}')", v.text);
        else if constexpr (std::is_same_v<T, record::Unknown>)
          return fmt::format("Unknown('{}')", v.text);
        else if constexpr (std::is_same_v<T, record::End>)
          return "END";
        else if constexpr (std::is_same_v<T, record::SplitFace>)
          return fmt::format("SplitFace({},'{}','{}',{})", v.count, v.name, v.data, v.sided);
        else if constexpr (std::is_same_v<T, record::SplitNodeData>) {
          // One digit per flag in file order, so 1 0 0 0 0 0 0 1 becomes 10000001.
          std::string flags;
          for (bool f : v.flags) flags += f ? '1' : '0';
          return fmt::format("SplitNode({},{},{},{},{},{},{},{})", v.i, v.j, v.k, v.point.x, v.point.y, v.point.z,
                             v.node, flags);
        } else if constexpr (std::is_same_v<T, record::IgnoredSplitNodes>)
          return "IgnoredSplitNodes";
        else
          return "IgnoredSplitFaces";
      },
      r);
}

// "<record>|<rest>", "more", or "no match <kind>".
template <class P>
std::string outcome(const P& p) {
  // The rest is part of the text, so a parser that consumes too much or too little fails even when
  // the record is right.
  if (p) return summary(p->value) + "|" + std::string(p->rest);
  // Tested before the kind, because a failure carries a kind even when it only lacks input.
  if (p.error().incomplete) return "more";
  return fmt::format("no match {}", error_kind_name(p.error().kind));
}

// One table row. The name becomes part of the test's name, so it must be unique within its table
// and hold only letters, digits and underscores. The input is a view, which is fine for string
// literals because they live as long as the program.
struct RecordCase {
  const char* name;
  std::string_view input;
  std::string expected;
};

class MeshRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(MeshRecord, ParsesAsExpected) {
  EXPECT_EQ(outcome(parse_mesh_record(GetParam().input)), GetParam().expected);
}

// A line that misses its own rule is not an error but falls through to a more general one: "VRTX 1
// a b c" becomes a keyword entry, and "}", which is no keyword line, becomes Unknown. A block
// closed by an indented brace falls through as well, and then just its first line is consumed.
// Without a line end the parser asks for more, since "END" could still grow into a longer word and
// a last number could gain digits. A CR without LF is refused even by the most general rule.
INSTANTIATE_TEST_SUITE_P(
    Lines, MeshRecord,
    ::testing::Values(
        RecordCase{"vertex", "VRTX 12 1.5 -2 3e2\nX", "Vertex(12,1.5,-2,300,'')|X"},
        RecordCase{"pvertex_values", "PVRTX 1 0 0 0 0.25 nan abc\n", "Vertex(1,0,0,0,'0.25 nan abc')|"},
        RecordCase{"vertex_crlf", "VRTX 1 0 0 0\r\n", "Vertex(1,0,0,0,'')|"},
        RecordCase{"vertex_at_buffer_end", "VRTX 1 0 0 0", "more"},
        RecordCase{"vertex_letters_fall_through", "VRTX 1 a b c\n", "PropertyEntry('VRTX',[1|a|b|c])|"},
        RecordCase{"triangle_ignores_fourth", "TRGL 1 2 3 4\n", "Triangle(1,2,3)|"},
        RecordCase{"triangle_too_short", "TRGL 1 2\n", "PropertyEntry('TRGL',[1|2])|"},
        RecordCase{"tetrahedron", "TETRA 1 2 3 4\n", "Tetrahedron(1,2,3,4)|"},
        RecordCase{"segment", "SEG 7 8\n", "LineSegment(7,8)|"},
        RecordCase{"atom", "PATOM 5 2 1.5\n", "Atom(5,2,'1.5')|"},
        RecordCase{"rec", "REC 3 0 1.5 2.5\n", "PropertyRecord(3,'1.5 2.5')|"},
        RecordCase{"tface", "TFACE\n", "GeometryPart(2)|"},
        RecordCase{"tface_blanks", "TFACE   \n", "GeometryPart(2)|"},
        RecordCase{"tface_with_word", "TFACE 1\n", "PropertyEntry('TFACE',[1])|"},
        RecordCase{"subvset", "SUBVSET\n", "GeometryPart(0)|"},
        RecordCase{"header_block", "HEADER {\nname:my surface\n*solid*color:1 0 0 1\n}\n",
                   "PropertyMap('HEADER','name'='my surface','*solid*color'='1 0 0 1')|"},
        RecordCase{"block_repeated_key", "HEADER {\nname:a\nname:b\n}\n", "PropertyMap('HEADER','name'='b')|"},
        // Past the length where keys are looked up by index, a repeated key
        // still replaces the earlier value in its place.
        RecordCase{"long_block_repeated_keys", "HEADER {\nk0:0\nk1:1\nk2:2\nk3:3\nk4:4\nk5:5\nk6:6\nk7:7\nk8:8\nk9:9\nk10:10\nk11:11\nk12:12\nk13:13\nk14:14\nk15:15\nk16:16\nk17:17\nk18:18\nk19:19\nk17:y\nk0:x\n}\n",
                   "PropertyMap('HEADER','k0'='x','k1'='1','k2'='2','k3'='3','k4'='4','k5'='5','k6'='6','k7'='7','k8'='8','k9'='9','k10'='10','k11'='11','k12'='12','k13'='13','k14'='14','k15'='15','k16'='16','k17'='y','k18'='18','k19'='19')|"},
        RecordCase{"block_named_before_brace", "CLASS_HEADER Z {\nkind:x\n}\n", "PropertyMap('CLASS_HEADER','kind'='x')|"},
        RecordCase{"block_brace_indented", "HEADER {\nname:a\n  }\n", "Unknown('HEADER {')|name:a\n  }\n"},
        RecordCase{"empty_block_one_line", "HEADER {}\n", "PropertyMap('HEADER')|"},
        RecordCase{"empty_block_two_lines", "HEADER {\n}\n", "Unknown('HEADER {')|}\n"},
        RecordCase{"block_open_at_end", "HEADER {\n", "more"},
        RecordCase{"keyword_line", "PROPERTIES Porosity Perm\n", "PropertyEntry('PROPERTIES',[Porosity|Perm])|"},
        RecordCase{"quoted_word", "NAME \"a b\"\n", "PropertyEntry('NAME',[a b])|"},
        RecordCase{"hash_words", "# some words\n", "PropertyEntry('#',[some|words])|"},
        RecordCase{"hash_word", "#note\n", "PropertyEntry('#note',[])|"},
        RecordCase{"end_prefixed_word", "END_ORIGINAL_COORDINATE_SYSTEM\n",
                   "PropertyEntry('END_ORIGINAL_COORDINATE_SYSTEM',[])|"},
        RecordCase{"blank_line", "\n", "PropertyEntry('',[])|"},
        RecordCase{"blanks_line", "   \n", "PropertyEntry('',[])|"},
        RecordCase{"end", "END\nGOCAD", "END|GOCAD"},
        RecordCase{"end_at_buffer_end", "END", "more"},
        RecordCase{"split_in_mesh", "SPLIT 1 2 3 10.5 20.5 30.5 7 1 0 0 0 0 0 0 1\n", "IgnoredSplitNodes|"},
        RecordCase{"face_sets_in_mesh", "FACE_SET fault1 2\n0 1\n5 3\nEND\n", "IgnoredSplitFaces|END\n"},
        RecordCase{"cr_without_lf", "ZPOSITIVE\rx\n", "no match Tag"},
        // A word cut inside a character waits for more input; one whose
        // character never completes leaves its line to the any-line rule.
        RecordCase{"word_cut_inside_a_character", "PROPERTIES a\xC3", "more"},
        RecordCase{"word_cut_inside_a_long_character", "PROPERTIES a\xF0\x9F\x98", "more"},
        RecordCase{"word_with_an_overlong_start", "PROPERTIES a\xE0\x80\n", "Unknown('PROPERTIES a\xE0\x80')|"},
        RecordCase{"word_with_a_surrogate", "PROPERTIES a\xED\xA0\x80 b\n", "Unknown('PROPERTIES a\xED\xA0\x80 b')|"},
        RecordCase{"brace_line", "}\n", "Unknown('}')|"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class SgridRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(SgridRecord, ParsesAsExpected) {
  EXPECT_EQ(outcome(parse_sgrid_record(GetParam().input)), GetParam().expected);
}

// The same lines that parse_mesh_record reduces to ignored markers keep their content here. In
// SPLIT, three indices are followed by three coordinates, the node and eight flags. The number
// after a face set's name counts its data lines: with 2, "0 1\n5 3\n" is taken with its line ends
// and END stays in the rest, while a single data line asks for more.
INSTANTIATE_TEST_SUITE_P(
    Lines, SgridRecord,
    ::testing::Values(RecordCase{"split_node", "SPLIT 1 2 3 10.5 20.5 30.5 7 1 0 0 0 0 0 0 1\n",
                                 "SplitNode(1,2,3,10.5,20.5,30.5,7,10000001)|"},
                      RecordCase{"face_set", "FACE_SET fault1 2\n0 1\n5 3\nEND", "SplitFace(2,'fault1','0 1\n5 3\n',false)|END"},
                      RecordCase{"sided_face_set", "SIDED_FACE_SET f 1\n0 1\nX", "SplitFace(1,'f','0 1\n',true)|X"},
                      RecordCase{"face_set_at_end", "FACE_SET fault1 2\n0 1\n", "more"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Every proper prefix of a complete record asks for more input.
TEST(MeshRecordPrefixes, EveryProperPrefixNeedsMoreInput) {
  // Each entry is one complete record with its line end. A block of input can be cut at any byte,
  // so a prefix that was accepted or refused would make the result depend on where the cut falls.
  // "TVOLUME\r" must wait for its LF, and "HEADER {\n" must wait for the closing brace instead of
  // falling through to Unknown.
  const std::string_view lines[] = {
      "VRTX 12 1.5 -2 3e2\n",  "PVRTX 1 0 0 0 0.25 nan abc\n",
      "TRGL 1 2 3\n",          "TETRA 1 2 3 4\n",
      "SEG 1 2\n",             "ATOM 5 1\n",
      "PATOM 5 1 2.5\n",       "REC 1 0 2.5 3\n",
      "TFACE\n",               "ILINE\n",
      "TVOLUME\r\n",           "HEADER {\nname:x\n}\n",
      "PROPERTIES a b\n",      "ZPOSITIVE Elevation\n",
      "#note\n",               "# a comment\n",
      "SPLIT 1 2 3\n",         "NAME \"quoted name\"\n",
      "\n",                    "END\n",
  };
  for (std::string_view line : lines) {
    // Without this check a parser that asked for more on every input would pass the loop below.
    ASSERT_TRUE(parse_mesh_record(line).has_value()) << line;
    // Starts at 0, so empty input must ask for more too.
    for (std::size_t n = 0; n < line.size(); ++n) {
      const auto r = parse_mesh_record(line.substr(0, n));
      EXPECT_TRUE(!r && r.error().incomplete) << "prefix of " << n << " bytes of '" << line << "'";
    }
  }
}

TEST(ObjectStart, Lines) {
  struct Case {
    std::string_view input;
    std::string expected;
  };
  // Some type names are folded together: LightTSolid reads as TSolid, and GSurf is reported as
  // GSurf2D. The type may be quoted, but a blank before GOCAD is refused. "GOC" could still become
  // the keyword and asks for more, whereas a type without a version fails on the missing space.
  const Case cases[] = {
      {"GOCAD TSurf 1\n", "TSurf 1"},
      {"GOCAD LightTSolid 0.01\r\n", "TSolid 0.01"},
      {"GOCAD \"PLine\" 1\n", "PLine 1"},
      {"GOCAD GSurf 1\n", "GSurf2D 1"},
      {"GOCAD TSurf\n", "no match Space"},
      {"GOCAD Foo 1\n", "Unknown gocad file type Foo"},
      {"GOCAD TSurf 1", "more"},
      {"GOC", "more"},
      {" GOCAD TSurf 1\n", "no match Tag"},
  };
  for (const auto& c : cases) {
    const auto r = parse_object_start(c.input);
    std::string got;
    // A failure with its own text is reported by that text first, then lack of input, then the
    // kind. The text is bare here; the "invalid syntax" wrapping seen by callers is added on
    // conversion to a parser error.
    if (r) got = fmt::format("{} {}", object_type_name(r->value.type), r->value.version);
    else if (!r.error().text.empty()) got = r.error().text;
    else if (r.error().incomplete) got = "more";
    else got = fmt::format("no match {}", error_kind_name(r.error().kind));
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

// The T and F prefixes show which alternative a value holds, so the text "nan" and the number nan
// cannot be confused. Text values are views and are copied into the result.
std::string values_text(std::string_view text) {
  std::string out;
  for (const auto& v : parse_record_values(text)) {
    if (!out.empty()) out += ",";
    if (v.is_text()) out += "T:" + std::string(std::get<std::string_view>(v.value));
    else out += fmt::format("F:{}", std::get<double>(v.value));
  }
  return out;
}

TEST(RecordValues, SplitOnBlankRunsAndWholeTokens) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // A token is a number only if all of it is one: "12abc" stays text instead of giving 12, and
  // "2e" is text because its exponent has no digits. Infinity is accepted in several spellings and
  // a leading plus is allowed. A token that opens with a brace yields no value, so "1 {2}" gives
  // just 1.
  const Case cases[] = {
      {"0.25 nan abc", "F:0.25,F:nan,T:abc"},
      {"1.5  2.5", "F:1.5,F:2.5"},
      {"1.5\t \t2.5", "F:1.5,F:2.5"},
      {"12abc 5", "T:12abc,F:5"},
      {"INF -Infinity", "F:inf,F:-inf"},
      {"-3e2 +4", "F:-300,F:4"},
      {"", ""},
      {"{x}", ""},
      {"1 {2}", "F:1"},
      {"2e 3", "T:2e,F:3"},
  };
  for (const auto& c : cases) EXPECT_EQ(values_text(c.text), c.expected) << c.text;
}

TEST(Colors, AllForms) {
  struct Case {
    std::string_view text;
    std::optional<Color> expected;
    // Matched as a substring of the message; empty in the rows that succeed.
    std::string message_part;
  };
  // Alpha is 1 unless a fourth number is given, and a fourth word that is no number is ignored
  // rather than refused. The hex form is read in pairs: "#ff8000" gives 255, 128 and 0, each
  // divided by 255. In "#f-8000" the first pair is "f-", which counts as 15. Two numbers count as
  // incomplete, while a wrong character in place of a number is a mismatch.
  const Case cases[] = {
      {"1 0 0", Color{1, 0, 0, 1}, ""},
      {"0 0 1 0.5", Color{0, 0, 1, 0.5f}, ""},
      {"1 0 0 x", Color{1, 0, 0, 1}, ""},
      {"#ff8000", Color{1, 128.0f / 255.0f, 0, 1}, ""},
      {"#f-8000", Color{15.0f / 255.0f, 128.0f / 255.0f, 0, 1}, ""},
      {"1 0", std::nullopt, "incomplete"},
      {"1", std::nullopt, "incomplete"},
      {"1 x 0", std::nullopt, "Char (input: 1 x 0)"},
      {"red", std::nullopt, "Char (input: red)"},
      {"#zz0000", std::nullopt, "IsA"},
      {"#ff00", std::nullopt, "HexDigit"},
  };
  for (const auto& c : cases) {
    const auto r = parse_color(c.text);
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      // An exact float comparison: the expected channels are divided by 255.0f, and a parser that
      // scaled in another way could differ in the last bit.
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Each refusal has to name parse_color in addition to the cause given in the row.
      EXPECT_NE(r.error().message().find("parse_color"), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    }
  }
}

TEST(IntValue, WholeTextOnly) {
  // Nothing is trimmed, so a leading blank or a second number refuses the whole text. Either sign
  // is allowed but needs digits behind it. Twenty nines exceed the 64-bit maximum of about 9.2e18
  // and give no value instead of wrapping or clamping.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"42", 42}, {"-7", -7}, {"+0", 0}, {"-0", 0}, {" 1", std::nullopt}, {"1 2", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"99999999999999999999", std::nullopt}, {"\xff", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_int_value(text), expected) << text;
}

}  // namespace
}  // namespace oxa::parsers::gocad
