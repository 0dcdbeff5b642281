/*
 * Turns a Geoh5Error into the text a user reads, choosing the sentence by its kind and adding the
 * detail for the kinds that name a path, property or number.
 */
#include "oxa/parsers/geoh5/error.hpp"

namespace oxa::parsers::geoh5 {

std::string display(const Geoh5Error& e) {
  using K = Geoh5Error::Kind;
  switch (e.kind) {
    case K::InvalidPath: return "Invalid path: " + e.detail;
    case K::UnknownGeometry: return "Could not determine geometry type for \"" + e.detail + "\".";
    case K::EmptyContainer: return "Empty attribute container.";
    case K::ColorProperty: return "Color properties are unsupported.";
    case K::UnsupportedProperty: return "Unknown unsupported property type in GeoH5";
    case K::Combination: return "Unsupported combination of property and datatype for \"" + e.detail + "\"";
    case K::NotInteger: return "Expected an integer property, got: \"" + e.detail + "\"";
    case K::CellIndex: return "Cell index out of range: " + e.detail;
    case K::ValueCount: return "Property value count does not match: " + e.detail;
  }
  // Every case returns, so only a kind value without a case gets here. With no default label, a
  // compiler can warn when a new kind is left out.
  return "geoh5 error";
}

}  // namespace oxa::parsers::geoh5
