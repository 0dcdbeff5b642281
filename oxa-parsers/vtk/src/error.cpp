/*
 * Turns the VTK reader's three error types into text, each in a display form for messages and a
 * debug form. A VtkReaderError is worded here, from a sentence chosen by its kind followed by its
 * detail. The other two wrap an error that words itself, writing into a string sink whose text is
 * returned. No state is shared, so calls are independent.
 */
#include "oxa/parsers/vtk/error.hpp"

#include <string_view>

#include "vav_id/render.hpp"

namespace oxa::parsers::vtk {
namespace {

// The views point at string literals, so they stay valid after the return. A text ending in ": "
// expects a detail straight after it; a new kind that carries a detail needs the same ending.
std::string_view fixed_text(VtkReaderErrorKind kind) {
  switch (kind) {
    case VtkReaderErrorKind::NoFileExtension: return "No file extension could be extracted";
    case VtkReaderErrorKind::EmptyGeometry: return "Empty geometry";
    case VtkReaderErrorKind::CellTypesNotEqual: return "Cell types are not equal";
    case VtkReaderErrorKind::UnsupportedCellType: return "Unsupported geometry (cell) type: ";
    case VtkReaderErrorKind::UnsupportedGeometryType: return "Unsupported geometry type";
    case VtkReaderErrorKind::MultipleDataTypes: return "Contains multiple data types";
    case VtkReaderErrorKind::UnsupportedPointType: return "Unsupported point coordinate type";
    case VtkReaderErrorKind::CoordinatesNotTriples: return "Number of coordinates not divisible by 3";
    case VtkReaderErrorKind::UnsupportedGeometry: return "Input geometry type is not supported by the vtk parser.";
    case VtkReaderErrorKind::UnexpectedData: return "Unexpected Data";
    case VtkReaderErrorKind::NoData: return "File does not contain data";
    case VtkReaderErrorKind::MultiplePieces: return "File contains multiple pieces";
    case VtkReaderErrorKind::PropertyMismatch:
      return "Mismatch between input and target property containers encountered.";
    case VtkReaderErrorKind::UnsupportedVectorType: return "Encountered unsupported vector property type: ";
    case VtkReaderErrorKind::UnsupportedInputType: return "Encountered unsupported input property type: ";
    case VtkReaderErrorKind::BrokenCellList: return "The cell list is damaged: ";
    case VtkReaderErrorKind::PointIndexOutOfRange: return "A cell refers to a point that does not exist: ";
    case VtkReaderErrorKind::CellTooShort: return "A cell has too few points for its kind: ";
    case VtkReaderErrorKind::ValueCountMismatch: return "Array does not hold one value per element: ";
    case VtkReaderErrorKind::IrregularQuadGrid: return "The quad cells do not form a regular grid: ";
    case VtkReaderErrorKind::PointCountMismatch: return "The number of points does not match the grid's extent: ";
  }
  // Reached only when `kind` matches no case above, such as an integer cast to the enum.
  return "Unknown VTK reader error";
}

// The sink is local, so each call starts from empty text.
std::string render_display(const vav_id::ErrorValue& e) {
  vav_id::StringSink sink;
  (void)e.display(sink);
  return sink.text();
}

std::string render_debug(const vav_id::ErrorValue& e) {
  vav_id::StringSink sink;
  (void)e.debug(sink);
  return sink.text();
}

}  // namespace

// The detail is appended without a separator: CellTooShort with "cell 7 has 2 points" gives "A
// cell has too few points for its kind: cell 7 has 2 points".
std::string display(const VtkReaderError& e) { return std::string(fixed_text(e.kind)) + e.detail; }
std::string debug(const VtkReaderError& e) {
  // The kind appears as its enumerator's number, so reordering the enum changes this text.
  return "VtkReaderError(" + std::to_string(static_cast<int>(e.kind)) + ", \"" + e.detail + "\")";
}
std::string display(const VtkLibraryError& e) { return render_display(e.error); }
std::string debug(const VtkLibraryError& e) { return render_debug(e.error); }
std::string display(const VtkModelError& e) { return render_display(e.error); }
std::string debug(const VtkModelError& e) { return render_debug(e.error); }

}  // namespace oxa::parsers::vtk
