#pragma once
// Integer loads in a chosen byte order from unaligned bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nubo::segy::detail {

template <class T>
T load(const std::byte* p, bool le) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (sizeof(T) > 1) {
    if (le != (std::endian::native == std::endian::little)) v = std::byteswap(v);
  }
  return v;
}

inline const std::byte* as_bytes(const std::uint8_t* p) { return reinterpret_cast<const std::byte*>(p); }

}  // namespace nubo::segy::detail
