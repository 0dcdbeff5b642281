#pragma once
// File names reach the commands as bytes; the page only takes UTF-8.
#include <string>
#include <string_view>

namespace tarnwell {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD, so the text can always be shown.
std::string lossy_utf8(std::string_view text);

}  // namespace tarnwell
