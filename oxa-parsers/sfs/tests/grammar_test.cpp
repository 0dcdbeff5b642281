// The text grammar: openings, coordinate and index tuples, value tuples.
#include <gtest/gtest.h>

#include <cmath>

#include "oxa/parsers/sfs/grammar.hpp"

namespace oxa::parsers::sfs {
namespace {

using Code = SfsGeometryCode;

// One row of the opening table. An empty code means a refusal, and then three_d is not compared,
// so the false in those rows is filler. A code of Code::None is still a success: it is what an
// EMPTY geometry reads as.
struct OpeningCase {
  std::string name;
  std::string text;
  // Code::None stands for the top level. With GeometryCollection here, a further
  // "geometrycollection (" is refused, while the same text at the top level is read.
  Code enclosing;
  // Whether nets with content are accepted. With false, "trianglenet z ((" is refused, but
  // "trianglenet z EMPTY" still reads as Code::None.
  bool nets;
  // Expected: the code and flag with the rest, or the error text.
  std::optional<Code> code;
  bool three_d;
  // Holds the unread text when code is set, and otherwise the whole error message, which is
  // compared exactly.
  std::string rest_or_error;
};

class OpeningTest : public ::testing::TestWithParam<OpeningCase> {};

// The ASSERT lines leave the test body on failure, so r is not dereferenced after a refusal, nor
// its error read after a success.
TEST_P(OpeningTest, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto r = parse_geometry_opening(c.text, c.enclosing, c.nets);
  if (c.code) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->value.code, *c.code);
    EXPECT_EQ(r->value.three_d, c.three_d);
    EXPECT_EQ(r->rest, c.rest_or_error);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.rest_or_error);
  }
}

// The opening is consumed through its "(", so "linestring z (1" leaves "1" and "trianglenet z (("
// leaves the inner "(". After EMPTY nothing more is taken, which leaves the ",". Blanks count
// exactly: "z(" and two blanks before "(" are both refused. The message depends on how far the
// text got: a bare "multipoint" gives the early-end text, while "multipoint EMP" gets past the
// keyword and fails after check_geometry. Row names become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Grammar, OpeningTest,
    ::testing::Values(
        OpeningCase{"linestring_3d", "linestring z (1", Code::None, false, Code::LineString, true, "1"},
        OpeningCase{"linestring_2d", "linestring (1", Code::None, false, Code::LineString, false, "1"},
        OpeningCase{"linestring_empty", "linestring EMPTY,", Code::None, false, Code::None, false, ","},
        OpeningCase{"z_without_blank", "linestring z(", Code::None, false, std::nullopt, false,
                    "wrong file format (after check_geometry)"},
        OpeningCase{"two_blanks", "linestring  (", Code::None, false, std::nullopt, false,
                    "wrong file format (after check_geometry)"},
        OpeningCase{"upper_case", "LINESTRING (", Code::None, false, std::nullopt, false,
                    "early End of Buffer or wrong fileformat"},
        OpeningCase{"leading_blank", " tin (", Code::None, false, std::nullopt, false,
                    "early End of Buffer or wrong fileformat"},
        OpeningCase{"trianglenet_sfsplus", "trianglenet z ((", Code::None, true, Code::TriangleNet, true, "("},
        OpeningCase{"trianglenet_sfs", "trianglenet z ((", Code::None, false, std::nullopt, false,
                    "Trianglenet/Tetrahedronnet only supported in SFSP"},
        OpeningCase{"trianglenet_empty_sfs", "trianglenet z EMPTY", Code::None, false, Code::None, true, ""},
        OpeningCase{"triangle_not_net", "triangle ((", Code::None, false, Code::Triangle, false, "("},
        OpeningCase{"collection_in_collection", "geometrycollection (", Code::GeometryCollection, false,
                    std::nullopt, false, "wrong file format (found GeometryColl in GeometryColl)"},
        OpeningCase{"collection_main", "geometrycollection (", Code::None, false, Code::GeometryCollection, false,
                    ""},
        OpeningCase{"keyword_at_end", "multipoint", Code::None, false, std::nullopt, false,
                    "early End of Buffer or wrong fileformat"},
        OpeningCase{"partial_empty", "multipoint EMP", Code::None, false, std::nullopt, false,
                    "wrong file format (after check_geometry)"},
        OpeningCase{"nothing_after_keyword", "multipoint z ", Code::None, false, std::nullopt, false,
                    "wrong file format (after check_geometry)"}),
    [](const auto& param_info) { return param_info.param.name; });

// Each text here is the start of some valid opening: "tri" may grow into a keyword, and
// "multipolygon " may still be followed by "z", "(" or EMPTY. No keyword begins with "xyz", so
// more text cannot help and the outcome is Failure. parse_geometry_opening gives one message for a
// bare keyword and for an unknown word, so the difference is only visible at this level.
TEST(CheckGeometry, IncompleteWhereMoreTextCouldComplete) {
  for (std::string_view text : {"tri", "trianglenet", "tin z", "multipolygon "}) {
    auto r = check_geometry(text);
    ASSERT_TRUE(std::holds_alternative<ScanOutcome>(r)) << text;
    EXPECT_EQ(std::get<ScanOutcome>(r), ScanOutcome::Incomplete) << text;
  }
  EXPECT_EQ(std::get<ScanOutcome>(check_geometry("xyz ")), ScanOutcome::Failure);
}

// One row of the point table. When point is set, rest is compared and outcome is ignored; when it
// is empty, only outcome counts.
struct PointCase {
  std::string name;
  std::string text;
  // Selects parse_point_3d or parse_point_2d. The 2D form sets z to 0, so "4 5)" is expected as
  // (4, 5, 0).
  bool three_d;
  // Expected point and rest, or an outcome.
  std::optional<geometry::Point> point;
  std::string rest;
  ScanOutcome outcome;
};

class PointTest : public ::testing::TestWithParam<PointCase> {};

// The variant is checked with ASSERT before std::get, because std::get on the other alternative
// throws and would hide which case went wrong.
TEST_P(PointTest, Reads) {
  const auto& c = GetParam();
  auto r = c.three_d ? parse_point_3d(c.text) : parse_point_2d(c.text);
  if (c.point) {
    ASSERT_TRUE(std::holds_alternative<Read<geometry::Point>>(r));
    const auto& read = std::get<Read<geometry::Point>>(r);
    EXPECT_EQ(read.value, *c.point);
    EXPECT_EQ(read.rest, c.rest);
  } else {
    ASSERT_TRUE(std::holds_alternative<ScanOutcome>(r));
    EXPECT_EQ(std::get<ScanOutcome>(r), c.outcome);
  }
}

// The "," or ")" that ends a point stays in the rest, for the caller to decide whether another
// point follows; blanks before it are consumed. Between two numbers exactly one blank is allowed,
// so a second blank or a tab is a Failure. "1 2 3" is Incomplete although it holds three numbers,
// since the next byte could turn the 3 into 30. "3e)" is a Failure because the ")" already rules
// out any exponent digits.
INSTANTIATE_TEST_SUITE_P(
    Grammar, PointTest,
    ::testing::Values(
        PointCase{"blanks_around", " 1.5 -2 3e2 ,", true, geometry::Point{1.5, -2, 300}, ",", {}},
        PointCase{"short_forms", ".5 1. 7)", true, geometry::Point{0.5, 1, 7}, ")", {}},
        PointCase{"two_d", "4 5)", false, geometry::Point{4, 5, 0}, ")", {}},
        PointCase{"two_blanks", "1  2 3)", true, std::nullopt, "", ScanOutcome::Failure},
        PointCase{"tab", "1\t2 3)", true, std::nullopt, "", ScanOutcome::Failure},
        PointCase{"signed_inf", "-inf 2 3)", true, std::nullopt, "", ScanOutcome::Failure},
        PointCase{"empty_word", "EMPTY)", true, std::nullopt, "", ScanOutcome::Failure},
        PointCase{"ends_after_number", "1 2 3", true, std::nullopt, "", ScanOutcome::Incomplete},
        PointCase{"ends_inside", "1 2", true, std::nullopt, "", ScanOutcome::Incomplete},
        PointCase{"exponent_without_digits", "1 2 3e)", true, std::nullopt, "", ScanOutcome::Failure}),
    [](const auto& param_info) { return param_info.param.name; });

// NaN compares unequal even to itself, so these values are tested by class and not by equality.
// std::isinf is also true for minus infinity, hence the extra sign checks.
TEST(PointWords, NanAndInfinities) {
  auto r = parse_point_3d("nan inf Infinity)");
  ASSERT_TRUE(std::holds_alternative<Read<geometry::Point>>(r));
  const auto& p = std::get<Read<geometry::Point>>(r).value;
  EXPECT_TRUE(std::isnan(p.x));
  EXPECT_TRUE(std::isinf(p.y) && p.y > 0);
  EXPECT_TRUE(std::isinf(p.z) && p.z > 0);
}

// Triangles and tetrahedra share NetElement; a triangle leaves the fourth index at 0, so that 0
// alone does not tell the two apart. As with points, the closing character stays unread and a
// tuple that ends with the text is Incomplete.
TEST(IndexTuples, ReadRefuseAndWait) {
  auto ok = parse_triangle_indices("0 1 2,");
  ASSERT_TRUE(std::holds_alternative<Read<NetElement>>(ok));
  EXPECT_EQ(std::get<Read<NetElement>>(ok).value, (NetElement{0, 1, 2, 0}));
  auto tet = parse_tetrahedron_indices(" 3 4 5 6 )");
  ASSERT_TRUE(std::holds_alternative<Read<NetElement>>(tet));
  EXPECT_EQ(std::get<Read<NetElement>>(tet).value, (NetElement{3, 4, 5, 6}));
  EXPECT_EQ(std::get<Read<NetElement>>(tet).rest, ")");
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold; it must fail
  // and not wrap to 0.
  EXPECT_EQ(std::get<ScanOutcome>(parse_triangle_indices("0 1 18446744073709551616)")), ScanOutcome::Failure);
  EXPECT_EQ(std::get<ScanOutcome>(parse_triangle_indices("0 +1 2)")), ScanOutcome::Failure);
  EXPECT_EQ(std::get<ScanOutcome>(parse_triangle_indices("0 1 2")), ScanOutcome::Incomplete);
}

// One row of the value tuple table. The unread rest is not compared here, only the values and the
// closed flag.
struct TupleCase {
  std::string name;
  // One kind for each expected value, in column order; the kind decides how the text between
  // separators is read.
  std::vector<SfsValueKind> kinds;
  std::string text;
  std::optional<std::vector<SfsValue>> values;  // nothing: the outcome below
  // True when the last value ended at ")" and false when it ended at ";", which means that more
  // tuples may follow.
  bool closed;
  ScanOutcome outcome;
};

class TupleTest : public ::testing::TestWithParam<TupleCase> {};

TEST_P(TupleTest, Reads) {
  const auto& c = GetParam();
  auto r = parse_value_tuple(c.text, c.kinds);
  if (c.values) {
    ASSERT_TRUE(std::holds_alternative<Read<ValueTuple>>(r));
    const auto& read = std::get<Read<ValueTuple>>(r);
    EXPECT_EQ(read.value.values, *c.values);
    EXPECT_EQ(read.value.closed, c.closed);
  } else {
    ASSERT_TRUE(std::holds_alternative<ScanOutcome>(r));
    EXPECT_EQ(std::get<ScanOutcome>(r), c.outcome);
  }
}

using K = SfsValueKind;
using I = std::optional<std::int64_t>;
using D = std::optional<double>;
using F = std::optional<float>;

// A blank field is a missing value for numbers, an empty string for strings and false for bools.
// Only a lone "1" is true: "01" and "11" read as false, yet a word such as "true" is a Failure.
// Strings are trimmed at both ends, including the no-break space C2 A0, but keep inner blanks. ")"
// may only follow the last kind, so "1)" fails when two values are due. Without a separator the
// value is not accepted: "12 " stays Incomplete.
INSTANTIATE_TEST_SUITE_P(
    Grammar, TupleTest,
    ::testing::Values(
        TupleCase{"int_float", {K::Int64, K::Float64}, "7; 2.5;\n", std::vector<SfsValue>{I(7), D(2.5)}, false, {}},
        TupleCase{"both_missing", {K::Int64, K::Float64}, " ;\t)", std::vector<SfsValue>{I(), D()}, true, {}},
        TupleCase{"int_with_fraction", {K::Int64, K::Float64}, "1.5;2;", std::nullopt, false, ScanOutcome::Failure},
        TupleCase{"int_run", {K::Int64}, "1-2;", std::nullopt, false, ScanOutcome::Failure},
        TupleCase{"paren_too_early", {K::Int64, K::Float64}, "1)", std::nullopt, false, ScanOutcome::Failure},
        TupleCase{"float_with_letters", {K::Float64}, "2x;", std::nullopt, false, ScanOutcome::Failure},
        TupleCase{"float32", {K::Float32}, "0.1)", std::vector<SfsValue>{F(0.1f)}, true, {}},
        TupleCase{"bools", {K::Bool, K::Bool, K::Bool, K::Bool, K::Bool}, "1;0;01;11; )",
                  std::vector<SfsValue>{true, false, false, false, false}, true, {}},
        TupleCase{"bool_word", {K::Bool}, "true;", std::nullopt, false, ScanOutcome::Failure},
        TupleCase{"string_trimmed", {K::String, K::String}, "  a b \xC2\xA0; ;",
                  std::vector<SfsValue>{std::string("a b"), std::string()}, false, {}},
        TupleCase{"string_unended", {K::String}, "abc", std::nullopt, false, ScanOutcome::Incomplete},
        TupleCase{"ends_after_value", {K::Int64}, "12", std::nullopt, false, ScanOutcome::Incomplete},
        TupleCase{"ends_before_separator", {K::Int64}, "12 ", std::nullopt, false, ScanOutcome::Incomplete}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace oxa::parsers::sfs
