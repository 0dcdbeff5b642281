#pragma once
// Turning the records of a VTK XML file into the document model: the root's
// type is checked against its data-set element, and every array of a serial
// piece is decoded at once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vav_id/model/document.hpp"
#include "vav_id/xml/decode.hpp"
#include "vav_id/xml/error.hpp"
#include "vav_id/xml/records.hpp"

namespace vav_id::xml {

// Consumes the record. The document has no file path and an empty title.
std::expected<model::VtkDocument, XmlError> vtk_file_to_document(VTKFile file);

// The lists of an unstructured grid's one piece that a reader streaming them
// needs not have decoded: its points and its cell list, left in their Base64
// text, checked as the conversion checks them.
struct StreamedLists {
  std::optional<PlainArray> points;
  struct Cells {
    PlainArray offsets;       // one per cell, without a leading 0
    PlainArray connectivity;  // offsets' last value of them
    bool ordered = true;      // no offset below the one before it
  };
  std::optional<Cells> cells;
};

struct StreamedDocument {
  // What vtk_file_to_document gives, except that the lists named in
  // `streamed` are empty in it: the points list has its type but no values,
  // the cell list is an empty offsets form.
  model::VtkDocument document;
  StreamedLists streamed;
};

// vtk_file_to_document leaving the lists above in the file, where the file
// has no compressor and one unstructured grid piece with binary or appended
// points and integer cell lists; `file` must not outlive the bytes it was
// read from. Fails exactly where and as vtk_file_to_document fails.
std::expected<StreamedDocument, XmlError> vtk_file_to_document_streaming(VTKFile file);

// Decodes streamed lists into the piece, which then is what
// vtk_file_to_document would have given; `streamed` is emptied.
void restore_streamed_lists(model::UnstructuredGridPiece& piece, StreamedLists& streamed);

// Index values [first, first + n) of an integer array as unsigned 64-bit
// numbers (signed ones taken by their bits).
void read_indices(const PlainArray& array, std::uint64_t first, std::size_t n, std::uint64_t* out);

// The role of an array named `name` with `components` values per tuple,
// given the active-array names of its attribute element.
model::ElementType element_type_for_array(const std::optional<std::string>& scalars,
                                          const std::optional<std::string>& vectors,
                                          const std::optional<std::string>& normals,
                                          const std::optional<std::string>& tensors,
                                          const std::optional<std::string>& tcoords, const std::string& name,
                                          std::uint32_t components);

model::ScalarType scalar_type_of(XmlScalarType type) noexcept;

// Points and cells of a structured extent x0 x1 y0 y1 z0 z1. An axis of one
// point adds no cell layer but keeps the cells of the others: a 10 × 10 × 1
// image has 81 cells. An axis without points leaves no points and no cells.
std::uint64_t extent_point_count(const ExtentText& extent) noexcept;
std::uint64_t extent_cell_count(const ExtentText& extent) noexcept;

}  // namespace vav_id::xml
