#pragma once
// Text case for names that users and servers compare without regard to case.
#include <string>
#include <string_view>

namespace oxa::helper {

// Full Unicode lower-casing in the root locale, the same on every machine:
// one character may become several ("\u0130" gives "i\u0307") and a capital
// sigma at the end of a word becomes a final sigma. Invalid UTF-8 sequences
// are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace oxa::helper
