#pragma once
// File names reach the commands as bytes; the page only takes UTF-8, so
// what it is shown goes through lossy_utf8.
#include "oxa/helper/text.hpp"
#include "oxa/helper/unicode.hpp"

namespace tarnwell {

using oxa::helper::is_valid_utf8;
using oxa::helper::lossy_utf8;
using oxa::helper::unicode_lower;

}  // namespace tarnwell
