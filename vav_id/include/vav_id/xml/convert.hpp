#pragma once
// Turning the records of a VTK XML file into the document model: the root's
// type is checked against its data-set element, and every array of a serial
// piece is decoded at once.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vav_id/model/document.hpp"
#include "vav_id/xml/decode.hpp"
#include "vav_id/xml/error.hpp"
#include "vav_id/xml/records.hpp"

namespace vav_id::xml {

// Consumes the record. The document has no file path and an empty title.
std::expected<model::VtkDocument, XmlError> vtk_file_to_document(VTKFile file);

// A list left in the file's text: Base64 without compression, or blocks
// compressed by the file's compressor.
using StreamedArray = std::variant<PlainArray, CompressedArray>;

// The lists of an unstructured grid's one piece that a reader streaming them
// needs not have decoded: its points and its cell list, left in the file's
// text, checked as the conversion checks them.
struct StreamedLists {
  std::optional<StreamedArray> points;
  struct Cells {
    StreamedArray offsets;       // one per cell, without a leading 0
    StreamedArray connectivity;  // offsets' last value of them
    bool ordered = true;         // no offset below the one before it
    // Plain lists are looked over when they are located. Compressed ones
    // are looked over as they are read, but for their last offset: an
    // offset below the one before it or past the connectivity makes the
    // list damaged, and a value with the top bit set in a list of signed
    // numbers is a negative one, which the conversion refuses
    // (InvalidDataFormat).
    bool checked = true;
    bool signed_offsets = false;
    bool signed_connectivity = false;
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
// has one unstructured grid piece whose points or cell lists lie in the
// file's bytes as "binary" or "appended" arrays: uncompressed points of any
// type, compressed ones of Float32 or Float64 triples, and integer cell lists;
// `file` must not outlive the bytes it was read from. Fails where and as
// vtk_file_to_document fails, but for the values of compressed lists: damage
// inside their blocks, and in cell lists the faults that Cells::checked
// names, show when they are read.
std::expected<StreamedDocument, XmlError> vtk_file_to_document_streaming(VTKFile file);

// Decodes streamed lists into the piece, which then is what
// vtk_file_to_document would have given; `streamed` is emptied. Compressed
// points fail here as the conversion would have failed on them.
std::expected<void, ValidationError> restore_streamed_lists(model::UnstructuredGridPiece& piece,
                                                            StreamedLists& streamed);

// Index values [first, first + n) of an integer array as unsigned 64-bit
// numbers (signed ones taken by their bits).
void read_indices(const PlainArray& array, std::uint64_t first, std::size_t n, std::uint64_t* out);

// Reads a streamed list in order, a window of values at a time, into buffers
// it keeps: a plain list is decoded from its Base64 text, a compressed one
// inflated a few blocks at a time. T is float or double for points of that
// type, std::uint64_t for an integer list, read as read_indices reads it.
template <class T>
class ListReader {
 public:
  explicit ListReader(const StreamedArray& array);
  std::uint64_t size() const { return count_; }

  // Values [first, first + values.size()), among them value `i`.
  struct Run {
    std::uint64_t first = 0;
    std::span<const T> values;
  };
  // `i` must be below size(). Fails where a compressed block is damaged, as
  // the whole array's decode fails there; `values` stays valid until the
  // next call.
  std::expected<Run, ValidationError> at(std::uint64_t i);

 private:
  const StreamedArray* array_;
  std::uint64_t count_ = 0;
  std::vector<T> values_;
  std::unique_ptr<CompressedWindows> blocks_;
};
extern template class ListReader<float>;
extern template class ListReader<double>;
extern template class ListReader<std::uint64_t>;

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
