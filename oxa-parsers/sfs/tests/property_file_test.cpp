// The companion property file: its name and its head.
#include <gtest/gtest.h>

#include <sstream>

#include "oxa/parsers/sfs/property_file.hpp"

namespace oxa::parsers::sfs {
namespace {

// "_property" goes before the last "_" of the stem if an integer follows it, and otherwise at the
// end of the stem. So model_12 becomes model_property_12, with sign and zeros kept as written in
// "+7" and "007". Text that is empty, negative or too large for 64 bits, like the twenty nines,
// does not count as a number. Only the part before the last dot matters: in "archive.v2_final" the
// underscore belongs to the extension.
TEST(PropertyFileName, FollowsTheNumberRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"model.sfs", "model_property.sfs"},
      {"model_12.sfs", "model_property_12.sfs"},
      {"wells/model_2.SFSP", "wells/model_property_2.SFSP"},
      {"model_x.sfs", "model_x_property.sfs"},
      {"model_.sfs", "model__property.sfs"},
      {"model_-3.sfs", "model_-3_property.sfs"},
      {"model_007.sfs", "model_property_007.sfs"},
      {"model_+7.sfs", "model_property_+7.sfs"},
      {"archive.v2_final", "archive_property.v2_final"},
      {"m_99999999999999999999.sfs", "m_99999999999999999999_property.sfs"},
  };
  for (const auto& [in, out] : cases) {
    auto r = property_file_name(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  auto none = property_file_name("model");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Invalid filename (no extension)");
}

// One row of the head table. Empty entries select the error branch, so a successful head without
// entries cannot be expressed here.
struct HeadCase {
  std::string name;
  std::string text;
  std::vector<PropertyHeadEntry> entries;  // empty: the error below
  std::string error;
  std::string rest;  // what stays unread after "("
};

class HeadTest : public ::testing::TestWithParam<HeadCase> {};

// The same stream is read on after the head, which shows that read_property_head stops right
// behind "(" and takes nothing of the first value tuple.
TEST_P(HeadTest, ReadsOrRefuses) {
  const auto& c = GetParam();
  std::istringstream in(c.text);
  auto r = read_property_head(in);
  if (c.entries.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, c.entries);
  // istreambuf_iterator does not skip whitespace, so a line break left unread would show up in the
  // comparison.
  std::string rest((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(rest, c.rest);
}

using T = SfsPropertyType;

// Names and types are paired by position, and a trailing ";" adds no entry. "(" must be the first
// character of the third line; a blank or an empty line before it is refused. Type words are
// matched without trimming, so "int " is unknown. "float" gives Float64 and only "float 4 bytes"
// gives Float32. In "a;b(1);c" the names stop at the paren, leaving two names for three types.
INSTANTIATE_TEST_SUITE_P(
    Head, HeadTest,
    ::testing::Values(
        HeadCase{"three_types", "depth;porosity;facies\nfloat;float 4 bytes;string\n(1;",
                 {{"depth", T::Float64}, {"porosity", T::Float32}, {"facies", T::String}}, "", "1;"},
        HeadCase{"crlf_and_trailing_separator", "a;b;\r\nint;bool;\r\n(x",
                 {{"a", T::Int64}, {"b", T::Bool}}, "", "x"},
        HeadCase{"float_8", "a\nfloat 8 bytes\n(", {{"a", T::Float64}}, "", ""},
        HeadCase{"empty_file", "", {}, "Missing initial left paren", ""},
        HeadCase{"blank_before_paren", "a\nint\n (", {}, "Missing initial left paren", ""},
        HeadCase{"empty_line_before_paren", "a\nint\n\n(", {}, "Missing initial left paren", ""},
        HeadCase{"no_token", "\nint\n(", {}, "Invalid property file", ""},
        HeadCase{"blank_before_separator", "a;b\nint ;float\n(", {}, "Unknown property type detected.", ""},
        HeadCase{"unknown_word", "a\ndouble\n(", {}, "Unknown property type detected.", ""},
        HeadCase{"list_cut_by_paren", "a;b(1);c\nint;int;int\n(", {},
                 "Property types and names do not match: Something is missing.", ""},
        HeadCase{"not_utf8", "a\xff\nint\n(", {}, "stream did not contain valid UTF-8", ""}),
    [](const auto& param_info) { return param_info.param.name; });

// The result keeps the order of the input, so kinds line up with columns. One unsupported type
// refuses the whole list, even after a valid Int64.
TEST(MapPropertyTypes, OnlyTheFiveTypes) {
  using P = geometry::PropertyType;
  const std::vector<P> ok = {P::Int64, P::Float64, P::Float32, P::Bool, P::String};
  auto r = map_property_types(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<SfsValueKind>{SfsValueKind::Int64, SfsValueKind::Float64, SfsValueKind::Float32,
                                           SfsValueKind::Bool, SfsValueKind::String}));
  const std::vector<P> timestamp = {P::Int64, P::Timestamp};
  auto bad = map_property_types(timestamp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "SFS parser supports only Long Float, Int, Sting and Bool properties.");
}

}  // namespace
}  // namespace oxa::parsers::sfs
