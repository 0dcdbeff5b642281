/*
 * Scans SFS text from the front of a view, returning the value with the unread rest, or an outcome
 * that says whether more text could help. Views are passed by value, so a caller's text does not
 * move until it takes over the returned rest. Small helpers handle words, blanks and number lists;
 * the point, index and value tuple readers build on them and pass Incomplete on unchanged.
 * parse_geometry_opening is the exception: it applies the nesting and net rules and reports
 * through SfsError kinds.
 */
#include "oxa/parsers/sfs/grammar.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "oxa/helper/text.hpp"
#include "oxa/parsers/scanners.hpp"
#include "oxa/parsers/sfs/error.hpp"

namespace oxa::parsers::sfs {
namespace {

// The position is the SfsGeometryCode value, so the order must follow the enum from Point to
// TetrahedronNet. Matching is case-sensitive. The closing blank belongs to the keyword: it keeps
// "triangle " from matching the start of "trianglenet " and means that no entry is a prefix of
// another.
constexpr std::array<std::string_view, 12> kKeywords = {
    "point ", "linestring ", "polygon ", "polyhedralsurface ", "triangle ", "tin ",
    "multipoint ", "multilinestring ", "multipolygon ", "geometrycollection ", "trianglenet ", "tetrahedronnet ",
};

constexpr ScanOutcome kIncomplete = ScanOutcome::Incomplete;
constexpr ScanOutcome kFailure = ScanOutcome::Failure;

// Whether `text` starts with `word` in any letter case; Incomplete when the
// text ends inside a word it agrees with so far.
std::optional<bool> starts_with_word(std::string_view text, std::string_view word) {
  // Only the text is lowered, so word must already be in lower case. Against "inf", the text "in"
  // gives nullopt and "ix" gives false.
  const std::size_t n = std::min(text.size(), word.size());
  for (std::size_t i = 0; i < n; ++i)
    if (helper::ascii_lower(text[i]) != word[i]) return false;
  if (text.size() < word.size()) return std::nullopt;
  return true;
}

// Carries a shared scanner's result over to ReadResult, keeping its incomplete flag so that a
// number cut off by the end of the text is not taken for a malformed one.
template <class T>
ReadResult<T> from_scan(const ScanResult<T>& r) {
  if (r) return Read<T>{r->value, r->rest};
  return r.error().incomplete ? kIncomplete : kFailure;
}

// This function removes one blank at each place: before the first number, between numbers, where
// it is required, and after the last. The closing blank is optional, so text that ends right after
// the last number can still succeed.
template <std::size_t N>
ReadResult<std::array<double, N>> blank_separated_floats(std::string_view text) {
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) {
      // More numbers are due, so an end of text here means waiting for more, while any other
      // character than a blank is a real mismatch.
      if (text.empty()) return kIncomplete;
      if (text.front() != ' ') return kFailure;
      text.remove_prefix(1);
    }
    auto value = parse_sfs_float(text);
    if (auto* outcome = std::get_if<ScanOutcome>(&value)) return *outcome;
    auto& read = std::get<Read<double>>(value);
    out[i] = read.value;
    text = read.rest;
  }
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return Read<std::array<double, N>>{out, text};
}

// Follows the same blank rules as the float version. N can be at most 4, the size of NetElement;
// with N = 3 the fourth entry keeps its initial 0.
template <std::size_t N>
ReadResult<NetElement> blank_separated_indices(std::string_view text) {
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  NetElement out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) {
      if (text.empty()) return kIncomplete;
      if (text.front() != ' ') return kFailure;
      text.remove_prefix(1);
    }
    auto value = from_scan(parse_unsigned_u64(text));
    if (auto* outcome = std::get_if<ScanOutcome>(&value)) return *outcome;
    auto& read = std::get<Read<std::uint64_t>>(value);
    out[i] = read.value;
    text = read.rest;
  }
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return Read<NetElement>{out, text};
}

// The length of a Unicode white-space character at the start (or, with
// `at_end`, the end) of the text, 0 when there is none.
std::size_t unicode_space_length(std::string_view s, bool at_end) {
  static constexpr std::array<std::string_view, 20> kSpaces = {
      " ", "\t", "\n", "\r", "\v", "\f", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A"};
  static constexpr std::array<std::string_view, 5> kMoreSpaces = {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                                "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Each entry is the full UTF-8 encoding of one character, so in valid UTF-8 a match at the end
  // cannot cut through a longer character.
  const auto matches = [&](std::string_view space) { return at_end ? s.ends_with(space) : s.starts_with(space); };
  for (auto space : kSpaces)
    if (matches(space)) return space.size();
  for (auto space : kMoreSpaces)
    if (matches(space)) return space.size();
  return 0;
}

// Both loops stop when the length found is 0, which is also the answer for an empty view, so text
// made only of spaces becomes an empty string.
std::string trim_unicode(std::string_view s) {
  while (std::size_t n = unicode_space_length(s, false)) s.remove_prefix(n);
  while (std::size_t n = unicode_space_length(s, true)) s.remove_suffix(n);
  return std::string(s);
}

bool is_sign_or_digit(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-'; }

}  // namespace

ReadResult<double> parse_sfs_float(std::string_view text) {
  // "infinity" before "inf"; no sign before the words.
  static constexpr std::array<std::pair<std::string_view, double>, 3> kWords = {{
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"inf", std::numeric_limits<double>::infinity()},
  }};
  // Text starting with n or i is settled in this block and never reaches the number scanner.
  if (!text.empty() && (helper::ascii_lower(text.front()) == 'n' || helper::ascii_lower(text.front()) == 'i')) {
    // Set once a word could still be completed by more text. "infin" sets it at "infinity", so the
    // later match of "inf" is held back as Incomplete; "inf;" rules "infinity" out and yields
    // infinity with ";" left over.
    bool incomplete = false;
    for (const auto& [word, value] : kWords) {
      const auto starts = starts_with_word(text, word);
      if (!starts) {
        incomplete = true;
      } else if (*starts) {
        // "inf" at the very end could still grow into "infinity".
        if (word == "inf" && incomplete) return kIncomplete;
        return Read<double>{value, text.substr(word.size())};
      }
    }
    return incomplete ? kIncomplete : kFailure;
  }
  auto read = from_scan(parse_float_f64(text));
  // Success and Incomplete go straight back; only a failed scan gets the second look below.
  if (!std::holds_alternative<ScanOutcome>(read) || std::get<ScanOutcome>(read) != kFailure) return read;
  // A number too large for a double reads as an infinity, which the geometry
  // refuses with the vertex's place in the file.
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.' || text[n] == 'e' ||
                             text[n] == 'E' || text[n] == '+' || text[n] == '-'))
    ++n;
  // strtod needs a terminated string, which a view does not provide.
  const std::string run(text.substr(0, n));
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(run.c_str(), &end);
  // Accepted only if strtod used the whole run and overflowed: "1e999" becomes infinity, while
  // "1.2.3" stops early and keeps the scanner's failure. The isinf test keeps out ERANGE caused by
  // a number too small.
  if (n > 0 && end == run.c_str() + n && errno == ERANGE && std::isinf(value))
    return Read<double>{value, text.substr(n)};
  return read;
}

ReadResult<Opening> check_geometry(std::string_view text) {
  for (std::size_t code = 0; code < kKeywords.size(); ++code) {
    const std::string_view keyword = kKeywords[code];
    if (text.size() < keyword.size()) {
      // "poly" could still become "polygon ", and empty text could become any keyword, so both are
      // Incomplete.
      if (keyword.starts_with(text)) return kIncomplete;
      continue;
    }
    if (!text.starts_with(keyword)) continue;
    std::string_view rest = text.substr(keyword.size());
    // Without the next character it is unknown whether a "z " follows, so the dimension cannot be
    // decided yet.
    if (rest.empty()) return kIncomplete;
    Opening opening{static_cast<SfsGeometryCode>(code), false};
    if (rest.front() == 'z') {
      if (rest.size() == 1) return kIncomplete;
      // The z counts only with a blank behind it. In "point z(" it stays in the rest, and
      // parse_geometry_opening then refuses it with AfterKeyword.
      if (rest[1] == ' ') {
        opening.three_d = true;
        rest.remove_prefix(2);
      }
    }
    return Read<Opening>{opening, rest};
  }
  return kFailure;
}

helper::Result<Read<Opening>> parse_geometry_opening(std::string_view text, SfsGeometryCode enclosing,
                                                     bool nets_allowed) {
  auto checked = check_geometry(text);
  auto* read = std::get_if<Read<Opening>>(&checked);
  // Incomplete and Failure become the same error here, so a caller that wants to wait for more
  // text has to ask check_geometry first.
  if (!read) return fail(SfsErrorKind::EarlyEnd);
  std::string_view rest = read->rest;
  // Happens when the text ends right after "z ", since check_geometry returns Incomplete for the
  // other empty rests.
  if (rest.empty()) return fail(SfsErrorKind::AfterKeyword);
  if (rest.front() == '(') {
    const SfsGeometryCode code = read->value.code;
    // The nesting and net rules apply to openings with "("; an EMPTY opening returns None whatever
    // its keyword was.
    if (code == SfsGeometryCode::GeometryCollection && enclosing == SfsGeometryCode::GeometryCollection)
      return fail(SfsErrorKind::CollectionInCollection);
    if ((code == SfsGeometryCode::TriangleNet || code == SfsGeometryCode::TetrahedronNet) && !nets_allowed)
      return fail(SfsErrorKind::NetsOnlyInSfsPlus);
    return Read<Opening>{read->value, rest.substr(1)};
  }
  // "point z EMPTY, " gives None with three_d set and leaves ", ". A cut-off "EMP" is an
  // AfterKeyword error, not a request for more text.
  if (rest.starts_with("EMPTY"))
    return Read<Opening>{Opening{SfsGeometryCode::None, read->value.three_d}, rest.substr(5)};
  return fail(SfsErrorKind::AfterKeyword);
}

ReadResult<geometry::Point> parse_point_2d(std::string_view text) {
  auto r = blank_separated_floats<2>(text);
  if (auto* outcome = std::get_if<ScanOutcome>(&r)) return *outcome;
  auto& read = std::get<Read<std::array<double, 2>>>(r);
  return Read<geometry::Point>{geometry::Point{read.value[0], read.value[1], 0.0}, read.rest};
}

ReadResult<geometry::Point> parse_point_3d(std::string_view text) {
  auto r = blank_separated_floats<3>(text);
  if (auto* outcome = std::get_if<ScanOutcome>(&r)) return *outcome;
  auto& read = std::get<Read<std::array<double, 3>>>(r);
  return Read<geometry::Point>{geometry::Point{read.value[0], read.value[1], read.value[2]}, read.rest};
}

ReadResult<NetElement> parse_triangle_indices(std::string_view text) { return blank_separated_indices<3>(text); }
ReadResult<NetElement> parse_tetrahedron_indices(std::string_view text) { return blank_separated_indices<4>(text); }

// Builds a new tuple for each call; a loop over many tuples avoids that by passing its own to
// parse_value_tuple_into.
ReadResult<ValueTuple> parse_value_tuple(std::string_view text, std::span<const SfsValueKind> kinds) {
  ValueTuple tuple;
  auto r = parse_value_tuple_into(text, kinds, tuple);
  if (auto* outcome = std::get_if<ScanOutcome>(&r)) return *outcome;
  return Read<ValueTuple>{std::move(tuple), std::get<Read<bool>>(r).rest};
}

// Each round reads one value without its separator, then the shared check at the bottom takes ";"
// or ")". For a Float64 and an Int64, "1.5;7)" gives 1.5 and 7 with closed set and an empty rest.
// With no kinds it succeeds at once and consumes nothing, so a caller's loop would not advance.
ReadResult<bool> parse_value_tuple_into(std::string_view text, std::span<const SfsValueKind> kinds, ValueTuple& tuple) {
  tuple.values.clear();
  tuple.closed = false;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    text = skip_whitespace(text);
    if (text.empty()) return kIncomplete;
    switch (kinds[i]) {
      case SfsValueKind::Float64: {
        auto r = parse_sfs_float(text);
        if (auto* outcome = std::get_if<ScanOutcome>(&r)) {
          // Incomplete has to return, because the number may continue in later text. A failure
          // stores a missing value and leaves the text where it is, so the separator check
          // decides: ";" is an empty field, while "abc;" fails at the a.
          if (*outcome == kIncomplete) return kIncomplete;
          tuple.values.emplace_back(std::optional<double>());
        } else {
          tuple.values.emplace_back(std::optional<double>(std::get<Read<double>>(r).value));
          text = std::get<Read<double>>(r).rest;
        }
        break;
      }
      case SfsValueKind::Float32: {
        // Single width from the digits themselves, not rounded twice.
        const bool word = helper::ascii_lower(text.front()) == 'n' || helper::ascii_lower(text.front()) == 'i';
        ReadResult<float> r = kFailure;
        // The words can pass through double because NaN and infinity survive the narrowing;
        // front() is valid since empty text has already returned.
        if (word) {
          auto wide = parse_sfs_float(text);
          if (auto* outcome = std::get_if<ScanOutcome>(&wide)) r = *outcome;
          else r = Read<float>{static_cast<float>(std::get<Read<double>>(wide).value), std::get<Read<double>>(wide).rest};
        } else {
          r = from_scan(parse_float_f32(text));
        }
        if (auto* outcome = std::get_if<ScanOutcome>(&r)) {
          if (*outcome == kIncomplete) return kIncomplete;
          tuple.values.emplace_back(std::optional<float>());
        } else {
          tuple.values.emplace_back(std::optional<float>(std::get<Read<float>>(r).value));
          text = std::get<Read<float>>(r).rest;
        }
        break;
      }
      case SfsValueKind::Int64: {
        // Without a sign or digit the field counts as missing, and the separator check rejects
        // anything but a delimiter. Once a number has begun, a failed scan fails the whole tuple
        // instead.
        if (!is_sign_or_digit(text.front())) {
          tuple.values.emplace_back(std::optional<std::int64_t>());
          break;
        }
        auto r = from_scan(parse_signed_i64(text));
        if (auto* outcome = std::get_if<ScanOutcome>(&r)) return *outcome;
        tuple.values.emplace_back(std::optional<std::int64_t>(std::get<Read<std::int64_t>>(r).value));
        text = std::get<Read<std::int64_t>>(r).rest;
        break;
      }
      case SfsValueKind::Bool: {
        std::size_t n = 0;
        while (n < text.size() && (text[n] == '0' || text[n] == '1')) ++n;
        // A run that reaches the end of the text might go on, so its value is not known yet.
        if (n == text.size()) return kIncomplete;
        // Only a lone "1" is true; "0", "10" and an empty field are all false, so a missing Bool
        // cannot be told from false.
        tuple.values.emplace_back(text.substr(0, n) == "1");
        text.remove_prefix(n);
        break;
      }
      case SfsValueKind::String: {
        // A string runs to the first ";" or ")", so it can hold neither character. The delimiter
        // stays in the text for the check below.
        const std::size_t end = text.find_first_of(";)");
        if (end == std::string_view::npos) return kIncomplete;
        tuple.values.emplace_back(trim_unicode(text.substr(0, end)));
        text.remove_prefix(end);
        break;
      }
    }
    text = skip_whitespace(text);
    if (text.empty()) return kIncomplete;
    if (text.front() == ')') {
      // A ")" before the last kind means too few values. After the last kind, ";" leaves closed
      // false, which tells the caller that the section goes on.
      if (i + 1 != kinds.size()) return kFailure;
      tuple.closed = true;
    } else if (text.front() != ';') {
      return kFailure;
    }
    text.remove_prefix(1);
  }
  return Read<bool>{tuple.closed, text};
}

}  // namespace oxa::parsers::sfs
