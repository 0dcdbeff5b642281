/*
 * Turns a geometry error into text in two forms and wraps it in a Report. to_string gives a
 * sentence for people, while to_debug gives the name of the alternative with its fields. Both
 * visit the same variant, so a new kind of error needs a lambda in each. into_report hands the
 * error itself to the Report, not just its message.
 */
#include "oxa/geometry/error.hpp"

#include <fmt/format.h>

namespace oxa::geometry {
namespace ge = geometry_error;

namespace {

// Lets one std::visit call take a lambda per kind of error. None of the lambdas here is generic,
// so a kind left out is a build error and not an empty message.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce an aggregate's arguments without a guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Prints the three vectors as one bracketed list, separated by commas, for the debug form of
// InvalidGridOrientation.
void append_axes(std::string& out, const std::array<Vec3, 3>& axis) {
  out += '[';
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) out += ", ";
    append_debug(out, axis[i]);
  }
  out += ']';
}

// Serves both texts of DegeneratedTriangle, so the corners look the same in the message and in the
// debug form.
void append_points(std::string& out, const std::array<Point, 3>& points) {
  out += '[';
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) out += ", ";
    append_debug(out, points[i]);
  }
  out += ']';
}

}  // namespace

std::string GeometryError::to_string() const {
  // std::visit needs the same return type from every lambda, hence the explicit std::string on
  // those that return a literal; they would otherwise yield a const char pointer.
  return std::visit(
      Overloaded{
          [](const ge::PropertyTypeMismatch&) -> std::string { return "Mismatch between property type and values"; },
          [](const ge::StreamExhausted&) -> std::string { return "Try to pull an already exhausted stream again"; },
          [](const ge::NotEnoughPointsForConcaveHull&) -> std::string {
            return "Cannot calculate the concave hull for less than 3 vertices";
          },
          [](const ge::PropertyNotFound&) -> std::string { return "Desired property was not found"; },
          [](const ge::NamedPropertyNotFound& e) { return fmt::format("Property by the name of \"{}\" not found.", e.name); },
          [](const ge::BrokenConcaveHull&) -> std::string {
            return "Was not able to calculate the geometry hull of this object.";
          },
          [](const ge::NoPartsForCollection& e) {
            return fmt::format(
                "At least one tile is required to create the collection from parts for geometry \"{} ({})\".",
                e.feature_name, e.feature_id);
          },
          [](const ge::EmptyCollection&) -> std::string { return "The collection is empty."; },
          [](const ge::InvalidRegionFlags&) -> std::string { return "Voxet Region Flags data is corrupt."; },
          [](const ge::InvalidGridOrientation&) -> std::string {
            return "Parallel vectors are not valid to describe a Grid.";
          },
          [](const ge::InvalidSGrid& e) { return fmt::format("Invalid SGrid: {}", e.msg); },
          [](const ge::InvalidSGridPropertyOutputType&) -> std::string {
            return "It is currently not possible to create this output for point-based properties.";
          },
          [](const ge::InvalidElevationGrid& e) {
            return fmt::format("Voxet is not a valid elevation grid ({})", e.msg);
          },
          [](const ge::InvalidHex& e) { return fmt::format("Invalid hex code: {}", e.hex); },
          [](const ge::InvalidGeologicalProfile& e) {
            return fmt::format("Invalid geological profile line {}: {}", e.line_idx, e.msg);
          },
          [](const ge::NormalizedZeroNormal&) -> std::string {
            return "Tried to normalize a zero normal. This might indicate that a geometry contains alternating "
                   "normals";
          },
          [](const ge::DegeneratedTriangle& e) {
            // Built by appending, because the debug printers write into an existing string. The
            // message takes two lines: the vector first, then the three corners, indented by a
            // tab.
            std::string out = "Encountered a degenerated triangle: ";
            append_debug(out, e.broken);
            out += "\n\t ";
            append_points(out, e.vertices);
            return out;
          },
      },
      value_);
}

// Errors without data print just their name; the others add their fields in braces, as in
// "InvalidSGrid { msg: ... }". Texts from outside go through append_debug_quoted, numbers through
// fmt.
std::string GeometryError::to_debug() const {
  return std::visit(
      Overloaded{
          [](const ge::PropertyTypeMismatch&) -> std::string { return "PropertyTypeMismatch"; },
          [](const ge::StreamExhausted&) -> std::string { return "StreamExhausted"; },
          [](const ge::NotEnoughPointsForConcaveHull&) -> std::string { return "NotEnoughPointsForConcaveHull"; },
          [](const ge::PropertyNotFound&) -> std::string { return "PropertyNotFound"; },
          [](const ge::NamedPropertyNotFound& e) {
            std::string out = "NamedPropertyNotFound { name: ";
            append_debug_quoted(out, e.name);
            return out + " }";
          },
          [](const ge::BrokenConcaveHull&) -> std::string { return "BrokenConcaveHull"; },
          [](const ge::NoPartsForCollection& e) {
            std::string out = "NoPartsForCollection { feature_name: ";
            append_debug_quoted(out, e.feature_name);
            // fmt reads a doubled brace as one literal brace, so this ends in " }" like the plain
            // strings nearby. Moving text between a format string and a plain one means changing
            // the braces.
            return out + fmt::format(", feature_id: {} }}", e.feature_id);
          },
          [](const ge::EmptyCollection&) -> std::string { return "EmptyCollection"; },
          [](const ge::InvalidRegionFlags&) -> std::string { return "InvalidRegionFlags"; },
          [](const ge::InvalidGridOrientation& e) {
            std::string out = "InvalidGridOrientation { axis: ";
            append_axes(out, e.axis);
            return out + " }";
          },
          [](const ge::InvalidSGrid& e) {
            std::string out = "InvalidSGrid { msg: ";
            append_debug_quoted(out, e.msg);
            return out + " }";
          },
          [](const ge::InvalidSGridPropertyOutputType&) -> std::string { return "InvalidSGridPropertyOutputType"; },
          [](const ge::InvalidElevationGrid& e) {
            std::string out = "InvalidElevationGrid { msg: ";
            append_debug_quoted(out, e.msg);
            return out + " }";
          },
          [](const ge::InvalidHex& e) {
            std::string out = "InvalidHex { hex: ";
            append_debug_quoted(out, e.hex);
            return out + " }";
          },
          [](const ge::InvalidGeologicalProfile& e) {
            // Only the opening part is a format string, with its brace doubled; the closing " }"
            // below is appended as plain text and stays single.
            std::string out = fmt::format("InvalidGeologicalProfile {{ line_idx: {}, msg: ", e.line_idx);
            append_debug_quoted(out, e.msg);
            return out + " }";
          },
          [](const ge::NormalizedZeroNormal&) -> std::string { return "NormalizedZeroNormal"; },
          [](const ge::DegeneratedTriangle& e) {
            // The field names are spelled out by hand, so renaming a member does not change this
            // text.
            std::string out = "DegeneratedTriangle { broken: ";
            append_debug(out, e.broken);
            out += ", vertices: ";
            append_points(out, e.vertices);
            return out + " }";
          },
      },
      value_);
}

// Chosen for temporaries and moved errors: the error is moved into the report, so its strings need
// no copy. `where` is passed on, so that the report gets the caller's location and not this line.
Report GeometryError::into_report(std::source_location where) && { return Report::from(std::move(*this), where); }

// Chosen for an error that is still needed: it is copied, and the original remains usable.
Report GeometryError::into_report(std::source_location where) const& { return Report::from(*this, where); }

}  // namespace oxa::geometry
