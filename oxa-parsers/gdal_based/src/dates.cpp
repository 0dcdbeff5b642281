/*
 * Reads date texts in two fixed layouts, day first and RFC 3339, into UTC times. Each parser moves
 * a Cursor from left to right and stops at the first mismatch with the reason for it. Only when
 * the text is used up does assemble check the date and time values and take off the zone offset,
 * so trailing characters are reported before an impossible day.
 */
#include "oxa/parsers/gdal_based/dates.hpp"

#include <chrono>
#include <cstdint>

#include "oxa/helper/report.hpp"

namespace oxa::parsers::gdal_based {
namespace {

using geometry::UtcDateTime;
using Fail = std::unexpected<DateParseError>;

// Holds a view, so the text must outlive it. The position stays put when literal or one_of fails,
// but number may have passed some digits before it fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads min..max digits.
  std::expected<std::int64_t, DateParseError> number(std::size_t min, std::size_t max) {
    std::int64_t value = 0;
    std::size_t n = 0;
    // Stops after max digits even if more follow, leaving them to fail the next literal: with max
    // 2, "123." gives 12 and then meets "3" where a dot is due. The callers ask for at most 9
    // digits, so the value cannot overflow.
    while (n < max && pos_ < text_.size() && is_digit(text_[pos_])) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n >= min) return value;
    // Running out of text is told apart from meeting a wrong character.
    return Fail(pos_ >= text_.size() ? DateParseError::TooShort : DateParseError::Invalid);
  }

  std::expected<void, DateParseError> literal(char c) {
    if (pos_ >= text_.size()) return Fail(DateParseError::TooShort);
    if (text_[pos_] != c) return Fail(DateParseError::Invalid);
    ++pos_;
    return {};
  }

  std::expected<char, DateParseError> one_of(std::string_view chars) {
    if (pos_ >= text_.size()) return Fail(DateParseError::TooShort);
    const char c = text_[pos_];
    if (chars.find(c) == std::string_view::npos) return Fail(DateParseError::Invalid);
    ++pos_;
    return c;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Does not check for the end, so call it only after peek has returned true.
  void skip() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Expects numbers from Cursor, which are not negative, so hour, minute and second have only upper
// limits. Second 60 is refused, which rules out leap seconds.
std::expected<UtcDateTime, DateParseError> assemble(std::int64_t year, std::int64_t month, std::int64_t day,
                                                    std::int64_t hour, std::int64_t minute, std::int64_t second,
                                                    std::uint32_t nanos, std::int64_t offset_seconds) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return Fail(DateParseError::OutOfRange);
  }
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Day 32 was already out of range above; this catches days the month lacks, such as 30 February,
  // or 29 February in 2021.
  if (!ymd.ok()) return Fail(DateParseError::Impossible);
  UtcDateTime t = UtcDateTime::from_civil(static_cast<std::int32_t>(year), static_cast<unsigned>(month),
                                          static_cast<unsigned>(day), static_cast<unsigned>(hour),
                                          static_cast<unsigned>(minute), static_cast<unsigned>(second), nanos);
  // Local time minus offset is UTC. 2020-01-01 00:30 at +01:00 loses 3600 seconds and becomes
  // 2019-12-31 23:30.
  t.seconds -= offset_seconds;
  return t;
}

}  // namespace

// A format added here also needs its branch in parse_with_format, which answers BadFormat
// otherwise.
std::array<std::string_view, 2> gdal_date_formats() { return {kRfc3339Format, kDayFirstFormat}; }

std::string_view reason_text(DateParseError e) {
  switch (e) {
    case DateParseError::OutOfRange: return "input is out of range";
    case DateParseError::Impossible: return "no possible date and time matching input";
    case DateParseError::NotEnough: return "input is not enough for unique date and time";
    case DateParseError::Invalid: return "input contains invalid characters";
    case DateParseError::TooShort: return "premature end of input";
    case DateParseError::TooLong: return "trailing input";
    case DateParseError::BadFormat: return "bad or unsupported format string";
  }
  return "";
}

// Day, month and time parts may have one digit or two, as in "1.2.2020 3:04:05". The year is taken
// as written, so "20" means the year 20. The text names no zone and is read as UTC.
std::expected<UtcDateTime, DateParseError> parse_day_first(std::string_view text) {
  Cursor c(text);
  OXA_TRY_ASSIGN(day, c.number(1, 2));
  OXA_TRY(c.literal('.'));
  OXA_TRY_ASSIGN(month, c.number(1, 2));
  OXA_TRY(c.literal('.'));
  OXA_TRY_ASSIGN(year, c.number(1, 9));
  OXA_TRY(c.literal(' '));
  OXA_TRY_ASSIGN(hour, c.number(1, 2));
  OXA_TRY(c.literal(':'));
  OXA_TRY_ASSIGN(minute, c.number(1, 2));
  OXA_TRY(c.literal(':'));
  OXA_TRY_ASSIGN(second, c.number(1, 2));
  if (!c.at_end()) return Fail(DateParseError::TooLong);
  return assemble(year, month, day, hour, minute, second, 0, 0);
}

// All parts before the fraction have fixed widths, and the zone is required: "2020-01-01T00:00:00"
// ends as TooShort.
std::expected<UtcDateTime, DateParseError> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  OXA_TRY_ASSIGN(year, c.number(4, 4));
  OXA_TRY(c.literal('-'));
  OXA_TRY_ASSIGN(month, c.number(2, 2));
  OXA_TRY(c.literal('-'));
  OXA_TRY_ASSIGN(day, c.number(2, 2));
  OXA_TRY(c.one_of("Tt "));
  OXA_TRY_ASSIGN(hour, c.number(2, 2));
  OXA_TRY(c.literal(':'));
  OXA_TRY_ASSIGN(minute, c.number(2, 2));
  OXA_TRY(c.literal(':'));
  OXA_TRY_ASSIGN(second, c.number(2, 2));
  std::uint32_t nanos = 0;
  if (c.peek('.')) {
    c.skip();
    std::uint32_t scale = 100'000'000;
    std::size_t digits = 0;
    while (!c.at_end()) {
      auto d = c.one_of("0123456789");
      if (!d) break;
      // The first digit is worth 100,000,000 nanoseconds and each next one a tenth of that, so
      // ".25" gives 250,000,000. After nine digits the scale is 0, and further digits are accepted
      // but add nothing.
      nanos += static_cast<std::uint32_t>(*d - '0') * scale;
      scale /= 10;
      ++digits;
    }
    // A dot needs at least one digit after it.
    if (digits == 0) return Fail(c.at_end() ? DateParseError::TooShort : DateParseError::Invalid);
  }
  OXA_TRY_ASSIGN(zone, c.one_of("Zz+-"));
  std::int64_t offset = 0;
  if (zone == '+' || zone == '-') {
    OXA_TRY_ASSIGN(oh, c.number(2, 2));
    OXA_TRY(c.literal(':'));
    OXA_TRY_ASSIGN(om, c.number(2, 2));
    if (oh > 23 || om > 59) return Fail(DateParseError::OutOfRange);
    // "-05:30" gives -19800, which assemble subtracts, moving the time 19800 seconds forward.
    offset = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  }
  if (!c.at_end()) return Fail(DateParseError::TooLong);
  return assemble(year, month, day, hour, minute, second, nanos, offset);
}

// The format is compared as a whole with the two known ones; it is not interpreted.
std::expected<UtcDateTime, DateParseError> parse_with_format(std::string_view text, std::string_view format) {
  if (format == kDayFirstFormat) return parse_day_first(text);
  if (format == kRfc3339Format) return parse_rfc3339(text);
  return Fail(DateParseError::BadFormat);
}

}  // namespace oxa::parsers::gdal_based
