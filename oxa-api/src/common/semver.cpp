/*
 * Parses a semantic version string strictly and tests parsed versions for caret compatibility. The
 * parser goes over the text once, left to right, sharing one position with its helpers, which on
 * success leave it at the first character they did not consume. The first failure ends the parse
 * and comes back as message text.
 */
#include "oxa/api/common/semver.hpp"

#include <fmt/format.h>

namespace oxa::api {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string shown(char c) { return fmt::format("'{}'", c); }

// Reads one numeric part at `pos`; `name` is "major", "minor" or "patch".
std::expected<std::uint64_t, std::string> read_number(std::string_view text, std::size_t& pos, const char* name) {
  if (pos == text.size()) return std::unexpected(fmt::format("unexpected end of input while parsing {} version number", name));
  if (!is_digit(text[pos]))
    return std::unexpected(fmt::format("unexpected character {} while parsing {} version number", shown(text[pos]), name));
  std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    std::uint64_t digit = std::uint64_t(text[pos] - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
    // value 1844674407370955161, digit 5 still fits and gives UINT64_MAX, while digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return std::unexpected(fmt::format("value of {} version number exceeds u64::MAX", name));
    value = value * 10 + digit;
    ++pos;
  }
  // Checked on the whole run of digits, so a lone "0" passes and "01" does not.
  if (pos - start > 1 && text[start] == '0')
    return std::unexpected(fmt::format("invalid leading zero in {} version number", name));
  return value;
}

// Reads dot-separated identifiers up to `stop` (or the end).
std::expected<std::string, std::string> read_identifiers(std::string_view text, std::size_t& pos, char stop,
                                                         const char* what, bool numeric_rule) {
  std::size_t start = pos;
  std::size_t ident_start = pos;
  for (;;) {
    bool at_end = pos == text.size() || text[pos] == stop || text[pos] == '.';
    // The end of the text closes a segment just as a dot does, so "a..b" and a trailing "a." both
    // fail as empty.
    if (at_end) {
      std::string_view ident = text.substr(ident_start, pos - ident_start);
      if (ident.empty()) return std::unexpected(fmt::format("empty identifier segment in {}", what));
      bool numeric = ident.find_first_not_of("0123456789") == std::string_view::npos;
      // With the rule on, "rc.01" is refused but "01a" passes, as it is not purely digits.
      if (numeric_rule && numeric && ident.size() > 1 && ident[0] == '0')
        return std::unexpected(fmt::format("invalid leading zero in {} identifier", what));
      if (pos == text.size() || text[pos] == stop) break;
      ++pos;
      ident_start = pos;
      continue;
    }
    if (!is_ident_char(text[pos]))
      return std::unexpected(fmt::format("unexpected character {} while parsing {}", shown(text[pos]), what));
    ++pos;
  }
  return std::string(text.substr(start, pos - start));
}

}  // namespace

std::expected<SemVersion, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  SemVersion v;
  std::size_t pos = 0;
  const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = read_number(text, pos, names[i]);
    if (!n) return std::unexpected(std::move(n.error()));
    *parts[i] = *n;
    if (i < 2) {
      // Names the part still to come: "1" alone reports the minor number as missing.
      if (pos == text.size())
        return std::unexpected(fmt::format("unexpected end of input while parsing {} version number", names[i + 1]));
      if (text[pos] != '.')
        return std::unexpected(
            fmt::format("unexpected character {} after {} version number", shown(text[pos]), names[i]));
      ++pos;
    }
  }
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = read_identifiers(text, pos, '+', "pre-release", true);
    if (!pre) return std::unexpected(std::move(pre.error()));
    v.pre = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    // No '+' stops this read, so a second one is an unexpected character. A NUL byte does stop it,
    // and the check for leftover text then rejects it.
    auto build = read_identifiers(text, pos, '\0', "build metadata", false);
    if (!build) return std::unexpected(std::move(build.error()));
    v.build = std::move(*build);
  }
  if (pos != text.size())
    return std::unexpected(fmt::format("unexpected character {} after patch version number", shown(text[pos])));
  return v;
}

bool satisfies_caret(const SemVersion& version, const SemVersion& requirement) {
  // A pre-release never matches, even when the requirement names the same one.
  if (!version.pre.empty()) return false;
  if (version.major != requirement.major) return false;
  // Majors are equal by now, so ^1.2.3 accepts 1.3.0 but not 1.2.2.
  auto key = [](const SemVersion& s) { return std::tuple(s.minor, s.patch); };
  if (requirement.major > 0) return key(version) >= key(requirement);
  // Under major 0 the minor must match too: ^0.2.3 accepts 0.2.5, not 0.3.0, and ^0.0.3 accepts
  // only patch 3.
  if (version.minor != requirement.minor) return false;
  if (requirement.minor > 0) return version.patch >= requirement.patch;
  return version.patch == requirement.patch;
}

}  // namespace oxa::api
