// What the package reader, the import and the array readers tell the
// structured tracing: the parts they pass over, the arrays that do not read,
// the point indices they refuse, and the spans these happen in.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/resqml/import/arrays.hpp"
#include "oxa/parsers/resqml/import/header.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::resqml {
namespace {

namespace tracing = helper::tracing;
using tracing::Level;
using test::uuid;

// Target of the package reader's events. The dataset and point readers use longer targets below
// this one, so a filter can set their levels apart.
constexpr const char* kTarget = "oxa_parsers::resqml";

// A plain copy of an event that can be compared whole, so a test also notices an extra field, a
// missing span or a changed order. Spans run from the outermost to the innermost.
struct Seen {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> spans;
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print mismatches, so it has to
// stay in the same namespace as Seen.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << tracing::level_name(s.level) << " " << s.target << ": " << s.message;
  for (const auto& [k, v] : s.fields) *os << " " << k << "=" << v;
  for (const auto& span : s.spans) *os << " in " << span;
}

// Copies the events in the order they were captured; the comparisons below depend on that order.
std::vector<Seen> seen(const tracing::ScopedCapture& capture) {
  std::vector<Seen> out;
  for (const tracing::Event& e : capture.events()) {
    Seen s{e.level, e.target, e.message, {}, e.spans};
    for (const auto& f : e.fields) s.fields.emplace_back(f.name, f.value);
    out.push_back(std::move(s));
  }
  return out;
}

// A directive string that does not parse fails the test, but the function still has to return
// something. It returns the filter that is off, so the test runs on instead of dereferencing an
// empty result.
tracing::Filter filter(const char* directives) {
  auto f = tracing::Filter::parse(directives);
  EXPECT_TRUE(f) << directives;
  return f ? *f : tracing::Filter::off();
}

// A point set (10) beside a part of a type outside the reader's table (20),
// a point set without relationships part (30), a point set whose
// coordinates are text (40) and a point set whose relationships part is
// there but cannot be opened (50).
class Events : public ::testing::Test {
 protected:
  // Runs once for the suite. The tests only read the two files, so they can share them in any
  // order.
  static void SetUpTestSuite() {
    dir_ = new oxa::testing::TempDir();
    using namespace test;
    {
      Hdf5Writer h5(dir_->path() / "m.h5");
      // One point of three coordinates. The point sets 10, 30 and 50 all refer to it, so what sets
      // 30 and 50 apart is only their relationships part.
      h5.f64("/xyz", {1, 2, 3}, {1, 3});
      h5.text("/txt", {"a", "b", "c"});
    }
    // The order of the parts matters: the expected lists name 20, 30 and 50 in the order they are
    // written here. Part 1 is the CRS that the point sets refer to, and it is read like them,
    // which makes three objects kept out of six.
    write_epc(dir_->path() / "m.epc",
              {{"obj_LocalDepth3dCrs", 1, depth_crs(false), {}},
               {"obj_PointSetRepresentation", 10, point_set("p", 1, coordinates("/xyz")), {}},
               {"obj_WellboreTrajectoryRepresentation", 20, citation("well"), {}},
               {.object_type = "obj_PointSetRepresentation",
                .id = 30,
                .content = point_set("orphan", 1, coordinates("/xyz")),
                .related = {},
                .rels = false},
               {"obj_PointSetRepresentation", 40, point_set("text", 1, coordinates("/txt")), {}},
               {.object_type = "obj_PointSetRepresentation",
                .id = 50,
                .content = point_set("sealed", 1, coordinates("/xyz")),
                .related = {},
                .sealed_rels = true}});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The obj field is the manifest entry in full, so it depends on the part name and content type
  // that write_epc produces. The spans are a parameter because the same event appears under
  // different entry points.
  static Seen unknown_type(std::vector<std::string> spans) {
    return {Level::Info,
            kTarget,
            "Unknown RESQML TYPE",
            {{"obj",
              "Override { part_name: \"/obj_20.xml\", content_type: ContentType { _resqml_major_version: Some(2), "
              "_resqml_minor_version: Some(0), object_type: Some(\"obj_WellboreTrajectoryRepresentation\") } }"},
             {"tpe", "obj_WellboreTrajectoryRepresentation"}},
            std::move(spans)};
  }
  // The text ends with the archive's own reason. Here the relationships part is absent; for sealed
  // below it exists but is encrypted, and only that ending differs in kind.
  static Seen orphan(std::vector<std::string> spans) {
    return {Level::Info,
            kTarget,
            "Orphaned relationship(" + uuid(30) + ":obj_30.xml: specified file not found in archive)",
            {},
            std::move(spans)};
  }
  static Seen sealed(std::vector<std::string> spans) {
    return {Level::Info,
            kTarget,
            "Orphaned relationship(" + uuid(50) + ":obj_50.xml: unsupported Zip archive: No password provided)",
            {},
            std::move(spans)};
  }

  static ResqmlParser parser(int id) { return ResqmlParser(GeometryType::Undefined, *parse_uuid(uuid(id))); }

  // A pointer, so that the directory can be made and removed at the suite's set-up and tear-down
  // and not at static initialization and program exit.
  static inline oxa::testing::TempDir* dir_ = nullptr;
};

TEST_F(Events, TheReaderSkipsUnknownTypesAndOrphansWithAnEventAndReadsTheRest) {
  // Lets info through for the reader alone and holds all other targets to warn, so that events of
  // other code at info do not end up in the exact comparison.
  tracing::ScopedCapture capture(filter("warn,oxa_parsers::resqml=info"));
  auto package = read_epc_package(dir_->path(), "m.epc");
  ASSERT_TRUE(package) << package.error().format();
  for (int id : {1, 10, 40}) EXPECT_TRUE(package->contains(*parse_uuid(uuid(id)))) << id;
  for (int id : {20, 30, 50}) EXPECT_FALSE(package->contains(*parse_uuid(uuid(id)))) << id;
  EXPECT_EQ(package->size(), 3u);
  // No error is expected for part 40: its coordinates are text, but the package reader does not
  // look into the arrays, so the fault shows only on import.
  EXPECT_EQ(seen(capture),
            (std::vector<Seen>{unknown_type({"from_epc"}), orphan({"from_epc"}), sealed({"from_epc"})}));
}

// The spans enclose the events of the package read; the import's span also
// encloses those of its arrays. A span is made only when its level is on.
TEST_F(Events, EventsHappenInsideTheSpansOfTheEntryPoints) {
  struct Case {
    const char* name;
    const char* filter;
    std::function<void()> run;
    std::vector<Seen> expected;
  };
  const auto header = [] { EXPECT_TRUE(parse_header(dir_->path(), "m.epc", GeometryType::Undefined)); };
  // Returns a closure, so each case can carry its own part id and the outcome it expects. Part 10
  // imports; part 40 fails on its text coordinates.
  const auto import = [](int id, bool ok) {
    return [id, ok] {
      const ResqmlParser p = parser(id);
      const BufferedParser& form = p;
      // Waits inside the closure, so the parser outlives the work and the events are there when
      // run returns.
      auto r = form.parse_file(dir_->path(), "m.epc").wait();
      EXPECT_EQ(static_cast<bool>(r), ok) << (r ? "" : r.error().format());
    };
  };
  // The message is empty because the loop below checks and clears it before comparing. The spans
  // are empty too; the case with spans on adds them through in().
  const Seen text_read_f64{Level::Debug, "oxa_parsers::resqml::dataset", "", {{"self.tpe", "eml:Hdf5Dataset"}, {"requested_type", "f64"}}, {}};
  const auto in = [](Seen s, std::vector<std::string> spans) {
    s.spans = std::move(spans);
    return s;
  };
  // SpansOffBelowInfo turns the base target down to warn and leaves the dataset target at debug.
  // The reader's info events and the parse_file span both vanish, yet the dataset event still
  // arrives, now without a span around it.
  const std::vector<Case> cases = {
      {"Header", "oxa_parsers::resqml=info", header,
       {unknown_type({"parse_header", "from_epc"}), orphan({"parse_header", "from_epc"}),
        sealed({"parse_header", "from_epc"})}},
      {"Import", "oxa_parsers::resqml=info", import(10, true),
       {unknown_type({"parse_file", "from_epc"}), orphan({"parse_file", "from_epc"}),
        sealed({"parse_file", "from_epc"})}},
      {"ImportWithAnUnreadableArray", "oxa_parsers::resqml=debug", import(40, false),
       {unknown_type({"parse_file", "from_epc"}), orphan({"parse_file", "from_epc"}),
        sealed({"parse_file", "from_epc"}), in(text_read_f64, {"parse_file"})}},
      {"SpansOffBelowInfo", "oxa_parsers::resqml=warn,oxa_parsers::resqml::dataset=debug", import(40, false),
       {text_read_f64}},
      {"NothingAtWarn", "oxa_parsers::resqml=warn", header, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before run() starts, since it collects what happens during its own lifetime. A
    // new one for each case keeps their events apart.
    tracing::ScopedCapture capture(filter(c.filter));
    c.run();
    auto got = seen(capture);
    // The dataset's own error text is HDF5's; only its prefix is ours.
    for (Seen& s : got) {
      // Checks the fixed prefix and that some text follows it, then clears the message so the rest
      // of the event can be compared exactly.
      if (s.target == "oxa_parsers::resqml::dataset") {
        EXPECT_TRUE(s.message.starts_with("Failed to open hdf5-dataset: ")) << s.message;
        EXPECT_GT(s.message.size(), std::string_view("Failed to open hdf5-dataset: ").size());
        s.message.clear();
      }
    }
    EXPECT_EQ(got, c.expected);
  }
}

// Arrays that open but do not convert: an event unless they are booleans
// stored as bytes, which are read once more as bytes.
TEST_F(Events, ArraysThatDoNotReadSayWhyAtDebugLevel) {
  struct Case {
    const char* tpe;
    const char* requested;
    const char* path;
    bool event;
  };
  auto file = helper::hdf5::File::open_read_only((dir_->path() / "m.h5").string());
  ASSERT_TRUE(file) << file.error().format();
  // The boolean exemption goes by the array's type name, not by the requested type:
  // BooleanHdf5Array stays silent as bool, f64 and i64 alike. It is also case-sensitive, since
  // booleanHdf5Array with a small b does give an event. The last row has no array to open, so it
  // fails without an event.
  for (const Case& c : {Case{"resqml2:DoubleHdf5Array", "f64", "/txt", true},
                        Case{"resqml2:IntegerHdf5Array", "i64", "/txt", true},
                        Case{"resqml2:booleanHdf5Array", "bool", "/txt", true},
                        Case{"resqml2:BooleanHdf5Array", "bool", "/txt", false},
                        Case{"resqml2:BooleanHdf5Array", "f64", "/txt", false},
                        Case{"resqml2:BooleanHdf5Array", "i64", "/txt", false},
                        Case{"resqml2:DoubleHdf5Array", "f64", "/no/such/array", false}}) {
    SCOPED_TRACE(std::string(c.tpe) + " as " + c.requested + " from " + c.path);
    tracing::ScopedCapture capture(filter("oxa_parsers::resqml::dataset=debug"));
    const Hdf5Dataset at{c.path, {}};
    // The three readers return different result types; keeping just the error lets one set of
    // checks serve them all.
    std::optional<Report> error;
    const std::string requested = c.requested;
    if (requested == "f64") {
      auto r = read_f64_dataset(Dataset<double>{c.tpe, std::nullopt, at}, *file);
      if (!r) error = r.error();
    } else if (requested == "i64") {
      auto r = read_i64_dataset(Dataset<std::int64_t>{c.tpe, std::nullopt, at}, *file);
      if (!r) error = r.error();
    } else {
      auto r = read_bool_dataset(Dataset<bool>{c.tpe, std::nullopt, at}, *file);
      if (!r) error = r.error();
    }
    ASSERT_TRUE(error) << "text converts to no number";
    std::vector<Seen> expected;
    if (c.event) {
      // The expected text is built from the returned error, which ties event and error together
      // without fixing HDF5's wording.
      expected.push_back({Level::Debug,
                          "oxa_parsers::resqml::dataset",
                          "Failed to open hdf5-dataset: " + error->message(),
                          {{"self.tpe", c.tpe}, {"requested_type", c.requested}},
                          {}});
    }
    EXPECT_EQ(seen(capture), expected);
  }
}

// The length an index may have depends on the form of the source: coordinates take one part here,
// a lattice three and parametric lines two. A wrong length is both returned as an error and
// traced.
TEST(PointIndexEvents, IndicesOfTheWrongLengthAreRefusedWithAnEvent) {
  using D = DatasetAccessor<double>;
  // Two points of three coordinates, so the index {1} names the second and last one.
  const PointSource coordinates(PointSource::Coordinates{D::array({0, 1, 2, 3, 4, 5}, {2, 3})});
  PointSource::Lattice l;
  l.axes = {{1.0, 2, {}}, {1.0, 2, {}}, {1.0, 2, {}}};
  l.vectors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const PointSource lattice(std::move(l));
  // The sizes fit together: 2 * 1 * 3 = 6, 2 * 1 = 2 and 1 * 1 = 1 values, for one line with two
  // knots. The constant line kind 1 is one the reader can evaluate, unlike kind 0.
  const PointSource lines(PointSource::Parametric{DatasetAccessor<std::int64_t>::constant(1),
                                                  D::array({0, 0, 0, 1, 1, 1}, {2, 1, 3}), D::array({0, 1}, {2, 1}),
                                                  D::array({0.5}, {1, 1})});
  struct Case {
    const char* name;
    const PointSource* source;
    std::vector<std::uint64_t> index;
    const char* idx;  // nullptr: the index is of a length the form takes
  };
  for (const Case& c : {Case{"CoordinatesEmpty", &coordinates, {}, "[]"},
                        Case{"CoordinatesFourParts", &coordinates, {0, 0, 0, 0}, "[0, 0, 0, 0]"},
                        Case{"CoordinatesOnePart", &coordinates, {1}, nullptr},
                        Case{"LatticeTwoParts", &lattice, {1, 2}, "[1, 2]"},
                        Case{"LatticeThreeParts", &lattice, {1, 1, 1}, nullptr},
                        Case{"LinesThreeParts", &lines, {0, 0, 7}, "[0, 0, 7]"},
                        Case{"LinesTwoParts", &lines, {0, 0}, nullptr}}) {
    SCOPED_TRACE(c.name);
    // Opened per case and at debug for the point target only, so a right-length read can be shown
    // to leave no event at all.
    tracing::ScopedCapture capture(filter("oxa_parsers::resqml::point_dataset=debug"));
    auto p = (*c.source)(c.index);
    if (!c.idx) {
      EXPECT_TRUE(p) << p.error().format();
      EXPECT_EQ(seen(capture), std::vector<Seen>{});
      // Skips the refusal checks, which would read an error that a successful point does not have.
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "Unsupported point index variant");
    EXPECT_EQ(seen(capture), (std::vector<Seen>{{Level::Debug,
                                                  "oxa_parsers::resqml::point_dataset",
                                                  "Unsupported point index variant",
                                                  {{"idx", c.idx}},
                                                  {}}}));
  }
}

}  // namespace
}  // namespace oxa::parsers::resqml
