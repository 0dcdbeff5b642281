// Unpacking PROJ's support data, the version-file protocol, PROJ's search
// path, GDAL_DATA and the message handler.
#include "oxa/helper/gdal/setup.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::helper::gdal {
namespace {

namespace fs = std::filesystem;
namespace fx = testing;
namespace tracing = helper::tracing;

// The files of the PROJ data that Debian's proj-data provides (ITRF2020 is
// not among them).
const std::vector<std::string> kExpectedFiles = {
    "CH",      "deformation_model.schema.json", "GL27",    "ITRF2000",    "ITRF2008",
    "ITRF2014", "nad.lst",                       "nad27",   "nad83",       "other.extra",
    "proj.db", "proj.ini",                      "projjson.schema.json", "triangulation.schema.json",
    "world",   "BETA2007.gsb",                  "egm96_15.gtx"};
// The tests compare the unpacked files with this installed copy, so the package has to be present
// where they run.
const fs::path kSystemProjData = "/usr/share/proj";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream closes on return, so the content can be read back as soon as the function ends.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), std::streamsize(content.size()));
}

// The order of a directory listing is unspecified, so the names are sorted to be comparable. The
// version file is listed along with the data.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the unpacked files off the log: "/tmp/d/proj.db -> 42" gives "proj.db". Events without an
// arrow, such as "Setup gdal", are passed over.
std::vector<std::string> unpacked_names(const std::vector<tracing::Event>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) {
    if (auto arrow = e.message.find(" -> "); arrow != std::string::npos) {
      names.push_back(fs::path(e.message.substr(0, arrow)).filename().string());
    }
  }
  return names;
}

struct Entry {
  std::string name;
  std::string content;
};

// A ZIP archive in memory, written with libzip.
std::vector<std::byte> make_zip(const std::vector<Entry>& entries, std::int32_t method = ZIP_CM_DEFLATE) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty buffer source serves as the file in memory that the archive is written to.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Closing the archive gives up its reference to the source. This additional one keeps the source
  // alive so that its bytes can be read afterwards.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& entry : entries) {
    // The content is not copied, and libzip reads it only when the archive is closed, so the
    // entries must stay unchanged until then.
    zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    // The raw flag stores the name as given, which lets the tests use names that no ordinary tool
    // would write.
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
    EXPECT_GE(index, 0) << entry.name;
    zip_set_file_compression(archive, zip_uint64_t(index), method, 0);
  }
  // This is the step that compresses the entries and writes the archive into the buffer.
  EXPECT_EQ(zip_close(archive), 0);
  std::vector<std::byte> out;
  zip_source_open(buffer);
  // The position at the end is the size in bytes; the second seek goes back to the start for
  // reading.
  zip_source_seek(buffer, 0, SEEK_END);
  out.resize(std::size_t(zip_source_tell(buffer)));
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  // Drops the reference kept above, the last one.
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

// Points TMPDIR at a private folder for each test, so that whatever a test
// leaves in "the system's temporary directory" is seen and cleaned up.
class SetupGdal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional tells an unset variable from an empty one, so that TearDown can restore either
    // state.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // A data directory that the caller names.
  fs::path target() const { return work_.path() / "data"; }

  // Data directories named by a test lie in one folder and the system's temporary directory in
  // another. A test can therefore show that no temporary directory was made, or left over, by
  // finding the second folder empty.
  fx::TempDir work_;
  fx::TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
};

// Runs the whole setup with the real archive and no target. The capture starts first, because the
// very first event is checked as well.
TEST_F(SetupGdal, AFreshTemporaryDirectoryReceivesEveryFileAndTheVersion) {
  tracing::ScopedCapture capture;
  auto guard = setup_gdal();
  ASSERT_TRUE(guard) << guard.error().format();
  ASSERT_TRUE(guard->has_value());
  const fs::path dir = (*guard)->path();
  EXPECT_EQ(dir.parent_path(), tmp_.path());
  EXPECT_TRUE(std::regex_match(dir.filename().string(), std::regex("nubodata-[A-Za-z0-9]{6}")));
  // This equals mode 0700, so other users can neither list nor enter the directory.
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);

  std::vector<std::string> expected = kExpectedFiles;
  // The version file is not an entry of the archive; setup writes it itself, so it is added to the
  // expected names.
  expected.push_back("oxa-version.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir_names(dir), expected);
  for (const auto& name : kExpectedFiles) {
    // Byte for byte the files of the PROJ release that GDAL links.
    EXPECT_TRUE(read_file(dir / name) == read_file(kSystemProjData / name)) << name;
    EXPECT_EQ(fs::status(dir / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  EXPECT_EQ(read_file(dir / "oxa-version.txt"), gdal_data_version());

  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message, "Setup gdal");
  EXPECT_EQ(events.front().level, tracing::Level::Debug);
  EXPECT_EQ(events.front().target, "oxa_helper::gdal_helper");
  ASSERT_EQ(events.front().fields.size(), 1u);
  EXPECT_EQ(events.front().fields[0].name, "dir");
  EXPECT_EQ(events.front().fields[0].value, dir.string());
  // The number after the arrow is the count of bytes written, which must equal the size of the
  // finished file.
  const std::string proj_db_event = fmt::format("{} -> {}", (dir / "proj.db").string(), fs::file_size(dir / "proj.db"));
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.message == proj_db_event; }));
  // The version file is written without such an event, so the count is that of the archive's
  // entries alone.
  EXPECT_EQ(unpacked_names(events).size(), kExpectedFiles.size());

  // Resetting the optional destroys the guard, and that removes the directory with everything in
  // it.
  guard->reset();
  EXPECT_FALSE(fs::exists(dir));
}

// Checks the embedded archive itself, without unpacking it. The version must follow from the
// archive's bytes, so that changed data cannot keep its old version.
TEST(ProjDataArchive, HoldsDeflatedPlainEntriesAndIsNamedByItsDigest) {
  const auto archive = proj_data_archive();
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  // Opened with the same flags as in setup, so an archive that setup would refuse as inconsistent
  // fails here too.
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(za, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, zip_uint64_t(i), 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // The name belongs to the archive and is copied into the vector before the archive is
    // discarded.
    names.push_back(st.name);
  }
  zip_discard(za);
  std::vector<std::string> expected = kExpectedFiles;
  std::sort(expected.begin(), expected.end());
  std::sort(names.begin(), names.end());
  // Both lists are sorted and compared whole, so a missing, surplus or doubled entry fails.
  EXPECT_EQ(names, expected);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), digest);
  std::string hex;
  // Six bytes of the digest at two hex digits each make a version of 12 characters.
  for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
  EXPECT_EQ(gdal_data_version(), hex);
}

// The second call finds the version text unchanged and returns before it opens the archive.
TEST_F(SetupGdal, ASecondCallOnTheSameDirectoryDoesNotUnpackAgain) {
  auto first = setup_gdal(std::nullopt, std::nullopt, target());
  ASSERT_TRUE(first) << first.error().format();
  // The caller named the directory, so no guard comes back and nothing will remove it.
  EXPECT_FALSE(first->has_value());
  // Gone files stay gone: only a changed version would bring them back.
  fs::remove(target() / "proj.db");
  fs::remove(target() / "egm96_15.gtx");
  // Taken before the second call, to show that even the version file is not rewritten.
  const auto before = fs::last_write_time(target() / "oxa-version.txt");

  // Started only now, so the events of the first unpacking are not counted.
  tracing::ScopedCapture capture;
  auto second = setup_gdal(std::nullopt, std::nullopt, target());
  ASSERT_TRUE(second) << second.error().format();
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(fs::exists(target() / "proj.db"));
  EXPECT_FALSE(fs::exists(target() / "egm96_15.gtx"));
  EXPECT_TRUE(unpacked_names(capture.events()).empty());
  EXPECT_EQ(read_file(target() / "oxa-version.txt"), gdal_data_version());
  EXPECT_EQ(fs::last_write_time(target() / "oxa-version.txt"), before);
  // Neither call made a temporary directory, since both were given a target.
  EXPECT_TRUE(dir_names(tmp_.path()).empty());
}

// Each old text comes close to the real version or has nothing in it: empty, followed by a newline
// or a space, preceded by a space, one character short, or of equal length but different. None may
// pass as current.
TEST_F(SetupGdal, AnyOtherVersionTextUnpacksEverythingAndWritesTheVersionAlone) {
  const std::string version(gdal_data_version());
  for (const std::string& old : {std::string(), version + "\n", version + " ", " " + version, version.substr(0, 11),
                                 std::string("0123456789ab")}) {
    fs::remove_all(target());
    fs::create_directories(target());
    write_file(target() / "oxa-version.txt", old);
    // A file with the right name but old content must be replaced and not merely kept.
    write_file(target() / "proj.db", "stale");
    tracing::ScopedCapture capture;
    auto done = setup_gdal(std::nullopt, std::nullopt, target());
    ASSERT_TRUE(done) << done.error().format();
    EXPECT_EQ(unpacked_names(capture.events()).size(), kExpectedFiles.size()) << '"' << old << '"';
    // The texts with an added character are 13 bytes long and the version has 12, so equality also
    // shows that the old tail was cut off.
    EXPECT_EQ(read_file(target() / "oxa-version.txt"), version) << '"' << old << '"';
    // Equal sizes are enough to tell the real database from the five bytes of "stale".
    EXPECT_EQ(fs::file_size(target() / "proj.db"), fs::file_size(kSystemProjData / "proj.db"));
  }
}

TEST_F(SetupGdal, AMissingTargetIsCreatedWithItsParents) {
  // None of the three levels exists yet, so setup has to create the parents too.
  const fs::path deep = work_.path() / "a" / "b" / "c";
  auto done = setup_gdal(std::nullopt, std::nullopt, deep);
  ASSERT_TRUE(done) << done.error().format();
  EXPECT_EQ(read_file(deep / "oxa-version.txt"), gdal_data_version());
}

// Every case prepares one obstacle and then expects the message that names the step and the path,
// with the underlying cause beneath it.
TEST_F(SetupGdal, DirectoryAndVersionFileFailuresCarryTheirTexts) {
  struct Case {
    const char* what;
    const char* dir;  // below the work folder
    std::function<void(const fs::path&)> prepare;
    const char* message;  // {} is the data directory
    // The text the version file must still hold after the failure, or null where there is no such
    // file to read.
    const char* unchanged_version;
    const char* cause = "(os error ";  // the system's own error, unless said otherwise
  };
  const std::vector<Case> cases = {
      {"target is a file", "data", [](const fs::path& d) { write_file(d, "x"); },
       "Couldn't create the directory {} in `setup_gdal`", nullptr},
      {"parent is a file", "plain/data", [](const fs::path& d) { write_file(d.parent_path(), "x"); },
       "Couldn't create the directory {} in `setup_gdal`", nullptr},
      {"version file is a directory", "data",
       [](const fs::path& d) { fs::create_directories(d / "oxa-version.txt"); },
       "Couldn't open the version file at {}/oxa-version.txt in `setup_gdal`", nullptr},
      {"version file is not UTF-8", "data",
       [](const fs::path& d) {
         fs::create_directories(d);
         // The literal is split because a hex escape takes in all hex digits that follow; in one
         // piece the 0 after \xfe would become part of the escape.
         write_file(d / "oxa-version.txt", "\xff\xfe" "064032d42b");
       },
       "Couldn't read the version file at {}/oxa-version.txt in `setup_gdal`", "\xff\xfe" "064032d42b",
       "stream did not contain valid UTF-8"},
      {"an entry's file cannot be created", "data",
       [](const fs::path& d) {
         // A directory stands where the file should go, so opening it for writing fails even for
         // root. The version "old" makes sure that unpacking is attempted at all.
         fs::create_directories(d / "proj.db");
         write_file(d / "oxa-version.txt", "old");
       },
       "Couldn't create file {}/proj.db in `setup_gdal`", "old"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty work folder, so the obstacle of one cannot affect the next.
    fs::remove_all(work_.path());
    fs::create_directories(work_.path());
    const fs::path dir = work_.path() / c.dir;
    c.prepare(dir);
    auto done = setup_gdal(std::nullopt, std::nullopt, dir);
    ASSERT_FALSE(done) << c.what;
    // The format string comes from the table and is not known at compile time, which fmt requires
    // to be marked.
    EXPECT_EQ(done.error().message(), fmt::format(fmt::runtime(c.message), dir.string())) << c.what;
    EXPECT_THAT(done.error().cause_message(), ::testing::HasSubstr(c.cause)) << c.what;
    if (c.unchanged_version) {
      EXPECT_EQ(read_file(dir / "oxa-version.txt"), c.unchanged_version) << c.what;
    }
  }
  // The failed unpacking kept what it had written before proj.db.
  EXPECT_EQ(fs::file_size(target() / "nad27"), fs::file_size(kSystemProjData / "nad27"));
}

// Covers a step upwards, the two special directory names, a subfolder, an absolute path and an
// empty name. Joining an absolute path would replace the data directory altogether.
TEST_F(SetupGdal, EntriesThatWouldLeaveTheDirectoryAreRefusedAndTheTemporaryDirectoryGoes) {
  const fs::path outside = work_.path() / "escaped";
  for (const std::string& name : {std::string("../escaped"), std::string(".."), std::string("."),
                                  std::string("sub/file"), outside.string(), std::string("")}) {
    // The good entry comes first, so a file has already been written when the second name is
    // refused. The check for an empty folder then shows a real removal.
    const auto archive = make_zip({{"good", "fine"}, {name, "bad"}});
    auto done = setup_gdal_with(ProjData{archive, "aaaaaaaaaaaa"}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(done.error().message(), fmt::format("Failed to extract `{}` from zip in `setup_gdal`", name));
    // The name "../escaped" would land directly in this folder, so finding it empty rules that out
    // as well as a leftover directory.
    EXPECT_TRUE(dir_names(tmp_.path()).empty()) << name;
    EXPECT_FALSE(fs::exists(outside)) << name;
    EXPECT_FALSE(fs::exists(tmp_.path().parent_path() / "escaped")) << name;
  }
}

TEST_F(SetupGdal, ArchiveFailuresAreReported) {
  // Not an archive at all: the reader's own error, nothing around it.
  const std::string garbage = "this is no zip archive";
  // The span only refers to the text, which must therefore live through the call.
  auto bad = setup_gdal_with(ProjData{std::as_bytes(std::span(garbage)), "aaaaaaaaaaaa"}, std::nullopt,
                             std::nullopt, target());
  ASSERT_FALSE(bad);
  // No step of setup adds its own context here, so the message is the ZIP reader's own.
  EXPECT_TRUE(bad.error().contexts().empty());
  EXPECT_EQ(bad.error().message(), "Not a zip archive");

  // A damaged entry fails while it is copied; the version stays old.
  auto archive = make_zip({{"first", "first file"}, {"grid", std::string(5000, 'g') + "end of grid"}}, ZIP_CM_STORE);
  // Stored entries keep their bytes as they are, so the text can be searched for inside the
  // archive. Deflated data would not show it.
  const std::string_view bytes(reinterpret_cast<const char*>(archive.data()), archive.size());
  const auto at = bytes.find("end of grid");
  ASSERT_NE(at, std::string_view::npos);
  // One changed letter leaves the archive's structure intact, so opening succeeds and only the
  // checksum of this entry is wrong.
  archive[at] = std::byte{'E'};
  fs::create_directories(target());
  // An old version both forces the unpacking and lets the test see that it is not overwritten.
  write_file(target() / "oxa-version.txt", "old");
  auto damaged = setup_gdal_with(ProjData{archive, "bbbbbbbbbbbb"}, std::nullopt, std::nullopt, target());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), fmt::format("Couldn't write file {} in `setup_gdal`", (target() / "grid").string()));
  // With the old version still in place the next call would unpack again.
  EXPECT_EQ(read_file(target() / "oxa-version.txt"), "old");
  // The entry before the damaged one was finished and stays.
  EXPECT_EQ(read_file(target() / "first"), "first file");
}

TEST_F(SetupGdal, AnUnusableTemporaryDirectoryFails) {
  // Tests run as root, so a plain file stands where the folder should be.
  write_file(work_.path() / "not-a-dir", "x");
  ::setenv("TMPDIR", (work_.path() / "not-a-dir").c_str(), 1);
  auto done = setup_gdal();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Failed to create temporary target directory for proj data");
  // The chain holds the added context and, below it, the system's own error.
  EXPECT_EQ(done.error().chain().size(), 2u);
}

TEST_F(SetupGdal, PathTextsAreChecked) {
  // A current version file spares the unpacking before the path checks.
  const fs::path odd = work_.path() / "data\xff";
  fs::create_directories(odd);
  // The text matches, so setup returns early from the unpacking and reaches the check of the
  // path's encoding.
  write_file(odd / "oxa-version.txt", gdal_data_version());
  auto encoding = setup_gdal(std::nullopt, std::nullopt, odd);
  ASSERT_FALSE(encoding);
  EXPECT_EQ(encoding.error().message(), "Invalid path encoding");
  EXPECT_TRUE(encoding.error().contexts().empty());

  // The length is given because a string built from the bare literal would end at the zero byte.
  const std::string nul("a\0b", 3);
  for (int which = 0; which < 2; ++which) {
    // The first round puts the bad text into the additional PROJ path, the second into the GDAL
    // data path. Both must give the same message.
    auto done = which == 0 ? setup_gdal(nul, std::nullopt, target()) : setup_gdal(std::nullopt, nul, target());
    ASSERT_FALSE(done) << which;
    EXPECT_EQ(done.error().message(), "path mustn't contain a nul byte") << which;
    EXPECT_TRUE(done.error().contexts().empty());
  }

  // A zero byte in the directory would make the system act on a shorter path.
  const std::string cut = (work_.path() / "short").string() + std::string("\0tail", 5);
  auto nul_dir = setup_gdal(std::nullopt, std::nullopt, fs::path(cut));
  ASSERT_FALSE(nul_dir);
  // Positions count from zero, so the reported one equals the length of the text in front of the
  // zero byte.
  EXPECT_EQ(nul_dir.error().message(),
            fmt::format("nul byte found in provided data at position: {}", (work_.path() / "short").string().size()));
  // The check comes before any directory is created, so the shortened path must not exist either.
  EXPECT_FALSE(fs::exists(work_.path() / "short"));
}

// Looks at GDAL's global settings after two calls on the same directory, first without and then
// with the optional paths. The second call must replace the search path and not extend it.
TEST_F(SetupGdal, SearchPathsAndGdalData) {
  CPLSetConfigOption("GDAL_DATA", "/kept/as/it/was");
  auto plain = setup_gdal(std::nullopt, std::nullopt, target());
  ASSERT_TRUE(plain) << plain.error().format();
  EXPECT_STREQ(CPLGetConfigOption("GDAL_DATA", nullptr), "/kept/as/it/was");
  // The list belongs to the caller and is freed with CSLDestroy after each use.
  char** paths = OSRGetPROJSearchPaths();
  ASSERT_EQ(CSLCount(paths), 1);
  EXPECT_EQ(fs::path(paths[0]), target());
  CSLDestroy(paths);

  auto both = setup_gdal("/more/proj", "/gdal/data", target());
  ASSERT_TRUE(both) << both.error().format();
  EXPECT_STREQ(CPLGetConfigOption("GDAL_DATA", nullptr), "/gdal/data");
  paths = OSRGetPROJSearchPaths();
  ASSERT_EQ(CSLCount(paths), 2);
  // The unpacked data has to come first, so that it takes precedence over the additional folder.
  EXPECT_EQ(fs::path(paths[0]), target());
  EXPECT_STREQ(paths[1], "/more/proj");
  CSLDestroy(paths);
  // The option is global to the process; null removes it again for the tests that follow.
  CPLSetConfigOption("GDAL_DATA", nullptr);
}

// With PROJ_DATA and PROJ_LIB unset, EPSG codes resolve from the unpacked
// proj.db and from no other. 0 when they do.
int resolve_epsg_after_setup() {
  ::unsetenv("PROJ_DATA");
  ::unsetenv("PROJ_LIB");
  // The guard must stay alive until the lookups are done, since it removes the database when it
  // goes. Each failure below returns a number of its own, so the exit code tells which step went
  // wrong.
  auto guard = setup_gdal();
  if (!guard || !guard->has_value()) return 2;
  const fs::path dir = (*guard)->path();
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  // Resolving the code makes PROJ open its database, which the search through the open files
  // depends on.
  if (OSRImportFromEPSG(srs, 25832) != OGRERR_NONE) return 3;
  const char* name = OSRGetName(srs);
  if (!name || std::string_view(name) != "ETRS89 / UTM zone 32N") return 4;
  bool ours = false;
  bool other = false;
  // On Linux each entry here is a link from an open descriptor to its file, so the list shows
  // which proj.db is really in use.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // An entry whose link cannot be read is skipped instead of ending the search.
    std::error_code ec;
    const fs::path open = fs::read_symlink(fd.path(), ec);
    if (ec || open.filename() != "proj.db") continue;
    (open.parent_path() == dir ? ours : other) = true;
  }
  OSRDestroySpatialReference(srs);
  // One open database in our directory is required and one elsewhere is forbidden. Finding none at
  // all counts as a failure too.
  return ours && !other ? 0 : 5;
}

// In a fresh process, so that nothing has touched PROJ before.
TEST(SetupGdalProcess, EpsgResolvesFromTheUnpackedDatabase) {
  // In this style the test program is started anew for the child, so it does not inherit PROJ
  // state from earlier tests as a plain fork would.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process ends with the function's result as its exit code, without running the exit
  // handlers.
  EXPECT_EXIT(std::_Exit(resolve_epsg_after_setup()), ::testing::ExitedWithCode(0), "");
}

// Two processes on one directory, let go at the same moment: one unpacks,
// the other waits for the lock and finds the data current.
TEST_F(SetupGdal, TwoProcessesStartedTogetherUnpackOnce) {
  enum : int { kUnpacked = 10, kFoundCurrent = 11, kFailed = 12 };
  for (int round = 0; round < 3; ++round) {
    // Without a directory or a version file, each round has data to unpack.
    fs::remove_all(target());
    // The pipe is the starting signal: both children block in a read until the parent closes the
    // write end.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child must close its own copy of the write end, or its read would never see the end of
      // the file.
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        // End of file returns 0 and ends the loop; only an error, such as an interruption by a
        // signal, leads to another read.
        while (::read(go[0], &byte, 1) < 0) {
        }
        tracing::ScopedCapture capture;
        auto done = setup_gdal(std::nullopt, std::nullopt, target());
        // Leaving this way skips all destructors, so the child does not remove the folders that
        // the parent still uses.
        if (!done) std::_Exit(kFailed);
        const auto unpacked = unpacked_names(capture.events()).size();
        // All files unpacked or none are the two good outcomes; any number in between means that
        // the processes got in each other's way.
        std::_Exit(unpacked == kExpectedFiles.size() ? kUnpacked : unpacked == 0 ? kFoundCurrent : kFailed);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // both children read end-of-file at once
    // Either child may win the lock, so the codes are compared without regard to their order.
    std::multiset<int> codes;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      codes.insert(WEXITSTATUS(status));
    }
    EXPECT_EQ(codes, (std::multiset<int>{kUnpacked, kFoundCurrent})) << "round " << round;
    // After both have finished, the file must hold the version exactly once.
    EXPECT_EQ(read_file(target() / "oxa-version.txt"), gdal_data_version());
  }
}

TEST(GdalMessageHandler, EachClassBecomesOneEvent) {
  struct Case {
    // Kept as an integer, so that 9, which is no GDAL error class, can stand in the table as well.
    int error_class;
    tracing::Level level;
    const char* message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {CE_Debug, tracing::Level::Debug, "GDAL Debug: said", {{"error_code", "7"}}},
      {CE_Warning, tracing::Level::Warn, "GDAL Warning: said", {{"desktop", "true"}, {"error_code", "7"}}},
      {CE_Failure, tracing::Level::Error, "GDAL Error: said", {{"desktop", "true"}, {"error_code", "7"}}},
      {CE_Fatal, tracing::Level::Error, "GDAL Fatal: said", {{"desktop", "true"}, {"error_code", "7"}}},
      {CE_None, tracing::Level::Trace, "GDAL Note: said", {{"error_code", "7"}}},
      {9, tracing::Level::Trace, "GDAL Note: said", {{"error_code", "7"}}},
  };
  for (const auto& c : cases) {
    tracing::ScopedCapture capture;
    gdal_message_handler(CPLErr(c.error_class), 7, "said");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.error_class;
    EXPECT_EQ(events[0].level, c.level) << c.error_class;
    EXPECT_EQ(events[0].target, "oxa_helper::gdal_helper");
    EXPECT_EQ(events[0].message, c.message);
    std::vector<std::pair<std::string, std::string>> fields;
    // Copied into plain pairs, which can be compared whole, including the order of the fields.
    for (const auto& f : events[0].fields) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, c.fields) << c.error_class;
  }
  tracing::ScopedCapture capture;
  // A null message still gives an event, with nothing after the prefix.
  gdal_message_handler(CE_Warning, 1, nullptr);
  gdal_message_handler(CE_Warning, 1, "bad \xff byte");
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "GDAL Warning: ");
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, written as the three bytes EF BF
  // BD.
  EXPECT_EQ(capture.events()[1].message, "GDAL Warning: bad \xEF\xBF\xBD byte");
}

TEST_F(SetupGdal, GdalMessagesGoToTheLogAndNowhereElse) {
  auto done = setup_gdal(std::nullopt, std::nullopt, target());
  ASSERT_TRUE(done) << done.error().format();
  {
    tracing::ScopedCapture capture;
    // Goes through GDAL's own reporting, which fills in the format before it calls the installed
    // handler. This shows that setup really installed it.
    CPLError(CE_Warning, CPLE_AppDefined, "a %s warning", "formatted");
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].message, "GDAL Warning: a formatted warning");
    // The error code is added after the "desktop" field, so it is the last one.
    EXPECT_EQ(capture.events()[0].fields.back().value, std::to_string(CPLE_AppDefined));
  }
  // As in the application, no log sink is installed: the message, and
  // every other event, is dropped without a trace on either stream.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The capture above has ended with its scope, so this event has no receiver. GDAL's default
  // handler would have printed it to standard error.
  CPLError(CE_Failure, CPLE_AppDefined, "dropped");
  tracing::emit(tracing::Level::Error, kGdalHelperTarget, "dropped too");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The failure is remembered as GDAL's last error and is cleared, so that later tests do not find
  // it.
  CPLErrorReset();
}

}  // namespace
}  // namespace oxa::helper::gdal
