#pragma once
// The library's one UTF-8 rule, as Unicode defines it: no overlong forms, no
// surrogates, nothing above U+10FFFF. VTK's XML files are XML in UTF-8, and
// the names and titles VTK writes into legacy files are UTF-8 too.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace vav_id {

// The code point and the length of the well-formed sequence at the start of
// `text`, which must not be empty; nothing for an ill-formed one.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text);

// Whether the whole of `text` is well-formed, no sequence cut at the end.
bool is_valid_utf8(std::string_view text);

}  // namespace vav_id
