#pragma once
// The errors of the VTK reader: its own fixed texts, and the errors of the
// VTK file library carried as causes.
#include <cstdint>
#include <source_location>
#include <string>
#include <utility>

#include "oxa/helper/report.hpp"
#include "vav_id/error.hpp"
#include "vav_id/model/error.hpp"

namespace oxa::parsers::vtk {

enum class VtkReaderErrorKind : std::uint8_t {
  NoFileExtension,         // "No file extension could be extracted"
  EmptyGeometry,           // "Empty geometry"
  CellTypesNotEqual,       // "Cell types are not equal"
  UnsupportedCellType,     // "Unsupported geometry (cell) type: {detail}"
  UnsupportedGeometryType, // "Unsupported geometry type"
  MultipleDataTypes,       // "Contains multiple data types"
  UnsupportedPointType,    // "Unsupported point coordinate type"
  CoordinatesNotTriples,   // "Number of coordinates not divisible by 3"
  UnsupportedGeometry,     // "Input geometry type is not supported by the vtk parser."
  UnexpectedData,          // "Unexpected Data"
  NoData,                  // "File does not contain data"
  MultiplePieces,          // "File contains multiple pieces"
  PropertyMismatch,        // "Mismatch between input and target property containers encountered."
  UnsupportedVectorType,   // "Encountered unsupported vector property type: {detail}"
  UnsupportedInputType,    // "Encountered unsupported input property type: {detail}"
  BrokenCellList,          // "The cell list is damaged: {detail}"
  PointIndexOutOfRange,    // "A cell refers to a point that does not exist: {detail}"
  CellTooShort,            // "A cell has too few points for its kind: {detail}"
  ValueCountMismatch,      // "Array does not hold one value per element: {detail}"
  IrregularQuadGrid,       // "The quad cells do not form a regular grid: {detail}"
  PointCountMismatch,      // "The number of points does not match the grid's extent: {detail}"
};

struct VtkReaderError {
  VtkReaderErrorKind kind;
  std::string detail;  // the placeholder's text, where the kind has one
  friend bool operator==(const VtkReaderError&, const VtkReaderError&) = default;
};

std::string display(const VtkReaderError& e);
std::string debug(const VtkReaderError& e);

// An error of the VTK file library as the cause of a report; its text is the
// library error's own.
struct VtkLibraryError {
  vav_id::VtkError error;
};
struct VtkModelError {
  vav_id::model::ModelError error;
};
std::string display(const VtkLibraryError& e);
std::string debug(const VtkLibraryError& e);
std::string display(const VtkModelError& e);
std::string debug(const VtkModelError& e);

inline std::unexpected<helper::Report> fail(VtkReaderErrorKind kind, std::string detail = {},
                                            std::source_location where = std::source_location::current()) {
  return std::unexpected(helper::Report::from(VtkReaderError{kind, std::move(detail)}, where));
}

}  // namespace oxa::parsers::vtk
