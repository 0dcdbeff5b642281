#pragma once
// A strict UTF-8 check shared by the text readers.
#include <string_view>

namespace oxa::parsers {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut at the end.
bool valid_utf8(std::string_view text);

}  // namespace oxa::parsers
