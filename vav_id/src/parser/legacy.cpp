/*
 * Parses a legacy VTK file held in memory, ASCII or BINARY, into a VtkDocument. parse_with wraps
 * the bytes in a cursor; parse_document reads the header and lets a keyword table pick the reader
 * for the data set, which takes geometry first and attributes last. A failed step says whether an
 * enclosing choice may try something else, so alternatives run on a copy of the cursor that is
 * assigned back on success. When the caller supplies HeldLists, an unstructured grid's large
 * binary lists stay in the input as pointers, and restore_held_lists converts them later, while
 * those bytes must still exist.
 */
#include "vav_id/parser/legacy.hpp"

#include "large_lists.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <compare>
#include <cstddef>
#include <iterator>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Propagates a failed step to the caller.
#define VAV_TRY(var, expr)                                             \
  auto var##_step = (expr);                                            \
  if (!var##_step) return std::unexpected(std::move(var##_step.error())); \
  auto var = std::move(*var##_step)
// Drops the step's value and keeps its name inside its own block, so it can be repeated in one
// scope. VAV_TRY instead declares two names in the surrounding scope and so can't be the unbraced
// body of an if.
#define VAV_CHECK(expr)                                          \
  do {                                                           \
    if (auto check_step = (expr); !check_step)                   \
      return std::unexpected(std::move(check_step.error()));     \
  } while (false)

namespace vav_id::parser {
namespace {

using namespace vav_id::model;

// Recoverable: an enclosing choice may try something else. Committed: the
// parse ends. Incomplete: the input ended where more was needed.
enum class Outcome : std::uint8_t { Recoverable, Committed, Incomplete };

// The kind is what the caller of the parser finally sees; the outcome steers the choices inside it
// and is dropped by parse_with.
struct Failure {
  ParseErrorKind kind;
  Outcome outcome;
};

template <class T>
using Step = std::expected<T, Failure>;

std::unexpected<Failure> fail(ParseErrorKind kind) { return std::unexpected(Failure{kind, Outcome::Recoverable}); }
std::unexpected<Failure> fail_committed(ParseErrorKind kind) {
  return std::unexpected(Failure{kind, Outcome::Committed});
}
std::unexpected<Failure> incomplete() { return std::unexpected(Failure{ParseErrorKind::Complete, Outcome::Incomplete}); }

// Once a construct's keyword has matched, nothing else is tried.
template <class T>
Step<T> commit(Step<T> step) {
  // Incomplete is left alone: it already stops the enclosing choices, and turning it into
  // Committed would lose the information that the input was cut short.
  if (!step && step.error().outcome == Outcome::Recoverable) step.error().outcome = Outcome::Committed;
  return step;
}

enum class FileType : std::uint8_t { Ascii, Binary };

// A cursor over the bytes. Copying it marks a place to return to, and assigning the copy back
// accepts what the copy has read. Copies share the held pointer, so a list recorded through a copy
// stays recorded even if that copy is dropped.
struct Input {
  const std::uint8_t* p;
  const std::uint8_t* end;
  // Where an unstructured grid's binary points and cell list are held
  // instead of converted; none when they are to be converted.
  HeldLists* held = nullptr;

  std::size_t size() const { return static_cast<std::size_t>(end - p); }
  bool empty() const { return p == end; }
  bool at(std::uint8_t c) const { return p != end && *p == c; }
};

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// ---- lexical rules ----

void blank_skip(Input& in) {
  while (!in.empty() && (*in.p == ' ' || *in.p == '\t')) ++in.p;
}

// Crosses line ends, unlike blank_skip. It must not run directly in front of raw BINARY values,
// whose first bytes may happen to equal a space or a line feed.
void white_skip(Input& in) {
  while (!in.empty() && (*in.p == ' ' || *in.p == '\t' || *in.p == '\n' || *in.p == '\r')) ++in.p;
}

// Consumes a line end (LF or CRLF) if one stands here.
bool line_end(Input& in) {
  if (in.at('\n')) {
    ++in.p;
    return true;
  }
  // A carriage return counts only together with the line feed behind it; one standing alone is no
  // line end.
  if (in.size() >= 2 && in.p[0] == '\r' && in.p[1] == '\n') {
    in.p += 2;
    return true;
  }
  return false;
}

// A line end, or the end of the input.
Step<void> end_of_line(Input& in) {
  if (in.empty() || line_end(in)) return {};
  return fail(ParseErrorKind::Eof);
}

std::uint8_t ascii_lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; }

// Whether the input starts with `word`, ASCII letters compared without case;
// with `partial`, input that ends inside the word also counts.
bool starts_with_word(const Input& in, std::string_view word, bool partial = false) {
  // Only the bytes both have are compared. With partial set, "POLY" matches POLYDATA, and empty
  // input matches any word because there is nothing to compare.
  const std::size_t n = std::min(in.size(), word.size());
  if (n < word.size() && !partial) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (ascii_lower(in.p[i]) != ascii_lower(static_cast<std::uint8_t>(word[i]))) return false;
  }
  return true;
}

// Matched as a prefix: what follows the word is left to the next item.
Step<void> keyword(Input& in, std::string_view word) {
  // The cursor doesn't move on failure, so callers can try one word after another on the same
  // input.
  if (!starts_with_word(in, word)) return fail(ParseErrorKind::Tag);
  in.p += word.size();
  return {};
}

bool try_keyword(Input& in, std::string_view word) { return keyword(in, word).has_value(); }

Step<void> exact(Input& in, std::uint8_t c) {
  if (!in.at(c)) return fail(ParseErrorKind::Tag);
  ++in.p;
  return {};
}

// A run of bytes up to the first byte in `stops`, checked and copied.
template <class Stop>
Step<std::string> text_until(Input& in, Stop stop) {
  // The cursor itself does the scanning, so it stands behind the text even if the UTF-8 check then
  // fails. Callers that want to go back have to work on a copy.
  const std::uint8_t* start = in.p;
  while (!in.empty() && !stop(*in.p)) ++in.p;
  const auto n = static_cast<std::size_t>(in.p - start);
  // Empty text is an error, which makes names and the title line mandatory.
  if (n == 0) return fail(ParseErrorKind::IsNot);
  const std::string_view text(reinterpret_cast<const char*>(start), n);
  if (!is_valid_utf8(text)) return fail(ParseErrorKind::MapRes);
  return std::string(text);
}

Step<std::string> name(Input& in) {
  return text_until(in, [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// ---- numbers ----

template <class T>
Step<T> unsigned_integer(Input& in) {
  // Scans with its own pointer and moves the cursor at the very end, so a failed number consumes
  // nothing. No sign is accepted.
  const std::uint8_t* q = in.p;
  while (q != in.end && is_digit(*q)) ++q;
  if (q == in.p) return fail(ParseErrorKind::Digit);
  T value{};
  const auto [last, ec] = std::from_chars(reinterpret_cast<const char*>(in.p), reinterpret_cast<const char*>(q), value);
  // The characters are known to be digits, so the error left here is a value too big for T: 300
  // read as an 8-bit code is refused, not cut down.
  if (ec != std::errc{}) return fail(ParseErrorKind::Digit);
  in.p = q;
  return value;
}

template <class T>
Step<T> signed_integer(Input& in) {
  const std::uint8_t* start = in.p;
  const std::uint8_t* q = in.p;
  if (q != in.end && (*q == '+' || *q == '-')) ++q;
  // Kept to tell a sign with no digits behind it from a number: "-" alone leaves q here and fails.
  const std::uint8_t* digits = q;
  while (q != in.end && is_digit(*q)) ++q;
  if (q == digits) return fail(ParseErrorKind::Digit);
  if (*start == '+') ++start;  // from_chars takes a minus sign only
  T value{};
  const auto [last, ec] = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(q), value);
  if (ec != std::errc{}) return fail(ParseErrorKind::Digit);
  in.p = q;
  return value;
}

// Sign, digits with at most one point (at least one digit), then an exponent
// only when it has digits.
Step<std::string_view> recognize_real_number(Input& in) {
  // The sign test below reads a byte, so empty input has to leave first; it counts as input cut
  // short, not as a malformed number.
  if (in.empty()) return incomplete();
  const std::uint8_t* q = in.p;
  if (*q == '+' || *q == '-') ++q;
  std::size_t digits = 0;
  while (q != in.end && is_digit(*q)) ++q, ++digits;
  if (q != in.end && *q == '.') {
    ++q;
    while (q != in.end && is_digit(*q)) ++q, ++digits;
  }
  // Accepts "5." and ".5", but refuses a lone point or sign, and words such as "nan".
  if (digits == 0) return fail(ParseErrorKind::Digit);
  if (q != in.end && (*q == 'e' || *q == 'E')) {
    // The exponent is tried with a second pointer, and q follows only if digits are found. "2e+"
    // gives "2" and leaves "e+" to the next item.
    const std::uint8_t* r = q + 1;
    if (r != in.end && (*r == '+' || *r == '-')) ++r;
    if (r != in.end && is_digit(*r)) {
      while (r != in.end && is_digit(*r)) ++r;
      q = r;
    }
  }
  std::string_view text(reinterpret_cast<const char*>(in.p), static_cast<std::size_t>(q - in.p));
  in.p = q;
  return text;
}

// Whether a recognised number's magnitude is below 1 (an out-of-range result
// is then an underflow).
bool below_one(std::string_view text) {
  // Works from the digits alone, because from_chars reports the same error for results too large
  // and too small. It finds the decimal position of the first nonzero digit and adds the written
  // exponent: 0.004 has position -3, and 0.004e5 ends at 2, which is not below 1.
  std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  long long position = 0;  // decimal exponent of the first significant digit, before the written exponent
  bool seen_point = false;
  bool found = false;
  long long integer_digits = 0;
  long long zeros_after_point = 0;
  // Leading zeros before the point are ignored. Zeros right after it are counted until the first
  // nonzero digit, and digits before the point from that digit on.
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      seen_point = true;
    } else if (!found && c == '0') {
      if (seen_point) ++zeros_after_point;
    } else if (!found) {
      found = true;
      if (!seen_point) ++integer_digits;
    } else if (!seen_point) {
      ++integer_digits;
    }
  }
  if (!found) return true;
  // 120.5 has three integer digits and so position 2; 0.5 has no zero behind the point and gets
  // -1.
  position = integer_digits > 0 ? integer_digits - 1 : -(zeros_after_point + 1);
  long long exponent = 0;
  if (i < text.size()) {
    std::size_t k = i + 1;
    const bool negative = text[k] == '-';
    if (text[k] == '+' || text[k] == '-') ++k;
    // The cap stops an exponent with very many digits from overflowing. text[k] exists because
    // recognize_real_number takes an "e" only with digits behind it.
    for (; k < text.size(); ++k) exponent = std::min(exponent * 10 + (text[k] - '0'), 1000000LL);
    if (negative) exponent = -exponent;
  }
  return position + exponent < 0;
}

template <class F>
Step<F> real_number(Input& in) {
  VAV_TRY(text, recognize_real_number(in));
  std::string_view digits = text;
  // from_chars doesn't accept a leading plus. text keeps it, since the sign is looked at again
  // below.
  if (digits[0] == '+') digits.remove_prefix(1);
  F value{};
  const auto [last, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range && below_one(text)) {
    // A value too small for F becomes zero with its sign kept: -1e-60 read as float gives -0,
    // whereas 1e60 goes on to the refusal below.
    return text[0] == '-' ? -F(0) : F(0);
  }
  // Values beyond the width's range are refused rather than made infinite.
  if (ec != std::errc{} || last != digits.data() + digits.size()) return fail(ParseErrorKind::MapOpt);
  return value;
}

// ---- data types and value lists ----

struct TypeWord {
  std::string_view word;
  ScalarType type;
};

// Words match as prefixes, so a new word that begins with one already listed must stand before it.
// vtkIdType is read as a 32-bit integer, which sets its width in BINARY lists to 4 bytes.
constexpr std::array<TypeWord, 11> kTypeWords{{
    {"bit", ScalarType::Bit},
    {"int", ScalarType::I32},
    {"char", ScalarType::I8},
    {"long", ScalarType::I64},
    {"short", ScalarType::I16},
    {"float", ScalarType::F32},
    {"double", ScalarType::F64},
    {"unsigned_int", ScalarType::U32},
    {"unsigned_char", ScalarType::U8},
    {"unsigned_long", ScalarType::U64},
    {"vtkIdType", ScalarType::I32},
}};

Step<ScalarType> parse_data_type_keyword(Input& in) {
  for (const auto& [word, type] : kTypeWords) {
    if (try_keyword(in, word)) return type;
  }
  return fail(ParseErrorKind::Tag);
}

// A forged count reserves no more than 64 KiB, and never more values than
// the input has bytes left; lists grow as their values arrive.
template <class T>
std::size_t reservation(std::uint64_t count, const Input& in) {
  // For float the last bound is 65536 / 4 = 16384 values. A count of a billion with 100 bytes left
  // reserves 100.
  return static_cast<std::size_t>(std::min<std::uint64_t>({count, in.size(), 65536 / sizeof(T)}));
}

template <class T>
Step<T> ascii_value(Input& in) {
  // 8-bit types take the integer branches too, so an ASCII list of char holds decimal numbers and
  // not characters.
  if constexpr (std::is_floating_point_v<T>) {
    return real_number<T>(in);
  } else if constexpr (std::is_signed_v<T>) {
    return signed_integer<T>(in);
  } else {
    return unsigned_integer<T>(in);
  }
}

template <class T>
Step<std::vector<T>> ascii_list(Input& in, std::uint64_t count) {
  std::vector<T> values;
  values.reserve(reservation<T>(count, in));
  // Line breaks between values carry no meaning. The skip after each value leaves the cursor on
  // whatever follows the list; a count of 0 moves nothing.
  for (std::uint64_t i = 0; i < count; ++i) {
    white_skip(in);
    VAV_TRY(value, ascii_value<T>(in));
    white_skip(in);
    values.push_back(value);
  }
  return values;
}

// Big-endian values read in place from the input, for building a list in
// one pass (no zero fill, no second sweep to swap bytes).
template <class T>
struct BigEndianReader {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

  // Need not be aligned for T, since the values sit wherever the header text before them ended.
  const std::uint8_t* p = nullptr;

  // Copies the bytes out because a direct read through a T pointer would need alignment. The bytes
  // 00 00 01 02 read as a 32-bit integer give 258 on either kind of machine.
  T operator*() const {
    U u;
    std::memcpy(&u, p, sizeof(U));
    if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::little) u = std::byteswap(u);
    return std::bit_cast<T>(u);
  }
  T operator[](difference_type k) const { return *(*this + k); }
  BigEndianReader& operator++() {
    p += sizeof(T);
    return *this;
  }
  BigEndianReader operator++(int) {
    BigEndianReader was = *this;
    ++*this;
    return was;
  }
  BigEndianReader& operator--() {
    p -= sizeof(T);
    return *this;
  }
  BigEndianReader operator--(int) {
    BigEndianReader was = *this;
    --*this;
    return was;
  }
  BigEndianReader& operator+=(difference_type k) {
    p += k * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  BigEndianReader& operator-=(difference_type k) { return *this += -k; }
  friend BigEndianReader operator+(BigEndianReader r, difference_type k) { return r += k; }
  friend BigEndianReader operator+(difference_type k, BigEndianReader r) { return r += k; }
  friend BigEndianReader operator-(BigEndianReader r, difference_type k) { return r -= k; }
  // Counts values, not bytes. With this and the random access category, vector::insert learns the
  // length up front and can build the list in one go.
  friend difference_type operator-(BigEndianReader a, BigEndianReader b) {
    return (a.p - b.p) / static_cast<difference_type>(sizeof(T));
  }
  friend bool operator==(BigEndianReader a, BigEndianReader b) { return a.p == b.p; }
  friend auto operator<=>(BigEndianReader a, BigEndianReader b) { return a.p <=> b.p; }
};

template <class T>
Step<std::vector<T>> binary_list(Input& in, std::uint64_t count) {
  // Divides the bytes left instead of multiplying the count, which could overflow: 20 bytes hold
  // at most 2 doubles. Past this test the allocation is bounded by the input's own size.
  if (count > in.size() / sizeof(T)) return incomplete();
  const auto n = static_cast<std::size_t>(count);
  const BigEndianReader<T> first{in.p};
  std::vector<T> values;
  // Reserved before the insert so that the pages are asked for before they are first written; the
  // insert then fits the capacity and doesn't reallocate.
  detail::reserve_large(values, n);
  values.insert(values.end(), first, first + static_cast<std::ptrdiff_t>(n));
  in.p += n * sizeof(T);
  return values;
}

template <class T>
Step<std::vector<T>> value_list(Input& in, std::uint64_t count, FileType file_type) {
  return file_type == FileType::Ascii ? ascii_list<T>(in, count) : binary_list<T>(in, count);
}

template <class T>
Step<DataBuffer> buffer_of(Step<std::vector<T>> values) {
  // The failure is handed on with its outcome unchanged, so a list cut short still counts as
  // incomplete.
  if (!values) return std::unexpected(values.error());
  return DataBuffer{std::move(*values)};
}

Step<DataBuffer> read_value_list(Input& in, ScalarType type, std::uint64_t count, FileType file_type) {
  switch (type) {
    case ScalarType::Bit:
      // ASCII bits come as one number each and take a byte apiece, whereas BINARY packs eight to a
      // byte and keeps them packed. Ten bits give 10 entries here and 2 in the BINARY case.
      if (file_type == FileType::Ascii) return buffer_of(ascii_list<std::uint8_t>(in, count));
      // Rounds up without adding to count first, which could overflow near the top of the range.
      return buffer_of(binary_list<std::uint8_t>(in, count / 8 + (count % 8 != 0 ? 1 : 0)));
    case ScalarType::U8: return buffer_of(value_list<std::uint8_t>(in, count, file_type));
    case ScalarType::I8: return buffer_of(value_list<std::int8_t>(in, count, file_type));
    case ScalarType::U16: return buffer_of(value_list<std::uint16_t>(in, count, file_type));
    case ScalarType::I16: return buffer_of(value_list<std::int16_t>(in, count, file_type));
    case ScalarType::U32: return buffer_of(value_list<std::uint32_t>(in, count, file_type));
    case ScalarType::I32: return buffer_of(value_list<std::int32_t>(in, count, file_type));
    case ScalarType::U64: return buffer_of(value_list<std::uint64_t>(in, count, file_type));
    case ScalarType::I64: return buffer_of(value_list<std::int64_t>(in, count, file_type));
    case ScalarType::F32: return buffer_of(value_list<float>(in, count, file_type));
    case ScalarType::F64: return buffer_of(value_list<double>(in, count, file_type));
  }
  return fail(ParseErrorKind::Tag);
}

// COLOR_SCALARS and LOOKUP_TABLE: real numbers in ASCII, raw bytes in BINARY.
Step<DataBuffer> read_colour_values(Input& in, std::uint64_t count, FileType file_type) {
  if (file_type == FileType::Ascii) return buffer_of(ascii_list<float>(in, count));
  return buffer_of(binary_list<std::uint8_t>(in, count));
}

// ---- METADATA ----

// Reads over whole lines up to an empty line or the end of the input.
Step<void> skip_metadata_block(Input& in) {
  for (;;) {
    while (!in.empty() && *in.p != '\r' && *in.p != '\n') ++in.p;
    // Each line read over must end in a line break, so text that stops in mid-line fails. Input
    // that ends right after a break is accepted below.
    if (!line_end(in)) return fail_committed(ParseErrorKind::CrLf);
    if (in.empty() || line_end(in)) return {};
  }
}

Step<void> optional_metadata(Input& in) {
  // White space is crossed on a copy, so if METADATA is absent the caller's cursor still stands
  // where the values ended.
  Input probe = in;
  white_skip(probe);
  if (!try_keyword(probe, "METADATA")) return {};
  in = probe;
  return skip_metadata_block(in);
}

// ---- attributes ----

Step<std::uint32_t> header_count(Input& in) {
  blank_skip(in);
  return unsigned_integer<std::uint32_t>(in);
}

Step<std::string> header_name(Input& in) {
  blank_skip(in);
  return name(in);
}

Step<ScalarType> header_type(Input& in) {
  blank_skip(in);
  return parse_data_type_keyword(in);
}

Step<void> header_end(Input& in) {
  // Takes blanks and then one line end, no more. In BINARY the values start on the very next byte,
  // and a byte there that looks like white space belongs to them.
  blank_skip(in);
  return end_of_line(in);
}

AttributeArray array_of(std::string name, ElementType::Value role, DataBuffer data) {
  return AttributeArray{std::move(name), ElementType{std::move(role)}, std::move(data)};
}

// The optional lookup-table line after SCALARS; a bad line counts as absent.
std::optional<std::string> lookup_table_line(Input& in) {
  // Read on a copy: if the line turns out not to fit, the cursor still stands at its start and the
  // values are read from there.
  Input probe = in;
  blank_skip(probe);
  if (!try_keyword(probe, "LOOKUP_TABLE")) return std::nullopt;
  auto table = header_name(probe);
  if (!table || !header_end(probe)) return std::nullopt;
  in = probe;
  return std::move(*table);
}

Step<Attribute> scalars(Input& in, std::uint32_t n, FileType file_type) {
  VAV_TRY(array_name, header_name(in));
  VAV_TRY(type, header_type(in));
  blank_skip(in);
  // The component count may be left out and is then 1. A number that doesn't fit 32 bits isn't
  // taken either, and its digits then fail the line-end check.
  std::uint32_t components = 1;
  {
    Input probe = in;
    if (auto c = unsigned_integer<std::uint32_t>(probe)) {
      components = *c;
      in = probe;
    }
  }
  VAV_CHECK(end_of_line(in));
  std::optional<std::string> table;
  // No table line and a table named "default" both leave the name empty, so later code can't tell
  // them apart.
  if (auto line = lookup_table_line(in); line && *line != "default") table = std::move(*line);
  // Widened before multiplying: 4 components for 2,000,000,000 points are 8,000,000,000 values,
  // more than 32 bits hold.
  VAV_TRY(data, read_value_list(in, type, std::uint64_t{components} * n, file_type));
  VAV_CHECK(optional_metadata(in));
  return Attribute{array_of(std::move(array_name), ElementType::Scalars{components, std::move(table)}, std::move(data))};
}

Step<Attribute> color_scalars(Input& in, std::uint32_t n, FileType file_type) {
  VAV_TRY(array_name, header_name(in));
  VAV_TRY(components, header_count(in));
  VAV_CHECK(header_end(in));
  VAV_TRY(data, read_colour_values(in, std::uint64_t{components} * n, file_type));
  VAV_CHECK(optional_metadata(in));
  return Attribute{array_of(std::move(array_name), ElementType::ColorScalars{components}, std::move(data))};
}

// The section's count is unused, because the table's own header gives its size. Each entry has 4
// values, so a size of 256 reads 1024.
Step<Attribute> lookup_table(Input& in, std::uint32_t, FileType file_type) {
  VAV_TRY(table_name, header_name(in));
  VAV_TRY(size, header_count(in));
  VAV_CHECK(header_end(in));
  VAV_TRY(data, read_colour_values(in, std::uint64_t{size} * 4, file_type));
  VAV_CHECK(optional_metadata(in));
  return Attribute{array_of(std::move(table_name), ElementType::LookupTable{}, std::move(data))};
}

template <std::uint32_t Components, class Role>
Step<Attribute> fixed_tuple(Input& in, std::uint32_t n, FileType file_type) {
  // Serves the attributes whose tuple size is fixed by their keyword: VECTORS and NORMALS read 3
  // values per item, TENSORS 9, so 10 tensors take 90 values.
  VAV_TRY(array_name, header_name(in));
  VAV_TRY(type, header_type(in));
  VAV_CHECK(header_end(in));
  VAV_TRY(data, read_value_list(in, type, std::uint64_t{Components} * n, file_type));
  VAV_CHECK(optional_metadata(in));
  return Attribute{array_of(std::move(array_name), Role{}, std::move(data))};
}

Step<Attribute> texture_coordinates(Input& in, std::uint32_t n, FileType file_type) {
  VAV_TRY(array_name, header_name(in));
  // Unlike SCALARS, the number of components stands before the type word and is mandatory.
  VAV_TRY(dimension, header_count(in));
  VAV_TRY(type, header_type(in));
  VAV_CHECK(header_end(in));
  VAV_TRY(data, read_value_list(in, type, std::uint64_t{dimension} * n, file_type));
  VAV_CHECK(optional_metadata(in));
  return Attribute{
      array_of(std::move(array_name), ElementType::TextureCoordinates{dimension}, std::move(data))};
}

// Shared by the FIELD attribute and by the file whose whole data set is a FIELD; both move it into
// their own model type.
struct FieldBlock {
  std::string name;
  std::vector<FieldArray> arrays;
};

// What follows the keyword FIELD: its header line and its arrays.
Step<FieldBlock> parse_field_arrays(Input& in, FileType file_type) {
  FieldBlock block;
  VAV_TRY(block_name, header_name(in));
  VAV_TRY(count, header_count(in));
  VAV_CHECK(header_end(in));
  block.name = std::move(block_name);
  // Every array takes several bytes of input, so the input bounds them too.
  block.arrays.reserve(std::min<std::size_t>({count, 1024, in.size() / 8}));
  // Each array has its own component and tuple counts, so its length doesn't depend on the
  // section's count. Failures here are still recoverable; both callers commit them, having matched
  // FIELD already.
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* start = in.p;
    white_skip(in);
    VAV_TRY(array_name, header_name(in));
    VAV_TRY(components, header_count(in));
    VAV_TRY(tuples, header_count(in));
    VAV_TRY(type, header_type(in));
    VAV_CHECK(header_end(in));
    VAV_TRY(data, read_value_list(in, type, std::uint64_t{components} * tuples, file_type));
    VAV_CHECK(optional_metadata(in));
    if (in.p == start) return fail_committed(ParseErrorKind::ManyMN);
    block.arrays.push_back(FieldArray{std::move(array_name), components, std::move(data)});
  }
  return block;
}

Step<Attribute> field_attribute(Input& in, std::uint32_t, FileType file_type) {
  VAV_TRY(block, parse_field_arrays(in, file_type));
  return Attribute{Attribute::Field{std::move(block.name), std::move(block.arrays)}};
}

// ---- attributes that VTK writes and the model does not keep ----

// Strings of a BINARY list: each behind a big-endian length whose top two
// bits tell its width (11: 1 byte, 10: 2, 01: 4, 00: 8 bytes).
Step<void> skip_binary_strings(Input& in, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (in.empty()) return incomplete();
    // Byte C5 has top bits 11, so it is a 1-byte header with length 5. Bytes 81 00 start with 10,
    // a 2-byte header with length 256.
    const unsigned width_code = *in.p >> 6;
    const std::size_t width = width_code == 3 ? 1 : width_code == 2 ? 2 : width_code == 1 ? 4 : 8;
    if (in.size() < width) return incomplete();
    // The width bits are masked off the first byte. For width 8 they are both 0, so the full mask
    // changes nothing.
    std::uint64_t length = *in.p & (width == 8 ? 0xFFu : 0x3Fu);
    for (std::size_t k = 1; k < width; ++k) length = (length << 8) | in.p[k];
    in.p += width;
    // Checked before the cursor moves, since a length of up to 62 bits could otherwise carry it
    // beyond the end.
    if (length > in.size()) return incomplete();
    in.p += length;
  }
  return {};
}

// Strings of an ASCII list: one line each, blanks written as %20, so an
// empty string is an empty line.
Step<void> skip_ascii_strings(Input& in, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    // Missing strings count as input cut short. An empty line is still a string, which is why the
    // end of the input has to be tested separately.
    if (in.empty()) return incomplete();
    while (!in.empty() && *in.p != '\r' && *in.p != '\n') ++in.p;
    VAV_CHECK(end_of_line(in));
  }
  return {};
}

Step<void> skip_value_list(Input& in, ScalarType type, std::uint64_t count, FileType file_type) {
  if (file_type == FileType::Ascii) {
    // The length of ASCII values isn't known in advance, so they are parsed in full and the result
    // dropped. BINARY needs just the arithmetic below.
    VAV_CHECK(read_value_list(in, type, count, file_type));
    return {};
  }
  // The count is a 32-bit section size at both calls, so multiplying by a width of at most 8 can't
  // overflow.
  const std::uint64_t bytes = type == ScalarType::Bit ? count / 8 + (count % 8 != 0 ? 1 : 0)
                                                      : count * model::scalar_type_width(type);
  if (bytes > in.size()) return incomplete();
  in.p += bytes;
  return {};
}

// GLOBAL_IDS, PEDIGREE_IDS and EDGE_FLAGS: a name and a type word, then one
// value per point or cell (strings for pedigree ids), then an optional
// METADATA block. Stepped over by their sizes so that the attributes after
// them are still read.
Step<void> skip_id_attribute(Input& in, std::uint32_t n, FileType file_type) {
  VAV_TRY(array_name, header_name(in));
  blank_skip(in);
  Input probe = in;
  // Type words of the ordinary table are tried first; the words below are accepted for these id
  // attributes alone and don't produce a ScalarType of their own.
  if (auto type = parse_data_type_keyword(probe)) {
    in = probe;
    VAV_CHECK(header_end(in));
    VAV_CHECK(skip_value_list(in, *type, n, file_type));
  } else if (try_keyword(in, "vtktypeint64") || try_keyword(in, "vtktypeuint64")) {
    VAV_CHECK(header_end(in));
    VAV_CHECK(skip_value_list(in, ScalarType::I64, n, file_type));
  } else if (try_keyword(in, "utf8_string") || try_keyword(in, "string")) {
    VAV_CHECK(header_end(in));
    VAV_CHECK(file_type == FileType::Ascii ? skip_ascii_strings(in, n) : skip_binary_strings(in, n));
  } else {
    // Recoverable here, but skip_unused_attribute commits it, so an unknown type ends the parse
    // instead of leaving the cursor before unread values.
    return fail(ParseErrorKind::Tag);
  }
  return optional_metadata(in);
}

constexpr std::array<std::string_view, 3> kSkippedAttributeKeywords{"GLOBAL_IDS", "PEDIGREE_IDS", "EDGE_FLAGS"};

// Whether a known attribute that the model does not keep stands next, and
// steps over it; once its keyword matched, its failures are committed.
Step<bool> skip_unused_attribute(Input& in, std::uint32_t n, FileType file_type) {
  // The cursor moves only once a keyword has matched; a false result leaves it in place for
  // parse_attribute.
  Input probe = in;
  white_skip(probe);
  for (std::string_view word : kSkippedAttributeKeywords) {
    if (try_keyword(probe, word)) {
      in = probe;
      VAV_CHECK(commit(skip_id_attribute(in, n, file_type)));
      return true;
    }
  }
  return false;
}

using AttributeReader = Step<Attribute> (*)(Input&, std::uint32_t, FileType);

struct AttributeKeyword {
  std::string_view word;
  AttributeReader read;
};

// The keyword picks the reader, which gets the section's count and starts right behind the word.
// Matching is by prefix, so a word that begins with another listed one would have to come first.
constexpr std::array<AttributeKeyword, 8> kAttributeKeywords{{
    {"SCALARS", scalars},
    {"COLOR_SCALARS", color_scalars},
    {"LOOKUP_TABLE", lookup_table},
    {"VECTORS", fixed_tuple<3, ElementType::Vectors>},
    {"NORMALS", fixed_tuple<3, ElementType::Normals>},
    {"TEXTURE_COORDINATES", texture_coordinates},
    {"TENSORS", fixed_tuple<9, ElementType::Tensors>},
    {"FIELD", field_attribute},
}};

Step<Attribute> parse_attribute(Input& in, std::uint32_t n, FileType file_type) {
  white_skip(in);
  for (const auto& [word, read] : kAttributeKeywords) {
    // Once the word has matched, a bad header or value must not look like the end of the list, so
    // the reader's failure is committed.
    if (try_keyword(in, word)) return commit(read(in, n, file_type));
  }
  // The one recoverable result of this function: no attribute stands here, and the caller decides
  // whether the section may end.
  return fail(ParseErrorKind::Tag);
}

// What may follow the attributes of a section: the end of the input, another
// section, or a METADATA block.
bool ends_attribute_list(Input in) {
  // The cursor was passed by value, so looking past white space doesn't move the caller's.
  white_skip(in);
  return in.empty() || starts_with_word(in, "POINT_DATA") || starts_with_word(in, "CELL_DATA") ||
         starts_with_word(in, "METADATA");
}

// One POINT_DATA or CELL_DATA section; nothing when its keyword is absent.
Step<std::optional<std::vector<Attribute>>> parse_attribute_list(Input& in, std::string_view section,
                                                                 FileType file_type) {
  Input probe = in;
  white_skip(probe);
  // An absent section gives nullopt, while a section without attributes gives an empty list.
  // parse_attribute_sections relies on the difference.
  if (!try_keyword(probe, section)) return std::nullopt;
  in = probe;
  // The number of points or cells; it sizes the attributes of this section whose own header
  // doesn't give a length.
  VAV_TRY(n, commit(header_count(in)));
  blank_skip(in);
  std::vector<Attribute> attributes;
  attributes.reserve(4);
  for (;;) {
    // Asked before each attribute, so unkept ones may stand anywhere among the others. The
    // continue goes round again because several may follow each other.
    VAV_TRY(skipped, skip_unused_attribute(in, n, file_type));
    if (skipped) continue;
    // parse_attribute moves its cursor over white space even if no keyword follows, so it works on
    // a copy and the section's end is judged from in.
    Input attempt = in;
    auto attribute = parse_attribute(attempt, n, file_type);
    if (!attribute) {
      if (attribute.error().outcome != Outcome::Recoverable) return std::unexpected(attribute.error());
      // A misspelt keyword would otherwise end the section silently and lose
      // every attribute after it.
      if (!ends_attribute_list(in)) return fail_committed(attribute.error().kind);
      break;
    }
    if (attempt.p == in.p) return fail_committed(ParseErrorKind::Many0);
    in = attempt;
    attributes.push_back(std::move(*attribute));
  }
  return attributes;
}

Step<Attributes> parse_attribute_sections(Input& in, FileType file_type) {
  // Looking for cells both before and after the points accepts either order of the two sections.
  VAV_TRY(first_cell, parse_attribute_list(in, "CELL_DATA", file_type));
  VAV_TRY(point, parse_attribute_list(in, "POINT_DATA", file_type));
  VAV_TRY(second_cell, parse_attribute_list(in, "CELL_DATA", file_type));
  Attributes attributes;
  if (point) attributes.point = std::move(*point);
  // If cell sections stand on both sides of the points, the first is kept; the second has been
  // read past and is dropped.
  if (first_cell) {
    attributes.cell = std::move(*first_cell);
  } else if (second_cell) {
    attributes.cell = std::move(*second_cell);
  }
  return attributes;
}

// ---- data sets ----

Step<Extent> parse_dimensions_line(Input& in) {
  blank_skip(in);
  VAV_CHECK(keyword(in, "DIMENSIONS"));
  // The lambda gives the macros a function to return from, so each failure after the keyword
  // passes through commit. The keyword check stays outside and recoverable, which lets
  // parse_structured_points try another line.
  return commit([&]() -> Step<Extent> {
    VAV_TRY(x, header_count(in));
    VAV_TRY(y, header_count(in));
    VAV_TRY(z, header_count(in));
    VAV_CHECK(header_end(in));
    return Extent{Extent::Dimensions{x, y, z}};
  }());
}

Step<std::array<float, 3>> parse_vector_line(Input& in, std::string_view word) {
  blank_skip(in);
  VAV_CHECK(keyword(in, word));
  return commit([&]() -> Step<std::array<float, 3>> {
    std::array<float, 3> v{};
    for (float& component : v) {
      // Blanks are skipped but not line ends, so the three components have to stand on the
      // keyword's line.
      blank_skip(in);
      VAV_TRY(value, real_number<float>(in));
      component = value;
    }
    VAV_CHECK(header_end(in));
    return v;
  }());
}

// Header of a points or coordinates list: count, then float or double.
Step<DataBuffer> parse_geometry_values(Input& in, std::uint64_t per_item, FileType file_type) {
  VAV_TRY(n, header_count(in));
  VAV_TRY(type, header_type(in));
  // Integer types are refused before the values are read: coordinates are float or double.
  if (type != ScalarType::F32 && type != ScalarType::F64) return fail(ParseErrorKind::Switch);
  VAV_CHECK(header_end(in));
  // per_item is 3 for points and 1 for an axis, so "POINTS 8 float" reads 24 values.
  return read_value_list(in, type, per_item * n, file_type);
}

Step<DataBuffer> parse_points(Input& in, FileType file_type) {
  white_skip(in);
  VAV_CHECK(keyword(in, "POINTS"));
  return commit(parse_geometry_values(in, 3, file_type));
}

// The points of an unstructured grid, left in the input when held: the same
// checks, an empty list of the points' type in the document.
Step<DataBuffer> parse_grid_points(Input& in, FileType file_type) {
  // ASCII points always need parsing and can't be left in place, so they take the ordinary path,
  // as do BINARY ones when the caller holds nothing.
  if (file_type != FileType::Binary || in.held == nullptr) return parse_points(in, file_type);
  white_skip(in);
  VAV_CHECK(keyword(in, "POINTS"));
  return commit([&]() -> Step<DataBuffer> {
    VAV_TRY(n, header_count(in));
    VAV_TRY(type, header_type(in));
    if (type != ScalarType::F32 && type != ScalarType::F64) return fail(ParseErrorKind::Switch);
    VAV_CHECK(header_end(in));
    const std::size_t width = type == ScalarType::F32 ? 4 : 8;
    const std::uint64_t count = std::uint64_t{3} * n;
    if (count > in.size() / width) return incomplete();
    // Records where the values start in the caller's bytes. Nothing is copied, so those bytes have
    // to outlive the held list.
    in.held->points = HeldList{type, count, in.p};
    in.p += count * width;
    // The empty list still carries the element type, so the document shows float or double before
    // the points are restored.
    return type == ScalarType::F32 ? DataBuffer{std::vector<float>{}} : DataBuffer{std::vector<double>{}};
  }());
}

Step<DataBuffer> parse_coordinates(Input& in, std::string_view word, FileType file_type) {
  white_skip(in);
  VAV_CHECK(keyword(in, word));
  return commit(parse_geometry_values(in, 1, file_type));
}

bool offsets_line(Input& in, std::string_view word) {
  // The whole line is matched on a copy or nothing is taken: if the word, its type or the line end
  // is missing, the cursor stays at the start.
  Input probe = in;
  white_skip(probe);
  if (!try_keyword(probe, word)) return false;
  blank_skip(probe);
  if (!try_keyword(probe, "vtktypeint64")) return false;
  if (!header_end(probe)) return false;
  in = probe;
  return true;
}

template <class T>
Step<std::vector<T>> integer_list(Input& in, std::uint64_t count, FileType file_type) {
  // By the time a list is read its form has been chosen, so a bad value ends the parse instead of
  // sending the caller to another form.
  return commit(value_list<T>(in, count, file_type));
}

// Offsets as written start with 0 and end at the connectivity's size; they
// are kept as end positions, one per cell, so the leading 0 goes.
Step<VertexNumbers> checked_offsets(std::vector<std::uint64_t> offsets, std::vector<std::uint64_t> connectivity) {
  // front() and back() below need at least one value. No offsets at all is accepted just for an
  // empty connectivity.
  if (offsets.empty()) {
    if (!connectivity.empty()) return fail_committed(ParseErrorKind::Verify);
    return VertexNumbers{VertexNumbers::Offsets{}};
  }
  if (offsets.front() != 0 || offsets.back() != connectivity.size() || !std::ranges::is_sorted(offsets)) {
    return fail_committed(ParseErrorKind::Verify);
  }
  // Offsets 0 3 5 over 5 indices become 3 5: the first cell ends at 3, the second at 5. A lone 0
  // leaves an empty list, meaning no cells.
  offsets.erase(offsets.begin());
  return VertexNumbers{VertexNumbers::Offsets{std::move(connectivity), std::move(offsets)}};
}

// Offsets and connectivity of `n` and `s` values left in the input, with
// the checks of checked_offsets made on the big-endian values.
Step<VertexNumbers> held_offsets(Input& in, std::uint64_t n, std::uint64_t s, HeldLists& held) {
  if (n > in.size() / 8) return incomplete();
  const HeldList offsets{ScalarType::U64, n, in.p};
  in.p += n * 8;
  // The one recoverable failure in this function, and parse_cell_lists relies on that to fall back
  // to the count-prefixed form. Nothing has been recorded in held yet.
  if (!offsets_line(in, "CONNECTIVITY")) return fail(ParseErrorKind::Tag);
  if (s > in.size() / 8) return incomplete();
  const HeldList connectivity{ScalarType::U64, s, in.p};
  in.p += s * 8;
  if (n == 0) {
    if (s != 0) return fail_committed(ParseErrorKind::Verify);
    return VertexNumbers{VertexNumbers::Offsets{}};
  }
  if (offsets.at<std::uint64_t>(0) != 0 || offsets.at<std::uint64_t>(n - 1) != s) {
    return fail_committed(ParseErrorKind::Verify);
  }
  // Starting from 0 and index 1 is enough, as the first offset has just been checked to be 0.
  std::uint64_t previous = 0;
  bool sorted = true;
  for (std::uint64_t i = 1; i < n; ++i) {
    const std::uint64_t offset = offsets.at<std::uint64_t>(i);
    sorted &= offset >= previous;
    previous = offset;
  }
  if (!sorted) return fail_committed(ParseErrorKind::Verify);
  // Recorded after every check has passed, still with the leading 0, which restore_held_lists
  // removes. The document gets empty lists meanwhile.
  held.cells = HeldCells{offsets, connectivity};
  return VertexNumbers{VertexNumbers::Offsets{}};
}

Step<VertexNumbers> parse_cell_lists(Input& in, FileType file_type, HeldLists* held = nullptr) {
  // What the two numbers mean depends on the form. Two triangles are "CELLS 2 8" with a count
  // before each group, so cells and total values, but "CELLS 3 6" with OFFSETS, so offsets
  // including the leading 0 and indices.
  VAV_TRY(n, header_count(in));
  VAV_TRY(s, header_count(in));
  VAV_CHECK(header_end(in));
  // The place to return to if an OFFSETS line isn't followed by a matching CONNECTIVITY line; the
  // values are then read from here in the older form.
  const Input after_header = in;
  if (held != nullptr && file_type == FileType::Binary && offsets_line(in, "OFFSETS")) {
    auto cells = held_offsets(in, n, s, *held);
    // Success, failed checks and input cut short all end here. The failure that passes on is the
    // missing CONNECTIVITY line.
    if (cells || cells.error().outcome != Outcome::Recoverable) return commit(std::move(cells));
    // No CONNECTIVITY line: read as the count-prefixed form, as below.
    in = after_header;
  } else if (offsets_line(in, "OFFSETS")) {
    VAV_TRY(offsets, integer_list<std::uint64_t>(in, n, file_type));
    if (offsets_line(in, "CONNECTIVITY")) {
      VAV_TRY(connectivity, integer_list<std::uint64_t>(in, s, file_type));
      return checked_offsets(std::move(offsets), std::move(connectivity));
    }
  }
  in = after_header;
  // Kept as written, counts included; vertex_numbers_to_offsets later checks the groups and splits
  // them.
  VAV_TRY(vertices, integer_list<std::uint32_t>(in, s, file_type));
  return VertexNumbers{VertexNumbers::Legacy{n, std::move(vertices)}};
}

Step<std::vector<CellType>> parse_cell_types(Input& in, FileType file_type) {
  VAV_TRY(n, header_count(in));
  VAV_CHECK(header_end(in));
  std::vector<std::uint8_t> codes;
  if (file_type == FileType::Ascii) {
    // Read straight into 8 bits, so a number above 255 already fails as a number, before the
    // lookup below.
    VAV_TRY(values, ascii_list<std::uint8_t>(in, n));
    codes = std::move(values);
  } else {
    // One pass over the big-endian ints: their low bytes are the codes.
    if (n > in.size() / 4) return incomplete();
    // The 256 answers are worked out once, so the loop below does one table read per cell instead
    // of a search through the code ranges.
    std::array<bool, 256> known{};
    for (std::size_t c = 0; c < known.size(); ++c) known[c] = cell_type_from_code(static_cast<std::uint8_t>(c)).has_value();
    const std::uint8_t* ints = in.p;
    in.p += std::size_t{4} * n;
    // Known codes checked in one branch-free sweep; CellType is its code.
    static_assert(sizeof(CellType) == 1);
    bool all_known = true;
    std::vector<CellType> types;
    detail::reserve_large(types, n);
    types.resize(n);
    // Writing through bytes relies on CellType being one byte wide, as asserted above; each byte
    // becomes the enumerator with that code.
    auto* out = reinterpret_cast<std::uint8_t*>(types.data());
    for (std::uint32_t i = 0; i < n; ++i) {
      // The last of the 4 big-endian bytes is the low one: 00 00 00 0A gives code 10.
      const std::uint8_t code = ints[std::size_t{4} * i + 3];
      all_known &= known[code];
      out[i] = code;
    }
    // Unknown codes have already been stored by now, but the list holding them is dropped here and
    // never returned.
    if (!all_known) return fail(ParseErrorKind::MapOpt);
    return types;
  }
  std::vector<CellType> types;
  types.reserve(codes.size());
  for (const std::uint8_t code : codes) {
    const auto type = cell_type_from_code(code);
    if (!type) return fail(ParseErrorKind::MapOpt);
    types.push_back(*type);
  }
  return types;
}

Step<DataSet> parse_structured_points(Input& in, FileType file_type) {
  std::optional<Extent> dimensions;
  std::optional<std::array<float, 3>> origin, spacing;
  // Three passes for three values, which may come in any order. Each pass must fill a slot that
  // was still empty, so after the third all of them are set and can be dereferenced below.
  for (int line = 0; line < 3; ++line) {
    Failure last{ParseErrorKind::Tag, Outcome::Recoverable};
    bool matched = false;
    auto attempt = [&](auto read, auto& slot) {
      // Does nothing once this pass has its line or the slot is taken. A second ORIGIN line is
      // therefore not tried as an origin again, and the pass fails for want of a match.
      if (matched || slot) return Step<void>{};
      Input probe = in;
      auto value = read(probe);
      if (value) {
        slot = std::move(*value);
        in = probe;
        matched = true;
        return Step<void>{};
      }
      last = value.error();
      // The keyword had matched and its values were bad, or the input ran out, so the other lines
      // aren't tried.
      if (last.outcome != Outcome::Recoverable) return Step<void>(std::unexpected(last));
      return Step<void>{};
    };
    VAV_CHECK(attempt([](Input& i) { return parse_dimensions_line(i); }, dimensions));
    VAV_CHECK(attempt([](Input& i) { return parse_vector_line(i, "ORIGIN"); }, origin));
    VAV_CHECK(attempt([](Input& i) { return parse_vector_line(i, "SPACING"); }, spacing));
    // ASPECT_RATIO fills the same slot as SPACING, so a file may use one of the two words but not
    // both.
    VAV_CHECK(attempt([](Input& i) { return parse_vector_line(i, "ASPECT_RATIO"); }, spacing));
    if (!matched) return std::unexpected(last);
  }
  VAV_TRY(data, parse_attribute_sections(in, file_type));
  Extent extent = *dimensions;
  // Pushed, not braced: a braced list would copy the piece's arrays.
  std::vector<DataSetPiece<ImageDataPiece>> pieces;
  pieces.push_back(DataSetPiece<ImageDataPiece>::inline_piece(ImageDataPiece{extent, std::move(data)}));
  return DataSet{DataSet::ImageData{std::move(extent), *origin, *spacing, std::nullopt, std::move(pieces)}};
}

Step<DataSet> parse_structured_grid(Input& in, FileType file_type) {
  VAV_TRY(extent, parse_dimensions_line(in));
  VAV_TRY(points, parse_points(in, file_type));
  VAV_CHECK(optional_metadata(in));
  VAV_TRY(data, parse_attribute_sections(in, file_type));
  return data_set_from_piece(StructuredGridPiece{std::move(extent), std::move(points), std::move(data)});
}

Step<DataSet> parse_rectilinear_grid(Input& in, FileType file_type) {
  VAV_TRY(extent, parse_dimensions_line(in));
  VAV_TRY(x, parse_coordinates(in, "X_COORDINATES", file_type));
  VAV_TRY(y, parse_coordinates(in, "Y_COORDINATES", file_type));
  VAV_TRY(z, parse_coordinates(in, "Z_COORDINATES", file_type));
  VAV_TRY(data, parse_attribute_sections(in, file_type));
  VAV_CHECK(optional_metadata(in));
  return data_set_from_piece(
      RectilinearGridPiece{std::move(extent), Coordinates{std::move(x), std::move(y), std::move(z)}, std::move(data)});
}

Step<DataSet> parse_poly_data(Input& in, FileType file_type) {
  VAV_TRY(points, parse_points(in, file_type));
  VAV_CHECK(optional_metadata(in));
  PolyDataPiece piece;
  piece.points = std::move(points);
  constexpr std::array<std::string_view, 4> kSections{"LINES", "POLYGONS", "VERTICES", "TRIANGLE_STRIPS"};
  // Must stay in the order of kSections, because the index of the matched word picks the slot.
  const std::array<std::optional<VertexNumbers>*, 4> slots{&piece.lines, &piece.polys, &piece.verts, &piece.strips};
  // Up to four sections in any order, each optional; the first word that is no section ends the
  // loop and is left for the attributes.
  for (int place = 0; place < 4; ++place) {
    Input probe = in;
    white_skip(probe);
    std::size_t found = kSections.size();
    for (std::size_t k = 0; k < kSections.size(); ++k) {
      if (try_keyword(probe, kSections[k])) {
        found = k;
        break;
      }
    }
    if (found == kSections.size()) break;
    in = probe;
    // No held lists are passed, so the cells of poly data are always converted, even when the
    // caller asked for holding.
    VAV_TRY(cells, commit(parse_cell_lists(in, file_type)));
    // A repeated section is read past, but the first one is kept.
    if (!*slots[found]) *slots[found] = std::move(cells);
  }
  VAV_TRY(data, parse_attribute_sections(in, file_type));
  piece.data = std::move(data);
  return data_set_from_piece(std::move(piece));
}

Step<DataSet> parse_unstructured_grid(Input& in, FileType file_type) {
  VAV_TRY(points, parse_grid_points(in, file_type));
  VAV_CHECK(optional_metadata(in));
  white_skip(in);
  VAV_CHECK(keyword(in, "CELLS"));
  // The held pointer is passed on for BINARY alone, matching the choice parse_grid_points makes
  // for the points.
  VAV_TRY(cells, parse_cell_lists(in, file_type, file_type == FileType::Binary ? in.held : nullptr));
  white_skip(in);
  VAV_CHECK(keyword(in, "CELL_TYPES"));
  VAV_TRY(types, parse_cell_types(in, file_type));
  VAV_TRY(data, parse_attribute_sections(in, file_type));
  return data_set_from_piece(
      UnstructuredGridPiece{std::move(points), CellArray{std::move(cells), std::move(types)}, std::move(data)});
}

// The form without a DATASET line: the whole content is one FIELD block, read just like the
// attribute of that name.
Step<DataSet> parse_field_data_set(Input& in, FileType file_type) {
  white_skip(in);
  VAV_CHECK(keyword(in, "FIELD"));
  VAV_TRY(block, commit(parse_field_arrays(in, file_type)));
  return DataSet{DataSet::Field{std::move(block.name), std::move(block.arrays)}};
}

using DataSetReader = Step<DataSet> (*)(Input&, FileType);

struct DataSetKind {
  std::string_view word;
  DataSetReader read;
};

constexpr std::array<DataSetKind, 5> kDataSetKinds{{
    {"POLYDATA", parse_poly_data},
    {"STRUCTURED_GRID", parse_structured_grid},
    {"RECTILINEAR_GRID", parse_rectilinear_grid},
    {"STRUCTURED_POINTS", parse_structured_points},
    {"UNSTRUCTURED_GRID", parse_unstructured_grid},
}};

Step<DataSet> parse_dataset_section(Input& in, FileType file_type) {
  // If nothing but white space follows DATASET, the partial match below succeeds on empty input,
  // and the result is incomplete instead of an unknown word.
  white_skip(in);
  for (const auto& [word, read] : kDataSetKinds) {
    // The kind word alone asks for more input when the input ends inside it.
    if (in.size() < word.size() && starts_with_word(in, word, true)) return incomplete();
    if (try_keyword(in, word)) {
      // The kind must be alone on its line. As words match by prefix, this is also what refuses
      // extra letters behind a known kind.
      VAV_CHECK(header_end(in));
      return read(in, file_type);
    }
  }
  return fail(ParseErrorKind::Tag);
}

Step<DataSet> parse_legacy_body(Input& in, FileType file_type) {
  Input probe = in;
  white_skip(probe);
  if (try_keyword(probe, "DATASET")) {
    in = probe;
    // With DATASET seen, a FIELD block is no longer an alternative, so the recoverable failures of
    // all the readers become final here.
    return commit(parse_dataset_section(in, file_type));
  }
  return parse_field_data_set(in, file_type);
}

struct Header {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string title;
  FileType file_type = FileType::Ascii;
};

Step<Header> parse_legacy_header(Input& in) {
  Header header;
  blank_skip(in);
  VAV_CHECK(exact(in, '#'));
  for (std::string_view word : {"vtk", "DataFile", "Version"}) {
    // Blanks between the words are optional, since the words match as prefixes: "#vtk DataFile"
    // passes like "# vtk DataFile". Letter case is ignored too.
    blank_skip(in);
    VAV_CHECK(keyword(in, word));
  }
  blank_skip(in);
  VAV_TRY(major, unsigned_integer<std::uint32_t>(in));
  // No blank is skipped around the point, so "3.0" is accepted and "3 .0" is not.
  VAV_CHECK(exact(in, '.'));
  VAV_TRY(minor, unsigned_integer<std::uint32_t>(in));
  VAV_CHECK(header_end(in));
  // Runs to the line end, so blanks within the title are kept; an empty title line fails.
  VAV_TRY(title, text_until(in, [](std::uint8_t c) { return c == '\r' || c == '\n'; }));
  VAV_CHECK(end_of_line(in));
  blank_skip(in);
  if (try_keyword(in, "ASCII")) {
    header.file_type = FileType::Ascii;
  } else {
    blank_skip(in);
    VAV_CHECK(keyword(in, "BINARY"));
    header.file_type = FileType::Binary;
  }
  VAV_CHECK(header_end(in));
  header.major = major;
  header.minor = minor;
  header.title = std::move(title);
  return header;
}

Step<VtkDocument> parse_document(Input& in) {
  white_skip(in);
  VAV_TRY(header, parse_legacy_header(in));
  // Blank lines may be crossed here because a keyword comes next, never raw values.
  white_skip(in);
  VAV_TRY(data, parse_legacy_body(in, header.file_type));
  VtkDocument document;
  document.version = VtkVersion::legacy(header.major, header.minor);
  document.title = std::move(header.title);
  // Set for ASCII files as well. It describes the format, not the lists in the document, whose
  // values were converted to the machine's order on reading.
  document.byte_order = ByteOrder::BigEndian;
  document.data = std::move(data);
  return document;
}

template <class T>
std::vector<T> converted(const HeldList& list) {
  // No bounds check here: the count was compared with the bytes left when the list was held, and
  // the pointer must still refer to those bytes.
  const BigEndianReader<T> first{list.data};
  std::vector<T> values;
  detail::reserve_large(values, static_cast<std::size_t>(list.count));
  values.insert(values.end(), first, first + static_cast<std::ptrdiff_t>(list.count));
  return values;
}

std::expected<VtkDocument, ParseErrorKind> parse_with(std::span<const std::uint8_t> bytes, HeldLists* held) {
  // The end pointer is the single bound that all the reading steps test against. A null held makes
  // them convert everything.
  Input in{bytes.data(), bytes.data() + bytes.size(), held};
  auto document = parse_document(in);
  if (!document) {
    const Failure& failure = document.error();
    return std::unexpected(failure.outcome == Outcome::Incomplete ? ParseErrorKind::Complete : failure.kind);
  }
  return std::move(*document);
}

}  // namespace

std::expected<model::VtkDocument, ParseErrorKind> parse_legacy_bytes(std::span<const std::uint8_t> bytes) {
  return parse_with(bytes, nullptr);
}

std::expected<HeldDocument, ParseErrorKind> parse_legacy_bytes_holding(std::span<const std::uint8_t> bytes) {
  // Filled through the pointer in the cursor while parsing. The result keeps pointers into bytes,
  // so the caller must not free or move them while the lists are held.
  HeldLists held;
  auto document = parse_with(bytes, &held);
  if (!document) return std::unexpected(document.error());
  // Lists held on the way by a part that was then given up are not the
  // document's; a document that is no unstructured grid holds nothing.
  if (!std::holds_alternative<DataSet::UnstructuredGrid>(document->data.value)) held = {};
  return HeldDocument{std::move(*document), held};
}

void restore_held_lists(model::UnstructuredGridPiece& piece, HeldLists& held) {
  if (held.points) {
    // The held type is float or double, since parse_grid_points refuses the others, so two
    // branches cover it.
    if (held.points->type == ScalarType::F32) piece.points = DataBuffer{converted<float>(*held.points)};
    else piece.points = DataBuffer{converted<double>(*held.points)};
  }
  if (held.cells) {
    std::vector<std::uint64_t> offsets = converted<std::uint64_t>(held.cells->offsets);
    // Drops the leading 0, as checked_offsets does for lists converted at once: 0 3 5 becomes 3 5.
    // The element exists because held_offsets records nothing for an empty list.
    offsets.erase(offsets.begin());
    piece.cells.cell_vertices =
        VertexNumbers{VertexNumbers::Offsets{converted<std::uint64_t>(held.cells->connectivity), std::move(offsets)}};
  }
  // Forgets the pointers, so the input may be released from here on and a second call changes
  // nothing.
  held = {};
}

}  // namespace vav_id::parser
