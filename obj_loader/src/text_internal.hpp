#pragma once
// Lines and words of OBJ and MTL text.
#include <cstddef>
#include <cstring>
#include <string_view>

#include "obj_loader/obj_loader.hpp"

namespace obj_loader::detail {

inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the White_Space character at the start of `s`, or 0.
inline std::size_t space_at(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  return text::whitespace_length(s);
}

// The words of one line, one after the other; an empty word means none left.
class WordCursor {
 public:
  explicit WordCursor(std::string_view line) : rest_(line) {}
  std::string_view next();
  // What follows the words taken so far, untrimmed.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Calls `on_line` with every line (line feed removed, and a carriage return
// before it), in order, while it returns true. Returns false when a line
// holds bytes that are not valid UTF-8; the lines before it were handed on.
template <class OnLine>
bool for_each_line(std::string_view bytes, OnLine&& on_line) {
  const std::size_t valid = text::valid_utf8_prefix(bytes);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const void* nl = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    const std::size_t line_end =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) : bytes.size();
    if (valid < line_end || (nl == nullptr && valid < bytes.size())) return false;
    std::string_view line = bytes.substr(pos, line_end - pos);
    if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!on_line(line)) return true;
    pos = nl ? line_end + 1 : bytes.size();
  }
  return true;
}

}  // namespace obj_loader::detail
