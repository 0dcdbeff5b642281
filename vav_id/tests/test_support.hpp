/*
 * Gives tests short ways to make input and to reach into results. Text or encoded values become
 * bytes for the parser, and the accessors go straight to an expected piece or array, where a wrong
 * kind or index throws and so fails the test.
 */
#pragma once
// Helpers shared by the reader's tests: building legacy files as text and
// looking into the documents read from them.
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "vav_id/model/document.hpp"
#include "vav_id/parser/legacy.hpp"

namespace vav_id::testing {

using Parsed = std::expected<model::VtkDocument, parser::ParseErrorKind>;

// A view without a copy: the text must outlive the span.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Parsed parse(std::string_view text) { return parser::parse_legacy_bytes(as_bytes(text)); }

// The body starts on the fourth line, so it must bring its own DATASET or FIELD line.
inline std::string ascii(std::string_view body) {
  return "# vtk DataFile Version 4.2\nfixture\nASCII\n" + std::string(body);
}
inline std::string binary(std::string_view body) {
  return "# vtk DataFile Version 4.2\nfixture\nBINARY\n" + std::string(body);
}

// A value's bytes, most significant first.
template <class T>
std::string big_endian(T value) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  // The unsigned type has the size of T, as std::bit_cast requires, so T must be 1, 2, 4 or 8
  // bytes wide.
  U bits = std::bit_cast<U>(value);
  std::string out(sizeof(T), '\0');
  // Shifting makes the result independent of the host's byte order: for the 16-bit value 0x0102, i
  // = 0 puts 0x02 last and i = 1 puts 0x01 first.
  for (std::size_t i = 0; i < sizeof(T); ++i) out[sizeof(T) - 1 - i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

// Casts each argument to T first, so plain int literals can be passed. The fold over + needs at
// least one value.
template <class T, class... Ts>
std::string big_endian_all(Ts... values) {
  return (big_endian(static_cast<T>(values)) + ...);
}

// The inline piece of the document's data set of kind D.
template <class D>
const auto& piece_of(const model::VtkDocument& document) {
  const auto& data_set = std::get<D>(document.data.value);
  // The piece must be held inline, since the result is dereferenced unchecked.
  return *data_set.pieces.at(0).inline_data();
}

inline const model::AttributeArray& array_at(const std::vector<model::Attribute>& list, std::size_t i) {
  return std::get<model::AttributeArray>(list.at(i).value);
}

template <class T>
model::DataBuffer buffer(std::initializer_list<T> values) {
  return model::DataBuffer{std::vector<T>(values)};
}

}  // namespace vav_id::testing
