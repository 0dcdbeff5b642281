#pragma once
// The error enumeration of the geometry model. Each variant has a fixed
// display text; `into_report` wraps one into an error report that records
// where it was raised.
#include <array>
#include <cstdint>
#include <source_location>
#include <string>
#include <variant>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"

namespace oxa::geometry {

using helper::Report;
using helper::Result;

namespace geometry_error {
struct PropertyTypeMismatch {};
struct StreamExhausted {};
struct NotEnoughPointsForConcaveHull {};
struct PropertyNotFound {};
struct NamedPropertyNotFound { std::string name; };
struct BrokenConcaveHull {};
struct NoPartsForCollection { std::string feature_name; std::int64_t feature_id{}; };
struct EmptyCollection {};
struct InvalidRegionFlags {};
struct InvalidGridOrientation { std::array<Vec3, 3> axis{}; };
struct InvalidSGrid { std::string msg; };
struct InvalidSGridPropertyOutputType {};
struct InvalidElevationGrid { std::string msg; };
struct InvalidHex { std::string hex; };
struct InvalidGeologicalProfile { std::uint64_t line_idx{}; std::string msg; };
struct NormalizedZeroNormal {};
struct DegeneratedTriangle { Triangle broken; std::array<Point, 3> vertices{}; };
}  // namespace geometry_error

class GeometryError {
 public:
  // In the order of their numbers (0 to 16).
  using Variant = std::variant<
      geometry_error::PropertyTypeMismatch, geometry_error::StreamExhausted,
      geometry_error::NotEnoughPointsForConcaveHull, geometry_error::PropertyNotFound,
      geometry_error::NamedPropertyNotFound, geometry_error::BrokenConcaveHull,
      geometry_error::NoPartsForCollection, geometry_error::EmptyCollection,
      geometry_error::InvalidRegionFlags, geometry_error::InvalidGridOrientation,
      geometry_error::InvalidSGrid, geometry_error::InvalidSGridPropertyOutputType,
      geometry_error::InvalidElevationGrid, geometry_error::InvalidHex,
      geometry_error::InvalidGeologicalProfile, geometry_error::NormalizedZeroNormal,
      geometry_error::DegeneratedTriangle>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  GeometryError(V v) : value_(std::move(v)) {}  // NOLINT: variants convert implicitly

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class V>
  const V* as() const { return std::get_if<V>(&value_); }

  // The fixed display text with the fields filled in.
  std::string to_string() const;
  // Variant name, then its fields in braces.
  std::string to_debug() const;

  Report into_report(std::source_location where = std::source_location::current()) &&;
  Report into_report(std::source_location where = std::source_location::current()) const&;

 private:
  Variant value_;
};

inline std::string display(const GeometryError& e) { return e.to_string(); }
inline std::string debug(const GeometryError& e) { return e.to_debug(); }

// Shorthand for a failed result holding a geometry error.
inline std::unexpected<Report> fail(GeometryError e,
                                    std::source_location where = std::source_location::current()) {
  return std::unexpected(std::move(e).into_report(where));
}

}  // namespace oxa::geometry
