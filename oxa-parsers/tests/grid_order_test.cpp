#include "oxa/parsers/grid_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace oxa::parsers::kernels {
namespace {

// A box read out of a larger stored array into a larger grid, so that the
// strides on either side are not the box's own.
struct Shape {
  std::size_t ni, nj, nk;
  std::size_t pad;  // stored rows and grid lines this much longer than the box
  std::string name;
};

const Shape kShapes[] = {
    {16, 2, 32, 0, "WholeTiles"},
    {13, 3, 21, 0, "EdgesInXAndZ"},
    {9, 1, 7, 3, "FewerLayersThanATile"},
    {1, 4, 17, 0, "OneXSlice"},
    {40, 5, 1, 1, "OneLayer"},
    {24, 3, 19, 5, "Padded"},
};

template <class S>
std::vector<S> stored_values(std::size_t n) {
  std::vector<S> v(n);
  for (std::size_t q = 0; q < n; ++q) {
    if constexpr (std::is_floating_point_v<S>) v[q] = static_cast<S>(static_cast<double>(q) * 0.5 - 7.25);
    else v[q] = static_cast<S>(q * 2654435761u);
  }
  return v;
}

template <class S>
S swapped(S v) {
  using Bits = std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                  std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>;
  return std::bit_cast<S>(std::byteswap(std::bit_cast<Bits>(v)));
}

// Every value against the box read one value at a time.
template <class S, class T, bool Swap>
void check_box(const Shape& s) {
  SCOPED_TRACE(s.name);
  const std::size_t nz = s.nk + s.pad + 2, ny = s.nj + 1, nx = s.ni + 1;  // the stored array's extent
  const std::vector<S> stored = stored_values<S>(nx * ny * nz);
  std::vector<S> bytes = stored;
  if constexpr (Swap)
    for (S& v : bytes) v = swapped(v);
  // The box starts at (1, 1, 2) of the stored array.
  const std::size_t row = nz * sizeof(S), slice = ny * row;
  const ZFastest in{reinterpret_cast<const unsigned char*>(bytes.data()) + slice + row + 2 * sizeof(S), row, slice};
  const std::size_t line = s.ni + s.pad, layer = line * (s.nj + 1);
  std::vector<T> grid(layer * s.nk, T{42});

  reorder_to_x_fastest<S, T, Swap>(in, s.ni, s.nj, s.nk, XFastest<T>{grid.data(), line, layer});

  for (std::size_t k = 0; k < s.nk; ++k)
    for (std::size_t j = 0; j <= s.nj; ++j)
      for (std::size_t i = 0; i < line; ++i) {
        const std::size_t at = k * layer + j * line + i;
        // Nothing outside the box is written.
        const T want = j < s.nj && i < s.ni ? static_cast<T>(stored[((i + 1) * ny + j + 1) * nz + k + 2]) : T{42};
        ASSERT_EQ(grid[at], want) << i << " " << j << " " << k;
      }
}

template <class S, class T>
void check_every_shape() {
  for (const Shape& s : kShapes) {
    check_box<S, T, false>(s);
    check_box<S, T, true>(s);
  }
}

TEST(ReorderToXFastest, Floats) { check_every_shape<float, float>(); }
TEST(ReorderToXFastest, Doubles) { check_every_shape<double, double>(); }
TEST(ReorderToXFastest, WidenedIntegers) {
  check_every_shape<std::int16_t, std::int64_t>();
  check_every_shape<std::uint32_t, std::int64_t>();
  check_every_shape<std::uint64_t, std::int64_t>();
}

// No key; one; two; one and NaN. The values below hold each of them.
template <class T>
std::vector<MissingValues<T>> key_sets() {
  std::vector<MissingValues<T>> sets(4);
  sets[1].keys[0] = static_cast<T>(-3);
  sets[1].count = 1;
  sets[2].keys[0] = static_cast<T>(-3);
  sets[2].keys[1] = static_cast<T>(40);
  sets[2].count = 2;
  sets[3].nan = std::is_floating_point_v<T>;
  sets[3].keys[0] = static_cast<T>(40);
  sets[3].count = 1;
  return sets;
}

// Runs whose lengths leave every part of the vector loops a rest, against
// the one-value check of MissingValues, and whether any is flagged.
template <class T>
void check_flags() {
  for (const std::size_t n : {0, 1, 15, 16, 31, 32, 47, 64, 100}) {
    std::vector<T> values(n);
    for (std::size_t q = 0; q < n; ++q) values[q] = static_cast<T>(static_cast<double>(q) - 3);
    if constexpr (std::is_floating_point_v<T>)
      for (std::size_t q = 2; q < n; q += 9) values[q] = std::numeric_limits<T>::quiet_NaN();
    for (const auto& keys : key_sets<T>()) {
      SCOPED_TRACE(::testing::Message() << n << " values, keys " << keys.count << (keys.nan ? " and NaN" : ""));
      std::vector<std::uint8_t> flags(n, 7), want(n);
      keys.mark(values.data(), want.data(), n);
      const bool any = flag_missing(values.data(), flags.data(), n, keys);
      EXPECT_EQ(flags, want);
      EXPECT_EQ(any, std::find(want.begin(), want.end(), 1) != want.end());
    }
  }
}

TEST(FlagMissing, MarksWhatTheOneValueCheckMarks) {
  check_flags<float>();
  check_flags<double>();
  check_flags<std::int64_t>();
}

}  // namespace
}  // namespace oxa::parsers::kernels
