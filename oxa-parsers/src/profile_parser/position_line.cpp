/*
 * Places profile points on a polyline seen from above, starting either from a distance along it or
 * from map coordinates. For distances, position_line_segments stores the running length before
 * each segment, position_windows pairs neighbouring entries, and locate_distance interpolates
 * within a pair; a LineGating says what happens to distances past the end. For map coordinates,
 * profile_box_transform compares the part's box with the line's and snap_point_to_position_line
 * moves a point to the nearest spot on the line. Windows point into the segment list, so that list
 * must stay in place while they are in use.
 */
#include "oxa/parsers/profile_parser/position_line.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "oxa/helper/floats.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"

namespace oxa::parsers::profile_parser {
namespace {

namespace tracing = helper::tracing;
constexpr std::string_view kTarget = "oxa_parsers::profile_parser";

using helper::append_debug_f64;
using helper::debug_f64;

std::unexpected<Report> outside_of_line(double max_accepted_length, double point_length) {
  return fail(parser_error::ProfilePointOutsideOfPositionLine{max_accepted_length, point_length});
}

void append_point2(std::string& out, const Point2& p) {
  out += "Point2 [";
  append_debug_f64(out, p.x);
  out += ", ";
  append_debug_f64(out, p.y);
  out += ']';
}

void append_segment(std::string& out, const PositionLineSegment& s) {
  out += "PositionLineSegment { segment: Segment2 { origin: ";
  append_point2(out, s.segment.origin);
  out += ", destination: ";
  append_point2(out, s.segment.destination);
  out += " }, acc_length: ";
  append_debug_f64(out, s.acc_length);
  out += " }";
}

// The placing proper, into `out` (cleared first); the public functions wrap
// it in its trace span.
helper::Result<void> project(std::vector<geometry::Point>& out, std::span<const PositionLineSegment> segments,
                             double a0, double z0, double b0, double z1, std::span<const PositionWindow> windows,
                             const LineGating& gating) {
  // Cleared before the gating checks, so a reused buffer holds no points of the pair before when
  // this fails or Cutoff drops the pair.
  out.clear();
  double a = a0;
  double b = b0;
  switch (gating.kind) {
    // Both ends shrink by one factor. For a line of length 100 and a factor of 0.5, distances 60
    // and 200 become 30 and 100.
    case LineGating::Kind::ScaleTo:
      a = a0 * gating.scale_factor;
      b = b0 * gating.scale_factor;
      break;
    // The limit applies to the distances as given, before scaling.
    case LineGating::Kind::ScaleToWithMargin:
      if (a0 > gating.max_accepted_length) return outside_of_line(gating.max_accepted_length, a0);
      if (b0 > gating.max_accepted_length) return outside_of_line(gating.max_accepted_length, b0);
      a = a0 * gating.scale_factor;
      b = b0 * gating.scale_factor;
      break;
    // With a fallback length of 100 and a limit of 110, a distance of 105 is pulled back to 100,
    // while 111 is an error.
    case LineGating::Kind::CutoffWithMargin:
      if (a0 > gating.max_accepted_length) return outside_of_line(gating.max_accepted_length, a0);
      if (b0 > gating.max_accepted_length) return outside_of_line(gating.max_accepted_length, b0);
      a = std::fmin(gating.fallback_length, a0);
      b = std::fmin(gating.fallback_length, b0);
      // fmin prefers the number over NaN; a NaN distance must stay NaN.
      if (std::isnan(a0)) a = a0;
      if (std::isnan(b0)) b = b0;
      break;
    case LineGating::Kind::Cutoff:
      // If either end lies past the line, the whole pair is dropped; it is not clipped at the end
      // of the line. The call still succeeds, and the caller sees an empty `out`.
      if (b0 > gating.fallback_length || a0 > gating.fallback_length) return {};
      break;
  }
  if (windows.empty()) return fail_msg("Start of profile line outside of position line.");
  // A negative or NaN distance lies in no window, so it ends in one of these two errors.
  const auto start = locate_distance(windows, a);
  if (!start) return fail_msg("Start of profile line outside of position line.");
  const auto end = locate_distance(windows, b);
  if (!end) return fail_msg("End of profile line outside of position line.");

  const Point2 A = start->point;
  const Point2 B = end->point;
  out.push_back({A.x, A.y, z0});
  // Two equal ends give a single point. Ends at the same place with different depths go on and
  // give two points, a vertical step.
  if (z0 == z1 && A == B) return {};

  // Adds the line's vertex at the end of segment i, with a depth interpolated by distance. From
  // distance 5 at depth 0 to distance 15 at depth 10, a vertex at distance 10 gets 0 + 5 / 10 * 10
  // = 5. Equal distances fall in the same window, so no vertex is added for them and b - a is not
  // used as a zero divisor.
  const auto add_vertex = [&](std::size_t i) {
    const PositionLineSegment& s = segments[i];
    const double c = s.acc_length + s.segment.length();
    const double z = z0 + (c - a) / (b - a) * (z1 - z0);
    out.push_back({s.segment.destination.x, s.segment.destination.y, z});
  };
  const std::size_t s = start->window;
  const std::size_t e = end->window;
  // Going forward from window 0 to window 2 adds the ends of segments 0 and 1, which are the
  // line's corners between the two points.
  if (s < e) {
    for (std::size_t i = s; i < e; ++i) add_vertex(i);
  } else if (s > e) {
    // Going back from window 2 to window 0 adds the ends of segments 1 and 0, the same corners in
    // reverse. The index stays above `e`, so i - 1 cannot wrap below zero.
    for (std::size_t i = s; i > e; --i) add_vertex(i - 1);
  }
  out.push_back({B.x, B.y, z1});
  return {};
}

}  // namespace

double Segment2::length() const {
  const double dx = destination.x - origin.x;
  const double dy = destination.y - origin.y;
  return std::sqrt(dx * dx + dy * dy);
}

std::string debug(const Point2& p) {
  std::string out;
  append_point2(out, p);
  return out;
}

std::string debug(const PositionLineSegment& s) {
  std::string out;
  append_segment(out, s);
  return out;
}

std::string debug(const LineGating& g) {
  switch (g.kind) {
    case LineGating::Kind::ScaleTo: return "ScaleTo(" + debug_f64(g.scale_factor) + ")";
    case LineGating::Kind::ScaleToWithMargin:
      return fmt::format("ScaleToWithMargin {{ scale_factor: {}, max_accepted_length: {} }}",
                         debug_f64(g.scale_factor), debug_f64(g.max_accepted_length));
    case LineGating::Kind::CutoffWithMargin:
      return fmt::format("CutoffWithMargin {{ fallback_length: {}, max_accepted_length: {} }}",
                         debug_f64(g.fallback_length), debug_f64(g.max_accepted_length));
    case LineGating::Kind::Cutoff:
      return fmt::format("Cutoff {{ fallback_length: {} }}", debug_f64(g.fallback_length));
  }
  return "?";
}

// Follows the pointers of each window, so the segments must still be alive. Segments A, B, C print
// as (A, B), (B, C), with the inner one written twice.
std::string debug(std::span<const PositionWindow> windows) {
  std::string out = "[";
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i > 0) out += ", ";
    out += '(';
    append_segment(out, *windows[i].start);
    out += ", ";
    append_segment(out, *windows[i].end);
    out += ')';
  }
  out += ']';
  return out;
}

// Ignores z and gives each segment the length of the line before it. Points (0, 0), (3, 4), (3,
// 10) give entries at 0 and 5, then a closing entry of zero length at 11.
std::vector<PositionLineSegment> position_line_segments(std::span<const geometry::Point> points) {
  std::vector<PositionLineSegment> out;
  // Fewer than two points make no line. Past this check the loop pushes at least one segment,
  // which out.back() below relies on.
  if (points.size() < 2) return out;
  // n points make n - 1 segments plus the closing entry, so n places are enough.
  out.reserve(points.size());
  double acc = 0.0;
  for (std::size_t k = 1; k < points.size(); ++k) {
    const Segment2 segment{{points[k - 1].x, points[k - 1].y}, {points[k].x, points[k].y}};
    out.push_back({segment, acc});
    acc += segment.length();
  }
  // The closing entry carries the total length and gives the last real segment a partner in
  // position_windows.
  const Point2 end = out.back().segment.destination;
  out.push_back({{end, end}, acc});
  return out;
}

// Relies on the closing entry from position_line_segments; without it the length of the last
// segment would be left out.
double position_line_length(std::span<const PositionLineSegment> segments) {
  return segments.empty() ? 0.0 : segments.back().acc_length;
}

// Window i starts at segment i, and project depends on that when it uses window numbers as segment
// indices. The pointers refer to the caller's list, so growing or moving that list breaks them.
std::vector<PositionWindow> position_windows(std::span<const PositionLineSegment> segments) {
  std::vector<PositionWindow> out;
  if (segments.size() < 2) return out;
  out.reserve(segments.size() - 1);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) out.push_back({&segments[i], &segments[i + 1]});
  return out;
}

// Searches from the start and takes the first window that holds the distance, both ends included.
// A distance right on a shared corner therefore belongs to the earlier window. Returns nothing for
// a distance below zero, past the end or NaN.
std::optional<LocatedPoint> locate_distance(std::span<const PositionWindow> windows, double d) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const PositionLineSegment& s = *windows[i].start;
    // A window of zero length has no direction to place along.
    if (s.acc_length == windows[i].end->acc_length) continue;
    // For a segment that starts at 5 and is 6 long, a distance of 8 gives f = 3 / 6 = 0.5, the
    // middle of the segment. The check above has already passed over the windows where this would
    // divide by zero.
    if (s.acc_length <= d && d <= windows[i].end->acc_length) {
      const Segment2& g = s.segment;
      const double f = (d - s.acc_length) / g.length();
      return LocatedPoint{i, {g.origin.x + f * (g.destination.x - g.origin.x),
                              g.origin.y + f * (g.destination.y - g.origin.y)}};
    }
  }
  return std::nullopt;
}

LineGating line_gating_for(const ProfileGating& gating, double line_length, double largest_distance) {
  // Scaling only shrinks. A line of 100 with a largest distance of 200 gives 0.5, while a largest
  // distance of 80 leaves the scale at 1. With no paper points the largest distance is minus
  // infinity, which also gives 1.
  const double scale = largest_distance > line_length ? line_length / largest_distance : 1.0;
  LineGating out;
  switch (gating.kind) {
    case ProfileGating::Kind::AbsoluteScale:
      out.kind = LineGating::Kind::ScaleTo;
      out.scale_factor = scale;
      break;
    case ProfileGating::Kind::ScaleWithMargin:
      out.kind = LineGating::Kind::ScaleToWithMargin;
      out.scale_factor = scale;
      // The margin is a share of the line's length: 0.1 on a line of 100 accepts distances up to
      // about 110.
      out.max_accepted_length = (gating.margin + 1.0) * line_length;
      break;
    case ProfileGating::Kind::CutoffWithMargin:
      out.kind = LineGating::Kind::CutoffWithMargin;
      out.fallback_length = line_length;
      out.max_accepted_length = (gating.margin + 1.0) * line_length;
      break;
    case ProfileGating::Kind::Cutoff:
      out.kind = LineGating::Kind::Cutoff;
      out.fallback_length = line_length;
      break;
  }
  return out;
}

// Applies to a single distance the same rules as project does to a pair, so point sets and lines
// end up aligned. An empty optional means that Cutoff drops the point, which is not an error. NaN
// passes through, since its comparisons are false, and then fails in locate_distance.
helper::Result<std::optional<double>> map_profile_length(const LineGating& gating, double d) {
  switch (gating.kind) {
    case LineGating::Kind::ScaleTo: return d * gating.scale_factor;
    case LineGating::Kind::ScaleToWithMargin:
      if (d > gating.max_accepted_length) return outside_of_line(gating.max_accepted_length, d);
      return d * gating.scale_factor;
    case LineGating::Kind::CutoffWithMargin:
      if (d > gating.max_accepted_length) return outside_of_line(gating.max_accepted_length, d);
      return d > gating.fallback_length ? gating.fallback_length : d;
    case LineGating::Kind::Cutoff:
      if (d > gating.fallback_length) return std::optional<double>{};
      return d;
  }
  return d;
}

// Gives back a new vector per call; callers that place many pairs can keep one buffer and use the
// form below.
helper::Result<std::vector<geometry::Point>> project_point_to_position_line(
    std::span<const PositionLineSegment> segments, double start_segment_length, double start_depth,
    double end_segment_length, double end_depth, std::span<const PositionWindow> windows,
    const LineGating& gating) {
  std::vector<geometry::Point> out;
  auto placed = project_point_to_position_line_into(out, segments, start_segment_length, start_depth,
                                                    end_segment_length, end_depth, windows, gating);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return out;
}

// On success `out` runs from the start point to the end point with the line's corners between
// them, or is empty when Cutoff dropped the pair. Former contents of `out` are lost either way.
helper::Result<void> project_point_to_position_line_into(std::vector<geometry::Point>& out,
                                                         std::span<const PositionLineSegment> segments,
                                                         double start_segment_length, double start_depth,
                                                         double end_segment_length, double end_depth,
                                                         std::span<const PositionWindow> windows,
                                                         const LineGating& gating) {
  // The span's fields are costly text; build them only when someone listens.
  std::optional<tracing::Span> span;
  if (tracing::enabled(tracing::Level::Info, kTarget)) {
    span.emplace(tracing::Level::Info, kTarget, "project_point_to_position_line",
                 std::vector<tracing::Field>{{"start_segment_length", debug_f64(start_segment_length)},
                                             {"start_depth", debug_f64(start_depth)},
                                             {"end_segment_length", debug_f64(end_segment_length)},
                                             {"end_depth", debug_f64(end_depth)},
                                             {"position_windows", debug(windows)},
                                             {"gating", debug(gating)}});
  }
  auto result =
      project(out, segments, start_segment_length, start_depth, end_segment_length, end_depth, windows, gating);
  // The span object lives until the function returns, so the error is emitted while it is still
  // open.
  if (!result && tracing::enabled(tracing::Level::Error, kTarget)) {
    tracing::emit(tracing::Level::Error, kTarget, "", {{"error", result.error().message()}});
  }
  return result;
}

// Finds the scale and shift per axis that lay the part's box on the line's box. If the line's box
// starts at x = 100 and is 50 wide, and the part's starts at 10 and is 25 wide, the scale is 2 and
// the shift 100 - 20 = 80, so 10 maps to 100 and 35 to 150.
helper::Result<ProfileBoxTransform> profile_box_transform(ProfileGating::Kind gating, double margin,
                                                          std::span<const PositionLineSegment> segments,
                                                          const geometry::BoundingBox& line_box,
                                                          const geometry::BoundingBox& part_box) {
  // Both boxes flat along one axis (everything runs along the other):
  // nothing to stretch there.
  const auto axis_scale = [](double line_extent, double part_extent) {
    // If just the part's box is flat, the division gives infinity and the finite check below
    // refuses it. If just the line's box is flat, the scale is 0 and the part is flattened onto
    // it.
    return line_extent == 0.0 && part_extent == 0.0 ? 1.0 : line_extent / part_extent;
  };
  const double sx = axis_scale(line_box.u.u, part_box.u.u);
  const double sy = axis_scale(line_box.v.v, part_box.v.v);
  const double tx = line_box.o.x - part_box.o.x * sx;
  const double ty = line_box.o.y - part_box.o.y * sy;
  // Cutoff is let through because snapping uses neither scale nor shift for it.
  if (gating != ProfileGating::Kind::Cutoff &&
      !(std::isfinite(sx) && std::isfinite(sy) && std::isfinite(tx) && std::isfinite(ty))) {
    return fail_msg(fmt::format(
        "The part's box cannot be fitted onto the position line's box: scale ({}, {}), translation ({}, {})",
        debug_f64(sx), debug_f64(sy), debug_f64(tx), debug_f64(ty)));
  }
  // Two limits share one margin. With 0.1 and a line of 1000, the shift may be up to 100 and
  // either scale may differ from 1 by up to 0.1.
  if (gating == ProfileGating::Kind::ScaleWithMargin || gating == ProfileGating::Kind::CutoffWithMargin) {
    const double shift = std::sqrt(tx * tx + ty * ty);
    const double accepted = position_line_length(segments) * margin;
    if (shift > accepted) return fail(parser_error::ProfileInputBoxTooShifted{shift, accepted});
    if (std::fabs(sx - 1.0) > margin || std::fabs(sy - 1.0) > margin) {
      return fail(parser_error::ProfileInputBoxTooLarge{{sx, sy}, margin});
    }
  }
  // The snapping tolerance is a twentieth of the shortest real segment, so a shortest segment of
  // 20 allows a distance of 1. Entries of zero length are passed over, as the closing one would
  // otherwise bring the tolerance down to 0.
  double shortest = std::numeric_limits<double>::max();
  for (const auto& s : segments) {
    const double length = s.segment.length();
    if (length > 0.0 && length < shortest) shortest = length;
  }
  return ProfileBoxTransform{gating, {tx, ty, 0.0}, {sx, sy, 0.0}, 0.05 * shortest};
}

// Replaces x and y by the nearest spot on the line and keeps the z of the input point. An empty
// optional comes back just for Cutoff; under the other gatings a point too far away is an error.
helper::Result<std::optional<geometry::Point>> snap_point_to_position_line(
    const ProfileBoxTransform& transform, const geometry::Point& point,
    std::span<const PositionLineSegment> segments) {
  const bool scaled =
      transform.gating == ProfileGating::Kind::AbsoluteScale || transform.gating == ProfileGating::Kind::ScaleWithMargin;
  // The two cutoff gatings test the point where it stands; the box transform moves points for the
  // scaling gatings alone.
  const Point2 q = scaled ? Point2{point.x * transform.scale.x + transform.translation.x,
                                   point.y * transform.scale.y + transform.translation.y}
                          : Point2{point.x, point.y};
  std::optional<Point2> nearest;
  double nearest_distance = 0.0;
  for (const auto& entry : segments) {
    const Point2 o = entry.segment.origin;
    const Point2 d{entry.segment.destination.x - o.x, entry.segment.destination.y - o.y};
    Point2 c = o;
    // A segment of zero length has no direction, and its squared length would be a zero divisor,
    // so its origin stands for it.
    if (!(d.x == 0.0 && d.y == 0.0)) {
      double u = ((q.x - o.x) * d.x + (q.y - o.y) * d.y) / (d.x * d.x + d.y * d.y);
      // Keeps the foot of the perpendicular within the segment. For (0, 0) to (10, 0) and the
      // point (12, 1), u is 1.2 and becomes 1, so the nearest spot is the end (10, 0).
      u = std::clamp(u, 0.0, 1.0);
      c = {o.x + u * d.x, o.y + u * d.y};
    }
    const double distance = std::sqrt((q.x - c.x) * (q.x - c.x) + (q.y - c.y) * (q.y - c.y));
    // The strict comparison keeps the earlier segment on a tie, for example at a shared corner.
    if (!nearest || distance < nearest_distance) {
      nearest = c;
      nearest_distance = distance;
    }
  }
  // A distance equal to the tolerance is still accepted. An empty segment list leaves `nearest`
  // unset and counts as too far away.
  if (nearest && transform.epsilon_distance >= nearest_distance) {
    return geometry::Point{nearest->x, nearest->y, point.z};
  }
  if (transform.gating == ProfileGating::Kind::Cutoff) return std::optional<geometry::Point>{};
  return fail(parser_error::ProfilePointOutsideOfEpsilonDistance{transform.epsilon_distance, nearest_distance});
}

}  // namespace oxa::parsers::profile_parser
