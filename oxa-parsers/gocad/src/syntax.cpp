/*
 * Turns the text of GOCAD files into typed records, one record per call, and reads the values held
 * inside them. Small scanners take the remaining input and return either a value with the rest
 * after it or a failure that says whether more input could still change the outcome. Rules chain
 * these scanners for one kind of line or block, and first_of tries rules in order until one
 * succeeds or asks for more input. Nothing is kept between calls, so the caller hands the returned
 * rest to the next one. Text in the records is a view into the input, whose buffer must outlive
 * them.
 */
#include "oxa/parsers/gocad/syntax.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "oxa/helper/report.hpp"
#include "oxa/helper/text.hpp"

namespace oxa::parsers::gocad {
namespace {

using std::string_view;

// An incomplete failure: the input ran out before the scanner could decide. first_of stops on it
// instead of trying later rules, so a line cut by the end of a buffer is not taken for something
// else.
SyntaxFailure more(string_view at) { return SyntaxFailure{at, ErrorKind::Tag, true, {}}; }
// A definite failure: more input would not help, so first_of may go on to its next rule.
SyntaxFailure no_match(string_view at, ErrorKind kind) { return SyntaxFailure{at, kind, false, {}}; }

template <class T>
Parse<T> ok(string_view rest, T value) {
  return Scanned<T>{rest, std::move(value)};
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The keyword itself, or needs more when the input is a prefix of it.
Parse<string_view> tag(string_view in, string_view word) {
  if (in.starts_with(word)) return ok(in.substr(word.size()), word);
  // Empty input is a prefix of every word and so asks for more as well. "TR" against "TRGL" is
  // incomplete, while "TX" is a definite mismatch.
  if (in.size() < word.size() && word.starts_with(in)) return std::unexpected(more(in));
  return std::unexpected(no_match(in, ErrorKind::Tag));
}

// The first of the keywords that matches; needs more when one of them could
// still match.
Parse<std::size_t> tags(string_view in, std::initializer_list<string_view> words) {
  // Set when the input is a proper prefix of some word. The loop still goes on, because a later
  // word may match in full.
  bool could = false;
  std::size_t i = 0;
  for (string_view w : words) {
    // The value is the word's position in the list. part_rule and split_face_rule read a meaning
    // from it, so reordering their lists changes their results.
    if (in.starts_with(w)) return ok(in.substr(w.size()), i);
    if (in.size() < w.size() && w.starts_with(in)) could = true;
    ++i;
  }
  if (could) return std::unexpected(more(in));
  return std::unexpected(no_match(in, ErrorKind::Tag));
}

// At least one blank. A run that reaches the end of the input counts as a match with an empty
// rest, and the scanner that comes next has to ask for more.
Parse<bool> blanks1(string_view in) {
  std::size_t n = 0;
  while (n < in.size() && is_blank(in[n])) ++n;
  if (n == 0) {
    if (in.empty()) return std::unexpected(more(in));
    return std::unexpected(no_match(in, ErrorKind::Space));
  }
  return ok(in.substr(n), true);
}

string_view blanks0(string_view in) {
  std::size_t n = 0;
  while (n < in.size() && is_blank(in[n])) ++n;
  return in.substr(n);
}

// Zero or more blanks that another byte must follow.
Parse<bool> trailing_blanks(string_view in) {
  const string_view rest = blanks0(in);
  // Without a following byte there is no telling whether the run of blanks has ended, so this
  // reports incomplete even when no blank was found.
  if (rest.empty()) return std::unexpected(more(rest));
  return ok(rest, true);
}

// Accepts LF or CR LF. A CR as the last byte is incomplete because its LF may still arrive; a CR
// followed by anything else is a mismatch.
Parse<bool> line_ending(string_view in) {
  if (in.empty()) return std::unexpected(more(in));
  if (in[0] == '\n') return ok(in.substr(1), true);
  if (in[0] == '\r') {
    if (in.size() == 1) return std::unexpected(more(in));
    if (in[1] == '\n') return ok(in.substr(2), true);
  }
  return std::unexpected(no_match(in, ErrorKind::CrLf));
}

// The bytes up to the first CR or LF; the rest starts at the line ending.
Parse<string_view> rest_of_line(string_view in) {
  std::size_t i = 0;
  while (i < in.size() && in[i] != '\n' && in[i] != '\r') ++i;
  if (i == in.size()) return std::unexpected(more(in));
  if (in[i] == '\r') {
    if (i + 1 == in.size()) return std::unexpected(more(in));
    // A CR inside the line is refused rather than taken as text, so a caller that goes on to
    // line_ending finds a real ending there.
    if (in[i + 1] != '\n') return std::unexpected(no_match(in.substr(i), ErrorKind::Tag));
  }
  return ok(in.substr(i), in.substr(0, i));
}

// Trailing blanks, the rest of the line dropped, the line ending.
Parse<bool> skip_line(string_view in) {
  auto b = trailing_blanks(in);
  if (!b) return std::unexpected(b.error());
  auto line = rest_of_line(b->rest);
  if (!line) return std::unexpected(line.error());
  return line_ending(line->rest);
}

bool is_unicode_space(std::uint32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Tokens end at control characters (0x00 to 0x1F and 0x7F to 0x9F), at Unicode spaces and at
// braces. Line endings and tabs fall in the first range, so a token cannot run over a line.
bool stops_token(std::uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || is_unicode_space(cp) || cp == '{' || cp == '}';
}

// A possibly empty run of token characters.
Parse<string_view> token0(string_view in) {
  std::size_t i = 0;
  // ASCII bytes are tested directly and only bytes from 0x80 up go through the UTF-8 decoder.
  // Reaching the end of the input is a success here, so callers that need to know the token is
  // whole must look for a following byte.
  while (i < in.size()) {
    const char c = in[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (stops_token(static_cast<unsigned char>(c))) break;
      ++i;
      continue;
    }
    const helper::Utf8Sequence seq = helper::decode_utf8(in.substr(i));
    // A multi-byte character cut by the end of the input may be completed later; malformed bytes
    // are a definite failure placed at the bad byte.
    if (seq.cut) return std::unexpected(more(in));
    if (!seq.well_formed) return std::unexpected(no_match(in.substr(i), ErrorKind::IsNot));
    if (stops_token(seq.code_point)) break;
    i += seq.length;
  }
  return ok(in.substr(i), in.substr(0, i));
}

Parse<string_view> word_token(string_view in) {
  auto t = parse_maybe_quoted_token(in);
  if (!t) return t;
  // An empty unquoted token means no word stands here, while a quoted "" is a real, empty word.
  // keyword_rule relies on the difference to end its word list at trailing blanks.
  if (t->value.empty() && (in.empty() || in[0] != '"')) return std::unexpected(no_match(in, ErrorKind::IsNot));
  return t;
}

Parse<std::int64_t> integer(string_view in) {
  auto r = parse_signed_i64(in);
  if (r) return ok(r->rest, r->value);
  // The failure is rebuilt at the start of the number, so its position does not depend on how far
  // the digit scan got.
  if (r.error().incomplete) return std::unexpected(more(in));
  return std::unexpected(no_match(in, ErrorKind::MapRes));
}

Parse<double> number(string_view in) {
  auto r = parse_float_f64(in);
  if (r) return ok(r->rest, r->value);
  if (r.error().incomplete) return std::unexpected(more(in));
  return std::unexpected(no_match(in, ErrorKind::Float));
}

// Blanks and an integer.
Parse<std::int64_t> spaced_integer(string_view in) {
  auto b = blanks1(in);
  if (!b) return std::unexpected(b.error());
  return integer(b->rest);
}

Parse<double> spaced_number(string_view in) {
  auto b = blanks1(in);
  if (!b) return std::unexpected(b.error());
  return number(b->rest);
}

// Optional blanks, the value text up to the line end, the line ending.
Parse<string_view> value_text(string_view in) {
  // The blanks before the text are dropped but any before the line ending stay in the value. A
  // line with nothing left gives an empty view.
  OXA_TRY_ASSIGN(line, rest_of_line(blanks0(in)));
  OXA_TRY_ASSIGN(end, line_ending(line.rest));
  return ok(end.rest, line.value);
}

// For "VRTX 7 1.5 2 3 0.25 9" the number is 7, the point is (1.5, 2, 3) and the values are the
// unparsed text "0.25 9", which parse_record_values can split. plain::vertex has to give the same
// result for the lines it accepts.
Parse<GocadRecord> vertex_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tags(in, {"VRTX", "PVRTX"}));
  OXA_TRY_ASSIGN(n, spaced_integer(kw.rest));
  OXA_TRY_ASSIGN(x, spaced_number(n.rest));
  OXA_TRY_ASSIGN(y, spaced_number(x.rest));
  OXA_TRY_ASSIGN(z, spaced_number(y.rest));
  OXA_TRY_ASSIGN(values, value_text(z.rest));
  return ok<GocadRecord>(values.rest, record::Vertex{n.value, {x.value, y.value, z.value}, values.value});
}

template <std::size_t N>
Parse<std::array<std::int64_t, N>> integers(string_view in) {
  std::array<std::int64_t, N> out{};
  for (auto& v : out) {
    // Each integer needs its own leading blanks, so "1 2 3" must be preceded by a blank after the
    // keyword. The first failure ends the whole scan and the integers read so far are lost.
    OXA_TRY_ASSIGN(i, spaced_integer(in));
    v = i.value;
    in = i.rest;
  }
  return ok(in, out);
}

Parse<GocadRecord> triangle_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tag(in, "TRGL"));
  OXA_TRY_ASSIGN(v, integers<3>(kw.rest));
  OXA_TRY_ASSIGN(end, skip_line(v.rest));
  return ok<GocadRecord>(end.rest, record::Triangle{{v.value[0], v.value[1], v.value[2]}});
}

Parse<GocadRecord> tetra_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tag(in, "TETRA"));
  OXA_TRY_ASSIGN(v, integers<4>(kw.rest));
  OXA_TRY_ASSIGN(end, skip_line(v.rest));
  return ok<GocadRecord>(end.rest, record::Tetrahedron{{v.value[0], v.value[1], v.value[2], v.value[3]}});
}

Parse<GocadRecord> segment_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tag(in, "SEG"));
  OXA_TRY_ASSIGN(v, integers<2>(kw.rest));
  OXA_TRY_ASSIGN(end, skip_line(v.rest));
  return ok<GocadRecord>(end.rest, record::LineSegment{{v.value[0], v.value[1]}});
}

// The mesh reading of SPLIT: it checks the shape of the line and drops the numbers.
// parse_sgrid_record uses split_node_data_rule for the same keyword and keeps them.
Parse<GocadRecord> split_nodes_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tag(in, "SPLIT"));
  string_view rest = kw.rest;
  std::size_t n = 0;
  while (n < rest.size() && is_ws(rest[n])) ++n;
  if (n == 0) {
    if (rest.empty()) return std::unexpected(more(rest));
    return std::unexpected(no_match(rest, ErrorKind::MultiSpace));
  }
  rest.remove_prefix(n);
  n = 0;
  // Letters are not part of the run, so a number with an exponent stops it; line_ending then fails
  // and first_of goes on to the next rule.
  const auto in_run = [](char c) { return is_digit(c) || c == '+' || c == ',' || c == '-' || c == '.' || is_blank(c); };
  while (n < rest.size() && in_run(rest[n])) ++n;
  OXA_TRY_ASSIGN(end, line_ending(rest.substr(n)));
  return ok<GocadRecord>(end.rest, record::IgnoredSplitNodes{});
}

// White space includes CR and LF, so a run of face data spans lines until a byte such as the first
// letter of the next keyword.
bool face_data_char(char c) { return is_digit(c) || c == '+' || c == '-' || is_ws(c); }

// The longest run of face-set data; another byte must follow it.
Parse<string_view> face_data(string_view in) {
  std::size_t n = 0;
  while (n < in.size() && face_data_char(in[n])) ++n;
  if (n == in.size()) return std::unexpected(more(in));
  return ok(in.substr(n), in.substr(0, n));
}

// Folds all consecutive face-set blocks into one ignored record. Once a block's keyword has
// matched, a failure inside that block fails the rule as a whole, even after earlier blocks were
// read.
Parse<GocadRecord> face_sets_rule(string_view in) {
  std::size_t blocks = 0;
  string_view rest = in;
  for (;;) {
    auto kw = tags(rest, {"FACE_SET", "SIDED_FACE_SET"});
    if (!kw) {
      // The next keyword may be cut by the end of the input. Ending the record here would leave
      // half of a block behind, so more input is asked for first.
      if (kw.error().incomplete) return std::unexpected(kw.error());
      if (blocks == 0) return std::unexpected(kw.error());
      // No further block follows: rest already stands at the first byte after the last one.
      break;
    }
    OXA_TRY_ASSIGN(b, blanks1(kw->rest));
    OXA_TRY_ASSIGN(name, parse_maybe_quoted_token(b.rest));
    OXA_TRY_ASSIGN(data, face_data(name.rest));
    rest = data.rest;
    ++blocks;
  }
  return ok<GocadRecord>(rest, record::IgnoredSplitFaces{});
}

Parse<GocadRecord> rec_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tag(in, "REC"));
  OXA_TRY_ASSIGN(n, spaced_integer(kw.rest));
  // This second integer must be present but is not stored in the record.
  OXA_TRY_ASSIGN(skip, spaced_integer(n.rest));
  const string_view values_from = blanks0(skip.rest);
  string_view rest = values_from;
  std::size_t count = 0;
  for (;;) {
    // Runs over the values just to find where they end; the numbers themselves are dropped. At
    // least one is required, and a number touching the end of the input may be reported as
    // incomplete, since more digits could follow.
    auto v = number(blanks0(rest));
    if (!v) {
      if (v.error().incomplete) return std::unexpected(v.error());
      if (count == 0) return std::unexpected(v.error());
      break;
    }
    rest = v->rest;
    ++count;
  }
  // The span from the first value to the end of the last, with its inner spacing kept. If 20 bytes
  // stood at values_from and 5 are left in rest, the view is the first 15.
  const string_view values = values_from.substr(0, values_from.size() - rest.size());
  // A word after the numbers fails the rule here; first_of then reaches keyword_rule, which takes
  // the line as a keyword with words.
  OXA_TRY_ASSIGN(b, trailing_blanks(rest));
  OXA_TRY_ASSIGN(end, line_ending(b.rest));
  return ok<GocadRecord>(end.rest, record::PropertyRecord{n.value, values});
}

Parse<GocadRecord> atom_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tags(in, {"ATOM", "PATOM"}));
  OXA_TRY_ASSIGN(a, spaced_integer(kw.rest));
  OXA_TRY_ASSIGN(v, spaced_integer(a.rest));
  OXA_TRY_ASSIGN(values, value_text(v.rest));
  return ok<GocadRecord>(values.rest, record::Atom{a.value, v.value, values.value});
}

Parse<GocadRecord> part_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tags(in, {"SUBVSET", "ILINE", "TFACE", "TVOLUME"}));
  OXA_TRY_ASSIGN(b, trailing_blanks(kw.rest));
  OXA_TRY_ASSIGN(end, line_ending(b.rest));
  // The position of the matched keyword becomes the enum value directly, so this list and the
  // enumerators of GeometryPartKind must stay in the same order.
  return ok<GocadRecord>(end.rest, record::GeometryPart{static_cast<GeometryPartKind>(kw.value)});
}

// Reads one "key:value" line of a block. With "color: red side" the key is "color" and the value
// "red side", taken as it stands up to the line ending.
Parse<std::pair<string_view, string_view>> header_entry(string_view in) {
  std::size_t n = 0;
  while (n < in.size() && is_ws(in[n])) ++n;
  if (n == in.size()) return std::unexpected(more(in));
  string_view rest = in.substr(n);
  string_view key;
  if (rest[0] == '"') {
    const auto close = rest.find('"', 1);
    // Quotes let a key hold colons, semicolons or braces. There are no escapes: the next quote
    // closes the key.
    if (close == string_view::npos) return std::unexpected(more(rest));
    key = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
  } else {
    std::size_t k = 0;
    while (k < rest.size()) {
      const auto c = static_cast<unsigned char>(rest[k]);
      // A space does not end an unquoted key, so keys may hold several words. Stopping at "}"
      // leaves an empty key with no colon after it, and the resulting mismatch is how block_rule
      // learns that its entries are over.
      if (c == ':' || c == ';' || c == '{' || c == '}' || c < 0x20 || c == 0x7F) break;
      ++k;
    }
    key = rest.substr(0, k);
    rest.remove_prefix(k);
  }
  rest = blanks0(rest);
  if (rest.empty()) return std::unexpected(more(rest));
  if (rest[0] != ':') return std::unexpected(no_match(rest, ErrorKind::Char));
  rest = blanks0(rest.substr(1));
  if (rest.empty()) return std::unexpected(more(rest));
  OXA_TRY_ASSIGN(line, rest_of_line(rest));
  OXA_TRY_ASSIGN(end, line_ending(line.rest));
  rest = end.rest;
  // Swallows empty lines after the entry. This needs one byte beyond the last line ending, which
  // in a complete block is the next entry or the closing brace.
  for (;;) {
    auto again = line_ending(rest);
    if (!again) {
      if (again.error().incomplete) return std::unexpected(again.error());
      break;
    }
    rest = again->rest;
  }
  return ok(rest, std::pair{key, line.value});
}

// Reads "NAME ... { entries }" into a map. Because it runs before keyword_rule, it also scans
// ordinary lines, and it lets go of them with a mismatch when the line ends before a brace.
Parse<GocadRecord> block_rule(string_view in) {
  OXA_TRY_ASSIGN(name, parse_maybe_quoted_token(in));
  string_view rest = name.rest;
  std::size_t n = 0;
  while (n < rest.size() && rest[n] != '{' && rest[n] != '\r' && rest[n] != '\n') ++n;
  if (n == rest.size()) return std::unexpected(more(rest));
  rest.remove_prefix(n);
  if (rest[0] != '{') return std::unexpected(no_match(rest, ErrorKind::Char));
  rest.remove_prefix(1);
  record::PropertyMap map{name.value, {}};
  // Keys by position, once a block is long enough that looking through its
  // entries for each new key would cost the square of its length.
  constexpr std::size_t kIndexFrom = 16;
  std::unordered_map<string_view, std::size_t> index;
  for (;;) {
    auto e = header_entry(rest);
    // A failed entry leaves rest where it was, so the closing brace is looked for directly behind
    // the line endings of the last good entry.
    if (!e) {
      if (e.error().incomplete) return std::unexpected(e.error());
      break;
    }
    auto& entries = map.entries;
    // Fills the index when the seventeenth entry comes in. If a duplicate keeps the size at 16
    // this runs again, which changes nothing, as emplace leaves existing keys alone. The indexed
    // views point into the input, so growth of the vector does not disturb them.
    if (entries.size() == kIndexFrom)
      for (std::size_t k = 0; k < entries.size(); ++k) index.emplace(entries[k].first, k);
    std::size_t same = entries.size();
    if (entries.size() < kIndexFrom) {
      same = static_cast<std::size_t>(std::find_if(entries.begin(), entries.end(),
                                                   [&](const auto& kv) { return kv.first == e->value.first; }) -
                                      entries.begin());
    } else if (const auto found = index.find(e->value.first); found != index.end()) {
      same = found->second;
    } else {
      index.emplace(e->value.first, entries.size());
    }
    // A repeated key replaces the value but keeps its first position: a:1, b:2, a:3 becomes a:3,
    // b:2. Keys in the map are therefore distinct.
    if (same != entries.size()) entries[same].second = e->value.second;
    else entries.push_back(e->value);
    rest = e->rest;
  }
  if (rest.empty()) return std::unexpected(more(rest));
  if (rest[0] != '}') return std::unexpected(no_match(rest, ErrorKind::Char));
  OXA_TRY_ASSIGN(b, trailing_blanks(rest.substr(1)));
  OXA_TRY_ASSIGN(end, line_ending(b.rest));
  return ok<GocadRecord>(end.rest, std::move(map));
}

// A keyword with at least one word, after optional leading blanks. It would accept many of the
// lines that have rules of their own, such as "SEG 1 2", so it has to come after them in the rule
// lists.
Parse<GocadRecord> keyword_rule(string_view in) {
  const string_view start = blanks0(in);
  if (start.empty()) return std::unexpected(more(start));
  OXA_TRY_ASSIGN(kw, parse_maybe_quoted_token(start));
  record::PropertyEntry entry{kw.value, {}};
  string_view rest = kw.rest;
  for (;;) {
    auto b = blanks1(rest);
    if (!b) {
      if (b.error().incomplete) return std::unexpected(b.error());
      if (entry.words.empty()) return std::unexpected(b.error());
      break;
    }
    auto w = word_token(b->rest);
    if (!w) {
      if (w.error().incomplete) return std::unexpected(w.error());
      if (entry.words.empty()) return std::unexpected(w.error());
      // Trailing blanks end up here: they were matched, but no word followed. rest still stands
      // before them, and trailing_blanks below takes them.
      break;
    }
    entry.words.push_back(w->value);
    rest = w->rest;
  }
  OXA_TRY_ASSIGN(t, trailing_blanks(rest));
  OXA_TRY_ASSIGN(end, line_ending(t.rest));
  return ok<GocadRecord>(end.rest, std::move(entry));
}

Parse<GocadRecord> single_word_rule(string_view in) {
  OXA_TRY_ASSIGN(w, parse_maybe_quoted_token(in));
  // A lone END is left to end_rule, which would otherwise not be reached, since this rule comes
  // first in both lists.
  if (w.value == "END") return std::unexpected(no_match(in, ErrorKind::MapOpt));
  OXA_TRY_ASSIGN(t, trailing_blanks(w.rest));
  OXA_TRY_ASSIGN(end, line_ending(t.rest));
  // The token may be empty, so an empty or blank line becomes an entry with neither keyword nor
  // words; is_blank_entry recognises it.
  return ok<GocadRecord>(end.rest, record::PropertyEntry{w.value, {}});
}

// Stands behind the keyword rules in both lists, so it receives the lines they turn down. "# a}b"
// is one: the brace ends the word, no line ending follows, and the whole text " a}b" is kept here.
Parse<GocadRecord> comment_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tag(in, "#"));
  OXA_TRY_ASSIGN(line, rest_of_line(kw.rest));
  OXA_TRY_ASSIGN(end, line_ending(line.rest));
  return ok<GocadRecord>(end.rest, record::Comment{line.value});
}

Parse<GocadRecord> end_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tag(in, "END"));
  string_view rest = kw.rest;
  std::size_t n = 0;
  while (n < rest.size() && is_ws(rest[n])) ++n;
  // Input that stops right after END does not get this far through first_of: block_rule finds
  // neither a brace nor a line ending and asks for more.
  if (n == 0) return std::unexpected(no_match(rest, ErrorKind::MultiSpace));
  // Takes all white space after END, so empty lines between objects do not come back as records.
  return ok<GocadRecord>(rest.substr(n), record::End{});
}

// The last rule in both lists. It accepts any finished line whose first CR, if it has one, belongs
// to a CR LF.
Parse<GocadRecord> any_line_rule(string_view in) {
  OXA_TRY_ASSIGN(line, rest_of_line(in));
  OXA_TRY_ASSIGN(end, line_ending(line.rest));
  return ok<GocadRecord>(end.rest, record::Unknown{line.value});
}

Parse<bool> split_flag(string_view in, bool& flag) {
  OXA_TRY_ASSIGN(v, spaced_integer(in));
  flag = v.value != 0;
  return ok(v.rest, true);
}

Parse<GocadRecord> split_node_data_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tag(in, "SPLIT"));
  OXA_TRY_ASSIGN(ijk, integers<3>(kw.rest));
  OXA_TRY_ASSIGN(x, spaced_number(ijk.rest));
  OXA_TRY_ASSIGN(y, spaced_number(x.rest));
  OXA_TRY_ASSIGN(z, spaced_number(y.rest));
  OXA_TRY_ASSIGN(node, spaced_integer(z.rest));
  record::SplitNodeData data{ijk.value[0], ijk.value[1], ijk.value[2], {x.value, y.value, z.value}, node.value, {}};
  string_view rest = node.rest;
  // The number of flags expected is the length of the array in the record; each is an integer, and
  // any value but zero sets it. Too few on the line fail the rule.
  for (bool& flag : data.flags) {
    OXA_TRY_ASSIGN(f, split_flag(rest, flag));
    rest = f.rest;
  }
  OXA_TRY_ASSIGN(t, trailing_blanks(rest));
  OXA_TRY_ASSIGN(end, line_ending(t.rest));
  return ok<GocadRecord>(end.rest, data);
}

// Unlike face_sets_rule this returns one record per block and keeps the numbers as raw text. With
// "FACE_SET f 2", then "1 2" and "3 4" on their own lines, the count is 2 and the data is both
// lines with their endings. The count is not checked against the data.
Parse<GocadRecord> split_face_rule(string_view in) {
  OXA_TRY_ASSIGN(kw, tags(in, {"FACE_SET", "SIDED_FACE_SET"}));
  OXA_TRY_ASSIGN(b, blanks1(kw.rest));
  OXA_TRY_ASSIGN(name, parse_maybe_quoted_token(b.rest));
  OXA_TRY_ASSIGN(count, spaced_integer(name.rest));
  OXA_TRY_ASSIGN(t, trailing_blanks(count.rest));
  OXA_TRY_ASSIGN(end, line_ending(t.rest));
  OXA_TRY_ASSIGN(data, face_data(end.rest));
  return ok<GocadRecord>(data.rest, record::SplitFace{count.value, name.value, data.value, kw.value == 1});
}

// The plain reading of vertex and triangle lines, the bulk of every mesh,
// without the rules' failure bookkeeping. It gives up (nothing) wherever
// the rules might see something else; they then read the line again.
namespace plain {

// Where the first CR or LF lies, looked for eight bytes at a time: a lane
// equal to the byte becomes zero after the xor, and the lowest lane flagged
// by the zero-byte test is always a true zero (false flags only arise above
// one).
std::size_t line_end(string_view in) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; in.size() - i >= 8; i += 8) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, in.data() + i, 8);
    // The arithmetic below needs the first byte of the text in the lowest lane, so big-endian
    // loads are swapped.
    if constexpr (std::endian::native == std::endian::big) bytes = std::byteswap(bytes);
    const std::uint64_t lf = bytes ^ (kOnes * '\n');
    const std::uint64_t cr = bytes ^ (kOnes * '\r');
    const std::uint64_t found = ((lf - kOnes) & ~lf & kHighs) | ((cr - kOnes) & ~cr & kHighs);
    // With "VRTX 1" followed by CR LF, lanes 6 and 7 are flagged. The lowest set bit is bit 7 of
    // lane 6, so countr_zero gives 55 and 55 / 8 is 6, the position of the CR.
    if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
  }
  while (i < in.size() && in[i] != '\n' && in[i] != '\r') ++i;
  return i;
}

// The text up to the line ending; `in` moves past the ending.
bool line(string_view& in, string_view& text) {
  const std::size_t i = line_end(in);
  if (i == in.size()) return false;
  text = in.substr(0, i);
  if (in[i] == '\n') {
    in.remove_prefix(i + 1);
    return true;
  }
  // A CR without its LF gives up with text already set, so callers must not use text after a false
  // return.
  if (i + 1 == in.size() || in[i + 1] != '\n') return false;
  in.remove_prefix(i + 2);
  return true;
}

// Blanks, then a number: the position after it, or nullptr. Pointers
// rather than views keep the per-number work to the scan itself.
const char* blanks_then_integer(const char* p, const char* end, std::int64_t& value) {
  const char* const start = p;
  while (p != end && is_blank(*p)) ++p;
  if (p == start) return nullptr;
  return scan_signed_at(p, end, true, value);
}

const char* blanks_then_number(const char* p, const char* end, double& value) {
  const char* const start = p;
  while (p != end && is_blank(*p)) ++p;
  if (p == start) return nullptr;
  return scan_float_at(p, end, true, value);
}

string_view view_of(const char* p, const char* end) { return string_view(p, static_cast<std::size_t>(end - p)); }

// Follows vertex_rule step by step. The fields of v are filled as the scan goes and are handed out
// only after everything, the line ending included, has been read.
std::optional<Scanned<record::Vertex>> vertex(string_view in) {
  if (in.starts_with("VRTX")) in.remove_prefix(4);
  else if (in.starts_with("PVRTX")) in.remove_prefix(5);
  else return std::nullopt;
  const char* const end = in.data() + in.size();
  record::Vertex v;
  const char* p = blanks_then_integer(in.data(), end, v.number);
  if (p) p = blanks_then_number(p, end, v.point.x);
  if (p) p = blanks_then_number(p, end, v.point.y);
  if (p) p = blanks_then_number(p, end, v.point.z);
  if (!p) return std::nullopt;
  while (p != end && is_blank(*p)) ++p;
  in = view_of(p, end);
  if (!line(in, v.values)) return std::nullopt;
  return Scanned<record::Vertex>{in, v};
}

std::optional<Scanned<record::Triangle>> triangle(string_view in) {
  if (!in.starts_with("TRGL")) return std::nullopt;
  const char* const end = in.data() + in.size();
  record::Triangle t;
  const char* p = blanks_then_integer(in.data() + 4, end, t.vertices[0]);
  if (p) p = blanks_then_integer(p, end, t.vertices[1]);
  if (p) p = blanks_then_integer(p, end, t.vertices[2]);
  if (!p) return std::nullopt;
  // Mostly the line ends right here.
  if (p != end && *p == '\n') return Scanned<record::Triangle>{view_of(p + 1, end), t};
  while (p != end && is_blank(*p)) ++p;
  in = view_of(p, end);
  string_view text;
  if (in.empty() || !line(in, text)) return std::nullopt;
  return Scanned<record::Triangle>{in, t};
}

}  // namespace plain

using Rule = Parse<GocadRecord> (*)(string_view);

// The order of the rules decides between several that would match. An incomplete failure ends the
// search at once, because a rule with precedence might still match when more input arrives. If
// every rule mismatches, the failure of the last one is returned.
Parse<GocadRecord> first_of(string_view in, std::initializer_list<Rule> rules) {
  Parse<GocadRecord> last = std::unexpected(no_match(in, ErrorKind::Tag));
  for (Rule rule : rules) {
    last = rule(in);
    if (last || last.error().incomplete) return last;
  }
  return last;
}

// A number, or nan / inf / infinity in any case, filling the whole token.
std::optional<double> whole_number(string_view token) {
  if (token.empty()) return std::nullopt;
  auto r = parse_float_decimal(token);
  // A number that covers just part of the token does not count: "12abc" leaves "abc" and ends up
  // as no number. A sign before nan is accepted and dropped, while "-Inf" gives negative infinity.
  if (r && r->rest.empty()) return r->value;
  string_view word = token;
  bool negative = false;
  if (word[0] == '+' || word[0] == '-') {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  if (helper::equals_ignoring_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (helper::equals_ignoring_case(word, "inf") || helper::equals_ignoring_case(word, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return std::nullopt;
}

}  // namespace

std::string_view object_type_name(GocadObjectType type) {
  switch (type) {
    case GocadObjectType::TSolid: return "TSolid";
    case GocadObjectType::TSurf: return "TSurf";
    case GocadObjectType::Voxet: return "Voxet";
    case GocadObjectType::SGrid: return "SGrid";
    case GocadObjectType::GSurf2D: return "GSurf2D";
    case GocadObjectType::PLine: return "PLine";
    case GocadObjectType::VSet: return "VSet";
  }
  return "?";
}

// Not the exact reverse of object_type_name: "LightTSolid" maps to TSolid, and the file word
// "GSurf" maps to the type shown as "GSurf2D".
std::optional<GocadObjectType> object_type_from_word(std::string_view word) {
  if (word == "TSolid" || word == "LightTSolid") return GocadObjectType::TSolid;
  if (word == "TSurf") return GocadObjectType::TSurf;
  if (word == "Voxet") return GocadObjectType::Voxet;
  if (word == "SGrid") return GocadObjectType::SGrid;
  if (word == "GSurf") return GocadObjectType::GSurf2D;
  if (word == "PLine") return GocadObjectType::PLine;
  if (word == "VSet") return GocadObjectType::VSet;
  return std::nullopt;
}

bool is_mesh_type(GocadObjectType type) {
  return type == GocadObjectType::TSolid || type == GocadObjectType::TSurf || type == GocadObjectType::PLine ||
         type == GocadObjectType::VSet;
}

std::string_view error_kind_name(ErrorKind kind) {
  static constexpr std::array<std::string_view, 10> names{"Tag",   "Char",   "Space",  "MultiSpace", "CrLf",
                                                          "Float", "MapRes", "MapOpt", "IsNot",      "Fail"};
  // Indexed by the enum's value, so the names must stand in the order of its enumerators, and a
  // new one needs a name here.
  return names[static_cast<std::size_t>(kind)];
}

std::string_view record_name(const GocadRecord& r) {
  static constexpr std::array<std::string_view, 16> names{
      "Vertex",  "Tetrahedron", "Triangle", "LineSegment", "Atom",       "PropertyRecord",
      "PropertyEntry", "PropertyMap", "GeometryPart", "Comment", "Unknown", "END",
      "Split Face", "Split Node Data", "Ignored Split Nodes", "Ignored Split Faces"};
  // Indexed by the position of the alternative in the variant, so changing the order of
  // GocadRecord's types means changing this list with it.
  return names[r.index()];
}

bool is_blank_entry(const GocadRecord& r) {
  const auto* e = std::get_if<record::PropertyEntry>(&r);
  return e && e->keyword.empty() && e->words.empty();
}

// Looks through the entries one by one. block_rule stores a key once, so the first hit is also the
// value given last in the file.
std::optional<std::string_view> map_value(const record::PropertyMap& map, std::string_view key) {
  for (const auto& [k, v] : map.entries)
    if (k == key) return v;
  return std::nullopt;
}

std::optional<std::string_view> header_name(const record::PropertyMap& map) { return map_value(map, "name"); }

std::optional<std::string> utf8_text(std::string_view bytes) {
  if (!helper::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// Between quotes anything is taken, line breaks included and without a UTF-8 check: "a b" in
// quotes gives the value a b. An unquoted token may be empty, and callers that cannot accept that
// use word_token or check what follows.
Parse<std::string_view> parse_maybe_quoted_token(std::string_view in) {
  if (in.empty()) return std::unexpected(more(in));
  if (in[0] == '"') {
    const auto close = in.find('"', 1);
    // The closing quote may still be to come, so this is incomplete and not a mismatch.
    if (close == string_view::npos) return std::unexpected(more(in));
    return ok(in.substr(close + 1), in.substr(1, close - 1));
  }
  return token0(in);
}

Parse<ObjectStart> parse_object_start(std::string_view in) {
  OXA_TRY_ASSIGN(kw, tag(in, "GOCAD"));
  OXA_TRY_ASSIGN(b1, blanks1(kw.rest));
  OXA_TRY_ASSIGN(word, parse_maybe_quoted_token(b1.rest));
  const auto type = object_type_from_word(word.value);
  if (!type) {
    // A word that touches the end of the input may be cut: "GOCAD TSu" asks for more, whereas
    // "GOCAD Foo 1" is a definite failure that names Foo in its text.
    if (word.rest.empty()) return std::unexpected(more(in));
    SyntaxFailure f = no_match(b1.rest, ErrorKind::Tag);
    f.text = fmt::format("Unknown gocad file type {}", word.value);
    return std::unexpected(std::move(f));
  }
  OXA_TRY_ASSIGN(b2, blanks1(word.rest));
  OXA_TRY_ASSIGN(version, number(b2.rest));
  OXA_TRY_ASSIGN(t, trailing_blanks(version.rest));
  OXA_TRY_ASSIGN(end, line_ending(t.rest));
  return ok(end.rest, ObjectStart{*type, version.value});
}

Parse<GocadRecord> parse_mesh_record(std::string_view in) {
  // The fast readers only speed things up. When they return nothing, the rules read the same input
  // from its start and decide between a record, a mismatch and a need for more.
  if (auto v = plain::vertex(in)) return Scanned<GocadRecord>{v->rest, v->value};
  if (auto t = plain::triangle(in)) return Scanned<GocadRecord>{t->rest, t->value};
  // Specific keywords come before the general block and keyword rules. A line with a known keyword
  // but an unexpected shape therefore falls through to these instead of failing the parse.
  return first_of(in, {vertex_rule, triangle_rule, split_nodes_rule, face_sets_rule, rec_rule, atom_rule, tetra_rule,
                       segment_rule, part_rule, block_rule, keyword_rule, single_word_rule, comment_rule, end_rule,
                       any_line_rule});
}

// An empty result means undecided, not malformed; the caller has to give the same input to
// parse_mesh_record to find out.
std::optional<Scanned<record::Vertex>> scan_plain_vertex(std::string_view input) { return plain::vertex(input); }
std::optional<Scanned<record::Triangle>> scan_plain_triangle(std::string_view input) { return plain::triangle(input); }

Parse<GocadRecord> parse_sgrid_record(std::string_view in) {
  // Has no rules for vertices, triangles, tetrahedra or segments, so such lines come out of
  // keyword_rule as plain entries.
  return first_of(in, {split_node_data_rule, split_face_rule, rec_rule, atom_rule, part_rule, block_rule,
                       keyword_rule, single_word_rule, comment_rule, end_rule, any_line_rule});
}

// Replaces the contents of out, whose storage can be reused from record to record. "1.5 abc -inf"
// gives a number, a text view and negative infinity.
void parse_record_values(std::string_view text, std::vector<RecordValue>& out) {
  out.clear();
  string_view rest = text;
  for (bool first = true;; first = false) {
    if (!first) {
      const string_view after = blanks0(rest);
      // Every value after the first needs a blank before it. Without one, at the end of the text
      // or at a brace, reading stops and the values found so far stay in out.
      if (after.size() == rest.size()) return;
      rest = after;
    }
    // Mostly a plain number that a blank or the end follows: the token is
    // the number's run.
    if (auto plain_number = parse_float_decimal(rest);
        plain_number && (plain_number->rest.empty() || is_blank(plain_number->rest.front()))) {
      out.push_back(RecordValue{plain_number->value});
      rest = plain_number->rest;
      continue;
    }
    auto token = token0(rest);
    // Trailing blanks and malformed UTF-8 end the list quietly; this function reports no error.
    if (!token || token->value.empty()) return;
    if (auto number_value = whole_number(token->value)) out.push_back(RecordValue{*number_value});
    else out.push_back(RecordValue{token->value});
    rest = token->rest;
  }
}

std::vector<RecordValue> parse_record_values(std::string_view text) {
  std::vector<RecordValue> out;
  parse_record_values(text, out);
  return out;
}

namespace {

helper::Report color_error_a(std::string_view text) {
  return helper::Report::msg(fmt::format("parse_color: incomplete colour value '{}'", text));
}

helper::Report color_error_b(std::string_view kind, std::string_view rest) {
  return helper::Report::msg(fmt::format("parse_color: {} (input: {})", kind, rest));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The three channels start at offsets 1, 3 and 5. "#ff8000" gives 255/255 = 1, 128/255 or about
// 0.5, and 0, with alpha set to 1.
helper::Result<Color> hex_color(std::string_view text) {
  if (text.empty() || text[0] != '#') return std::unexpected(color_error_b("Char", text));
  std::array<float, 3> c{};
  for (std::size_t f = 0; f < 3; ++f) {
    const std::size_t at = 1 + 2 * f;
    if (at >= text.size()) return std::unexpected(color_error_b("HexDigit", text.substr(std::min(at, text.size()))));
    const int hi = hex_value(text[at]);
    if (hi < 0) return std::unexpected(color_error_b("IsA", text.substr(at)));
    if (at + 1 >= text.size()) return std::unexpected(color_error_b("HexDigit", text.substr(at)));
    const int lo = hex_value(text[at + 1]);
    c[f] = static_cast<float>(lo < 0 ? hi : hi * 16 + lo) / 255.0f;
  }
  return Color{c[0], c[1], c[2], 1.0f};
}

// Blanks, then a number or special; the rest after it.
std::optional<std::pair<double, string_view>> component(string_view in, bool& ended) {
  const string_view b = blanks0(in);
  // Tells the caller that nothing but blanks was left, so it can report missing components apart
  // from unreadable ones.
  ended = b.empty();
  if (b.size() == in.size() || b.empty()) return std::nullopt;
  auto tok = token0(b);
  if (!tok || tok->value.empty()) return std::nullopt;
  auto r = parse_float_decimal(tok->value);
  // The rest begins right after the number, not after the token: for "1.5x" the token has 4 bytes,
  // 1 is left over, and substr(3) starts at "x".
  if (r) return std::pair{r->value, b.substr(tok->value.size() - r->rest.size())};
  if (auto special = whole_number(tok->value)) return std::pair{*special, tok->rest};
  return std::nullopt;
}

}  // namespace

// Takes three or four numbers separated by blanks, or a "#" colour when the text does not start
// with a number. "0.2 0.4 0.6" gets alpha 1 from the preset fourth slot, while fewer than three
// numbers are an error.
helper::Result<Color> parse_color(std::string_view text) {
  auto first = parse_float_decimal(text);
  if (!first) return hex_color(text);
  if (first->rest.empty()) return std::unexpected(color_error_a(text));
  double v[4] = {first->value, 0, 0, 1};
  string_view rest = first->rest;
  int count = 1;
  while (count < 4) {
    bool ended = false;
    auto c = component(rest, ended);
    if (!c) {
      if (count < 3) {
        if (ended || blanks0(rest).empty() || rest.empty()) return std::unexpected(color_error_a(text));
        if (blanks0(rest).size() == rest.size()) return std::unexpected(color_error_a(text));
        // The text began with a number and so not with "#"; hex_color is called here for the error
        // it produces.
        return hex_color(text);
      }
      // Three components are enough. Whatever could not be read as a fourth is ignored and alpha
      // keeps its preset 1.
      break;
    }
    v[count++] = c->first;
    rest = c->second;
  }
  return Color{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]),
               static_cast<float>(v[3])};
}

// The whole text must be the integer: anything left behind the digits, blanks included, gives no
// value.
std::optional<std::int64_t> parse_int_value(std::string_view text) {
  if (!helper::is_valid_utf8(text)) return std::nullopt;
  auto r = parse_signed_decimal(text);
  if (!r || !r->rest.empty()) return std::nullopt;
  return r->value;
}

// Picks out the first word without the token rules, so quotes and braces are ordinary characters
// here. A blank line gives an empty view.
std::string_view line_keyword(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  while (at < line.size() && blank(line[at])) ++at;
  std::size_t end = at;
  while (end < line.size() && !blank(line[end]) && line[end] != '\r' && line[end] != '\n') ++end;
  return line.substr(at, end - at);
}

}  // namespace oxa::parsers::gocad
