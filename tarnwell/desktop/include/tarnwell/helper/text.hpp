#pragma once
// File names reach the commands as bytes; the page only takes UTF-8.
#include <string>
#include <string_view>

namespace tarnwell {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD, so the text can always be shown.
std::string lossy_utf8(std::string_view text);
// Full Unicode lower-casing, independent of any locale: one character may
// become several ("\u0130" gives "i\u0307") and a capital sigma at the end of
// a word becomes a final sigma. Invalid sequences are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace tarnwell
