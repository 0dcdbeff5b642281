#pragma once
// Reading a geoh5 project (an HDF5 file): its layout of workspace groups,
// objects and data entries, the classification and decoding of stored
// values, and the description of property entries. The header listing and
// the parser are built on these.
//
//   /GEOSCIENCE/Groups/<group>                 attribute ID
//     Objects/<object>                         attributes Name, ID, ...
//       Vertices                               compound {x, y, z} of doubles
//       Cells                                  (n, 2) segments or (n, 3) triangles
//       Data/<entry>                           attributes ID, Name, Association
//         Data                                 the values
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/helper/hdf5.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::parsers::geoh5 {

template <class T>
using Result = helper::Result<T>;

// The trace targets of the reader.
inline constexpr std::string_view kTarget = "oxa_parsers::geoh5";
inline constexpr std::string_view kHelperTarget = "oxa_parsers::geoh5::helper";

// What a stored datatype holds, by class, size, sign and character set;
// HDF5 converts any byte order, padding and string form to the memory type.
enum class H5ValueType : std::uint8_t {
  U8,
  U16,
  U32,
  U64,
  Usize,
  I8,
  I16,
  I32,
  I64,
  Isize,
  F32,
  F64,
  Bool,
  StringUnicode,
  StringAscii,
  H5Color,
  Unsupported,
};
std::string_view h5_value_type_name(H5ValueType type);
bool is_integer(H5ValueType type);

// `datatype` is an HDF5 datatype identifier. Never fails; a type that fits
// no kind is Unsupported (with an INFO event).
H5ValueType classify_hdf5_value_type(std::int64_t datatype);

// An attribute or a dataset; the decoder takes it over and closes it.
struct Container {
  helper::hdf5::Handle id;
  bool is_attribute = false;
};

// One value of the container: the scalar, or the first element of an array
// ("Empty attribute container." when it has none). Nothing for Unsupported.
Result<std::optional<geometry::FeatureAttributeValue>> decode_attribute_container(H5ValueType type,
                                                                                  Container container);

// The named attribute of `location` with its key; nothing when it is not a
// scalar or its type is Unsupported.
Result<std::optional<geometry::FeatureAttribute>> read_attribute_value(const helper::hdf5::Group& location,
                                                                       const std::string& name);

// A scalar string attribute of a group or dataset (`location` is its HDF5
// identifier), up to its first NUL; variable or fixed length, ASCII or UTF-8.
Result<std::string> read_string_attribute(std::int64_t location, const std::string& name);

// The kind the object's Vertices and Cells make: Undefined when it cannot be
// imported. Fails only when a dataset is refused (external link, external
// storage, virtual dataset): such an object is not silently passed over.
Result<GeometryType> detect_object_geometry_kind(const helper::hdf5::Group& object);

// The member groups of the object's Data group.
Result<std::vector<helper::hdf5::Group>> list_data_entries(const helper::hdf5::Group& object);

// The object's own scalar attributes (by increasing name), then one pair per
// data entry of association "Object" (NotSet when its type is unsupported).
Result<geometry::FeatureAttributeList> read_object_attributes(const helper::hdf5::Group& object);
// The same, handing over the data entries it lists on the way (as
// list_data_entries lists them) to a caller that reads them next.
Result<geometry::FeatureAttributeList> read_object_attributes(const helper::hdf5::Group& object,
                                                              std::vector<helper::hdf5::Group>& entries);

// A property entry of an object.
struct PropertyDescriptor {
  std::string id;
  std::string name;
  // Vertex for association "Vertex"; Primitive for any other text: one
  // value per segment or triangle.
  geometry::FeaturePropertyKind association{geometry::FeaturePropertyKind::Vertex};
  ParsedPropertyType property_type{ParsedPropertyType::Int64};
  friend bool operator==(const PropertyDescriptor&, const PropertyDescriptor&) = default;
};

// Nothing for an object-level entry, an entry without values and an entry of
// unsupported type (colours included).
Result<std::optional<PropertyDescriptor>> read_property_descriptor(const helper::hdf5::Group& entry);

// The values of a one-dimensional integer dataset as signed 64-bit integers
// (unsigned 64-bit values bit for bit).
Result<std::vector<std::int64_t>> read_integer_property(H5ValueType type, const helper::hdf5::Dataset& dataset);

// Whether a failed open was a refusal (external link or storage, virtual
// dataset) rather than a missing object.
bool is_refusal(const helper::Report& report);
// Whether a member that did not open ends the read: a refusal, or a member
// that is there but does not open (a damaged file); only a member that is
// not there at all is passed over.
bool fails_the_read(const helper::hdf5::Group& group, const std::string& name, const helper::Report& report);

}  // namespace oxa::parsers::geoh5
