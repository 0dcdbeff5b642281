/*
 * Produces deterministic test values: sample<K>(i) turns an item index into an optional value of
 * the kind K, and AllKinds lists the ten kinds as types, so a typed test suite can run once for
 * each. A value depends on i alone, so a test can fill a column and later recompute what it should
 * read back.
 */
#pragma once
// Item values of every property kind for the column and property tests.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/geometry/property_column.hpp"

namespace oxa::geometry {

// GoogleTest finds this overload by argument-dependent lookup when it prints a failed comparison,
// so it stays outside testing_samples.
inline void PrintTo(const Timestamp& t, std::ostream* os) { *os << t.to_string(); }

namespace testing_samples {
using P = PropertyType;

// A value of the kind for item i; every third item is absent.
template <PropertyType K>
inline std::optional<PropertyValueType<K>> sample(std::size_t i) {
  // Items 1, 4, 7 and so on are absent; item 0 is present.
  if (i % 3 == 1) return std::nullopt;
  const auto n = static_cast<std::int64_t>(i);
  // Item 0 gives -7 and item 2 gives 1993, so both signs occur. The lists below have i % 4
  // entries, so items 0 and 8 are present but empty, which differs from absent. Timestamps start
  // at a negative count of milliseconds and turn positive at item 12.
  if constexpr (K == P::Int64) return n * 1000 - 7;
  else if constexpr (K == P::Float64) return 0.5 * static_cast<double>(n);
  else if constexpr (K == P::Float32) return 0.25f * static_cast<float>(n);
  else if constexpr (K == P::Bool) return i % 2 == 0;
  else if constexpr (K == P::String) return std::string(i % 5, 'x');  // empty texts included
  else if constexpr (K == P::VecInt64) return std::vector<std::int64_t>(i % 4, n);
  else if constexpr (K == P::VecFloat64) return std::vector<double>(i % 4, 1.5 * static_cast<double>(n));
  else if constexpr (K == P::VecFloat32) return std::vector<float>(i % 4, 2.5f);
  else if constexpr (K == P::VecBool) return std::vector<bool>(i % 4, i % 2 == 0);
  else return Timestamp::from_millis(n * 86'399'999 - 1'000'000'000);
}


using AllKinds = ::testing::Types<
    std::integral_constant<P, P::Int64>, std::integral_constant<P, P::Float64>, std::integral_constant<P, P::Float32>,
    std::integral_constant<P, P::Bool>, std::integral_constant<P, P::String>, std::integral_constant<P, P::VecInt64>,
    std::integral_constant<P, P::VecFloat64>, std::integral_constant<P, P::VecFloat32>,
    std::integral_constant<P, P::VecBool>, std::integral_constant<P, P::Timestamp>>;

}  // namespace testing_samples
}  // namespace oxa::geometry
