#include "tarnwell/helper/folder_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "scan_fixture.hpp"

namespace tarnwell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::av::Float;
using testing::av::Integer;
using testing::av::NotSet;
using testing::av::String;
using testing::entry;

class FolderScan : public testing::ScanTest {};

TEST_F(FolderScan, MasksAssignFilesToKindsByProfileName) {
  for (const char* f : {"P_12_line.shp", "P_12_top.shp", "notes.shp", "P_12_line.SHP", "P_7_line.shp", "readme.txt"}) {
    touch(f);
  }
  auto r = apply(R"([[["P_", "_line"], ["P_", "_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(sorted(r->found_profile_names), ElementsAre("12", "7"));
  EXPECT_THAT(r->remaining_files, ElementsAre("notes.shp"));
  EXPECT_THAT(files_of(0), ElementsAre("P_12_line.shp", "P_7_line.shp"));
  EXPECT_THAT(files_of(1), ElementsAre("P_12_top.shp"));
  auto state = states_.file_data.lock();
  EXPECT_EQ(state->found_profile_names(), r->found_profile_names);
  EXPECT_FALSE(state->exaggeration_from_attribute);
  for (const auto& f : state->kind_files[1].files) EXPECT_THAT(f.profile_names, ElementsAre("12"));
}

TEST_F(FolderScan, MaskTextIsLiteral) {
  // Pattern syntax in a mask is matched as the characters themselves.
  for (const char* f : {"a.b_x_line.shp", "aXb_y_line.shp", "(1)_top.shp"}) touch(f);
  auto r = apply(R"([[["a.b_", "_line"], ["(", ")_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, ElementsAre("x"));
  EXPECT_THAT(r->remaining_files, UnorderedElementsAre("aXb_y_line.shp", "(1)_top.shp"));
  // An unbalanced parenthesis is no error either.
  EXPECT_TRUE(apply(R"([[["(", "["], ["*", "+"]], null, null])"));
}

TEST_F(FolderScan, ProfileNamesFromAttributesMatchOnlyTheirExactFile) {
  touch("L1_line.shp");
  touch("a.b(c)_top.shp");
  touch("aXb(c)_top.shp");
  reader_.headers["L1_line.shp"] = {entry({{"NAME", String{"a.b(c)"}}}), entry({{"other", Integer{1}}}),
                                    entry({{"NAME", Integer{5}}})};
  auto r = apply(R"([[["L1", "_line"], ["", "_top"]], "NAME", null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, ElementsAre("a.b(c)", "5"));
  EXPECT_THAT(files_of(1), ElementsAre("a.b(c)_top.shp"));
  EXPECT_THAT(r->remaining_files, ElementsAre("aXb(c)_top.shp"));
}

TEST_F(FolderScan, AttributeModeFileWithoutTheAttributeGivesNoNames) {
  touch("x_line.shp");
  auto r = apply(R"([[["", "_line"], ["", "_top"]], "NAME", null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, IsEmpty());
  ASSERT_EQ(states_.file_data.lock()->kind_files[0].files.size(), 1u);
  EXPECT_THAT(states_.file_data.lock()->kind_files[0].files[0].profile_names, IsEmpty());
}

TEST_F(FolderScan, AllMasksEmptyListsEveryShapefileAndClearsTheFiles) {
  touch("a_line.shp");
  touch("a_top.shp");
  ASSERT_TRUE(apply(R"([[["", "_line"], ["", "_top"]], null, null])"));
  std::filesystem::create_directory(dir_.path() / "sub.shp");
  auto r = apply(R"([[["", ""], ["", ""]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, IsEmpty());
  EXPECT_THAT(r->remaining_files, UnorderedElementsAre("a_line.shp", "a_top.shp"));
  EXPECT_THAT(files_of(0), IsEmpty());
  EXPECT_THAT(files_of(1), IsEmpty());
  EXPECT_THAT(states_.file_data.lock()->found_profiles, IsEmpty());
  EXPECT_THAT(reader_.reads.size(), 2u);  // only the first scan read
}

TEST_F(FolderScan, EmptyPositionLineMaskTakesEveryShapefile) {
  touch("a_line.shp");
  touch("a_top.shp");
  auto r = apply(R"([[["", ""], ["", "_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(sorted(r->found_profile_names), ElementsAre("a_line", "a_top"));
  EXPECT_THAT(files_of(1), IsEmpty());
  EXPECT_THAT(r->remaining_files, IsEmpty());
}

TEST_F(FolderScan, EmptyProfileNameAndDuplicateNames) {
  touch("line.shp");
  touch("x_line.shp");
  reader_.headers["x_line.shp"] = {entry({{"N", String{"dup"}}})};
  reader_.headers["line.shp"] = {entry({{"N", String{"dup"}}})};
  auto r = apply(R"([[["", "line"], ["", "_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(sorted(r->found_profile_names), ElementsAre("", "x_"));
  r = apply(R"([[["", "line"], ["", "_top"]], "N", null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, ElementsAre("dup", "dup"));
}

TEST_F(FolderScan, SubFolderIsNeverAPositionLineButIsListedOtherwise) {
  std::filesystem::create_directory(dir_.path() / "P_1_line.shp");
  std::filesystem::create_directory(dir_.path() / "odd.shp");
  auto r = apply(R"([[["P_", "_line"], ["P_", "_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, IsEmpty());
  EXPECT_THAT(r->remaining_files, ElementsAre("odd.shp"));
}

TEST_F(FolderScan, ExaggerationsArePairedWithTheirNamesFromTheSameEntry) {
  touch("L_line.shp");
  reader_.headers["L_line.shp"] = {entry({{"NAME", String{"a"}}, {"EX", Integer{5}}}),
                                   entry({{"EX", Float{7.5}}}),  // no name: its value goes with no profile
                                   entry({{"NAME", String{"b"}}}),
                                   entry({{"NAME", String{"c"}}, {"EX", Float{2.5}}})};
  auto r = apply(R"([[["L", "_line"], ["", "_top"]], "NAME", "EX"])");
  ASSERT_TRUE(r) << r.error();
  auto state = states_.file_data.lock();
  EXPECT_TRUE(state->exaggeration_from_attribute);
  EXPECT_THAT(state->found_profiles, ElementsAre(FoundProfile{"a", 5.0}, FoundProfile{"b", std::nullopt},
                                                 FoundProfile{"c", 2.5}));
}

TEST_F(FolderScan, FileNamedProfileTakesTheFirstExaggerationOfItsFile) {
  touch("L_line.shp");
  reader_.headers["L_line.shp"] = {entry({}), entry({{"EX", Integer{3}}})};
  ASSERT_TRUE(apply(R"([[["L", "_line"], ["", "_top"]], null, "EX"])"));
  EXPECT_THAT(states_.file_data.lock()->found_profiles, ElementsAre(FoundProfile{"", 3.0}));
}

TEST_F(FolderScan, FailuresHaveTheirTexts) {
  struct Case {
    const char* mask;
    const char* header;  // set as the header of L_line.shp
    const char* text;
  };
  touch("L_line.shp");
  touch("L_top.shp");
  const Case cases[] = {
      {R"([[["L", "_line"], ["L", "_top"]], null, "EX"])", "text", "Exaggeration attribute is not a number"},
      {R"([[["L", "_line"], ["L", "_top"]], null, "EX"])", "notset", "Exaggeration attribute is not a number"},
      {R"([[["L", "_line"]], null, null])", "fail", "cannot open L_line.shp"},
      {R"([[["L", "_line"]]])", nullptr, "Invalid mask: expected [[[prefix, suffix], ...], name attribute or null, "
                                         "exaggeration attribute or null]"},
      {R"([[["L", 1]], null, null])", nullptr, "Invalid mask: expected [[[prefix, suffix], ...], name attribute or "
                                               "null, exaggeration attribute or null]"},
      {R"([[["a", "b"], ["c", "d"], ["e", "f"]], null, null])", nullptr, "Invalid mask: 3 masks for 2 sub-feature kinds"},
  };
  for (const auto& c : cases) {
    reader_.headers.clear();
    reader_.failures.clear();
    if (c.header != nullptr && std::string(c.header) == "text") {
      reader_.headers["L_line.shp"] = {entry({{"EX", String{"5"}}})};
    } else if (c.header != nullptr && std::string(c.header) == "notset") {
      reader_.headers["L_line.shp"] = {entry({{"EX", NotSet{}}})};
    } else if (c.header != nullptr) {
      reader_.failures["L_line.shp"] = "cannot open L_line.shp";
    }
    auto r = apply(c.mask);
    ASSERT_FALSE(r) << c.mask;
    EXPECT_EQ(r.error(), c.text) << c.mask;
  }
  EXPECT_TRUE(apply(R"([[["L", "_line"], ["L", "_top"]], null, null])").has_value());
  EXPECT_THAT(apply("[[], null, null]")->found_profile_names, ElementsAre(""));  // the stored masks are kept
}

TEST_F(FolderScan, MissingFolderOrClassAndUnreadableFolder) {
  ASSERT_TRUE(apply(R"([[["L", "_line"], ["L", "_top"]], null, null])"));
  std::filesystem::remove_all(dir_.path() / "gone");
  states_.folder.lock()->folder = dir_.path() / "gone";
  auto r = apply(R"([[["L", "_line"], ["L", "_top"]], null, null])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");

  states_.folder.lock()->folder.reset();
  EXPECT_EQ(apply("[[], null, null]").error(), "No folder selected!");
  states_.folder.lock()->folder = dir_.path();
  states_.user_data.lock()->user_data->fc_description.reset();
  EXPECT_EQ(apply("[[], null, null]").error(), "No feature class selected!");
  states_.user_data.lock()->user_data.reset();
  EXPECT_EQ(apply("[[], null, null]").error(), "No feature class selected!");
  // The masks were stored all the same.
  EXPECT_EQ(states_.user_mask.lock()->masks[0], (FileNameMask{"L", "_line"}));
}

TEST_F(FolderScan, ClassWithoutKindsIsRefused) {
  select({});
  EXPECT_EQ(apply("[[], null, null]").error(), "The selected feature class has no sub-feature kinds");
}

TEST_F(FolderScan, FailedLaterKindKeepsTheEarlierUpdates) {
  touch("A_line.shp");
  touch("A_top.shp");
  reader_.failures["A_top.shp"] = "bad top";
  auto r = apply(R"([[["", "_line"], ["", "_top"]], null, null])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad top");
  EXPECT_THAT(files_of(0), ElementsAre("A_line.shp"));
  EXPECT_THAT(states_.file_data.lock()->found_profile_names(), ElementsAre("A"));
}

TEST_F(FolderScan, NamesThatAreNotUtf8AreMatchedAndShownLossily) {
  touch("P_\xff_line.shp");
  touch("P_\xff_top.shp");
  touch("\xfe.shp");
  auto r = apply(R"([[["P_", "_line"], ["P_", "_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, ElementsAre("\xff"));
  EXPECT_THAT(files_of(1), ElementsAre("P_\xff_top.shp"));
  EXPECT_EQ(to_json_value(*r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
            "{\"found_profile_names\":[\"\xEF\xBF\xBD\"],\"remaining_files\":[\"\xEF\xBF\xBD.shp\"]}");
}

TEST_F(FolderScan, OpenFolderDialogStoresTheChoiceAndScans) {
  struct Dialogs final : NativeDialogs {
    std::optional<std::filesystem::path> folder;
    std::optional<std::filesystem::path> pick_file(const FileDialogOptions&) override { return std::nullopt; }
    std::optional<std::filesystem::path> pick_folder() override { return folder; }
    void show_message(const MessageDialogOptions&) override {}
  } dialogs;
  touch("A_line.shp");
  const auto run = [&] {
    return open_folder_dialog(dialogs, states_.folder, states_.user_mask, states_.file_data, states_.user_data,
                              reader_);
  };
  dialogs.folder = dir_.path();
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nlohmann::json(dir_.path().string()).dump());
  dialogs.folder.reset();
  EXPECT_EQ(run().error(), "No folder selected!");
  EXPECT_FALSE(states_.folder.lock()->folder);
  // Chosen before a class: stored, then refused.
  states_.user_data.lock()->user_data->fc_description.reset();
  dialogs.folder = dir_.path();
  EXPECT_EQ(run().error(), "No feature class selected!");
  EXPECT_EQ(states_.folder.lock()->folder, dir_.path());
}

TEST_F(FolderScan, ScanAndClassSelectionAtOnceBothFinish) {
  for (int i = 0; i < 50; ++i) touch("P_" + std::to_string(i) + "_line.shp");
  std::thread scanner([&] {
    for (int i = 0; i < 20; ++i) (void)apply(R"([[["P_", "_line"], ["P_", "_top"]], null, null])");
  });
  std::thread selector([&] {
    for (int i = 0; i < 20; ++i) select({"line", "top"});
  });
  scanner.join();
  selector.join();
  SUCCEED();
}

}  // namespace
}  // namespace tarnwell
