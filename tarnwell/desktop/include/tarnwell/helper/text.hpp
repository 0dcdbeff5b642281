#pragma once
// File names reach the commands as bytes; the page only takes UTF-8.
#include <string>
#include <string_view>

#include "oxa/helper/unicode.hpp"

namespace tarnwell {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD, so the text can always be shown.
std::string lossy_utf8(std::string_view text);
using oxa::helper::unicode_lower;

}  // namespace tarnwell
