/*
 * Checks the text forms an ArgCursor accepts and refuses when it reads the arguments of a STEP
 * record. Most tests walk a table: each row builds its own cursor, calls one reader, then compares
 * either the value or the recorded failure, so no position or error carries over between rows.
 * Where the stopping point matters, a separate cursor is read and the unread text is compared
 * through rest().
 */
#include "oxa/parsers/ifc/step_grammar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace oxa::parsers::ifc {
namespace {

using K = StepErrorKind;
using F = StepFailureClass;

struct ListCase {
  std::string_view text;
  // Since empty marks a failing row, a list that is read successfully but has no members cannot be
  // expressed here.
  std::vector<std::int64_t> ids;  // empty: fails
  K kind = K::ExpectedCharacter;
};

TEST(StepGrammar, ReferenceLists) {
  // Commas between references are optional and one may trail, and a blank may follow a comma. A
  // blank before a comma or before the closing parenthesis fails, as does a list without members.
  const ListCase cases[] = {
      {"(#1,#2,#3)", {1, 2, 3}},
      {"(#1#2#3)", {1, 2, 3}},
      {"(#1,#2,)", {1, 2}},
      {"(#1, #2)", {1, 2}},
      {"(#1 ,#2)", {}, K::ExpectedCharacter},
      {"(#1,#2 )", {}, K::ExpectedCharacter},
      {"()", {}, K::ExpectedCharacter},
      {"(#+12)", {12}},
  };
  for (const auto& c : cases) {
    ArgCursor cursor(c.text);
    const auto ids = cursor.reference_list();
    // Holds for failing rows too: "(#1 ,#2)" has already passed #1 when it fails, yet the result
    // must be empty and not {1}.
    EXPECT_EQ(ids, c.ids) << c.text;
    if (c.ids.empty()) {
      // ASSERT leaves the test at once, so the next line never dereferences an absent failure.
      ASSERT_TRUE(cursor.failure()) << c.text;
      EXPECT_EQ(cursor.failure()->kind, c.kind) << c.text;
    }
  }
}

TEST(StepGrammar, References) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> id;
    K kind = K::ExpectedCharacter;
  };
  // The kind tells how far reading got: "7" lacks the '#', while "# 12" and "#1-2" have it but no
  // valid number after it. "#1-2" must not be read as 1 with "-2" left over.
  const Case cases[] = {{"# 12", std::nullopt, K::Conversion}, {"#+12", 12}, {"#1-2", std::nullopt, K::Conversion},
                        {" #7", 7}, {"7", std::nullopt, K::ExpectedCharacter}};
  for (const auto& c : cases) {
    ArgCursor cursor(c.text);
    const auto id = cursor.reference();
    if (c.id) {
      EXPECT_EQ(id, *c.id) << c.text;
      EXPECT_TRUE(cursor.ok()) << c.text;
    } else {
      ASSERT_TRUE(cursor.failure()) << c.text;
      EXPECT_EQ(cursor.failure()->kind, c.kind) << c.text;
    }
  }
}

TEST(StepGrammar, OptionalReferences) {
  ArgCursor none("$,#3");
  EXPECT_EQ(none.optional_reference(), std::nullopt);
  // The '$' is consumed but the comma after it is left for the next read.
  EXPECT_EQ(none.rest(), ",#3");
  for (std::string_view bad : {"$ x", "*"}) {
    ArgCursor c(bad);
    c.optional_reference();
    ASSERT_TRUE(c.failure()) << bad;
    EXPECT_EQ(c.failure()->kind, K::ExpectedCharacter) << bad;
  }
  // Letters after the digits are dropped up to the comma, so the id is 12 and ",x" remains.
  ArgCursor tail("#12abc,x");
  EXPECT_EQ(tail.optional_reference(), 12);
  EXPECT_EQ(tail.rest(), ",x");
}

TEST(StepGrammar, Coordinates) {
  struct Case {
    std::string_view text;
    std::optional<geometry::Point> point;
    K kind = K::ExpectedCharacter;
  };
  // Two numbers give a point with z = 0, and a single one fails as a missing real. The expected
  // values are exact in binary, so they can be compared with ==.
  const Case cases[] = {
      {"(1.,2.)", geometry::Point{1, 2, 0}},
      {"(0.,0.,0.)", geometry::Point{0, 0, 0}},
      {"(1.5,2.5,3.5)", geometry::Point{1.5, 2.5, 3.5}},
      {"(1.,2.,3.,4.)", std::nullopt, K::ExpectedCharacter},
      {"(1.)", std::nullopt, K::Real},
      {"(1. ,2.)", std::nullopt, K::Real},
      {"(-1.E2,+.5)", geometry::Point{-100, 0.5, 0}},
  };
  for (const auto& c : cases) {
    ArgCursor cursor(c.text);
    const auto p = cursor.coordinate();
    if (c.point) {
      EXPECT_TRUE(cursor.ok()) << c.text;
      EXPECT_EQ(p, *c.point) << c.text;
    } else {
      ASSERT_TRUE(cursor.failure()) << c.text;
      EXPECT_EQ(cursor.failure()->kind, c.kind) << c.text;
    }
  }
  ArgCursor at_four("(1.,2.,3.,4.)");
  at_four.coordinate();
  // The comma after the third number is already consumed, so the failure points at the fourth
  // number, where the closing parenthesis was due.
  EXPECT_EQ(at_four.failure()->at, "4.)");
}

TEST(StepGrammar, IndexTriples) {
  // Triples follow one another without an outer parenthesis, and reading goes on to the end of the
  // text.
  ArgCursor two("(1,2,3),(4,5,6)");
  EXPECT_EQ(two.index_triples(), (std::vector<std::array<std::uint64_t, 3>>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_TRUE(two.rest().empty());
  ArgCursor doubled("(1,,2,3)");
  EXPECT_EQ(doubled.index_triples().size(), 1u);
  // Unlike reference_list, which takes "(#1, #2)", this reader refuses a blank after a comma.
  ArgCursor blanks("(1, 2, 3)");
  blanks.index_triples();
  EXPECT_FALSE(blanks.ok());
}

TEST(StepGrammar, Reals) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
    F failure_class = F::Error;
  };
  // An exponent without digits ("1.5e") is a Failure, whereas text that does not start a number
  // ("x") is only an Error; both carry the kind Real.
  const Case cases[] = {{"5", 5.0}, {"1.5e3", 1500.0}, {".5", 0.5}, {"1.5e", std::nullopt, F::Failure},
                        {"x", std::nullopt, F::Error}, {"INF", std::numeric_limits<double>::infinity()},
                        // Out of range: an infinity the geometry refuses, or the nearest double.
                        {"1e400", std::numeric_limits<double>::infinity()},
                        {"-1.E400", -std::numeric_limits<double>::infinity()}, {"1e-400", 0.0},
                        {"-INF", -std::numeric_limits<double>::infinity()},
                        {"+Infinity", std::numeric_limits<double>::infinity()}, {"-x", std::nullopt, F::Error}};
  for (const auto& c : cases) {
    ArgCursor cursor(c.text);
    const double v = cursor.real();
    if (c.value) {
      EXPECT_EQ(v, *c.value) << c.text;
    } else {
      ASSERT_TRUE(cursor.failure()) << c.text;
      EXPECT_EQ(cursor.failure()->failure_class, c.failure_class) << c.text;
      EXPECT_EQ(cursor.failure()->kind, K::Real) << c.text;
    }
  }
  // Kept out of the table because NaN compares unequal to itself, so EXPECT_EQ would fail even on
  // a correct result.
  ArgCursor nan("nan");
  EXPECT_TRUE(std::isnan(nan.real()));
}

TEST(StepGrammar, Strings) {
  struct Case {
    std::string_view text;
    // Unset marks a failing row, so an empty string can still be an expected value.
    std::optional<std::string> value;
    F failure_class = F::Error;
    K kind = K::Conversion;
  };
  const Case cases[] = {
      {"''", ""},
      {"'abc", std::nullopt, F::Incomplete, K::ExpectedCharacter},
      {"'\\X2\\00E4\\X0\\'", "\xC3\xA4"},
      {"'\\X\\E4'", "\xC3\xA4"},
      {"'\\S\\d'", "\xC3\xA4"},
      {"'\\X4\\000000E4\\X0\\'", "\xC3\xA4"},
      {"'\\X2\\D800\\X0\\'", std::nullopt, F::Error, K::Conversion},
      {"'\\X\\G1'", std::nullopt, F::Error, K::Conversion},
      {"'a\\\\b'", "a\\\\b"},
      {"'\\X\\80'", "\xE2\x82\xAC"},
      {"'\x80'", "\xC2\x80"},
      {"'\\X2\\00E400FC\\X0\\'", "\xC3\xA4\xC3\xBC"},
      {"'x'", "x"},
      // A doubled apostrophe is one apostrophe of the text.
      {"'it''s'", "it's"},
      {"''''", "'"},
      {"'''a'''", "'a'"},
      {"'Smith''s; ''House'''", "Smith's; 'House'"},
      {"'it''s", std::nullopt, F::Incomplete, K::ExpectedCharacter},
      {"'''", std::nullopt, F::Incomplete, K::ExpectedCharacter},
  };
  for (const auto& c : cases) {
    ArgCursor cursor(c.text);
    const auto s = cursor.string();
    if (c.value) {
      EXPECT_TRUE(cursor.ok()) << c.text;
      EXPECT_EQ(s, *c.value) << c.text;
    } else {
      ASSERT_TRUE(cursor.failure()) << c.text;
      EXPECT_EQ(cursor.failure()->failure_class, c.failure_class) << c.text;
      EXPECT_EQ(cursor.failure()->kind, c.kind) << c.text;
    }
  }
  ArgCursor quote("'it''s',#5");
  EXPECT_EQ(quote.string(), "it's");
  EXPECT_EQ(quote.rest(), ",#5");
  // The first two apostrophes open and close an empty string; they are not a doubled apostrophe,
  // so the second argument stays unread.
  ArgCursor empty("'',''''");
  EXPECT_EQ(empty.string(), "");
  EXPECT_EQ(empty.rest(), ",''''");
}

TEST(StepGrammar, BooleansAndTokens) {
  struct Case {
    std::string_view text;
    std::optional<bool> value;
    K kind = K::Conversion;
  };
  // Several dots on either side are accepted, but at least one must lead: "T" fails before its
  // letter is converted, ".U." while converting it.
  const Case cases[] = {{".T.", true}, {"..F..", false}, {".U.", std::nullopt, K::Conversion},
                        {"T", std::nullopt, K::ExpectedRun}};
  for (const auto& c : cases) {
    ArgCursor cursor(c.text);
    const bool v = cursor.boolean();
    if (c.value) {
      EXPECT_EQ(v, *c.value) << c.text;
    } else {
      ASSERT_TRUE(cursor.failure()) << c.text;
      EXPECT_EQ(cursor.failure()->kind, c.kind) << c.text;
    }
  }
  // The comma inside the quotes does not end a token, so skipping two stops before ",#5" and not
  // within 'a,b'.
  ArgCursor skip(",'a,b',#5");
  skip.skip_tokens(2);
  EXPECT_TRUE(skip.ok());
  EXPECT_EQ(skip.rest(), ",#5");
}

}  // namespace
}  // namespace oxa::parsers::ifc
