#pragma once
// The surface syntax of SFS and SFSPLUS text: the openings of geometries,
// coordinate and index tuples, and the value tuples of a property file.
// Every reader works on text that may end anywhere, so each tells success,
// "incomplete" (more text could make the item readable) and failure apart,
// and consumes nothing unless it succeeds.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"

namespace oxa::parsers::sfs {

// The code of a keyword and of an entry of the open-geometry stack.
enum class SfsGeometryCode : std::uint8_t {
  Point = 0,
  LineString = 1,
  Polygon = 2,
  PolyhedralSurface = 3,
  Triangle = 4,
  Tin = 5,
  MultiPoint = 6,
  MultiLineString = 7,
  MultiPolygon = 8,
  GeometryCollection = 9,
  TriangleNet = 10,
  TetrahedronNet = 11,
  TriangleElements = 12,
  TetrahedronElements = 13,
  None = 14,  // an empty stack, and the code of an EMPTY opening
};

enum class ScanOutcome : std::uint8_t { Incomplete, Failure };

template <class T>
struct Read {
  T value;
  std::string_view rest;
};
template <class T>
using ReadResult = std::variant<Read<T>, ScanOutcome>;

struct Opening {
  SfsGeometryCode code{SfsGeometryCode::None};
  bool three_d = false;
};

// A keyword (with the blank that must follow it) and an optional "z ".
ReadResult<Opening> check_geometry(std::string_view text);

// An opening: keyword, optional "z ", then "(" or "EMPTY" (code None).
// `enclosing` is None for a main geometry and GeometryCollection for a
// member of one.
helper::Result<Read<Opening>> parse_geometry_opening(std::string_view text, SfsGeometryCode enclosing,
                                                     bool nets_allowed);

// Blank-separated coordinates with an optional blank before and after; a
// 2D point gets z = 0.
ReadResult<geometry::Point> parse_point_2d(std::string_view text);
ReadResult<geometry::Point> parse_point_3d(std::string_view text);

// Blank-separated vertex numbers; a triangle's fourth number is 0.
using NetElement = std::array<std::uint64_t, 4>;
ReadResult<NetElement> parse_triangle_indices(std::string_view text);
ReadResult<NetElement> parse_tetrahedron_indices(std::string_view text);

// What a property column reads.
enum class SfsValueKind : std::uint8_t { Float64 = 0, Float32 = 1, Int64 = 2, Bool = 3, String = 4 };

using SfsValue = std::variant<std::optional<double>, std::optional<float>, std::optional<std::int64_t>, bool,
                              std::string>;

struct ValueTuple {
  std::vector<SfsValue> values;
  bool closed = false;  // the last value was followed by ")"
};

// One value per kind, each followed by ";" or, for the section's last
// value, ")". Empty numbers are missing values.
ReadResult<ValueTuple> parse_value_tuple(std::string_view text, std::span<const SfsValueKind> kinds);
// The same into `tuple`, whose room is reused from tuple to tuple; on
// anything but success its content is unspecified.
ReadResult<bool> parse_value_tuple_into(std::string_view text, std::span<const SfsValueKind> kinds, ValueTuple& tuple);

// A float as the format writes it, also "nan", "inf" and "infinity" in any
// case; incomplete when the text ends inside it.
ReadResult<double> parse_sfs_float(std::string_view text);

}  // namespace oxa::parsers::sfs
