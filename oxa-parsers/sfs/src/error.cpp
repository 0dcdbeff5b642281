/*
 * Turns an error value into its message text. Most kinds map to a fixed string; a few format the
 * error's number, and one also its length. The fail helpers in the header wrap the same value in a
 * report, so a message can only be as precise as the fields filled in when the error was raised.
 */
#include "oxa/parsers/sfs/error.hpp"

#include <fmt/format.h>

namespace oxa::parsers::sfs {

// Every enumerator has a case and there is no default label, so a compiler that warns about
// unhandled enumerators can point out a new kind without a text. The fail overload that takes only
// a kind sets number and length to 0, so the kinds formatted with them need the overload taking a
// whole SfsError; otherwise the message would name vertex or index 0.
std::string display(const SfsError& e) {
  switch (e.kind) {
    // parse_geometry_opening raises this both for text that stops too soon and for an unknown
    // keyword, which is why the wording covers two causes.
    case SfsErrorKind::EarlyEnd: return "early End of Buffer or wrong fileformat";
    // The keyword itself was readable here, but neither "(" nor "EMPTY" came after it.
    case SfsErrorKind::AfterKeyword: return "wrong file format (after check_geometry)";
    case SfsErrorKind::CollectionInCollection: return "wrong file format (found GeometryColl in GeometryColl)";
    case SfsErrorKind::NetsOnlyInSfsPlus: return "Trianglenet/Tetrahedronnet only supported in SFSP";
    case SfsErrorKind::No3dPoint: return "neither 3D point nor EMPTY found in Linestring/SinglePoint";
    case SfsErrorKind::No2dPoint: return "neither 2D point nor EMPTY found in Linestring/SinglePoint";
    case SfsErrorKind::PointWithoutParen: return "incorrect file format! point z is missing right paren after its 3D point";
    case SfsErrorKind::TwoDimensionalNet: return "2D not implemented for this type";
    case SfsErrorKind::MissingIndex: return "incomplete or missing index";
    case SfsErrorKind::StackEmpty: return "Statestack empty but further data found! Too many closing delimiters in Parsed File?";
    case SfsErrorKind::WrongState: return "incorrect main_geometry_state or sub_geometry";
    case SfsErrorKind::TooFewForTriangle: return "too few points to build a triangle";
    case SfsErrorKind::TooFewForTetrahedron: return "too few points to build a Tetrahedralsurface";
    case SfsErrorKind::CollectionAsMain: return "not implemented";
    case SfsErrorKind::GeometryIdle: return "parsing error - infinite loop catch (buffer has not consumed any bytes for too long)";
    // Differs from the GeometryIdle text only by the missing blank before the parenthesis, so
    // comparing whole strings still tells the two apart.
    case SfsErrorKind::PropertyIdle: return "parsing error - infinite loop catch(buffer has not consumed any bytes for too long)";
    case SfsErrorKind::UnknownReturnReason: return "unknown return reason";
    // The comment on map_property_types quotes this text word for word, so the two have to change
    // together.
    case SfsErrorKind::UnsupportedColumnType: return "SFS parser supports only Long Float, Int, Sting and Bool properties.";
    case SfsErrorKind::ValueMismatch: return "Property and container are mismatched in SFS parser.";
    case SfsErrorKind::NoGeometry: return "No geometries were parsed in SFS parser.";
    case SfsErrorKind::EmptyGeometry: return "Parsed SFS file contains an empty geometry and will not be stored.";
    case SfsErrorKind::NoExtension: return "Invalid filename (no extension)";
    case SfsErrorKind::LineNotUtf8: return "stream did not contain valid UTF-8";
    case SfsErrorKind::MissingLeftParen: return "Missing initial left paren";
    case SfsErrorKind::InvalidPropertyFile: return "Invalid property file";
    case SfsErrorKind::CountsDiffer: return "Property types and names do not match: Something is missing.";
    case SfsErrorKind::UnknownPropertyType: return "Unknown property type detected.";
    case SfsErrorKind::InvalidGeometry: return "Invalid SFS geometry.";
    case SfsErrorKind::HeaderRefused: return "Malformated SFS file. Cannot parse header.";
    case SfsErrorKind::VertexNotFound: return fmt::format("Vertexindex {} not found", e.number);
    case SfsErrorKind::NoDimensionForState:
      // The text holds a line break and tabs, so this message spans two lines wherever it is
      // printed.
      return "wrong usage of Statemachine! /\n\t\t\t\tadding states disallowed for uninitialized dimensions, define "
             "dimensions first!";
    case SfsErrorKind::NoDimension: return "Error occurred: ParseError(\"Asked for dimension when none was set\")";
    case SfsErrorKind::BadValueTuple:
      return "property values arent float OR /\n\t\t\t\t\tproperty data is no multiple of properties";
    case SfsErrorKind::InvalidUtf8:
      // With length 2 and number 7 this reads "invalid utf-8 sequence of 2 bytes from index 7".
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e.length, e.number);
    case SfsErrorKind::IncompleteUtf8: return fmt::format("incomplete utf-8 byte sequence from index {}", e.number);
    case SfsErrorKind::ReadFailed: return "failed to read the file";
    case SfsErrorKind::NonFiniteCoordinate:
      return fmt::format("vertex {} has a coordinate that is not a finite number", e.number);
  }
  // Reached only when kind holds a value outside the enumerators, for example after a cast.
  return "unknown SFS error";
}

}  // namespace oxa::parsers::sfs
