/*
 * Checks how the files and feature names held in a `FileDataState` become the parts of one
 * profile, its parsing options and its upload request. Each fixture test fills the state through
 * `set` and then asks for a profile by name with an ordered list of kinds, whose first kind
 * supplies the position line. The selection result feeds `profile_parsing_options`, while
 * `prepare_profile_upload` is checked over the whole way from state to request. Nothing is written
 * to disk, so the expectations rest on path strings and stored names alone.
 */
#include "tarnwell/helper/profile_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwell {
namespace {

using ::testing::ElementsAre;

// The order of `names` matters: the place of the profile's name in this list is what comes back as
// `position_line_idx`. The middle member stays empty.
SubfeatureFile file(std::string path, std::vector<std::string> names) { return {std::move(path), {}, std::move(names)}; }

class ProfileSelection : public ::testing::Test {
 protected:
  // Replaces the whole list, so nothing from an earlier call remains. The lock is a temporary that
  // ends with the statement, which leaves the state free for the selection that follows.
  void set(std::vector<KindFiles> kinds) { state_.lock()->kind_files = std::move(kinds); }
  CommandResult<ProfileFiles> select(const std::string& p, std::vector<std::string> kinds) {
    return select_profile_files(p, kinds, state_);
  }
  FileDataState state_;
};

// The position line is asked for first but comes last in `parts`. Its folder becomes the root, and
// other parts keep their file name only: `/elsewhere/geo_P1.shp` turns into `/survey/geo_P1.shp`.
// The kind without files adds no part.
TEST_F(ProfileSelection, PartsInKindOrderThenThePositionLineWithItsBareName) {
  set({{"line", {file("/survey/line_P1.shp", {"P1"})}},
       {"geo", {file("/elsewhere/geo_P1.shp", {"P1"})}},
       {"base", {}}});
  auto r = select("P1", {"line", "geo", "base"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->root_folder, "/survey");
  EXPECT_EQ(r->file_name, "line_P1.shp");
  EXPECT_EQ(r->position_line_idx, 0u);
  EXPECT_EQ(r->position_line_kind, "line");
  EXPECT_THAT(r->parts, ElementsAre(ProfilePart{"geo", "/survey/geo_P1.shp"}, ProfilePart{"line", "line_P1.shp"}));
}

// Both `a.shp` and `b.shp` hold "P", and the earlier file is taken. Within it "P" stands at 1 and
// 3, giving index 1. For the base kind, `base1.shp` has only "Q", so `base2.shp` is the first
// match and `base3.shp` is ignored.
TEST_F(ProfileSelection, FirstProvidingFileAndFirstOccurrenceWin) {
  set({{"line", {file("/s/a.shp", {"x", "P", "y", "P"}), file("/s/b.shp", {"P"})}},
       {"geo", {}},
       {"base", {file("/s/base1.shp", {"Q"}), file("/s/base2.shp", {"P"}), file("/s/base3.shp", {"P"})}}});
  auto r = select("P", {"line", "geo", "base"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_name, "a.shp");
  EXPECT_EQ(r->position_line_idx, 1u);
  EXPECT_THAT(r->parts, ElementsAre(ProfilePart{"base", "/s/base2.shp"}, ProfilePart{"line", "a.shp"}));
}

TEST_F(ProfileSelection, SingleKindHasOnlyThePositionLine) {
  set({{"line", {file("/s/a.shp", {"P"})}}});
  EXPECT_THAT(select("P", {"line"})->parts, ElementsAre(ProfilePart{"line", "a.shp"}));
}

TEST_F(ProfileSelection, StateThatNoLongerHoldsTheProfileIsAnErrorText) {
  struct Case {
    std::vector<KindFiles> kinds;
    const char* text;
  };
  // The cases follow the order of the checks: a position line kind exists, one of its files holds
  // the profile, that file has a parent folder, and the paths are valid UTF-8, which the bytes
  // 0xff and 0xfe never are. A path ending in a slash, such as `/s/dir/`, has no file name and
  // fails as a part.
  const Case cases[] = {
      {{}, "we have a location subfeature"},
      {{{"line", {file("/s/a.shp", {"Q"})}}}, "we have a location file"},
      {{{"line", {file("a.shp", {"P"})}}}, "we have a root folder"},
      {{{"line", {file("/s/\xff/a.shp", {"P"})}}}, "we have good paths"},
      {{{"line", {file("/s/a.shp", {"P"})}}, {"geo", {file("/s/\xfe.shp", {"P"})}}}, "we have good paths"},
      {{{"line", {file("/s/a.shp", {"P"})}}, {"geo", {file("/s/dir/", {"P"})}}}, "we know it's a file"},
      // The position line's folder is taken before any part is looked at.
      {{{"line", {file("/\xff/a.shp", {"P"})}}, {"geo", {file("/s/dir/", {"P"})}}}, "we have good paths"},
      // A part of a kind beyond the kind names is still a file that must be usable.
      {{{"line", {file("/s/a.shp", {"P"})}}, {"geo", {}}, {"extra", {file("/s/dir/", {"P"})}}}, "we know it's a file"},
  };
  for (const auto& c : cases) {
    set(c.kinds);
    auto r = select("P", {"line", "geo"});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

// "P1" is the second name in the line file, hence index 1. A missing gating value selects the
// absolute scale, and the factor 0.5 is passed through as given.
TEST_F(ProfileSelection, ParsingOptionsOfOneProfile) {
  set({{"line", {file("/survey/line_P1.shp", {"X", "P1"})}}, {"geo", {file("/survey/geo_P1.shp", {"P1"})}}});
  auto files = select("P1", {"line", "geo"});
  ASSERT_TRUE(files) << files.error();
  const auto options = profile_parsing_options(*files, "P1", std::nullopt, 0.5);

  // The structs are compared whole, so a field not set here must keep its default in the result
  // too.
  oxa::parsers::FileParsingOptions expected;
  expected.geological_profile_position_line_idx = 1;
  expected.geological_profile_exaggeration = 0.5;
  expected.geological_profile_gating = oxa::parsers::ProfileGating::absolute_scale();
  expected.model_name = "P1";
  expected.geological_profile_position_line_subfeature_kind = "line";
  // The settings are a list, so order counts: the geo part first, the position line last, just as
  // the selection returns them.
  for (const auto& [kind, name] : {std::pair{"geo", "/survey/geo_P1.shp"}, std::pair{"line", "line_P1.shp"}}) {
    expected.geological_profile_subparser_settings.push_back(
        {kind, name, oxa::parsers::FileFormat::SHPCOLLECTION, {}, oxa::parsers::CoordinateSpace::Paper2d});
  }
  EXPECT_EQ(options, expected);
}

TEST_F(ProfileSelection, UploadRequestOfOneProfile) {
  set({{"line", {file("/survey/line_P1.shp", {"P1"})}}, {"geo", {}}, {"base", {file("/other/base_P1.shp", {"P1"})}}});
  const std::vector<oxa::parsers::AttributeMap> mapping = {{"Depth", 17, "geo"}};
  // The exaggeration 4.0 is turned into its reciprocal, 1 / 4 = 0.25, before it reaches the
  // options. The 0.0 after it is a real gating margin and not the same as no value.
  auto r = prepare_profile_upload("P1", 4.0, 0.0, {"line", "geo", "base"}, state_, 25832, 42, 900, mapping);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->base_path, "/survey");
  EXPECT_EQ(r->file_path, "line_P1.shp");
  EXPECT_EQ(r->name, "P1");
  EXPECT_EQ(r->srs_id, 25832);
  EXPECT_EQ(r->srs_flag, std::nullopt);
  EXPECT_EQ(r->user_mapping, mapping);
  EXPECT_EQ(r->feature_class_id, 42);
  EXPECT_EQ(r->commit_id, 900);
  EXPECT_EQ(r->z_axis_code, 1);
  EXPECT_EQ(r->file_format, oxa::parsers::FileFormat::COMPOSITE_PROFILE_PARSER);
  EXPECT_TRUE(r->sink_entries.empty());
  EXPECT_TRUE(r->attribute_values.empty());
  EXPECT_FALSE(r->texture_path);
  EXPECT_EQ(r->options.geological_profile_exaggeration, 0.25);
  EXPECT_EQ(r->options.geological_profile_gating, oxa::parsers::ProfileGating::cutoff_with_margin(0.0));
  // The third kind's file under the root folder, the second kind giving nothing.
  ASSERT_EQ(r->options.geological_profile_subparser_settings.size(), 2u);
  EXPECT_EQ(r->options.geological_profile_subparser_settings[0].subfeature_kind, "base");
  EXPECT_EQ(r->options.geological_profile_subparser_settings[0].file_name, "/survey/base_P1.shp");

  // The selection's error text is handed on unchanged when no file holds the name.
  auto missing = prepare_profile_upload("P9", 1.0, std::nullopt, {"line"}, state_, 1, 1, 1, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "we have a location file");
}

TEST(ProfileOptions, GatingAndExaggerationFactor) {
  using oxa::parsers::ProfileGating;
  EXPECT_EQ(profile_gating(std::nullopt), ProfileGating::absolute_scale());
  EXPECT_EQ(profile_gating(0.0), ProfileGating::cutoff_with_margin(0.0));
  EXPECT_EQ(profile_gating(0.1), ProfileGating::cutoff_with_margin(0.1));
  EXPECT_EQ(*exaggeration_factor(4.0), 0.25);
  EXPECT_EQ(*exaggeration_factor(2.0), 0.5);
  EXPECT_EQ(*exaggeration_factor(1.0), 1.0);
  // The result succeeds and holds an empty optional, so a missing exaggeration is no error.
  EXPECT_EQ(*exaggeration_factor(std::nullopt), std::nullopt);
  // Zero of either sign has no finite reciprocal, and infinity or NaN would give no usable factor,
  // so these fail instead of returning a number.
  for (double bad : {0.0, -0.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(exaggeration_factor(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnwell
