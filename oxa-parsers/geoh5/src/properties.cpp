// Property entries: their description and integer values.
#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "internal.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::parsers::geoh5 {

using helper::hdf5::Group;
using helper::hdf5::Handle;
using helper::hdf5::Hdf5Error;
using helper::hdf5::take_error_text;
using namespace detail;

// An error result means a required attribute could not be read or the entry's data could not be
// examined; an empty optional means the entry was understood but is skipped, with a log line
// saying why. The checks run in that order, so ID, Name and Association must be readable text even
// for an entry that ends up skipped.
Result<std::optional<PropertyDescriptor>> read_property_descriptor(const Group& entry) {
  auto id = read_string_attribute(entry.id(), "ID");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = read_string_attribute(entry.id(), "Name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto association = read_string_attribute(entry.id(), "Association");
  if (!association) return std::unexpected(std::move(association.error()));
  PropertyDescriptor d{std::move(*id), std::move(*name), geometry::FeaturePropertyKind::Vertex,
                       ParsedPropertyType::Int64};
  if (*association == "Object") {
    helper::tracing::event_with(helper::tracing::Level::Debug, kHelperTarget,
                                [&] { return "Object property is an attribute: " + d.name; });
    return std::nullopt;
  }
  // Only the exact text "Vertex" keeps the default; "Cell", or any other word that is not
  // "Object", becomes Primitive.
  if (*association != "Vertex") d.association = geometry::FeaturePropertyKind::Primitive;
  auto dataset = entry.dataset("Data");
  if (!dataset) {
    // fails_the_read decides whether this error stops the caller or only costs this one property.
    if (fails_the_read(entry, "Data", dataset.error())) return std::unexpected(std::move(dataset.error()));
    helper::tracing::event_with(helper::tracing::Level::Info, kHelperTarget, [&] {
      return "Property data not found " + d.name + ": " + dataset.error().message();
    });
    return std::nullopt;
  }
  H5ValueType type = H5ValueType::Unsupported;
  {
    // The guard is still held when classify_hdf5_value_type calls lock() again, so the lock must
    // allow the same thread to enter twice.
    auto guard = lock();
    const Handle stored(H5Dget_type(dataset->id()));
    if (!stored.valid()) return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
    type = classify_hdf5_value_type(stored.id());
  }
  // Every integer width and sign is described as Int64, which matches the widening done by
  // read_integer_property.
  if (is_integer(type)) {
    d.property_type = ParsedPropertyType::Int64;
  } else if (type == H5ValueType::F32) {
    d.property_type = ParsedPropertyType::Float32;
  } else if (type == H5ValueType::F64) {
    d.property_type = ParsedPropertyType::Float64;
  } else if (type == H5ValueType::Bool) {
    d.property_type = ParsedPropertyType::Bool;
  } else if (type == H5ValueType::StringUnicode || type == H5ValueType::StringAscii) {
    d.property_type = ParsedPropertyType::String;
  } else {
    // The report only supplies text for the log line; it is not returned to the caller.
    const helper::Report why = helper::Report::from(Geoh5Error{
        type == H5ValueType::H5Color ? Geoh5Error::Kind::ColorProperty : Geoh5Error::Kind::UnsupportedProperty, {}});
    helper::tracing::event_with(helper::tracing::Level::Info, kHelperTarget,
                                [&] { return "Unsupported property " + d.name + ": " + why.message(); });
    return std::nullopt;
  }
  return d;
}

// The type must be the one classified from this dataset, since it selects both the HDF5 conversion
// and the element width used to walk the buffer.
Result<std::vector<std::int64_t>> read_integer_property(H5ValueType type, const helper::hdf5::Dataset& dataset) {
  if (!is_integer(type)) return fail(Geoh5Error::Kind::NotInteger, std::string(h5_value_type_name(type)));
  Handle memory;
  {
    auto guard = lock();
    // Only string types look at the stored datatype, and those were rejected above, so -1 is
    // enough here.
    memory = memory_type(type, -1);
  }
  std::uint64_t count = 0;
  auto bytes = read_whole(dataset, memory.id(), count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::vector<std::int64_t> values(count);
  const unsigned char* p = bytes->data();
  // Elements lie back to back, so a U16 at index 3 occupies bytes 6 and 7. Copying with memcpy
  // avoids any alignment demand on the byte buffer.
  auto widen = [&]<class T>() {
    for (std::uint64_t i = 0; i < count; ++i) {
      T v;
      std::memcpy(&v, p + i * sizeof(T), sizeof(T));
      // Unsigned 64-bit values keep their bit pattern, so 18446744073709551615 becomes -1.
      // Narrower types keep their numeric value: the byte 0xFF gives 255 as U8 and -1 as I8.
      if constexpr (std::is_same_v<T, std::uint64_t>) values[i] = std::bit_cast<std::int64_t>(v);
      else values[i] = static_cast<std::int64_t>(v);
    }
  };
  switch (type) {
    case H5ValueType::U8: widen.operator()<std::uint8_t>(); break;
    case H5ValueType::U16: widen.operator()<std::uint16_t>(); break;
    case H5ValueType::U32: widen.operator()<std::uint32_t>(); break;
    case H5ValueType::U64:
    case H5ValueType::Usize: widen.operator()<std::uint64_t>(); break;
    case H5ValueType::I8: widen.operator()<std::int8_t>(); break;
    case H5ValueType::I16: widen.operator()<std::int16_t>(); break;
    case H5ValueType::I32: widen.operator()<std::int32_t>(); break;
    // Only I64 and Isize get here, because is_integer has already turned away the other types.
    default: widen.operator()<std::int64_t>(); break;
  }
  return values;
}

}  // namespace oxa::parsers::geoh5
