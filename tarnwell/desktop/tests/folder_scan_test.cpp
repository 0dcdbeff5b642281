/*
 * Puts files into a folder, scans it with a mask written as JSON, and checks the answer, the
 * shared file state and the error texts. The first [prefix, suffix] pair of a mask picks the
 * position lines and yields the profile names, from the file name or from a named attribute; later
 * pairs are matched with those names filled in. A scripted header reader supplies attributes by
 * file name and records its reads, so real shapefiles are needed only for the GDAL test. State
 * outlives a scan, so the order of scans within a test matters.
 */
#include "tarnwell/helper/folder_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "tarnwell/helper/shapefile_headers.hpp"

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
  // The profile name is what stands between prefix and suffix, so P_12_line.shp gives "12".
  // P_12_line.SHP and readme.txt appear in neither list: the extension is compared with its case,
  // and only names ending in .shp count as left over.
  auto r = apply(R"([[["P_", "_line"], ["P_", "_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(sorted(r->found_profile_names), ElementsAre("12", "7"));
  EXPECT_THAT(r->remaining_files, ElementsAre("notes.shp"));
  EXPECT_THAT(files_of(0), ElementsAre("P_12_line.shp", "P_7_line.shp"));
  EXPECT_THAT(files_of(1), ElementsAre("P_12_top.shp"));
  auto state = states_.file_data.lock();
  // Compared without sorting, because the state has to keep the names in the same order as the
  // answer.
  EXPECT_EQ(state->found_profile_names(), r->found_profile_names);
  EXPECT_FALSE(state->exaggeration_from_attribute);
  for (const auto& f : state->kind_files[1].files) EXPECT_THAT(f.profile_names, ElementsAre("12"));
}

TEST_F(FolderScan, MasksAreRegularExpressionText) {
  select({"line", "top", "base"});
  for (const char* f : {"P12_a_line.shp", "P7_b_pos.shp", "Px_c_line.shp", "P12_a_top.shp", "P7_b_tp.shp",
                        "P12_a_base.shp", "P1_a_base.shp", "(d)_line.shp"}) {
    touch(f);
  }
  struct Case {
    const char* mask;
    std::vector<std::string> names;      // found, sorted
    std::vector<std::string> remaining;  // sorted
  };
  // The raw strings need the delimiter j, since a mask such as "_(line|pos)" contains a bracket
  // followed by a quote, which would end a plain raw string. The doubled backslashes are JSON
  // escapes, so P\\d+_ reaches the expression as P\d+_.
  const Case cases[] = {
      // \d+ in the prefix and an alternation in the suffix; the further
      // kinds by pattern (`o?`) and by plain text.
      {R"j([[["P\\d+_", "_(line|pos)"], ["P\\d+_", "_to?p"], ["P12_", "_base"]], null, null])j",
       {"a", "b"},
       {"(d)_line.shp", "P1_a_base.shp", "Px_c_line.shp"}},
      // An alternation in the prefix; empty masks for the further kinds.
      {R"j([[["(P12|Px)_", "_line"], ["", ""], ["", ""]], null, null])j",
       {"a", "c"},
       {"(d)_line.shp", "P12_a_base.shp", "P12_a_top.shp", "P1_a_base.shp", "P7_b_pos.shp", "P7_b_tp.shp"}},
      // Brackets that only make a pattern together with the profile name.
      {R"j([[["\\(", "\\)_line"], ["(", ")_top"], ["", ""]], null, null])j",
       {"d"},
       {"P12_a_base.shp", "P12_a_line.shp", "P12_a_top.shp", "P1_a_base.shp", "P7_b_pos.shp", "P7_b_tp.shp",
        "Px_c_line.shp"}},
  };
  // The folder stays the same for all cases, so a difference in the result comes from the mask
  // alone. In the second case the prefix has a group of its own, yet the profile name is still "a"
  // or "c" and not "P12", because it is read from a named group. In the third, "(" and ")_top"
  // become (d)_top once the name is filled in, which compiles but would match d_top.shp, not a
  // file with brackets.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    auto r = apply(c.mask);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sorted(r->found_profile_names), c.names);
    EXPECT_EQ(sorted(r->remaining_files), c.remaining);
  }
  // The loop ended on the third mask, so the first is applied again before the files per kind are
  // read from the state.
  ASSERT_TRUE(apply(R"j([[["P\\d+_", "_(line|pos)"], ["P\\d+_", "_to?p"], ["P12_", "_base"]], null, null])j"));
  EXPECT_THAT(files_of(1), ElementsAre("P12_a_top.shp", "P7_b_tp.shp"));
  EXPECT_THAT(files_of(2), ElementsAre("P12_a_base.shp"));
}

TEST_F(FolderScan, MaskThatDoesNotCompileIsAnErrorText) {
  touch("L1_line.shp");
  struct Case {
    const char* mask;
    const char* text;
  };
  // The two texts show when each pattern is built. The first kind is compiled with an open group
  // for the name, so its error shows profile_name. The second is compiled per found name:
  // L1_line.shp gives "1", and the error quotes [1_top. Without that file there would be no name
  // to fill in.
  const Case cases[] = {
      {R"j([[["(", "_line"], ["", "_top"]], null, null])j",
       "Invalid mask: missing ): ^((?P<profile_name>.*)_line\\.shp$"},
      {R"j([[["L", "_line"], ["[", "_top"]], null, null])j", "Invalid mask: missing ]: [1_top\\.shp$"},
  };
  for (const auto& c : cases) {
    auto r = apply(c.mask);
    ASSERT_FALSE(r) << c.mask;
    EXPECT_EQ(r.error(), c.text) << c.mask;
  }
}

TEST_F(FolderScan, ProfileNamesAreQuotedIntoTheKindPatterns) {
  touch("L_line.shp");
  // Read as an expression, the name's dot would match X and b+ would match bb, so the aXbb files
  // would be taken for the profile a.b+(c. They must stay in the remaining files.
  for (const char* f : {"a.b+(c_top.shp", "aXbb(c_top.shp", "a.b+(c_x_top.shp", "aXbb(c_x_top.shp"}) touch(f);
  reader_.headers["L_line.shp"] = {entry({{"NAME", String{"a.b+(c"}}})};
  // The second kind once as plain text, once as a pattern.
  for (const char* mask : {R"j([[["L", "_line"], ["", "_top"]], "NAME", null])j",
                           R"j([[["L", "_line"], ["", "(_x)?_top"]], "NAME", null])j"}) {
    SCOPED_TRACE(mask);
    auto r = apply(mask);
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(r->found_profile_names, ElementsAre("a.b+(c"));
    // Only the first file is compared here because the two masks differ in the rest: the plain
    // suffix takes a.b+(c_top.shp alone, while (_x)? also takes a.b+(c_x_top.shp.
    EXPECT_THAT(files_of(1).front(), "a.b+(c_top.shp");
    EXPECT_THAT(r->remaining_files, ::testing::Contains("aXbb(c_top.shp"));
    EXPECT_THAT(r->remaining_files, ::testing::Contains("aXbb(c_x_top.shp"));
  }
  // Looks at the state left by the last mask of the loop, the one with the optional part.
  EXPECT_THAT(files_of(1), ElementsAre("a.b+(c_top.shp", "a.b+(c_x_top.shp"));
}

TEST_F(FolderScan, ProfileNamesFromAttributesMatchOnlyTheirExactFile) {
  touch("L1_line.shp");
  touch("a.b(c)_top.shp");
  touch("aXb(c)_top.shp");
  // The entry without NAME is skipped rather than giving an empty name, and the integer 5 becomes
  // the text "5". No file belongs to profile "5", which is not an error.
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
  // The file still belongs to the position lines although it yields no profile. There is no
  // fallback to the file name, which would have given "x".
  ASSERT_EQ(states_.file_data.lock()->kind_files[0].files.size(), 1u);
  EXPECT_THAT(states_.file_data.lock()->kind_files[0].files[0].profile_names, IsEmpty());
}

TEST_F(FolderScan, AllMasksEmptyListsEveryShapefileAndClearsTheFiles) {
  touch("a_line.shp");
  touch("a_top.shp");
  ASSERT_TRUE(apply(R"([[["", "_line"], ["", "_top"]], null, null])"));
  // Made after the first scan, so that the listing with empty masks has a folder with a matching
  // extension to leave out.
  std::filesystem::create_directory(dir_.path() / "sub.shp");
  auto r = apply(R"([[["", ""], ["", ""]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, IsEmpty());
  EXPECT_THAT(r->remaining_files, UnorderedElementsAre("a_line.shp", "a_top.shp"));
  EXPECT_THAT(files_of(0), IsEmpty());
  EXPECT_THAT(files_of(1), IsEmpty());
  EXPECT_THAT(states_.file_data.lock()->found_profiles, IsEmpty());
  // Two reads are a_line.shp and a_top.shp from the first scan. With all masks empty, the files
  // are listed without opening a header.
  EXPECT_THAT(reader_.reads.size(), 2u);  // only the first scan read
}

TEST_F(FolderScan, EmptyPositionLineMaskTakesEveryShapefile) {
  touch("a_line.shp");
  touch("a_top.shp");
  // An empty first pair takes everything as soon as another pair is filled. The second kind then
  // looks for a_line_top.shp and a_top_top.shp, finds neither, and a_top.shp is already used as a
  // position line.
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
  // The suffix "line" has no underscore, so line.shp leaves an empty name and x_line.shp leaves
  // "x_". An empty name is a profile like the others.
  EXPECT_THAT(sorted(r->found_profile_names), ElementsAre("", "x_"));
  r = apply(R"([[["", "line"], ["", "_top"]], "N", null])");
  ASSERT_TRUE(r) << r.error();
  // Two files with the same attribute value give two entries; the names are not merged.
  EXPECT_THAT(r->found_profile_names, ElementsAre("dup", "dup"));
}

TEST_F(FolderScan, SubFolderIsNeverAPositionLineButIsListedOtherwise) {
  std::filesystem::create_directory(dir_.path() / "P_1_line.shp");
  std::filesystem::create_directory(dir_.path() / "odd.shp");
  auto r = apply(R"([[["P_", "_line"], ["P_", "_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, IsEmpty());
  // P_1_line.shp matches the position line mask but is a folder, so it is in neither list. The
  // folder odd.shp matches no mask and is listed by its name alone.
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
  // Pairing two separate lists by position would give b the 7.5 of the nameless entry. Each name
  // takes the value of its own entry instead, so b has none, and the integer 5 arrives as 5.0.
  EXPECT_THAT(state->found_profiles, ElementsAre(FoundProfile{"a", 5.0}, FoundProfile{"b", std::nullopt},
                                                 FoundProfile{"c", 2.5}));
}

TEST_F(FolderScan, FileNamedProfileTakesTheFirstExaggerationOfItsFile) {
  touch("L_line.shp");
  // The profile name comes from the file name here and is empty, since nothing stands between L
  // and _line. The first entry has no EX, so the search goes on to the second and finds 3.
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
  // A value that is present but is text or unset is refused, even the text "5", whereas an entry
  // lacking the attribute is accepted elsewhere. One mask for two kinds gets as far as reading the
  // header, so fewer masks than kinds pass the count check and more do not.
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
    // Headers and failures are cleared for each case, or the text value of the first would still
    // be found by the later ones.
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
  // Shows that the failures above do not block a later scan, and stores the masks which the next
  // line relies on: an empty mask list reuses the stored ones, and L_line.shp gives the empty name
  // again.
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

  // The masks below are an empty list, so each error comes from the state. The folder is put back
  // before the class is removed, as otherwise the folder error would be reported first.
  states_.folder.lock()->folder.reset();
  EXPECT_EQ(apply("[[], null, null]").error(), "No folder selected!");
  states_.folder.lock()->folder = dir_.path();
  // The description is reset before the user data that holds it, because it can only be reached
  // while the user data is set. Both stages give the same text.
  states_.user_data.lock()->user_data->fc_description.reset();
  EXPECT_EQ(apply("[[], null, null]").error(), "No feature class selected!");
  states_.user_data.lock()->user_data.reset();
  EXPECT_EQ(apply("[[], null, null]").error(), "No feature class selected!");
  // The masks were stored all the same.
  EXPECT_EQ(states_.user_mask.lock()->masks[0], (FileNameMask{"L", "_line"}));
}

TEST_F(FolderScan, ClassWithoutKindsIsRefused) {
  // A class is selected here but its list of kinds is empty, which has its own text apart from
  // that for no class at all.
  select({});
  EXPECT_EQ(apply("[[], null, null]").error(), "The selected feature class has no sub-feature kinds");
}

TEST_F(FolderScan, FailedLaterKindKeepsTheEarlierUpdates) {
  touch("A_line.shp");
  touch("A_top.shp");
  // A_line.shp gives the name "A", which makes A_top.shp match the second kind, and only then does
  // reading fail. The first kind is already in the state by that time and is not rolled back.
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
  // The answer and the state keep the raw byte, which is why the name still finds P_\xff_top.shp.
  // The replacement character, EF BF BD in UTF-8, appears only in the JSON form.
  EXPECT_THAT(r->found_profile_names, ElementsAre("\xff"));
  EXPECT_THAT(files_of(1), ElementsAre("P_\xff_top.shp"));
  EXPECT_EQ(to_json_value(*r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
            "{\"found_profile_names\":[\"\xEF\xBF\xBD\"],\"remaining_files\":[\"\xEF\xBF\xBD.shp\"]}");
}

// Each ill-formed sequence of a name is shown as one U+FFFD: a sequence cut
// after its second byte is one, an overlong pair two, as elsewhere in the program.
TEST_F(FolderScan, NamesShowOneReplacementPerIllFormedSequence) {
  touch("a\xE2\x82.shp");
  touch("b\xC0\xAF.shp");
  // The literal is split before d because d is a hex digit and would otherwise be read as part of
  // the \x98 escape.
  touch("c\xF0\x9F\x98" "d.shp");
  auto r = apply(R"([[["P_", "_line"], ["P_", "_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  const auto shown = to_json_value(*r)["remaining_files"].get<std::vector<std::string>>();
  EXPECT_THAT(shown, UnorderedElementsAre("a\xEF\xBF\xBD.shp", "b\xEF\xBF\xBD\xEF\xBF\xBD.shp",
                                          "c\xEF\xBF\xBD" "d.shp"));
}

TEST_F(FolderScan, OnlyRegularFilesInsideTheFolderAreRead) {
  namespace fs = std::filesystem;
  testing::TempDir outside;
  testing::write_text(outside.path() / "far_line.shp", "");
  testing::write_text(outside.path() / "far.dbf", "");
  // ASSERT_EQ needs a function returning void, and a failure leaves only this lambda, not the
  // test.
  const auto fifo = [&](const std::string& name) { ASSERT_EQ(::mkfifo((dir_.path() / name).c_str(), 0600), 0); };
  touch("a_line.shp");
  fifo("a_line.dbf");  // a companion that would block the open
  fifo("b_line.shp");
  touch("c_line.shp");
  touch("c_line.prj");
  fs::create_symlink(outside.path() / "far_line.shp", dir_.path() / "d_line.shp");
  touch("e_line.shp");
  // The upper-case extension checks that companions are found whatever their case: e_line.shp is a
  // regular file but is refused because this one leads outside.
  fs::create_symlink(outside.path() / "far.dbf", dir_.path() / "e_line.DBF");
  fs::create_symlink("c_line.shp", dir_.path() / "f_line.shp");  // stays inside: read
  fs::create_symlink(dir_.path() / "c_line.prj", dir_.path() / "f_line.prj");
  // Both second-kind files would match by name, as c and f are found profiles. They are refused by
  // the same rules as the position lines, one for its companion and one for itself.
  touch("c_top.shp");
  fifo("c_top.shx");
  fifo("f_top.shp");
  // A relative link that climbs out of the folder. It reaches its target only if both temporary
  // folders have the same parent.
  fs::create_symlink("../" + outside.path().filename().string() + "/far_line.shp", dir_.path() / "g_line.shp");

  auto r = apply(R"([[["", "_line"], ["", "_top"]], null, null])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(sorted(r->found_profile_names), ElementsAre("c", "f"));
  // A refused file is not lost; it is listed with the remaining files.
  EXPECT_THAT(sorted(r->remaining_files),
              ElementsAre("a_line.shp", "b_line.shp", "c_top.shp", "d_line.shp", "e_line.shp", "f_top.shp",
                          "g_line.shp"));
  std::vector<std::string> read;
  for (const auto& p : reader_.reads) read.push_back(p.filename());
  // The check comes before the reader is called, so no refused file is opened even once. Opening a
  // FIFO for reading would wait for a writer.
  EXPECT_THAT(sorted(read), ElementsAre("c_line.shp", "f_line.shp"));
  EXPECT_THAT(files_of(1), IsEmpty());
}

TEST_F(FolderScan, ShapefilesBesideAFifoAreScannedWithGdalWithoutBlocking) {
  namespace fx = oxa::helper::gdal::testing;
  fx::LayerSpec layer;
  layer.geometry_type = wkbLineString;
  layer.fields = {{"NAME", OFTString}};
  layer.features = {{"LINESTRING (0 0, 10 0)", {std::string("n")}}};
  fx::write_shapefile(dir_.path() / "ok_line.shp", layer);
  fx::write_shapefile(dir_.path() / "x_line.shp", layer);
  // The real attribute table is replaced by a FIFO of the same name, so x_line.shp itself stays
  // valid and only its companion could block.
  std::filesystem::remove(dir_.path() / "x_line.dbf");
  ASSERT_EQ(::mkfifo((dir_.path() / "x_line.dbf").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_.path() / "y_line.shp").c_str(), 0600), 0);
  auto gdal = make_gdal_shapefile_header_reader();
  // Called directly so that the GDAL reader can be passed in place of the scripted one.
  auto r = apply_mask(R"([[["", "_line"], ["", "_top"]], "NAME", null])", states_.folder, states_.user_mask,
                      states_.file_data, states_.user_data, *gdal);
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(r->found_profile_names, ElementsAre("n"));
  EXPECT_THAT(sorted(r->remaining_files), ElementsAre("x_line.shp", "y_line.shp"));
}

TEST_F(FolderScan, OpenFolderDialogStoresTheChoiceAndScans) {
  // The folder member is what the next pick_folder call answers; leaving it empty stands for a
  // cancelled dialog.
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
  // The answer is JSON text, so the path is expected in quotes and with JSON escapes.
  EXPECT_EQ(*r, nlohmann::json(dir_.path().string()).dump());
  dialogs.folder.reset();
  EXPECT_EQ(run().error(), "No folder selected!");
  // Cancelling clears the folder chosen before instead of keeping it.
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
    // The result is dropped because the class may change in the middle of a scan and either
    // outcome is allowed. What counts is that both threads return: locks taken in opposite orders
    // could leave them waiting for each other, and join would not come back.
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
