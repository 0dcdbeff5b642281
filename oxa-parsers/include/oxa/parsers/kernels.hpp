#pragma once
// Loops over whole runs of a column's values shared by the readers: the
// missing-value check, and integers widened as HDF5 widens them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

namespace oxa::parsers::kernels {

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

// Whether any of the `n` doubles is NaN or equal to `marker` (NaN: none is).
// Several at a time without a branch per value; most runs have none.
bool any_nan_or_equal(const double* values, std::size_t n, double marker);

// What marks a value of a column of type T as missing: equal to one of its
// `count` keys, or, when `nan` is set, NaN.
template <class T>
struct MissingValues {
  T keys[2] = {};
  std::size_t count = 0;
  bool nan = false;

  // Missing where equal to `key`, when there is one, or, with `nan`, NaN.
  static MissingValues of(std::optional<T> key, bool nan) {
    MissingValues out;
    if (key) out.keys[out.count++] = *key;
    out.nan = nan;
    return out;
  }

  // flags[q] = 1 where values[q] is missing, else 0. Kept inline: readers
  // call it a tile's width at a time.
  void mark(const T* __restrict values, std::uint8_t* __restrict flags, std::size_t n) const {
    if constexpr (std::is_floating_point_v<T>) {
      if (nan) {
        for (std::size_t q = 0; q < n; ++q) {
          bool missing = false;
          for (std::size_t key = 0; key < count; ++key) missing = missing || values[q] == keys[key];
          flags[q] = static_cast<std::uint8_t>(missing || std::isnan(values[q]));
        }
        return;
      }
    }
    if (count == 2) {
      const T a = keys[0], b = keys[1];
      for (std::size_t q = 0; q < n; ++q) flags[q] = static_cast<std::uint8_t>((values[q] == a) | (values[q] == b));
    } else if (count == 1) {
      const T a = keys[0];
      for (std::size_t q = 0; q < n; ++q) flags[q] = static_cast<std::uint8_t>(values[q] == a);
    } else {
      std::fill_n(flags, n, std::uint8_t{0});
    }
  }

  // Whether any of the values is missing.
  bool any(std::span<const T> values) const {
    if constexpr (std::is_same_v<T, double>) {
      if (nan && count <= 1)
        return any_nan_or_equal(values.data(), values.size(), count == 1 ? keys[0] : std::numeric_limits<double>::quiet_NaN());
    }
    bool found = false;
    for (std::size_t key = 0; key < count; ++key)
      for (const T v : values) found |= v == keys[key];
    if constexpr (std::is_floating_point_v<T>) {
      if (nan)
        for (const T v : values) found |= std::isnan(v);
    }
    return found;
  }
};

}  // namespace oxa::parsers::kernels
