/*
 * Writes error and text values into a sink: strings quoted and escaped, structured values as
 * tuples or records, on one line or indented. The writers stop at the first failed write and
 * return its result. tuple and record call each field's writer in turn and, when the sink is
 * pretty, hand it an IndentSink wrapped around their own sink, so nested values are indented once
 * per level. The functions returning a string run an error's own writer against a StringSink and
 * return the text gathered there.
 */
#include "vav_id/render.hpp"

#include <array>
#include <cstdint>

#include "debug_form.hpp"
#include "utf8.hpp"

namespace vav_id {
namespace {

struct CodeRange {
  char32_t first, last;
};

// Combining marks, format characters, separators and private use: shown as
// escapes so that a debug text never hides or merges characters.
constexpr std::array<CodeRange, 38> kHidden{{
    {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x0600, 0x0605},
    {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},
    {0x06DF, 0x06E4},   {0x070F, 0x070F},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},   {0x180E, 0x180E},
    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
    {0x20D0, 0x20FF},   {0xD800, 0xDFFF},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x1FFFE, 0x1FFFF},
    {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
    {0xEFFFE, 0xEFFFF}, {0xF0000, 0xFFFFF}, {0x100000, 0x10FFFF},
}};

// Control characters (below U+0020, and U+007F to U+009F) are tested apart from the table. Both
// ends of a table range count, so U+0300 and U+036F are both escaped.
bool prints(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  for (const auto& r : kHidden) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
}

Rendered put_hex_escape(TextSink& sink, std::string_view prefix, std::uint32_t value) {
  // A 32-bit value has at most 8 hex digits, so the conversion always fits and ec needs no check.
  // U+200B gives 200b, without leading zeros.
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  if (auto r = detail::put(sink, prefix); !r) return r;
  if (auto r = detail::put(sink, std::string_view(buffer, static_cast<std::size_t>(end - buffer))); !r) return r;
  return detail::put(sink, "}");
}

}  // namespace

Rendered write_quoted(TextSink& sink, std::string_view text) {
  if (auto r = detail::put(sink, "\""); !r) return r;
  std::size_t plain = 0;  // start of the run not yet written
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = decode_utf8(text.substr(i));
    std::string_view escape;
    std::optional<std::uint32_t> code;
    std::string_view code_prefix = "\\u{";
    std::size_t step = 1;
    if (!decoded) {
      code = static_cast<unsigned char>(text[i]);
      code_prefix = "\\x{";
    } else {
      step = decoded->second;
      switch (decoded->first) {
        case U'"': escape = "\\\""; break;
        case U'\\': escape = "\\\\"; break;
        case U'\0': escape = "\\0"; break;
        case U'\t': escape = "\\t"; break;
        case U'\n': escape = "\\n"; break;
        case U'\r': escape = "\\r"; break;
        default:
          if (!prints(decoded->first)) code = decoded->first;
      }
    }
    if (escape.empty() && !code) {
      i += step;
      continue;
    }
    // The pending run must go out before the escape to keep the text in order; it is empty when
    // two escapes are adjacent. For a, tab, b the runs are a and b, with \t between them.
    if (auto r = detail::put(sink, text.substr(plain, i - plain)); !r) return r;
    if (!escape.empty()) {
      if (auto r = detail::put(sink, escape); !r) return r;
    } else if (auto r = put_hex_escape(sink, code_prefix, *code); !r) {
      return r;
    }
    i += step;
    plain = i;
  }
  if (auto r = detail::put(sink, text.substr(plain)); !r) return r;
  return detail::put(sink, "\"");
}

std::string display(const ErrorValue& error) {
  StringSink sink;
  (void)error.display(sink);
  return sink.text();
}

std::string debug(const ErrorValue& error) {
  StringSink sink;
  (void)error.debug(sink);
  return sink.text();
}

std::string debug_pretty(const ErrorValue& error) {
  StringSink sink(true);
  (void)error.debug(sink);
  return sink.text();
}

namespace detail {

// Splits the text after each newline and indents a line only when its first piece arrives.
// line_start_ carries over between calls, so a line written in several pieces is indented once.
bool IndentSink::write(std::string_view text) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const auto line = newline == std::string_view::npos ? text : text.substr(0, newline + 1);
    if (line_start_ && !inner_.write("    ")) return false;
    if (!inner_.write(line)) return false;
    // The piece is never empty here, since a newline at position 0 still gives a piece of length
    // 1.
    line_start_ = line.back() == '\n';
    text.remove_prefix(line.size());
  }
  return true;
}

// Gives Name(a, b) on one line; the pretty form puts each field on its own line and ends every
// one, the last included, with a comma.
Rendered tuple(TextSink& sink, std::string_view name, std::initializer_list<Writer> fields) {
  if (auto r = put(sink, name); !r) return r;
  if (auto r = put(sink, sink.pretty() ? "(\n" : "("); !r) return r;
  bool first = true;
  for (const auto& field : fields) {
    if (sink.pretty()) {
      IndentSink inner(sink);
      if (auto r = field(inner); !r) return r;
      if (auto r = put(inner, ",\n"); !r) return r;
    } else {
      if (!first) {
        if (auto r = put(sink, ", "); !r) return r;
      }
      if (auto r = field(sink); !r) return r;
    }
    first = false;
  }
  return put(sink, ")");
}

Rendered record(TextSink& sink, std::string_view name,
                std::initializer_list<std::pair<std::string_view, Writer>> fields) {
  if (auto r = put(sink, name); !r) return r;
  if (auto r = put(sink, sink.pretty() ? " {\n" : " { "); !r) return r;
  bool first = true;
  for (const auto& [field_name, field] : fields) {
    if (sink.pretty()) {
      IndentSink inner(sink);
      if (auto r = put(inner, field_name); !r) return r;
      if (auto r = put(inner, ": "); !r) return r;
      if (auto r = field(inner); !r) return r;
      if (auto r = put(inner, ",\n"); !r) return r;
    } else {
      if (!first) {
        if (auto r = put(sink, ", "); !r) return r;
      }
      if (auto r = put(sink, field_name); !r) return r;
      if (auto r = put(sink, ": "); !r) return r;
      if (auto r = field(sink); !r) return r;
    }
    first = false;
  }
  // The closing brace goes to the outer sink, not the indented one, so it lines up with the line
  // that holds the name.
  return put(sink, sink.pretty() ? "}" : " }");
}

}  // namespace detail
}  // namespace vav_id
