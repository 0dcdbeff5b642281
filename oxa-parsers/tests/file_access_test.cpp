/*
 * Tests how files are opened below a root folder and how property columns get their types. The
 * first part builds a small tree with links that stay inside the root and links that leave it,
 * then opens names through three functions: one gives a stream, two give paths for libraries that
 * open files themselves. Several tests swap files or folders for links after the check, to show
 * that what was checked is what gets read. The last tests need no files: they go through the
 * permitted type conversions and the columns made from them.
 */
#include "oxa/parsers/file_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"

namespace oxa::parsers {
namespace {

namespace fs = std::filesystem;

// base/
//   root/a.ts  root/sub/b.ts  root/in_link -> root/a.ts  root/out_link -> ../outside.ts
//   root/dir_link -> root/sub
//   root2/c.ts
//   outside.ts
class FileInRoot : public testing::Test {
 protected:
  // The random number in the folder name keeps runs at the same time apart. The target of out_link
  // is relative and resolves from the folder that holds the link, so it leads to base/outside.ts.
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() / ("oxa_parsers_files_" + std::to_string(rd()));
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "root2");
    write(root_ / "a.ts", "line one\nline two\n");
    write(root_ / "sub" / "b.ts", "b");
    write(base_ / "root2" / "c.ts", "c");
    write(base_ / "outside.ts", "secret");
    fs::create_symlink(root_ / "a.ts", root_ / "in_link");
    fs::create_symlink("../outside.ts", root_ / "out_link");
    fs::create_directory_symlink(root_ / "sub", root_ / "dir_link");
  }
  // remove_all deletes links themselves and not what they point to, so the links in the tree do no
  // harm here.
  void TearDown() override { fs::remove_all(base_); }

  // Makes no parent folders: they have to exist, or nothing is written and no error is raised.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // Reads from the current position to the end. The buffer iterators skip no white space, so line
  // feeds stay in the text.
  static std::string read_all(InputFile& file) {
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(FileInRoot, OpensFilesInsideTheRoot) {
  struct Case {
    std::string name;
    std::string content;
  };
  // Names may step through "..", follow links or be absolute, as long as the resolved file lies
  // inside the root.
  const Case cases[] = {
      {"a.ts", "line one\nline two\n"},
      {"sub/b.ts", "b"},
      {"sub/../a.ts", "line one\nline two\n"},
      {"in_link", "line one\nline two\n"},
      {"dir_link/b.ts", "b"},
      {(root_ / "sub" / "b.ts").string(), "b"},
  };
  for (const auto& c : cases) {
    auto file = open_file_in_root(root_, c.name);
    ASSERT_TRUE(file) << c.name << ": " << file.error().format();
    EXPECT_EQ(read_all(**file), c.content) << c.name;
    // The iterators stop at a failed read just as at the end of the file, so the error is asked
    // for separately.
    EXPECT_FALSE((*file)->read_error());
  }
  auto linked = open_file_in_root(root_, "in_link");
  ASSERT_TRUE(linked);
  // The path is that of the file behind the link, not of the link.
  EXPECT_EQ((*linked)->path(), fs::canonical(root_ / "a.ts"));
}

TEST_F(FileInRoot, RefusesPathsOutsideTheRoot) {
  // The slash at the end makes the root differ from its resolved form, so the checks below can
  // tell which of the two the error carries.
  const std::string root_text = root_.string() + "/";
  // Four ways out: a parent step, a link, a sibling folder and an absolute path.
  const std::vector<std::string> names{"../outside.ts", "out_link", "../root2/c.ts", (base_ / "outside.ts").string()};
  for (const std::string& name : names) {
    auto file = open_file_in_root(root_text, name);
    ASSERT_FALSE(file) << name;
    const ParserError* cause = file.error().cause_as<ParserError>();
    ASSERT_NE(cause, nullptr) << name;
    const auto* non_local = cause->as<parser_error::NonLocalPath>();
    ASSERT_NE(non_local, nullptr) << name;
    // The root as the caller gave it, the file as resolved.
    EXPECT_EQ(non_local->root, root_text);
    // For the absolute name the / operator drops root_ and yields the name itself, so one
    // expression serves all four.
    EXPECT_EQ(non_local->child, fs::canonical(root_ / name).string());
    EXPECT_EQ(file.error().message(), "Requested a non-local path: " + non_local->child +
                                          " is not a subdirectory of " + root_text);
  }
}

// A name that is not UTF-8 is shown with one U+FFFD for each ill-formed
// sequence, as every other text of the program shows such bytes: a cut
// three-byte character is one replacement, a stray byte another.
TEST_F(FileInRoot, NamesThatAreNotUtf8AreShownWithReplacements) {
  // The bytes E2 82 begin a three-byte character that the z cuts off, and FF stands alone. That
  // makes two ill-formed sequences, and the expected text has two replacements although three
  // bytes are bad.
  const std::string name = "a\xE2\x82z\xFF.ts";
  write(base_ / name, "x");
  auto file = open_file_in_root(root_.string() + "/", "../" + name);
  ASSERT_FALSE(file);
  const auto* non_local = file.error().cause_as<ParserError>()->as<parser_error::NonLocalPath>();
  ASSERT_NE(non_local, nullptr);
  EXPECT_EQ(non_local->child, (fs::canonical(base_)).string() + "/a\uFFFDz\uFFFD.ts");
}

TEST_F(FileInRoot, ComparesComponentsNotTextPrefixes) {
  // "root" is a text prefix of "root2", yet root2 lies outside root.
  auto file = open_file_in_root(root_, "../root2/c.ts");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().cause_as<ParserError>()->as<parser_error::NonLocalPath>());
}

TEST_F(FileInRoot, ReportsMissingFilesFoldersAndSpecialFiles) {
  {
    auto missing = open_file_in_root(root_, "nope.ts");
    ASSERT_FALSE(missing);
    // A missing file has no resolved form, so the message shows the joined path as it was asked
    // for.
    EXPECT_EQ(missing.error().message(), "Failed to canonicalize `" + (root_ / "nope.ts").string() + "`");
    EXPECT_TRUE(missing.error().is<IoError>());
  }
  // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // The empty name stands for the root folder itself, which is inside the root but is no file.
  for (const std::string& name : {std::string(), std::string("sub"), std::string("pipe")}) {
    // A new capture for each name, so that exactly one event is expected every time.
    helper::tracing::ScopedCapture capture;
    auto file = open_file_in_root(root_, name);
    ASSERT_FALSE(file) << name;
    const std::string canonical = fs::canonical(root_ / name).string();
    EXPECT_EQ(file.error().message(), "invalid file : '" + canonical + "'");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, canonical + " is no file!");
    EXPECT_EQ(events[0].target, "oxa_parsers");
    EXPECT_EQ(events[0].level, helper::tracing::Level::Debug);
  }
}

TEST_F(FileInRoot, TheOpenItselfNeverFollowsALink) {
  // What open_file_in_root opens after its check: a link swapped into the
  // checked path makes the open fail instead of leading elsewhere.
  const fs::path root = fs::canonical(root_);
  // A path without links opens. The result is a bare descriptor, which the caller has to close.
  auto plain = detail::open_beneath_without_links(root, root / "sub" / "b.ts");
  ASSERT_TRUE(plain);
  ::close(*plain);
  // The link may be the last component or a folder on the way, and it is refused even where it
  // leads to a file inside the root, as in_link and dir_link do.
  for (const fs::path& swapped : {root / "out_link", root / "dir_link" / "b.ts", root / "in_link"}) {
    auto fd = detail::open_beneath_without_links(root, swapped);
    EXPECT_FALSE(fd) << swapped;
    if (fd) ::close(*fd);
  }
  // The root folder itself swapped for a link to a look-alike folder.
  fs::create_directories(base_ / "decoy" / "sub");
  write(base_ / "decoy" / "sub" / "b.ts", "decoy");
  // The variable root still holds the text of the path resolved earlier. After the swap that text
  // names a link, and the open has to fail although a file sub/b.ts exists behind it.
  fs::rename(root_, base_ / "root_moved");
  fs::create_directory_symlink(base_ / "decoy", root_);
  auto decoy = detail::open_beneath_without_links(root, root / "sub" / "b.ts");
  EXPECT_FALSE(decoy);
  if (decoy) ::close(*decoy);
}

TEST_F(FileInRoot, SeeksWithinTheBufferedFile) {
  auto file = open_file_in_root(root_, "a.ts");
  ASSERT_TRUE(file);
  InputFile& in = **file;
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "line one");
  // "line one" and its line feed take 9 bytes. Position 5 then starts at "one", and 4 bytes before
  // the end of the 18 is position 14, the start of "two".
  EXPECT_EQ(static_cast<long>(in.tellg()), 9);
  in.seekg(5);
  std::getline(in, line);
  EXPECT_EQ(line, "one");
  in.seekg(-4, std::ios_base::end);
  std::getline(in, line);
  EXPECT_EQ(line, "two");
}

// Reads of every size, small ones through the buffer and large ones past
// it, in any mix with seeks, give the file's bytes in order and the right
// positions; a read beyond the end gives what is left.
TEST_F(FileInRoot, ReadsOfAnySizeGiveTheBytesInOrder) {
  // The odd 1234 bytes keep the end of the file off a buffer boundary, unless the buffer size
  // happens to divide them.
  std::string bytes(3 * InputFile::kBufferSize + 1234, '\0');
  // i * 7 alone would repeat every 26 bytes. The slow shift by i / 251 makes bytes from a wrong
  // position likely to differ from the right ones.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  write(root_ / "big.ts", bytes);
  struct Plan {
    const char* name;
    std::vector<std::streamsize> sizes;  // a negative size seeks to its magnitude first
  };
  const auto k = static_cast<std::streamsize>(InputFile::kBufferSize);
  // With k for the buffer size, the first plan reads 3k + 1 bytes and then asks for k more where
  // 1233 are left. The fourth starts at 100 and ends at 3k + 107, before the end of the file. The
  // fifth goes back from k + 7 to 3, so bytes already buffered must not be used at the wrong
  // place.
  const Plan plans[] = {
      {"small_then_large", {1, k, 2 * k, k}},
      {"exact_buffers", {k, k, k, k}},
      {"one_read_for_all", {10 * k}},
      {"large_after_a_seek", {-100, 2 * k + 5, 3, k - 1}},
      {"seek_back_then_large", {k + 7, -3, 2 * k, 50}},
  };
  for (const Plan& plan : plans) {
    SCOPED_TRACE(plan.name);
    auto file = open_file_in_root(root_, "big.ts");
    ASSERT_TRUE(file);
    InputFile& in = **file;
    std::size_t at = 0;
    for (std::streamsize size : plan.sizes) {
      if (size < 0) {
        at = static_cast<std::size_t>(-size);
        // The magnitude is an offset from the start of the file, not from the current position.
        in.seekg(-size);
        continue;
      }
      std::string got(static_cast<std::size_t>(size), '\0');
      in.read(got.data(), size);
      const std::size_t expected = std::min(static_cast<std::size_t>(size), bytes.size() - at);
      ASSERT_EQ(static_cast<std::size_t>(in.gcount()), expected);
      EXPECT_EQ(got.substr(0, expected), bytes.substr(at, expected));
      at += expected;
      // A short read sets the fail state along with the end state, and tellg would then give -1,
      // so the plan ends before the position is checked.
      if (expected < static_cast<std::size_t>(size)) {
        EXPECT_TRUE(in.eof());
        break;
      }
      EXPECT_EQ(static_cast<std::size_t>(in.tellg()), at);
    }
    EXPECT_FALSE(in.read_error());
  }
}

// Opens the path by name, as a library would. A path that cannot be opened gives an empty text,
// which matches none of the expected contents.
std::string read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The message of a refusal and the kind of cause behind it.
struct Refusal {
  std::string message;
  bool non_local = false;  // else an invalid or missing file
};

// Gives nothing for a cause of any other kind, so that an unexpected error fails the test and does
// not pass as a plain "not non-local".
std::optional<Refusal> refusal_of(const helper::Report& report) {
  Refusal r{report.message()};
  if (const auto* cause = report.cause_as<ParserError>()) {
    r.non_local = cause->as<parser_error::NonLocalPath>() != nullptr;
    if (!r.non_local && !cause->as<parser_error::InvalidFile>()) return std::nullopt;
  } else if (!report.is<IoError>()) {
    return std::nullopt;
  }
  return r;
}

TEST_F(FileInRoot, HandsLibrariesTheCheckedFile) {
  const fs::path root = fs::canonical(root_);
  auto single = open_for_library(root_, "sub/../a.ts");
  ASSERT_TRUE(single) << single.error().format();
  // The path goes through the open descriptor. Linux resolves it to the file that was opened,
  // whatever its old name leads to by then.
  EXPECT_EQ(single->path(), "/proc/self/fd/" + std::to_string(single->fd()));
  EXPECT_EQ(single->canonical_path(), root / "a.ts");
  EXPECT_EQ(read_path(single->path()), "line one\nline two\n");

  auto pinned = open_with_companions_for_library(root_, "in_link", std::array<std::string_view, 1>{".b"});
  // Here the descriptor is that of the folder and the file name follows it, so companions can be
  // found beside the file. The link has been resolved, hence a.ts and not in_link. The folder has
  // no file with the ending .b, which is no error.
  ASSERT_TRUE(pinned) << pinned.error().format();
  EXPECT_EQ(pinned->path(), "/proc/self/fd/" + std::to_string(pinned->fd()) + "/a.ts");
  EXPECT_EQ(pinned->canonical_path(), root / "a.ts");
  EXPECT_EQ(read_path(pinned->path()), "line one\nline two\n");

  // Swapped after the check: the file for a link leading out, the folder for
  // a look-alike. The library still reads what was checked.
  fs::rename(root_ / "a.ts", root_ / "a.moved");
  fs::create_symlink(base_ / "outside.ts", root_ / "a.ts");
  // Opening the path again begins at the start of the file, so a second read gives the full text
  // once more.
  EXPECT_EQ(read_path(single->path()), "line one\nline two\n");
  // Puts the file back before the folder is swapped, since the second path still looks up a.ts by
  // name within its folder.
  fs::remove(root_ / "a.ts");
  fs::rename(root_ / "a.moved", root_ / "a.ts");
  fs::rename(root_, base_ / "root_moved");
  fs::create_directories(base_ / "decoy");
  write(base_ / "decoy" / "a.ts", "decoy");
  fs::create_directory_symlink(base_ / "decoy", root_);
  // The descriptor holds the folder that was checked, now called root_moved, so the look-alike
  // under the old name is not reached.
  EXPECT_EQ(read_path(pinned->path()), "line one\nline two\n");

  // The descriptor goes over to the new owner and stays open, so the path keeps working after the
  // move.
  LibraryPath moved = std::move(*pinned);
  EXPECT_EQ(read_path(moved.path()), "line one\nline two\n");
  // Removes the link alone; the look-alike folder behind it stays, and the real root can take its
  // name again.
  fs::remove(root_);
  fs::rename(base_ / "root_moved", root_);
}

TEST_F(FileInRoot, LibraryOpensRefuseWhatTheyCannotHandOn) {
  // base/root/shp/: m.shp with its companions, as a test changes them.
  const fs::path shp = root_ / "shp";
  fs::create_directories(shp);
  const std::array<std::string_view, 3> companions{".shx", ".dbf", ".prj"};
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string file_name;
    std::string message;  // with {root} and {base} replaced
    bool non_local;
    bool single_file_too;  // refused by open_for_library as well
  };
  // The root appears in refusals as the caller gave it, while files appear in resolved form. The
  // two differ where the temporary folder is itself reached through a link, so they are kept
  // apart.
  const std::string root_text = root_.string();
  const std::string base_text = fs::canonical(base_).string();
  const std::string canon_root = fs::canonical(root_).string();
  // What is wrong with the main file is refused by both functions, what is wrong with a companion
  // by the one that takes companions. A companion is also checked under its upper-case ending. A
  // link that leads nowhere is an invalid file under the link's own name, not a missing companion
  // that may be passed over, while a link to a FIFO is reported under the name of the FIFO.
  const std::vector<Case> cases{
      {"dot dot out of the root", [] {}, "../outside.ts",
       "Requested a non-local path: " + base_text + "/outside.ts is not a subdirectory of " + root_text, true, true},
      {"absolute path outside", [] {}, (base_ / "root2" / "c.ts").string(),
       "Requested a non-local path: " + base_text + "/root2/c.ts is not a subdirectory of " + root_text, true, true},
      {"main file a link leading out", [] {}, "out_link",
       "Requested a non-local path: " + base_text + "/outside.ts is not a subdirectory of " + root_text, true, true},
      {"main file a FIFO", [&] { ASSERT_EQ(::mkfifo((shp / "m.shp").c_str(), 0600), 0); }, "shp/m.shp",
       "invalid file : '" + canon_root + "/shp/m.shp'", false, true},
      {"main file a folder", [&] { fs::create_directories(shp / "m.shp"); }, "shp/m.shp",
       "invalid file : '" + canon_root + "/shp/m.shp'", false, true},
      {"missing main file", [] {}, "shp/none.shp", "Failed to canonicalize `" + root_text + "/shp/none.shp`", false, true},
      {"companion a FIFO", [&] { ASSERT_EQ(::mkfifo((shp / "m.dbf").c_str(), 0600), 0); }, "shp/m.shp",
       "invalid file : '" + canon_root + "/shp/m.dbf'", false, false},
      {"upper-case companion a FIFO", [&] { ASSERT_EQ(::mkfifo((shp / "m.DBF").c_str(), 0600), 0); }, "shp/m.shp",
       "invalid file : '" + canon_root + "/shp/m.DBF'", false, false},
      {"companion a link leading out", [&] { fs::create_symlink(base_ / "outside.ts", shp / "m.shx"); }, "shp/m.shp",
       "Requested a non-local path: " + base_text + "/outside.ts is not a subdirectory of " + root_text, true, false},
      {"companion a link to a FIFO inside",
       [&] {
         ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
         fs::create_symlink(root_ / "pipe", shp / "m.prj");
       },
       "shp/m.shp", "invalid file : '" + canon_root + "/pipe'", false, false},
      {"companion a link leading nowhere", [&] { fs::create_symlink(root_ / "gone", shp / "m.shx"); }, "shp/m.shp",
       "invalid file : '" + canon_root + "/shp/m.shx'", false, false},
      {"companion a folder", [&] { fs::create_directories(shp / "m.prj"); }, "shp/m.shp",
       "invalid file : '" + canon_root + "/shp/m.prj'", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder so that nothing arranged for the case before can cause the refusal.
    for (const auto& entry : fs::directory_iterator(shp)) fs::remove_all(entry.path());
    // Runs before the folder is filled up, so that the special entry takes its name first and the
    // loop below leaves it alone.
    c.arrange();
    for (const char* name : {"m.shp", "m.shx", "m.dbf", "m.SHX"}) {
      // symlink_status looks at the link itself. With a check that follows links, one that leads
      // nowhere would count as absent, and the write would create its target and spoil the case.
      if (!fs::exists(fs::symlink_status(shp / name))) write(shp / name, "x");
    }
    auto pinned = open_with_companions_for_library(root_, c.file_name, companions);
    ASSERT_FALSE(pinned);
    const auto refusal = refusal_of(pinned.error());
    // Stops here for an error of an unexpected kind, before the optional is read.
    ASSERT_TRUE(refusal) << pinned.error().format();
    EXPECT_EQ(refusal->message, c.message);
    EXPECT_EQ(refusal->non_local, c.non_local);
    auto single = open_for_library(root_, c.file_name);
    EXPECT_EQ(!single, c.single_file_too);
    if (!single) {
      EXPECT_EQ(single.error().message(), c.message);
    }
  }
  // The good set, an in-root link among the companions included.
  for (const auto& entry : fs::directory_iterator(shp)) fs::remove_all(entry.path());
  // The upper-case m.DBF is accepted for .dbf, and m.prj may be a link because its target lies
  // inside the root.
  for (const char* name : {"m.shp", "m.shx", "m.DBF"}) write(shp / name, name);
  fs::create_symlink(root_ / "a.ts", shp / "m.prj");
  auto good = open_with_companions_for_library(root_, "shp/m.shp", companions);
  ASSERT_TRUE(good) << good.error().format();
  EXPECT_EQ(read_path(good->path()), "m.shp");
}

TEST(CrossParse, TypeTable) {
  using T = ParsedPropertyType;
  // The pairs run from the type in the file to the requested one and hold in that direction alone:
  // Float32 may be read as Float64, but not the other way round. With the ten pairs of equal
  // types, 16 of the 100 combinations pass.
  const std::pair<T, T> allowed[] = {{T::Int64, T::Float32},  {T::Int64, T::Float64},  {T::Float32, T::Int64},
                                     {T::Float32, T::Float64}, {T::Float64, T::Int64}, {T::String, T::Timestamp}};
  for (int n = 0; n < 10; ++n) {
    for (int r = 0; r < 10; ++r) {
      // The casts count on the ten types being numbered from 0 to 9.
      const T native = static_cast<T>(n);
      const T requested = static_cast<T>(r);
      const bool expected =
          n == r || std::find(std::begin(allowed), std::end(allowed), std::pair{native, requested}) != std::end(allowed);
      auto column = resolve_crossparse_property({"p", std::string(kCrossParseTimestampFormat), requested}, "p", native);
      ASSERT_EQ(column.has_value(), expected) << parsed_property_type_name(native) << " as "
                                             << parsed_property_type_name(requested);
      if (column) {
        EXPECT_EQ(column->property_type(), to_property_type(requested));
        EXPECT_EQ(column->name(), "p");
        // A permitted request gives a column of the requested type without values; filling it is
        // left to the caller.
        EXPECT_TRUE(column->is_empty());
      } else {
        EXPECT_EQ(column.error().message(),
                  std::string("Incompatible properties: Trying to parse a native ") +
                      std::string(parsed_property_type_name(native)) + " property as " +
                      std::string(parsed_property_type_name(requested)) + ". This is not permitted.");
      }
    }
  }
}

TEST(CrossParse, NameCheckComesAfterTheTypeCheck) {
  // Float32 may be read as Float64, so the first call gets past the type check and fails on the
  // name, where upper and lower case count. With Bool both checks would fail, and the type is the
  // one reported.
  const CrossParseRequest request{"Depth", "", ParsedPropertyType::Float64};
  auto renamed = resolve_crossparse_property(request, "depth", ParsedPropertyType::Float32);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(),
            "Incompatible properties: Property names in crossparser do not match (depth vs Depth)");
  auto both = resolve_crossparse_property(request, "depth", ParsedPropertyType::Bool);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().message().find("Trying to parse a native Bool property as Float64"), std::string::npos);
}

TEST(CrossParse, IsatisColumns) {
  using V = IsatisValueType;
  using F = IsatisNumberFormat;
  using P = geometry::PropertyType;
  // The name dec is there twice and the first request counts: its native Float32 could not be read
  // as the Bool of the last one, yet a Float64 column is expected.
  const std::vector<CrossParseRequest> requests{{"dec", "", ParsedPropertyType::Float64},
                                                {"code", "", ParsedPropertyType::Float32},
                                                {"when", "", ParsedPropertyType::Timestamp},
                                                {"dec", "", ParsedPropertyType::Bool}};
  struct Case {
    IsatisFieldDescription field;
    std::optional<P> type;  // nothing: refused
  };
  // The name plain is in no request, so the column follows from the field alone. A decimal number
  // then becomes Float64, although the same field counts as native Float32 when a request is
  // checked against it.
  const Case cases[] = {
      {{"dec", V::Numeric, F::Decimal}, P::Float64},     // native Float32 read as Float64
      {{"code", V::Numeric, F::Integer}, P::Float32},    // native Int64 read as Float32
      {{"code", V::Numeric, F::Unset}, P::Float32},      // unset format: native Float32
      {{"when", V::Alpha, F::Free}, P::Timestamp},       // native String read as Timestamp
      {{"when", V::Numeric, F::Exponent}, std::nullopt}, // native Float32 cannot be a Timestamp
      {{"plain", V::Numeric, F::Decimal}, P::Float64},
      {{"plain", V::Numeric, F::Integer}, P::Int64},
      {{"plain", V::Unset, F::Integer}, P::Float64},
      {{"plain", V::Alpha, F::Unset}, P::String},
  };
  for (const auto& c : cases) {
    auto column = column_for_file_property(c.field, requests);
    // Stops on a mismatch, so that inside the branch below both the column and the expected type
    // are known to be present.
    ASSERT_EQ(column.has_value(), c.type.has_value()) << *c.field.name;
    if (column) {
      EXPECT_EQ(column->property_type(), *c.type) << *c.field.name;
      EXPECT_EQ(column->name(), *c.field.name);
    }
  }
}

}  // namespace
}  // namespace oxa::parsers
