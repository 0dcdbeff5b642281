#pragma once
// Shared by the reader's sources: HDF5 calls under the library lock and the
// memory types values are converted to.
#include <hdf5.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oxa/helper/hdf5.hpp"
#include "oxa/parsers/geoh5/error.hpp"
#include "oxa/parsers/geoh5/helper.hpp"

namespace oxa::parsers::geoh5::detail {

using Guard = std::lock_guard<std::recursive_mutex>;
inline Guard lock() { return Guard(helper::hdf5::library_lock()); }

inline helper::Report hdf5_error(helper::hdf5::Hdf5Error::Kind kind, std::string detail) {
  return helper::Report::from(helper::hdf5::Hdf5Error{kind, std::move(detail)});
}
inline std::unexpected<helper::Report> fail(Geoh5Error::Kind kind, std::string detail = {}) {
  return std::unexpected(helper::Report::from(Geoh5Error{kind, std::move(detail)}));
}

// The memory type a value kind is read as; -1 for Unsupported. Owned: the
// handle closes it (native types are copied so that every case is owned).
helper::hdf5::Handle memory_type(H5ValueType type, hid_t stored);
// Bytes of one element of that memory type.
std::size_t memory_size(hid_t memory_type);

// Text of one string element read as `memory_type` (variable: a char*,
// fixed: size bytes), up to the first NUL.
std::string string_at(hid_t memory_type, const unsigned char* element);
// Frees what a variable-length string read allocated.
void reclaim(hid_t memory_type, hid_t space, void* buffer);

// The kind of an object as detect_object_geometry_kind finds it, with the
// datasets it opened to find it: the vertices of a point set, the vertices
// and cells of a mesh.
struct ObjectKind {
  GeometryType type;
  std::optional<helper::hdf5::Dataset> vertices;
  std::optional<helper::hdf5::Dataset> cells;
};
Result<ObjectKind> detect_object_kind(const helper::hdf5::Group& object);

// Whole one-dimensional read of a dataset in `memory`'s type into bytes.
Result<std::vector<unsigned char>> read_whole(const helper::hdf5::Dataset& dataset, hid_t memory,
                                               std::uint64_t& count);

}  // namespace oxa::parsers::geoh5::detail
