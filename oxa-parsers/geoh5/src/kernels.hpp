#pragma once
// Loops over whole blocks of cells and values, built to be vectorised.
#include <cstddef>
#include <cstdint>

namespace oxa::parsers::geoh5::detail {

// Vertex numbers as stored, widened to 64 bits into `out` as HDF5 converts
// them to signed 64-bit integers (a negative one reads as a number past
// every vertex). True when each of the `n` is below `vertices`.
bool widen_vertex_numbers(const std::int8_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices);
bool widen_vertex_numbers(const std::uint8_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices);
bool widen_vertex_numbers(const std::int16_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices);
bool widen_vertex_numbers(const std::uint16_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices);
bool widen_vertex_numbers(const std::int32_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices);
bool widen_vertex_numbers(const std::uint32_t* in, std::size_t n, std::uint64_t* out, std::uint64_t vertices);
// True when each of the `n` vertex numbers is below `vertices`.
bool all_below(const std::uint64_t* numbers, std::size_t n, std::uint64_t vertices);

// Integer values widened to signed 64 bits (unsigned 64-bit ones keep their bits).
void widen(const std::int8_t* in, std::size_t n, std::int64_t* out);
void widen(const std::uint8_t* in, std::size_t n, std::int64_t* out);
void widen(const std::int16_t* in, std::size_t n, std::int64_t* out);
void widen(const std::uint16_t* in, std::size_t n, std::int64_t* out);
void widen(const std::int32_t* in, std::size_t n, std::int64_t* out);
void widen(const std::uint32_t* in, std::size_t n, std::int64_t* out);
void widen(const std::uint64_t* in, std::size_t n, std::int64_t* out);

}  // namespace oxa::parsers::geoh5::detail
