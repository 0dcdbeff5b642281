#pragma once
// Texts that come out of GDAL: C strings in no guaranteed encoding.
#include <string>
#include <string_view>

#include "oxa/helper/text.hpp"

namespace oxa::helper::gdal {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
using helper::lossy_utf8;
// The same for a C string; nullptr gives the empty text.
std::string lossy_utf8(const char* text);

// The number of Unicode scalar values in a valid UTF-8 text.
std::size_t count_scalars(std::string_view utf8);

}  // namespace oxa::helper::gdal
