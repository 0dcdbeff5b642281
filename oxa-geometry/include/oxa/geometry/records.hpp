#pragma once
// Plain value records exchanged by the readers, the in-memory geometry and
// the upload side. The protocol messages of the same names are separate
// types, converted at the protocol edge.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxa::geometry {

struct GridBound;
struct GridOrientation;
struct SplitNode;
struct IjkSplitNode;
template <class P>
class BufferedMesh;

// A position; with integer coordinates it is the corner of a grid bound.
template <class T>
struct BasicPoint {
  T x{};
  T y{};
  T z{};
  friend bool operator==(const BasicPoint&, const BasicPoint&) = default;
};
using Point = BasicPoint<double>;
using IntPoint = BasicPoint<std::int64_t>;

struct Vec3 {
  double u{};
  double v{};
  double w{};
  friend bool operator==(const Vec3&, const Vec3&) = default;
};

// Three vertex indices into a vertex list.
struct Triangle {
  std::array<std::uint64_t, 3> vertices{};
  friend bool operator==(const Triangle&, const Triangle&) = default;
};

// An oriented box: o + a*u + b*v + c*w for a, b, c in [0, 1].
struct BoundingBox {
  Point o;
  Vec3 u;
  Vec3 v;
  Vec3 w;
  friend bool operator==(const BoundingBox&, const BoundingBox&) = default;

  // The box of a grid: corner at the lower index, edges spanning the extents.
  static BoundingBox from_grid(const GridBound& bound, const Point& origin, const GridOrientation& orientation);
  // The axis-aligned box of a mesh's vertices; all zero without vertices
  // (defined in buffered_mesh.hpp).
  template <class P>
  static BoundingBox from_points(const BufferedMesh<P>& mesh);
};

// Index range of a structured grid: lower inclusive, upper exclusive.
struct GridBound {
  IntPoint lower;
  IntPoint upper;
  friend bool operator==(const GridBound&, const GridBound&) = default;

  // |upper - lower| per axis (i, j, k). Always representable: the difference
  // of two signed 64-bit values fits an unsigned one.
  std::array<std::uint64_t, 3> extents() const;
  // ni * nj * nk, or nothing when the product does not fit 64 bits.
  std::optional<std::uint64_t> node_count() const;
  // The node's linear index, i fastest, or nothing when it lies outside
  // the bound or its index does not fit.
  static std::optional<SplitNode> linear_index(const IjkSplitNode& node, const GridBound& bound);
};

// Component-wise minimum and maximum; nothing for an empty list. A NaN
// component of a later point never wins a comparison, one of the first point stays.
std::optional<std::pair<Point, Point>> min_max_of_points(const std::vector<Point>& points);
std::optional<std::pair<Point, Point>> min_max_of_points(const Point* points, std::size_t count);

// Debug forms: `Point { x: 1.0, y: 2.0, z: 0.5 }`, `Triangle { vertices: [0, 1, 2] }`.
void append_debug(std::string& out, const Point& p);
void append_debug(std::string& out, const IntPoint& p);
void append_debug(std::string& out, const Vec3& v);
void append_debug(std::string& out, const Triangle& t);
void append_debug(std::string& out, const BoundingBox& b);
void append_debug(std::string& out, const GridBound& b);
// Appends a text in double quotes with the escapes of the debug form.
void append_debug_quoted(std::string& out, const std::string& text);

template <class R>
std::string debug(const R& record) {
  std::string out;
  append_debug(out, record);
  return out;
}

}  // namespace oxa::geometry
