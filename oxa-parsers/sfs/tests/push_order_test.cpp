// The order in which the reader pushes vertices and primitives, seen
// through a sink that logs every push: the sequence the upload form sends.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "oxa/parsers/sfs/sfs_parser.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace oxa::parsers::sfs {
namespace {

using Log = std::vector<std::string>;

// Joins the vertex indices with "-", so a triangle on vertices 0, 1 and 2 is logged as "0-1-2" and
// a segment as "0-1". One template serves the three primitive types, since it needs nothing but
// their vertices range.
template <class P>
std::string primitive_text(const P& p) {
  return fmt::format("{}", fmt::join(p.vertices, "-"));
}

// Answers each point with its number within this part, counted from 0, and logs the same number.
// Property pushes are accepted but leave no trace in the log.
class LoggingPart : public geometry::PointSetWriter {
 public:
  explicit LoggingPart(Log& log) : log_(log) {}
  std::size_t property_count() const override { return 0; }
  geometry::PushOperation push_property_value(std::size_t, geometry::PropertyValue) override {
    return geometry::PushOperation::ready(0);
  }
  helper::Result<std::uint64_t> push_property_values(std::size_t, const geometry::ValueRun&) override { return 0; }
  helper::Result<std::uint64_t> push_point(const geometry::Point&) override {
    // The count is read here before the increment below, so "p0" in the log belongs to the push
    // that returns 0.
    log_.push_back(fmt::format("p{}", count_));
    return count_++;
  }
  // Succeeds without a log entry, so a reservation does not disturb the expected sequence of
  // pushes.
  helper::Result<void> reserve_points(std::uint64_t) override { return {}; }

 private:
  Log& log_;
  std::uint64_t count_ = 0;
};

// Stands in for line, triangle and tetrahedron meshes alike. Vertices and primitives have separate
// counters, and both start at 0 in each new mesh: the second net of a file logs "v0" again.
template <class P>
class LoggingMesh : public geometry::MeshWriter<P> {
 public:
  explicit LoggingMesh(Log& log) : log_(log) {}
  std::size_t property_count() const override { return 0; }
  geometry::PushOperation push_property_value(std::size_t, geometry::PropertyValue) override {
    return geometry::PushOperation::ready(0);
  }
  helper::Result<std::uint64_t> push_property_values(std::size_t, const geometry::ValueRun&) override { return 0; }
  helper::Result<std::uint64_t> push_vertex(const geometry::Point&) override {
    log_.push_back(fmt::format("v{}", vertices_));
    return vertices_++;
  }
  helper::Result<void> reserve_vertices(std::uint64_t) override { return {}; }
  helper::Result<std::uint64_t> push_primitive(const P& p) override {
    // Logs the indices just as the reader sent them, without comparing them with vertices_. The
    // log therefore shows how the reader numbers its vertices, not how this mesh would.
    log_.push_back(primitive_text(p));
    return primitives_++;
  }

 private:
  Log& log_;
  std::uint64_t vertices_ = 0;
  std::uint64_t primitives_ = 0;
};

// Makes a part for the four kinds that the test cases use and logs the kind first, so each name in
// the log opens the pushes of its part. The other kinds are answered with an error, which would
// end up in the parse result.
class LoggingCollection final : public geometry::GeometryCollection {
 public:
  explicit LoggingCollection(Log& log) : log_(log) {}
  using FL = geometry::FeatureAttributeList;
  using GP = std::optional<geometry::GeometryProperties>;

  helper::Result<geometry::PointSetWriter*> create_pointset(FL, GP) override { return add<LoggingPart>("pointset"); }
  helper::Result<geometry::LineMeshWriter*> create_multi_line(FL, GP) override {
    return add<LoggingMesh<geometry::Segment>>("multiline");
  }
  helper::Result<geometry::TinWriter*> create_tin(FL, GP) override { return add<LoggingMesh<geometry::Triangle>>("tin"); }
  helper::Result<geometry::TetrahedralWriter*> create_tetrahedral(FL, GP) override {
    return add<LoggingMesh<geometry::Tetrahedron>>("tetrahedral");
  }
  helper::Result<geometry::VoxetWriter*> create_voxet(geometry::GridBound, geometry::GridOrientation,
                                                     std::optional<geometry::RegionFlags>,
                                                     std::optional<geometry::NullableColumn<double>>, FL, GP) override {
    return refused<geometry::VoxetWriter>();
  }
  helper::Result<geometry::SGridWriter*> create_sgrid(geometry::GridBound, std::optional<geometry::RegionFlags>, bool,
                                                     std::vector<geometry::SplitFaceDeclaration>, bool, FL,
                                                     GP) override {
    return refused<geometry::SGridWriter>();
  }
  helper::Result<geometry::LineMeshWriter*> create_profile(FL, GP) override {
    return refused<geometry::LineMeshWriter>();
  }
  helper::Result<geometry::LineMeshWriter*> create_segy2d(FL, GP) override {
    return refused<geometry::LineMeshWriter>();
  }
  helper::Result<geometry::VoxetWriter*> create_elevation_grid(geometry::GridBound, geometry::GridOrientation,
                                                              std::optional<geometry::RegionFlags>,
                                                              std::optional<geometry::NullableColumn<double>>, FL,
                                                              GP) override {
    return refused<geometry::VoxetWriter>();
  }
  helper::Result<geometry::VoxetWriter*> create_segy3d(geometry::GridBound, geometry::GridOrientation,
                                                      std::optional<geometry::RegionFlags>, FL, GP) override {
    return refused<geometry::VoxetWriter>();
  }

 private:
  // W must be a PartWriter that can be built from the log. The downcast is valid because the
  // element at the back was made as a W one line before.
  template <class W>
  W* add(const char* kind) {
    log_.push_back(kind);
    parts_.push_back(std::make_unique<W>(log_));
    return static_cast<W*>(parts_.back().get());
  }
  // W only selects the pointer type of the result; no object of that type is made.
  template <class W>
  helper::Result<W*> refused() {
    return std::unexpected(helper::Report::msg("not a part the reader makes"));
  }
  Log& log_;
  // Owns the parts. The writers are handed out as raw pointers, and they stay valid when the
  // vector grows because only the unique_ptrs move, not the parts.
  std::vector<std::unique_ptr<geometry::PartWriter>> parts_;
};

// Accepts one of the start overloads, the one with a GeometryDescription, and refuses the others.
// Each accepted start returns the same collection, so everything pushed during a parse lands in
// one log.
class LoggingSink final : public GeometrySink {
 public:
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GeometryDescription,
                                                               geometry::GeometryProperties) override {
    return &collection_;
  }
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GridDescription,
                                                               geometry::GeometryProperties) override {
    return refused();
  }
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::SegyDescription,
                                                               geometry::GeometryProperties) override {
    return refused();
  }
  helper::Result<geometry::GeometryCollection*> start_geometry(const geometry::GocadPartView&,
                                                               geometry::GeometryProperties) override {
    return refused();
  }
  helper::Result<geometry::GeometryCollection*> start_profile(geometry::GeometryDescription,
                                                              geometry::GeometryProperties) override {
    return refused();
  }
  // Must stay declared before collection_, which holds a reference to it: members are built in
  // this order and destroyed in reverse, so the log outlives its user.
  Log log;

 private:
  static helper::Result<geometry::GeometryCollection*> refused() {
    return std::unexpected(helper::Report::msg("not a start the reader makes"));
  }
  LoggingCollection collection_{log};
};

struct OrderCase {
  std::string name;
  std::string text;
  // The complete expected log, also for a failing parse, where it holds what was pushed before the
  // error.
  Log pushes;
  std::string error;  // empty: the parse succeeds
};

class PushOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Writes the case to a file, parses it into the logging sink and compares outcome and log. The log
// is checked for failing cases too.
TEST_P(PushOrderTest, PushesInTextOrder) {
  const auto& c = GetParam();
  testing::TempDir dir;
  // The stream is a temporary, so it is closed at the semicolon and the text is on disk before the
  // parser opens the file.
  std::ofstream(dir.path() / "m.sfs", std::ios::binary) << c.text;
  LoggingSink sink;
  // The plus reader is used for all cases because the trianglenet ones need it; the plain one
  // refuses nets.
  auto r = SfsPlusParser{}.parse(dir.path(), "m.sfs", sink);
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().format();
  } else {
    // Stops the test here if the parse succeeded, since there would be no error to read on the
    // next line.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(sink.log, c.pushes);
}

// A segment follows as soon as its second end is pushed: "v0", "v1", "0-1", "v2", "1-2". The next
// line string begins with "v3" and is not joined to vertex 2. A tin pushes three vertices per
// ring, without the closing point, and then the triangle. A net pushes its whole vertex list
// first, so the bad index 7 shows up after four vertices and one good triangle. Rings that are too
// short fail after their vertices have been pushed.
INSTANTIATE_TEST_SUITE_P(
    Order, PushOrderTest,
    ::testing::Values(
        OrderCase{"multilinestring",
                  "multilinestring z ((0 0 0, 1 0 0, 1 1 0), (5 5 5, 6 6 6))",
                  {"multiline", "v0", "v1", "0-1", "v2", "1-2", "v3", "v4", "3-4"},
                  ""},
        OrderCase{"tin",
                  "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)), ((1 0 0, 1 1 0, 0 1 0, 1 0 0)))",
                  {"tin", "v0", "v1", "v2", "0-1-2", "v3", "v4", "v5", "3-4-5"},
                  ""},
        OrderCase{"net_vertices_first",
                  "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 3 2)",
                  {"tin", "v0", "v1", "v2", "v3", "0-1-2", "1-3-2"},
                  ""},
        OrderCase{"net_vertex_missing",
                  "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 7 2)",
                  {"tin", "v0", "v1", "v2", "v3", "0-1-2"},
                  "Vertexindex 7 not found"},
        OrderCase{"second_net_numbers_its_own_list",
                  "trianglenet z ((0 0 0, 1 0 0, 0 1 0), 0 1 2)\ntrianglenet z ((5 5 5, 6 6 6, 7 7 7), 2 1 0)",
                  {"tin", "v0", "v1", "v2", "0-1-2", "tin", "v0", "v1", "v2", "2-1-0"},
                  ""},
        OrderCase{"polygon_ring_too_short",
                  "polygon z ((0 0 0, 1 0 0, 0 1 0))",
                  {"tetrahedral", "v0", "v1", "v2"},
                  "too few points to build a Tetrahedralsurface"},
        OrderCase{"triangle_too_short",
                  "triangle z ((0 0 0, 1 0 0))",
                  {"tin", "v0", "v1"},
                  "too few points to build a triangle"},
        OrderCase{"polyhedralsurface_starts_no_part",
                  "polyhedralsurface z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))",
                  {},
                  "incorrect main_geometry_state or sub_geometry"},
        OrderCase{"points_of_a_multipoint", "multipoint z ((1 2 3), (4 5 6))", {"pointset", "p0", "p1"}, ""}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace oxa::parsers::sfs
