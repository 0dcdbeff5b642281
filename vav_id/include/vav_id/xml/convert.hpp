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
