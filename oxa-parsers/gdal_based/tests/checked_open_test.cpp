// Every GDAL open of the readers and their header listings goes through the
// root-folder check: names leading out of the root, links leading out, and
// FIFOs that would block the driver are refused before GDAL sees them.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/gdal_based/geopackage.hpp"
#include "oxa/parsers/gdal_based/header_entries.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"
#include "oxa/parsers/gdal_based/shapefile_collection.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fs = std::filesystem;
namespace fx = helper::gdal::testing;

// One way into GDAL: a reader or a header listing; the error, if any.
struct Entry {
  std::string name;
  // Gives nothing on success and the error otherwise. With this one signature, readers and header
  // listings can run through the same loops.
  std::function<std::optional<Report>(const fs::path& root, const std::string& file)> attempt;
};

// Waits for the parse to finish and drops what it read, since these tests care only about the
// error. The report is returned by value because the result it sits in ends with this function.
template <class Parser>
std::optional<Report> read_with(const Parser& parser, const fs::path& root, const std::string& file) {
  auto r = parser.parse_file(root, file).wait();
  if (r) return std::nullopt;
  return r.error();
}

// The counterpart for header listings, which return their Result directly and need no wait.
template <class T>
std::optional<Report> error_of(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The lambdas capture the parser and the settings by copy, because they are called long after this
// function's locals are gone.
std::vector<Entry> shapefile_entries() {
  MergeShapefileParser cloud;
  cloud.model_name = "cloud";
  const auto points = list_settings(GeometryType::PointSet);
  return {
      {"SHP", [](const fs::path& r, const std::string& f) { return read_with(ShapefileParser{}, r, f); }},
      {"SHPCOLLECTION",
       [](const fs::path& r, const std::string& f) { return read_with(ShapefileCollectionParser{}, r, f); }},
      {"SHPPOINTCLOUD", [cloud](const fs::path& r, const std::string& f) { return read_with(cloud, r, f); }},
      {"SHP header", [points](const fs::path& r, const std::string& f) {
         return error_of(shapefile::parse_header(r, f, points));
       }},
      {"SHPCOLLECTION header", [points](const fs::path& r, const std::string& f) {
         return error_of(shapefile_collection::parse_header(r, f, points));
       }},
      {"SHPPOINTCLOUD header", [points](const fs::path& r, const std::string& f) {
         return error_of(merge_shapefile_parser::parse_header(r, f, points));
       }},
  };
}

// The header listing asks for an undefined geometry type here, where the shapefile listings ask
// for point sets.
std::vector<Entry> geopackage_entries() {
  return {
      {"GPKG", [](const fs::path& r, const std::string& f) { return read_with(GeopackageParser{}, r, f); }},
      {"GPKG header", [](const fs::path& r, const std::string& f) {
         return error_of(geopackage::parse_header(r, f, list_settings(GeometryType::Undefined)));
       }},
  };
}

// A driver blocked on a FIFO never returns: end the run rather than hang it.
std::optional<Report> within_time(const Entry& entry, const fs::path& root, const std::string& file) {
  // The async policy forces a thread of its own; a deferred task would start only in get() and the
  // timeout could not catch a block. The root and file name are copied into the task.
  auto result = std::async(std::launch::async, entry.attempt, root, file);
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "%s blocked on %s\n", entry.name.c_str(), file.c_str());
    // The destructor of a future from std::async waits for its task, so returning or throwing here
    // would hang on the blocked thread. Leaving the process at once runs no destructors.
    std::_Exit(1);
  }
  // The task is known to be ready, so this doesn't block. An exception thrown inside it is
  // rethrown here, in the test's own thread.
  return result.get();
}

// Two named points with a known EPSG code, the smallest layer that lets a test check the number of
// entries, their names and the spatial reference.
fx::LayerSpec wells() {
  fx::LayerSpec spec;
  spec.geometry_type = wkbPoint;
  spec.epsg = 4326;
  spec.fields = {{"Name", OFTString}};
  spec.features = {{"POINT (1 2)", {std::string("W1")}}, {"POINT (3 4)", {std::string("W2")}}};
  return spec;
}

// base/
//   root/good.shp (+ .shx .dbf .prj)   root/good.gpkg
//   root/sets/<case>/m.shp ...          copies of good.* arranged by a case
//   outside/other.shp (+ ...)           outside/other.gpkg
class CheckedOpen : public ::testing::Test {
 protected:
  // The outside folder is a sibling of the root and holds real, readable files. A name leading
  // there would open if the check were absent, so a refusal can't be put down to a missing file.
  // Creating sets also creates the root above it.
  void SetUp() override {
    root_ = dir_.path() / "root";
    outside_ = dir_.path() / "outside";
    fs::create_directories(root_ / "sets");
    fs::create_directories(outside_);
    fx::write_shapefile(root_ / "good.shp", wells());
    fx::write_shapefile(outside_ / "other.shp", wells());
    fx::write_geopackage(root_ / "good.gpkg", {wells()});
    fx::write_geopackage(outside_ / "other.gpkg", {wells()});
  }

  // A copy of good.shp and its companions as sets/<folder>/m.*.
 public:
  // Public because the table's arranging lambdas call it from outside the class. Copying onto an
  // existing file throws, so each caller within a test must use a folder name of its own.
  fs::path copy_set(const std::string& folder) {
    const fs::path to = root_ / "sets" / folder;
    fs::create_directories(to);
    for (const char* extension : {".shp", ".shx", ".dbf", ".prj"}) {
      fs::copy_file(root_ / (std::string("good") + extension), to / (std::string("m") + extension));
    }
    return to;
  }

 protected:
  fx::TempDir dir_;
  fs::path root_;
  fs::path outside_;
};

// Selects which error the test looks for: the first two are parser errors of their own type, while
// a missing file shows up as an I/O error.
enum class Refused { NonLocal, Invalid, Missing };

struct HostileCase {
  std::string name;
  // Run by the loop just before its case, not when the table is built, so links and FIFOs appear
  // one case at a time.
  std::function<std::string(CheckedOpen&, const fs::path& root, const fs::path& outside)> arrange;  // gives the file name
  Refused refused;
  std::string cause;  // the cause's text, or the innermost context for a missing file
  bool geopackage = false;
};

TEST_F(CheckedOpen, RefusesHostileNamesBeforeGdalOpensThem) {
  // The expected message quotes the root as it was passed in, but the refused path in its resolved
  // form. The two spellings differ where the temporary folder itself lies behind a link, so both
  // are kept.
  const std::string root_text = root_.string();
  const std::string outside_text = fs::canonical(outside_).string();
  const std::string canonical_root = fs::canonical(root_).string();
  const auto non_local = [&](const std::string& child) {
    return "Requested a non-local path: " + child + " is not a subdirectory of " + root_text;
  };
  const auto invalid = [](const std::string& file) { return "invalid file : '" + file + "'"; };
  using Self = CheckedOpen;
  // All cases share one folder tree, and nothing is undone between them. Each therefore uses its
  // own link name or set folder, and good.* is copied but not changed.
  const std::vector<HostileCase> cases{
      {"dot dot out of the root", [](Self&, const fs::path&, const fs::path&) { return std::string("../outside/other.shp"); },
       Refused::NonLocal, non_local(outside_text + "/other.shp")},
      {"absolute path outside",
       [](Self&, const fs::path&, const fs::path& out) { return (out / "other.shp").string(); }, Refused::NonLocal,
       non_local(outside_text + "/other.shp")},
      {"main file a link leading out",
       [](Self&, const fs::path& root, const fs::path& out) {
         fs::create_symlink(out / "other.shp", root / "link.shp");
         return std::string("link.shp");
       },
       Refused::NonLocal, non_local(outside_text + "/other.shp")},
      {"companion a link leading out",
       [](Self& self, const fs::path&, const fs::path& out) {
         const fs::path set = self.copy_set("dbf_out");
         // The link can't be created while a file of that name exists. The main file stays a
         // proper local one, so the refusal can come only from looking at the companions too.
         fs::remove(set / "m.dbf");
         fs::create_symlink(out / "other.dbf", set / "m.dbf");
         return std::string("sets/dbf_out/m.shp");
       },
       Refused::NonLocal, non_local(outside_text + "/other.dbf")},
      {"main file a FIFO",
       [](Self& self, const fs::path&, const fs::path&) {
         const fs::path set = self.copy_set("shp_fifo");
         fs::remove(set / "m.shp");
         // Creating a FIFO doesn't open it, so the test itself can't block. A reader opening it
         // would wait for a writer that never comes.
         EXPECT_EQ(::mkfifo((set / "m.shp").c_str(), 0600), 0);
         return std::string("sets/shp_fifo/m.shp");
       },
       Refused::Invalid, invalid(canonical_root + "/sets/shp_fifo/m.shp")},
      {"dbf companion a FIFO",
       [](Self& self, const fs::path&, const fs::path&) {
         const fs::path set = self.copy_set("dbf_fifo");
         fs::remove(set / "m.dbf");
         EXPECT_EQ(::mkfifo((set / "m.dbf").c_str(), 0600), 0);
         return std::string("sets/dbf_fifo/m.shp");
       },
       Refused::Invalid, invalid(canonical_root + "/sets/dbf_fifo/m.dbf")},
      {"missing file", [](Self&, const fs::path&, const fs::path&) { return std::string("missing.shp"); },
       Refused::Missing, "Failed to canonicalize `" + root_text + "/missing.shp`"},
      {"GeoPackage outside", [](Self&, const fs::path&, const fs::path&) { return std::string("../outside/other.gpkg"); },
       Refused::NonLocal, non_local(outside_text + "/other.gpkg"), true},
      {"GeoPackage a link leading out",
       [](Self&, const fs::path& root, const fs::path& out) {
         fs::create_symlink(out / "other.gpkg", root / "link.gpkg");
         return std::string("link.gpkg");
       },
       Refused::NonLocal, non_local(outside_text + "/other.gpkg"), true},
      {"GeoPackage journal a FIFO",
       [](Self&, const fs::path& root, const fs::path&) {
         fs::create_directories(root / "sets" / "wal");
         fs::copy_file(root / "good.gpkg", root / "sets" / "wal" / "m.gpkg");
         // The journal's name is the database's full file name with -wal added, not a changed
         // extension as with shapefile companions.
         EXPECT_EQ(::mkfifo((root / "sets" / "wal" / "m.gpkg-wal").c_str(), 0600), 0);
         return std::string("sets/wal/m.gpkg");
       },
       Refused::Invalid, invalid(canonical_root + "/sets/wal/m.gpkg-wal"), true},
  };
  const auto shapefiles = shapefile_entries();
  const auto geopackages = geopackage_entries();
  for (const auto& c : cases) {
    // Arranged once per case and then tried through every entry, so an attempt must leave the
    // files as it found them.
    const std::string file = c.arrange(*this, root_, outside_);
    for (const auto& entry : c.geopackage ? geopackages : shapefiles) {
      SCOPED_TRACE(c.name + " through " + entry.name);
      // Kept in a local because the cause fetched below is a pointer into this report.
      const auto error = within_time(entry, root_, file);
      ASSERT_TRUE(error);
      // A missing file fails while its path is being resolved, so there is no parser error to
      // inspect. The path is checked in the innermost context instead.
      if (c.refused == Refused::Missing) {
        EXPECT_TRUE(error->is<IoError>()) << error->format();
        ASSERT_FALSE(error->contexts().empty());
        EXPECT_EQ(error->contexts().front(), c.cause);
        continue;
      }
      const ParserError* cause = error->cause_as<ParserError>();
      // Stops the test here, since the lines below dereference the pointer.
      ASSERT_NE(cause, nullptr) << error->format();
      if (c.refused == Refused::NonLocal) EXPECT_TRUE(cause->as<parser_error::NonLocalPath>());
      else EXPECT_TRUE(cause->as<parser_error::InvalidFile>());
      EXPECT_EQ(error->cause_message(), c.cause);
    }
  }
}

TEST_F(CheckedOpen, GoodFilesStillRead) {
  // In a sub-folder, upper-case companions, and an in-root link as main name.
  const fs::path set = copy_set("upper");
  // Only two companions change case, while the main file keeps its lower-case extension, so
  // companions must be found without regard to case.
  fs::rename(set / "m.dbf", set / "m.DBF");
  fs::rename(set / "m.shx", set / "m.SHX");
  fs::create_symlink(root_ / "good.shp", root_ / "alias.shp");
  // The last name is an absolute path inside the root: joining it to the root yields the absolute
  // path itself, which is accepted because it lies within. The alias is a link too, but its target
  // stays inside.
  const std::vector<std::string> files{"good.shp", "sets/upper/m.shp", "alias.shp", (root_ / "good.shp").string()};
  for (const std::string& file : files) {
    for (const auto& entry : shapefile_entries()) {
      SCOPED_TRACE(file + " through " + entry.name);
      const auto error = within_time(entry, root_, file);
      // The message is built only when the check fails, that is when there is an error to format.
      EXPECT_FALSE(error) << error->format();
    }
  }
  for (const auto& entry : geopackage_entries()) {
    SCOPED_TRACE(entry.name);
    const auto error = within_time(entry, root_, "good.gpkg");
    EXPECT_FALSE(error) << error->format();
  }
  // What the listing reads through the checked path.
  auto header = shapefile::parse_header(root_, "sets/upper/m.shp", list_settings(GeometryType::Undefined));
  ASSERT_TRUE(header) << header.error().format();
  // With an undefined type requested, both points are listed, one entry per feature, in the order
  // they were written.
  ASSERT_EQ(header->size(), 2u);
  EXPECT_EQ((*header)[0].name, "W1");
  ASSERT_TRUE((*header)[0].srs);
  // The code 4326 comes from the .prj companion, which shows that it was read along with the
  // renamed files.
  EXPECT_EQ((*header)[0].srs->epsg, 4326);
  auto listed = geopackage::parse_header(root_, "good.gpkg", list_settings(GeometryType::Undefined));
  ASSERT_TRUE(listed) << listed.error().format();
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(CheckedOpen, GdalErrorsNameTheFileAsTheUserKnowsIt) {
  // The companions stay valid and only the main file is overwritten with text. It is a regular
  // file inside the root, so the path check passes and GDAL itself has to fail.
  const fs::path set = copy_set("junk");
  { std::ofstream(set / "m.shp", std::ios::trunc) << "no shapefile"; }
  { std::ofstream(root_ / "junk.gpkg") << "no database"; }
  const std::string shapefile = fs::canonical(set / "m.shp").string();
  const std::string geopackage = fs::canonical(root_ / "junk.gpkg").string();
  // Each set pairs its entries with two spellings of one file: the name handed to the reader, and
  // the resolved path expected in the error text.
  const std::pair<std::vector<Entry>, std::pair<std::string, std::string>> sets[] = {
      {shapefile_entries(), {"sets/junk/m.shp", shapefile}},
      {geopackage_entries(), {"junk.gpkg", geopackage}},
  };
  for (const auto& [entries, file] : sets) {
    for (const auto& entry : entries) {
      SCOPED_TRACE(entry.name);
      const auto error = within_time(entry, root_, file.first);
      ASSERT_TRUE(error);
      const std::string text = error->format();
      // The type shows that the failure came from GDAL and not from the path check, which reports
      // parser errors.
      EXPECT_TRUE(error->is<helper::gdal::GdalError>()) << text;
      EXPECT_NE(text.find(file.second), std::string::npos) << text;
      // A path below /proc/self/fd names an open descriptor of this process. It means nothing to a
      // user and is no longer valid once the file is closed, so it must not reach the message.
      EXPECT_EQ(text.find("/proc/self/fd"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace oxa::parsers::gdal_based
