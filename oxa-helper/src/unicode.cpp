#include "oxa/helper/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include <cstdint>

namespace oxa::helper {

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is the root: no language rules such as the Turkish dotless i.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace oxa::helper
