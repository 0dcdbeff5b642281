/*
 * Finds the lowest and highest coordinates in a point list and writes the geometry records as
 * debug text. The append functions add to the end of the caller's string, so a nested record such
 * as a bounding box is printed by calling the overloads for its fields in turn.
 */
#include "oxa/geometry/records.hpp"

#include <fmt/format.h>

#include "oxa/helper/floats.hpp"

namespace oxa::geometry {

using helper::append_debug_f64;

// Each component is tracked on its own, so the two results need not be points of the list: (0, 5,
// 0) and (3, 1, 0) give (0, 1, 0) and (3, 5, 0).
std::optional<std::pair<Point, Point>> min_max_of_points(const Point* points, std::size_t count) {
  // Must come before the reads of points[0]; an empty list has no extremes.
  if (count == 0) return std::nullopt;
  Point lo = points[0];
  Point hi = points[0];
  for (std::size_t i = 1; i < count; ++i) {
    const Point& p = points[i];
    // Strict comparisons: a NaN component never replaces the running value.
    if (p.x < lo.x) lo.x = p.x;
    if (p.y < lo.y) lo.y = p.y;
    if (p.z < lo.z) lo.z = p.z;
    if (p.x > hi.x) hi.x = p.x;
    if (p.y > hi.y) hi.y = p.y;
    if (p.z > hi.z) hi.z = p.z;
  }
  return std::pair{lo, hi};
}

// data() may be null for an empty vector, which is fine because the count is tested before any
// read.
std::optional<std::pair<Point, Point>> min_max_of_points(const std::vector<Point>& points) {
  return min_max_of_points(points.data(), points.size());
}

void append_debug(std::string& out, const Point& p) {
  out += "Point { x: ";
  append_debug_f64(out, p.x);
  out += ", y: ";
  append_debug_f64(out, p.y);
  out += ", z: ";
  append_debug_f64(out, p.z);
  out += " }";
}

// Prints under the name Point, just like the floating-point record. The doubled braces are how fmt
// writes a literal brace.
void append_debug(std::string& out, const IntPoint& p) {
  fmt::format_to(std::back_inserter(out), "Point {{ x: {}, y: {}, z: {} }}", p.x, p.y, p.z);
}

void append_debug(std::string& out, const Vec3& v) {
  out += "Vec3 { u: ";
  append_debug_f64(out, v.u);
  out += ", v: ";
  append_debug_f64(out, v.v);
  out += ", w: ";
  append_debug_f64(out, v.w);
  out += " }";
}

void append_debug(std::string& out, const Triangle& t) {
  fmt::format_to(std::back_inserter(out), "Triangle {{ vertices: [{}, {}, {}] }}", t.vertices[0], t.vertices[1],
                 t.vertices[2]);
}

void append_debug(std::string& out, const BoundingBox& b) {
  out += "BoundingBox { o: ";
  append_debug(out, b.o);
  out += ", u: ";
  append_debug(out, b.u);
  out += ", v: ";
  append_debug(out, b.v);
  out += ", w: ";
  append_debug(out, b.w);
  out += " }";
}

void append_debug(std::string& out, const GridBound& b) {
  out += "GridBound { lower: ";
  append_debug(out, b.lower);
  out += ", upper: ";
  append_debug(out, b.upper);
  out += " }";
}

// Keeps the text on one line and its end recognisable: quotes, backslashes and control characters
// are escaped.
void append_debug_quoted(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters. With it, UTF-8 text passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace oxa::geometry
