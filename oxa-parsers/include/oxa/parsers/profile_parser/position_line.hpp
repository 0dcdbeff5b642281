#pragma once
// The geometry of the profile parser: the position line measured along its
// length, the per-line gating of profile distances, the placing of section
// drawings on the line and the fitting of real-world points onto it. Every
// length is a 2D length in the map plane; the line's z is never used.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::parsers::profile_parser {

struct Point2 {
  double x{};
  double y{};
  friend bool operator==(const Point2&, const Point2&) = default;
};

struct Segment2 {
  Point2 origin;
  Point2 destination;
  friend bool operator==(const Segment2&, const Segment2&) = default;
  double length() const;
};

// One segment of the position line and the line's length before its origin.
// A line's list ends with a zero-length segment at the end point whose
// acc_length is the total length.
struct PositionLineSegment {
  Segment2 segment;
  double acc_length{};
  friend bool operator==(const PositionLineSegment&, const PositionLineSegment&) = default;
};

// Two consecutive entries of a segment list: the distances from the first's
// acc_length to the second's, both included.
struct PositionWindow {
  const PositionLineSegment* start;
  const PositionLineSegment* end;
};

// The per-line form of the gating; the variant number is that of the
// ProfileGating it comes from.
struct LineGating {
  enum class Kind : std::uint8_t { ScaleTo = 0, ScaleToWithMargin = 1, CutoffWithMargin = 2, Cutoff = 3 };
  Kind kind{Kind::ScaleTo};
  double scale_factor{1.0};          // ScaleTo, ScaleToWithMargin
  double max_accepted_length{};      // ScaleToWithMargin, CutoffWithMargin
  double fallback_length{};          // CutoffWithMargin, Cutoff
  friend bool operator==(const LineGating&, const LineGating&) = default;
};

// The fit of a real-world part's box onto the position line's box.
struct ProfileBoxTransform {
  ProfileGating::Kind gating{ProfileGating::Kind::AbsoluteScale};
  geometry::Point translation;
  geometry::Point scale;
  double epsilon_distance{};
};

// Text forms for traces: "Point2 [1.0, 2.0]", "ScaleTo(1.0)",
// "ScaleToWithMargin { scale_factor: 1.0, max_accepted_length: 105.0 }".
std::string debug(const Point2& p);
std::string debug(const PositionLineSegment& s);
std::string debug(const LineGating& g);
std::string debug(std::span<const PositionWindow> windows);

// The segments of a line through `points` (z not read), then the closing
// segment; empty for fewer than two points.
std::vector<PositionLineSegment> position_line_segments(std::span<const geometry::Point> points);
// The acc_length of the closing segment; 0 for an empty list.
double position_line_length(std::span<const PositionLineSegment> segments);
// (segment i, segment i + 1) for every i; empty for fewer than two entries.
std::vector<PositionWindow> position_windows(std::span<const PositionLineSegment> segments);

// The point at distance `d` in the first window that holds it, with that
// window's index; nothing when no window holds it.
struct LocatedPoint {
  std::size_t window;
  Point2 point;
};
std::optional<LocatedPoint> locate_distance(std::span<const PositionWindow> windows, double d);

// `largest_distance` is the largest profile distance of the points the
// gating is for; a value that is not a number gives the factor 1.0.
LineGating line_gating_for(const ProfileGating& gating, double line_length, double largest_distance);

// The mapped distance; nothing when the point is dropped.
helper::Result<std::optional<double>> map_profile_length(const LineGating& gating, double d);

// Places one segment of a section drawing, from (start distance, start depth)
// to (end distance, end depth), on the position line: its two ends and the
// line vertices passed between them, with depths interpolated along the line.
// Empty when the gating drops the segment.
helper::Result<std::vector<geometry::Point>> project_point_to_position_line(
    std::span<const PositionLineSegment> segments, double start_segment_length, double start_depth,
    double end_segment_length, double end_depth, std::span<const PositionWindow> windows,
    const LineGating& gating);
// The same into a list the caller reuses; the list is cleared first.
helper::Result<void> project_point_to_position_line_into(std::vector<geometry::Point>& out,
                                                         std::span<const PositionLineSegment> segments,
                                                         double start_segment_length, double start_depth,
                                                         double end_segment_length, double end_depth,
                                                         std::span<const PositionWindow> windows,
                                                         const LineGating& gating);

// The box check of a real-world part. `margin` is read for the two gatings
// that carry one.
helper::Result<ProfileBoxTransform> profile_box_transform(ProfileGating::Kind gating, double margin,
                                                          std::span<const PositionLineSegment> segments,
                                                          const geometry::BoundingBox& line_box,
                                                          const geometry::BoundingBox& part_box);

// The point moved onto the nearest place of the line, keeping its z; nothing
// when Cutoff drops it.
helper::Result<std::optional<geometry::Point>> snap_point_to_position_line(
    const ProfileBoxTransform& transform, const geometry::Point& point,
    std::span<const PositionLineSegment> segments);

}  // namespace oxa::parsers::profile_parser
