// Placement along a position line checked against an independent
// implementation: shapely's LineString.interpolate, run in Debian's python3.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "oxa/parsers/profile_parser/position_line.hpp"

namespace oxa::parsers::profile_parser {
namespace {

using geometry::Point;

// Each input line is "x y x y ... | d d ..." and gives one output line with an x y pair per
// distance, in the same order. %r prints floats so that they read back to the same value.
constexpr const char* kReference = R"(
import sys
from shapely.geometry import LineString
for line in open(sys.argv[1]):
    coords, distances = line.split('|')
    xy = [float(v) for v in coords.split()]
    shape = LineString(list(zip(xy[0::2], xy[1::2])))
    out = []
    for d in distances.split():
        p = shape.interpolate(float(d))
        out.append('%r %r' % (p.x, p.y))
    print(' '.join(out))
)";

// Gives an empty string both for a pipe that cannot be opened and for a non-zero exit, so partial
// output of a failed script is not compared.
std::string run_reference(const std::filesystem::path& script, const std::filesystem::path& input) {
  const std::string command = fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), input.string());
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = pclose(pipe);
  return status == 0 ? out : std::string();
}

TEST(PlacementReference, DistancesAlongAPolylineMatchShapely) {
  std::mt19937_64 random(20261216);
  std::uniform_real_distribution<double> coordinate(-5000.0, 5000.0);
  std::uniform_int_distribution<int> vertex_count(2, 12);

  struct Line {
    std::vector<Point> points;
    std::vector<double> distances;
  };
  std::vector<Line> lines(30);
  for (auto& line : lines) {
    const int n = vertex_count(random);
    for (int i = 0; i < n; ++i) line.points.push_back({coordinate(random), coordinate(random), 0.0});
    const auto segments = position_line_segments(line.points);
    const double length = position_line_length(segments);
    // Distances are drawn between 0 and the measured length, so each lies on the line and has to
    // be located.
    std::uniform_real_distribution<double> along(0.0, length);
    for (int i = 0; i < 10; ++i) line.distances.push_back(along(random));
  }

  // The process id keeps test processes running side by side out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("oxa-placement-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto script = dir / "reference.py";
  const auto input = dir / "lines.txt";
  // The temporary stream closes at the end of this statement, so the script is complete before
  // python3 starts; the block below does the same for the input.
  std::ofstream(script) << kReference;
  {
    std::ofstream out(input);
    for (const auto& line : lines) {
      // A plain {} prints the shortest text that reads back to the same double, so both sides
      // measure the same line.
      for (const auto& p : line.points) out << fmt::format("{} {} ", p.x, p.y);
      out << '|';
      for (double d : line.distances) out << fmt::format(" {}", d);
      out << '\n';
    }
  }
  const std::string reference = run_reference(script, input);
  // Removed before the assertion, which would leave the test at once.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(reference.empty()) << "the shapely reference did not run (package python3-shapely)";

  std::istringstream rows(reference);
  std::size_t checked = 0;
  for (const auto& line : lines) {
    std::string row;
    ASSERT_TRUE(std::getline(rows, row));
    std::istringstream values(row);
    const auto segments = position_line_segments(line.points);
    const auto windows = position_windows(segments);
    for (double d : line.distances) {
      double x = 0, y = 0;
      ASSERT_TRUE(values >> x >> y);
      const auto located = locate_distance(windows, d);
      ASSERT_TRUE(located) << "distance " << d;
      // Absolute up to distance 1 and relative above it: 1e-9 for d = 0.5, 1e-5 for d = 10000.
      const double tolerance = 1e-9 * std::max(1.0, d);
      EXPECT_NEAR(located->point.x, x, tolerance) << "distance " << d;
      EXPECT_NEAR(located->point.y, y, tolerance) << "distance " << d;
      ++checked;
    }
  }
  // 30 lines with 10 distances each.
  EXPECT_EQ(checked, 300u);
}

}  // namespace
}  // namespace oxa::parsers::profile_parser
