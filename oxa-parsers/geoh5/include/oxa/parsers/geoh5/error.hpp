#pragma once
// The errors of the geoh5 reader that are its own; failures of the HDF5
// library travel as helper::hdf5::Hdf5Error.
#include <cstdint>
#include <string>

namespace oxa::parsers::geoh5 {

struct Geoh5Error {
  enum class Kind : std::uint8_t {
    InvalidPath,          // "Invalid path: <detail>"
    UnknownGeometry,      // "Could not determine geometry type for \"<detail>\"."
    EmptyContainer,       // "Empty attribute container."
    ColorProperty,        // "Color properties are unsupported."
    UnsupportedProperty,  // "Unknown unsupported property type in GeoH5"
    Combination,          // "Unsupported combination of property and datatype for \"<detail>\""
    NotInteger,           // "Expected an integer property, got: \"<detail>\""
    CellIndex,            // "Cell index out of range: <detail>"
    ValueCount,           // "Property value count does not match: <detail>"
  };
  Kind kind{Kind::InvalidPath};
  std::string detail;
};

std::string display(const Geoh5Error& e);

}  // namespace oxa::parsers::geoh5
