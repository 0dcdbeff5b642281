/*
 * Converts C strings to valid UTF-8, with null giving an empty text, and counts code points.
 */
#include "oxa/helper/gdal/text.hpp"

namespace oxa::helper::gdal {

std::string lossy_utf8(const char* text) { return text ? lossy_utf8(std::string_view(text)) : std::string(); }

std::size_t count_scalars(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    // Continuation bytes look like 10xxxxxx and are skipped, so the two bytes C3 A9 count as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace oxa::helper::gdal
