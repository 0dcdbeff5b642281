/*
 * Turns the date, time and number texts of event lists into timestamps and doubles, or into
 * nothing when the text does not fit as a whole. Both time readers move one Cursor through
 * date_and_time and the optional fraction, one of them also through the offset, and require the
 * end of the text before to_timestamp checks the ranges and shifts to UTC. parse_event_time tries
 * the two in turn. No state is kept between calls.
 */
#include "oxa/parsers/fdsn/event_text.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include "oxa/geometry/attributes.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/parsers/scanners.hpp"

namespace oxa::parsers::fdsn {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A position in borrowed text that only moves forward. A failed literal() leaves it in place, but
// a failed number() or fraction() may already have consumed digits, so callers give up rather than
// try another reading.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Between `min` and `max` digits.
  std::optional<int> number(std::size_t min, std::size_t max) {
    // Reading stops at `max`, so a surplus digit is left for the next literal to reject: number(2,
    // 2) on "123" gives 12 and leaves "3".
    int value = 0;
    std::size_t n = 0;
    while (n < max && pos_ < text_.size() && is_digit(text_[pos_])) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  }
  // `one_of` is a set of characters, not a word: one character equal to any of them is consumed.
  bool literal(std::string_view one_of) {
    if (pos_ >= text_.size() || one_of.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  std::optional<char> peek() const { return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt; }
  bool at_end() const { return pos_ >= text_.size(); }

  // Digits after a '.', as nanoseconds; digits beyond the ninth are read but
  // dropped. Nothing when there are none or more than `max`.
  std::optional<std::uint32_t> fraction(std::size_t max) {
    std::uint32_t nanos = 0;
    // The weight in nanoseconds of the next digit: ".25" gives 2 * 100,000,000 + 5 * 10,000,000 =
    // 250,000,000.
    std::uint32_t scale = 100'000'000;
    std::size_t n = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      if (n < 9) {
        nanos += static_cast<std::uint32_t>(text_[pos_] - '0') * scale;
        scale /= 10;
      }
      ++pos_;
      ++n;
    }
    // `n` counts the dropped digits too, so ten digits fail with a `max` of 9 and pass without a
    // limit.
    if (n == 0 || n > max) return std::nullopt;
    return nanos;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

// "YYYY-MM-DD", a separator of `separators`, "hh:mm:ss".
std::optional<Civil> date_and_time(Cursor& c, std::string_view separators, std::size_t field_min) {
  // Only digit counts are checked here, so month 13 passes until to_timestamp. With `field_min` 1,
  // "2017-4-9T6:8:3" reads; with 2 it does not.
  Civil t;
  auto year = c.number(4, 4);
  if (!year || !c.literal("-")) return std::nullopt;
  auto month = c.number(field_min, 2);
  if (!month || !c.literal("-")) return std::nullopt;
  auto day = c.number(field_min, 2);
  if (!day || !c.literal(separators)) return std::nullopt;
  auto hour = c.number(field_min, 2);
  if (!hour || !c.literal(":")) return std::nullopt;
  auto minute = c.number(field_min, 2);
  if (!minute || !c.literal(":")) return std::nullopt;
  auto second = c.number(field_min, 2);
  if (!second) return std::nullopt;
  t.year = *year;
  t.month = *month;
  t.day = *day;
  t.hour = *hour;
  t.minute = *minute;
  t.second = *second;
  return t;
}

// `leap_second`: second 60 is allowed and read as the first instant of the
// next minute, as RFC 3339 times may name a leap second.
std::optional<geometry::Timestamp> to_timestamp(Civil t, std::int64_t offset_seconds, bool leap_second = false) {
  if (t.hour > 23 || t.minute > 59 || t.second > (leap_second ? 60 : 59)) return std::nullopt;
  // Taking one from the offset adds one second to the result below, so 23:59:60Z becomes 23:59:59
  // plus one second, midnight of the next day, and from_civil is never given a second of 60.
  if (t.second == 60) {
    t.second = 59;
    --offset_seconds;
  }
  if (!geometry::Date::from_ymd(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)))
    return std::nullopt;
  const auto civil = geometry::UtcDateTime::from_civil(t.year, static_cast<unsigned>(t.month),
                                                       static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                                                       static_cast<unsigned>(t.minute),
                                                       static_cast<unsigned>(t.second));
  // The text gives local time, which is UTC plus the offset: 14:46:24+09:00 less 32,400 seconds is
  // 05:46:24.
  const std::int64_t seconds = civil.seconds - offset_seconds;
  std::int64_t days = seconds / 86'400;
  std::int64_t second_of_day = seconds % 86'400;
  // Division truncates toward zero, so instants before 1970 can leave a negative remainder: -1
  // second gives day 0, second -1, and is moved to day -1, second 86,399.
  if (second_of_day < 0) {
    second_of_day += 86'400;
    --days;
  }
  return geometry::Timestamp::create(geometry::Date::from_days_since_epoch(days),
                                     static_cast<std::uint32_t>(second_of_day), t.nanos);
}

}  // namespace

std::optional<geometry::Timestamp> parse_rfc3339_utc(std::string_view text) {
  Cursor c(text);
  auto t = date_and_time(c, "Tt ", 2);
  if (!t) return std::nullopt;
  if (c.peek() == '.') {
    c.literal(".");
    auto nanos = c.fraction(std::numeric_limits<std::size_t>::max());
    if (!nanos) return std::nullopt;
    t->nanos = *nanos;
  }
  const auto zone = c.peek();
  // The offset is mandatory here. A plain time stops at this point, and parse_event_time then
  // tries the other form.
  if (!zone) return std::nullopt;
  std::int64_t offset = 0;
  if (*zone == 'Z' || *zone == 'z') {
    c.literal("Zz");
  } else if (*zone == '+' || *zone == '-') {
    c.literal("+-");
    auto hours = c.number(2, 2);
    if (!hours || !c.literal(":")) return std::nullopt;
    auto minutes = c.number(2, 2);
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    offset = (*hours * 3600 + *minutes * 60) * (*zone == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  return to_timestamp(*t, offset, true);
}

std::optional<geometry::Timestamp> parse_utc_without_offset(std::string_view text) {
  Cursor c(text);
  auto t = date_and_time(c, "T", 1);
  if (!t) return std::nullopt;
  if (c.peek() == '.') {
    c.literal(".");
    auto nanos = c.fraction(9);
    if (!nanos) return std::nullopt;
    t->nanos = *nanos;
  }
  if (!c.at_end()) return std::nullopt;
  return to_timestamp(*t, 0);
}

std::optional<geometry::Timestamp> parse_event_time(std::string_view text) {
  // No text fits both forms, as the first needs an offset and the second refuses one. Second 60
  // therefore reads only with an offset.
  if (auto t = parse_rfc3339_utc(text)) return t;
  return parse_utc_without_offset(text);
}

std::optional<double> parse_float_field(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A number counts only if the scanner leaves nothing behind. "38.3 " goes on to the word forms
  // and matches none of them.
  if (auto scanned = parse_float_decimal(text); scanned && scanned->rest.empty()) return scanned->value;
  bool negative = false;
  std::string_view word = text;
  if (word.front() == '+' || word.front() == '-') {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (helper::equals_ignoring_case(word, "inf") || helper::equals_ignoring_case(word, "infinity"))
    return negative ? -kInf : kInf;
  if (helper::equals_ignoring_case(word, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  return std::nullopt;
}

}  // namespace oxa::parsers::fdsn
