// Classifying stored datatypes and decoding single values.
#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "internal.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::parsers::geoh5 {

using helper::hdf5::Handle;
using helper::hdf5::Hdf5Error;
using helper::hdf5::take_error_text;
using namespace detail;
namespace fav = geometry::feature_attribute_value;

std::string_view h5_value_type_name(H5ValueType type) {
  switch (type) {
    case H5ValueType::U8: return "U8";
    case H5ValueType::U16: return "U16";
    case H5ValueType::U32: return "U32";
    case H5ValueType::U64: return "U64";
    case H5ValueType::Usize: return "Usize";
    case H5ValueType::I8: return "I8";
    case H5ValueType::I16: return "I16";
    case H5ValueType::I32: return "I32";
    case H5ValueType::I64: return "I64";
    case H5ValueType::Isize: return "Isize";
    case H5ValueType::F32: return "F32";
    case H5ValueType::F64: return "F64";
    case H5ValueType::Bool: return "Bool";
    case H5ValueType::StringUnicode: return "StringUnicode";
    case H5ValueType::StringAscii: return "StringAscii";
    case H5ValueType::H5Color: return "H5Color";
    case H5ValueType::Unsupported: return "Unsupported";
  }
  // Reached only by a value that matches no enumerator. The switch has no default, which lets a
  // compiler warn when a new enumerator is left without a name.
  return "Unsupported";
}

// Depends on the declaration order of H5ValueType: the integer types must come first and end with
// Isize. A non-integer enumerator placed before Isize would be taken for an integer everywhere.
bool is_integer(H5ValueType type) { return type <= H5ValueType::Isize; }

namespace {

constexpr const char* kColorMembers[4] = {"red", "green", "blue", "alpha"};

std::string_view class_name(H5T_class_t c) {
  switch (c) {
    case H5T_INTEGER: return "integer";
    case H5T_FLOAT: return "float";
    case H5T_TIME: return "time";
    case H5T_STRING: return "string";
    case H5T_BITFIELD: return "bitfield";
    case H5T_OPAQUE: return "opaque";
    case H5T_COMPOUND: return "compound";
    case H5T_REFERENCE: return "reference";
    case H5T_ENUM: return "enumeration";
    case H5T_VLEN: return "variable-length sequence";
    case H5T_ARRAY: return "array";
    default: return "unknown class";
  }
}

// HDF5 allocates the name, so it is copied and then released with H5free_memory rather than free.
// A failed lookup gives an empty string, which matches no expected member name.
std::string member_name(hid_t type, unsigned index) {
  char* name = H5Tget_member_name(type, index);
  if (!name) {
    H5Eclear2(H5E_DEFAULT);
    return {};
  }
  std::string text(name);
  H5free_memory(name);
  return text;
}

// Only widths of 1, 2, 4 and 8 bytes are accepted. An unsigned 8-byte integer is reported as
// Usize, not U64; the readers treat the two alike.
H5ValueType classify_integer(hid_t type) {
  const std::size_t size = H5Tget_size(type);
  const H5T_sign_t sign = H5Tget_sign(type);
  if (sign == H5T_SGN_ERROR) return H5ValueType::Unsupported;
  const bool is_signed = sign == H5T_SGN_2;
  switch (size) {
    case 1: return is_signed ? H5ValueType::I8 : H5ValueType::U8;
    case 2: return is_signed ? H5ValueType::I16 : H5ValueType::U16;
    case 4: return is_signed ? H5ValueType::I32 : H5ValueType::U32;
    case 8: return is_signed ? H5ValueType::I64 : H5ValueType::Usize;
    default: return H5ValueType::Unsupported;
  }
}

// The boolean enumeration: two members named FALSE and TRUE over an integer;
// HDF5 converts enumerations by member name.
bool is_bool_enum(hid_t type) {
  if (H5Tget_nmembers(type) != 2) return false;
  const Handle base(H5Tget_super(type));
  if (!base.valid() || H5Tget_class(base.id()) != H5T_INTEGER) return false;
  const std::string a = member_name(type, 0), b = member_name(type, 1);
  // Either member order is accepted, whatever numbers the file assigns. memory_type builds its own
  // enumeration with FALSE as 0 and TRUE as 1, so a file that stores TRUE as 0 still decodes as
  // true.
  return (a == "FALSE" && b == "TRUE") || (a == "TRUE" && b == "FALSE");
}

// Four 32-bit floats named red, green, blue and alpha, in any order.
bool is_color(hid_t type) {
  // With exactly four members and all four names found below, there is no room for an extra
  // member.
  if (H5Tget_nmembers(type) != 4) return false;
  for (const char* name : kColorMembers) {
    const int index = H5Tget_member_index(type, name);
    if (index < 0) {
      H5Eclear2(H5E_DEFAULT);
      return false;
    }
    const Handle member(H5Tget_member_type(type, static_cast<unsigned>(index)));
    // Byte order is not checked, because HDF5 converts it when reading into the native float
    // members.
    if (!member.valid() || H5Tget_class(member.id()) != H5T_FLOAT || H5Tget_size(member.id()) != 4) return false;
  }
  return true;
}

// Callers hold the lock and clear the HDF5 error stack afterwards, since a failed query here may
// leave entries on it. Nothing is logged, which is why read_string_attribute calls this function
// directly.
H5ValueType classify(hid_t type) {
  switch (H5Tget_class(type)) {
    case H5T_INTEGER: return classify_integer(type);
    case H5T_FLOAT:
      // Half precision (2 bytes) and extended formats fall through to Unsupported.
      switch (H5Tget_size(type)) {
        case 4: return H5ValueType::F32;
        case 8: return H5ValueType::F64;
        default: return H5ValueType::Unsupported;
      }
    case H5T_ENUM: return is_bool_enum(type) ? H5ValueType::Bool : H5ValueType::Unsupported;
    case H5T_STRING:
      switch (H5Tget_cset(type)) {
        case H5T_CSET_UTF8: return H5ValueType::StringUnicode;
        case H5T_CSET_ASCII: return H5ValueType::StringAscii;
        default: return H5ValueType::Unsupported;
      }
    case H5T_COMPOUND: return is_color(type) ? H5ValueType::H5Color : H5ValueType::Unsupported;
    default: return H5ValueType::Unsupported;
  }
}

}  // namespace

// Adds locking and a log line to classify. The description is built while the lock is held because
// it queries the datatype again; the event is sent after this guard is released.
H5ValueType classify_hdf5_value_type(std::int64_t datatype) {
  H5ValueType type = H5ValueType::Unsupported;
  std::string rendered;
  {
    auto guard = lock();
    type = classify(datatype);
    H5Eclear2(H5E_DEFAULT);
    if (type == H5ValueType::Unsupported) {
      const H5T_class_t c = H5Tget_class(datatype);
      rendered = fmt::format("{} of {} bytes", class_name(c), H5Tget_size(datatype));
      if (c == H5T_STRING) rendered += fmt::format(" (character set {})", static_cast<int>(H5Tget_cset(datatype)));
      H5Eclear2(H5E_DEFAULT);
    }
  }
  if (type == H5ValueType::Unsupported)
    helper::tracing::event_with(helper::tracing::Level::Info, kHelperTarget,
                                [&] { return "Unrecognised attribute type: " + rendered; });
  return type;
}

namespace detail {

// Gives the in-memory layout that HDF5 converts to while reading; string_at and convert rely on
// exactly these layouts. The stored type matters only for strings. Unsupported yields an invalid
// handle.
Handle memory_type(H5ValueType type, hid_t stored) {
  auto guard = lock();
  // The predefined native types belong to the library and cannot be closed, so each handle gets a
  // copy of its own.
  auto copy = [](hid_t t) { return Handle(H5Tcopy(t)); };
  switch (type) {
    case H5ValueType::U8: return copy(H5T_NATIVE_UINT8);
    case H5ValueType::U16: return copy(H5T_NATIVE_UINT16);
    case H5ValueType::U32: return copy(H5T_NATIVE_UINT32);
    case H5ValueType::U64:
    case H5ValueType::Usize: return copy(H5T_NATIVE_UINT64);
    case H5ValueType::I8: return copy(H5T_NATIVE_INT8);
    case H5ValueType::I16: return copy(H5T_NATIVE_INT16);
    case H5ValueType::I32: return copy(H5T_NATIVE_INT32);
    case H5ValueType::I64:
    case H5ValueType::Isize: return copy(H5T_NATIVE_INT64);
    case H5ValueType::F32: return copy(H5T_NATIVE_FLOAT);
    case H5ValueType::F64: return copy(H5T_NATIVE_DOUBLE);
    case H5ValueType::Bool: {
      Handle t(H5Tenum_create(H5T_NATIVE_INT8));
      // H5Tenum_insert copies the value it is pointed at, so one variable can serve both members.
      // convert tests for the 1 given to TRUE.
      std::int8_t v = 0;
      H5Tenum_insert(t.id(), "FALSE", &v);
      v = 1;
      H5Tenum_insert(t.id(), "TRUE", &v);
      return t;
    }
    case H5ValueType::StringUnicode:
    case H5ValueType::StringAscii: {
      Handle t = copy(H5T_C_S1);
      const htri_t variable = H5Tis_variable_str(stored);
      if (variable > 0) {
        // A variable-length element in the buffer is a char pointer that HDF5 allocates during the
        // read, and reclaim has to free it later.
        H5Tset_size(t.id(), H5T_VARIABLE);
      } else {
        // One byte more than stored, so that a string filling its whole
        // field keeps its last character when HDF5 terminates it.
        H5Tset_size(t.id(), H5Tget_size(stored) + 1);
        // A stored 5-byte field holding "north" is read into 6 bytes: five letters and the
        // terminator.
        H5Tset_strpad(t.id(), H5T_STR_NULLTERM);
      }
      // HDF5 does not translate between character sets, so the memory type has to carry the stored
      // one.
      H5Tset_cset(t.id(), type == H5ValueType::StringUnicode ? H5T_CSET_UTF8 : H5T_CSET_ASCII);
      H5Eclear2(H5E_DEFAULT);
      return t;
    }
    case H5ValueType::H5Color: {
      Handle t(H5Tcreate(H5T_COMPOUND, 4 * sizeof(float)));
      // Members land at offsets 0, 4, 8 and 12 as red, green, blue and alpha, the offsets convert
      // loads from. HDF5 matches compound members by name, so their order in the file does not
      // matter.
      for (std::size_t i = 0; i < 4; ++i) H5Tinsert(t.id(), kColorMembers[i], i * sizeof(float), H5T_NATIVE_FLOAT);
      return t;
    }
    case H5ValueType::Unsupported: break;
  }
  return Handle();
}

// The distance between elements in a buffer of this type. For variable-length strings that is the
// size of a pointer, not of the text.
std::size_t memory_size(hid_t memory_type) {
  auto guard = lock();
  return H5Tget_size(memory_type);
}

// Returns a copy of the text, so the result outlives the buffer. For variable-length strings it
// must run before reclaim, which frees the characters the element points to.
std::string string_at(hid_t memory_type, const unsigned char* element) {
  auto guard = lock();
  if (H5Tis_variable_str(memory_type) > 0) {
    const char* p = nullptr;
    std::memcpy(&p, element, sizeof p);
    // A null pointer in the element is read as an empty string.
    return p ? std::string(p) : std::string();
  }
  const std::size_t size = H5Tget_size(memory_type);
  const char* p = reinterpret_cast<const char*>(element);
  // Stops at the first null byte or at the element's end, so a field without a terminator is not
  // read past its size.
  return std::string(p, ::strnlen(p, size));
}

// Does work only for variable-length strings. The space must describe as many elements as the
// buffer holds, because HDF5 walks it to find the pointers to free.
void reclaim(hid_t memory_type, hid_t space, void* buffer) {
  auto guard = lock();
  if (H5Tis_variable_str(memory_type) > 0) H5Dvlen_reclaim(memory_type, space, H5P_DEFAULT, buffer);
  H5Eclear2(H5E_DEFAULT);
}

}  // namespace detail

namespace {

// Attributes are read whole; one this large is damage, not data.
constexpr std::uint64_t kMaxAttributeBytes = 16ull << 20;

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Expects p to point at one element laid out by memory_type for the same type. The memory handle
// is used only for strings.
geometry::FeatureAttributeValue convert(H5ValueType type, hid_t memory, const unsigned char* p) {
  switch (type) {
    case H5ValueType::U8: return fav::Integer{load<std::uint8_t>(p)};
    case H5ValueType::U16: return fav::Integer{load<std::uint16_t>(p)};
    case H5ValueType::U32: return fav::Integer{load<std::uint32_t>(p)};
    case H5ValueType::U64:
    // Values above the signed maximum wrap to negative numbers, the same rule
    // read_integer_property applies.
    case H5ValueType::Usize: return fav::Integer{std::bit_cast<std::int64_t>(load<std::uint64_t>(p))};
    case H5ValueType::I8: return fav::Integer{load<std::int8_t>(p)};
    case H5ValueType::I16: return fav::Integer{load<std::int16_t>(p)};
    case H5ValueType::I32: return fav::Integer{load<std::int32_t>(p)};
    case H5ValueType::I64:
    case H5ValueType::Isize: return fav::Integer{load<std::int64_t>(p)};
    case H5ValueType::F32: return fav::Float{static_cast<double>(load<float>(p))};
    case H5ValueType::F64: return fav::Float{load<double>(p)};
    case H5ValueType::Bool: return fav::Bool{load<std::int8_t>(p) == 1};
    case H5ValueType::StringUnicode:
    case H5ValueType::StringAscii: return fav::String{string_at(memory, p)};
    case H5ValueType::H5Color: {
      const float r = load<float>(p), g = load<float>(p + 4), b = load<float>(p + 8), a = load<float>(p + 12);
      // Color is filled alpha first, while the buffer holds alpha last, at offset 12.
      return fav::Color{geometry::Color{a, r, g, b}};
    }
    case H5ValueType::Unsupported: break;
  }
  return fav::NotSet{};
}

}  // namespace

// Yields one value: the scalar itself or the first element of an array. An Unsupported type gives
// an empty optional, and an array without elements gives the EmptyContainer error. The type must
// have been classified from this same container.
Result<std::optional<geometry::FeatureAttributeValue>> decode_attribute_container(H5ValueType type,
                                                                                  Container container) {
  if (type == H5ValueType::Unsupported) return std::nullopt;
  const hid_t id = container.id.id();
  std::vector<unsigned char> buffer;
  Handle memory;
  Handle read_space;  // the space the buffer was read with, for freeing strings
  {
    auto guard = lock();
    const Handle space(container.is_attribute ? H5Aget_space(id) : H5Dget_space(id));
    const Handle stored(container.is_attribute ? H5Aget_type(id) : H5Dget_type(id));
    if (!stored.valid()) return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
    memory = memory_type(type, stored.id());
    if (!memory.valid()) return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
    const std::size_t size = H5Tget_size(memory.id());
    const bool scalar = space.valid() && H5Sget_simple_extent_type(space.id()) == H5S_SCALAR;
    // Starts as a failure, so a hyperslab selection that does not succeed ends in the read error
    // below without a read.
    herr_t status = -1;
    if (scalar) {
      buffer.assign(size, 0);
      read_space = Handle(H5Screate(H5S_SCALAR));
      status = container.is_attribute ? H5Aread(id, memory.id(), buffer.data())
                                      : H5Dread(id, memory.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer.data());
    } else {
      if (!space.valid()) return std::unexpected(hdf5_error(Hdf5Error::Kind::Shape, take_error_text()));
      const hssize_t n = H5Sget_simple_extent_npoints(space.id());
      // The count is 0 for a null dataspace or a zero-length dimension, and negative when HDF5
      // cannot determine it.
      if (n <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return fail(Geoh5Error::Kind::EmptyContainer);
      }
      if (container.is_attribute) {
        // An attribute is read whole; only its first element is kept.
        const auto count = static_cast<std::uint64_t>(n);
        // Dividing the limit avoids an overflow in count * size before the check. With 8-byte
        // elements the largest accepted count is 16777216 / 8 = 2097152.
        if (count > kMaxAttributeBytes / size)
          return std::unexpected(hdf5_error(Hdf5Error::Kind::TooLarge, fmt::format("attribute of {} elements", count)));
        buffer.assign(count * size, 0);
        // The whole space is kept although one element is used: HDF5 allocates every string of the
        // array, and reclaim must free them all.
        read_space = Handle(H5Scopy(space.id()));
        status = H5Aread(id, memory.id(), buffer.data());
      } else {
        // A dataset gives its first element only; the rest is never read.
        const int rank = H5Sget_simple_extent_ndims(space.id());
        // Offsets of 0 and counts of 1 in each dimension select a single element; for a 100 by 3
        // dataset that is element (0, 0). The scalar memory space matches it with one point.
        std::vector<hsize_t> start(static_cast<std::size_t>(rank > 0 ? rank : 0), 0), count(start.size(), 1);
        buffer.assign(size, 0);
        read_space = Handle(H5Screate(H5S_SCALAR));
        if (H5Sselect_hyperslab(space.id(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) >= 0)
          status = H5Dread(id, memory.id(), read_space.id(), space.id(), H5P_DEFAULT, buffer.data());
      }
    }
    if (status < 0) return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
  }
  // The value must be built before reclaim, since string elements still point into memory that
  // reclaim frees.
  auto value = convert(type, memory.id(), buffer.data());
  reclaim(memory.id(), read_space.id(), buffer.data());
  return value;
}

// An attribute that cannot be opened or read is an error, while a non-scalar or unsupported one is
// logged and gives an empty optional, so a caller can skip it and carry on.
Result<std::optional<geometry::FeatureAttribute>> read_attribute_value(const helper::hdf5::Group& location,
                                                                       const std::string& name) {
  Container container{Handle(), true};
  H5ValueType type = H5ValueType::Unsupported;
  {
    auto guard = lock();
    container.id = Handle(H5Aopen(location.id(), name.c_str(), H5P_DEFAULT));
    if (!container.id.valid())
      return std::unexpected(hdf5_error(Hdf5Error::Kind::Attribute, fmt::format("\"{}\": {}", name, take_error_text())));
    const Handle space(H5Aget_space(container.id.id()));
    if (!space.valid() || H5Sget_simple_extent_type(space.id()) != H5S_SCALAR) {
      H5Eclear2(H5E_DEFAULT);
      helper::tracing::event_with(helper::tracing::Level::Info, kHelperTarget, [&] {
        return "Attribute: \"" + name + "\" is not a scalar and cannot be parsed.";
      });
      return std::nullopt;
    }
    const Handle stored(H5Aget_type(container.id.id()));
    if (!stored.valid())
      return std::unexpected(hdf5_error(Hdf5Error::Kind::Attribute, fmt::format("\"{}\": {}", name, take_error_text())));
    type = classify_hdf5_value_type(stored.id());
  }
  // The dataspace was found to be scalar above, so decoding takes its scalar branch. The attribute
  // handle moves along with the container.
  auto value = decode_attribute_container(type, std::move(container));
  if (!value) return std::unexpected(std::move(value.error()));
  // The outer result carries failure; an empty inner optional only means the type has no decoding.
  if (!*value) return std::nullopt;
  return geometry::FeatureAttribute{geometry::FeatureAttributeKey::from_attribute_name(name), std::move(**value)};
}

// Stricter than read_attribute_value: an absent, non-scalar or non-text attribute is an error that
// names it, never an empty optional.
Result<std::string> read_string_attribute(std::int64_t location, const std::string& name) {
  // These four outlive the locked block because the text is extracted and the buffer reclaimed
  // after it.
  Handle attribute;
  Handle memory;
  std::vector<unsigned char> buffer;
  Handle scalar;
  {
    auto guard = lock();
    attribute = Handle(H5Aopen(location, name.c_str(), H5P_DEFAULT));
    if (!attribute.valid())
      return std::unexpected(hdf5_error(Hdf5Error::Kind::Attribute, fmt::format("\"{}\": {}", name, take_error_text())));
    const Handle space(H5Aget_space(attribute.id()));
    if (!space.valid() || H5Sget_simple_extent_type(space.id()) != H5S_SCALAR) {
      H5Eclear2(H5E_DEFAULT);
      return std::unexpected(hdf5_error(Hdf5Error::Kind::Attribute, fmt::format("\"{}\" is not a scalar", name)));
    }
    const Handle stored(H5Aget_type(attribute.id()));
    if (!stored.valid())
      return std::unexpected(hdf5_error(Hdf5Error::Kind::Attribute, fmt::format("\"{}\": {}", name, take_error_text())));
    const H5ValueType type = classify(stored.id());
    H5Eclear2(H5E_DEFAULT);
    if (type != H5ValueType::StringUnicode && type != H5ValueType::StringAscii)
      return std::unexpected(hdf5_error(Hdf5Error::Kind::Attribute, fmt::format("\"{}\" does not hold text", name)));
    memory = memory_type(type, stored.id());
    // Holds one element: a pointer for a variable-length string, otherwise the stored size plus
    // one byte. Zero filling makes an untouched element read as empty text.
    buffer.assign(H5Tget_size(memory.id()), 0);
    scalar = Handle(H5Screate(H5S_SCALAR));
    if (H5Aread(attribute.id(), memory.id(), buffer.data()) < 0)
      return std::unexpected(hdf5_error(Hdf5Error::Kind::Attribute, fmt::format("\"{}\": {}", name, take_error_text())));
  }
  // Copy first, then reclaim, for the same reason as in decode_attribute_container.
  std::string text = string_at(memory.id(), buffer.data());
  reclaim(memory.id(), scalar.id(), buffer.data());
  return text;
}

}  // namespace oxa::parsers::geoh5
