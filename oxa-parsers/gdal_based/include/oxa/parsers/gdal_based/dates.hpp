#pragma once
// Date and time texts found in GDAL fields.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "oxa/geometry/attributes.hpp"

namespace oxa::parsers::gdal_based {

// The day-first form "%d.%m.%Y %H:%M:%S" ("04.03.2021 12:30:00").
inline constexpr std::string_view kDayFirstFormat = "%d.%m.%Y %H:%M:%S";
// RFC 3339 with a zone offset ("2021-03-04T12:30:00+02:00").
inline constexpr std::string_view kRfc3339Format = "%+";

// The formats tried, in order, for a text read as a time stamp without a
// format of its own.
std::array<std::string_view, 2> gdal_date_formats();

// Why a text is not a date and time; the texts name the failure the way the
// error messages show it.
enum class DateParseError {
  OutOfRange,     // "input is out of range"
  Impossible,     // "no possible date and time matching input"
  NotEnough,      // "input is not enough for unique date and time"
  Invalid,        // "input contains invalid characters"
  TooShort,       // "premature end of input"
  TooLong,        // "trailing input"
  BadFormat,      // "bad or unsupported format string"
};
std::string_view reason_text(DateParseError e);

// Reads the whole text in the day-first form as a UTC time. Days, months,
// hours, minutes and seconds take one or two digits, the year one to nine.
std::expected<geometry::UtcDateTime, DateParseError> parse_day_first(std::string_view text);

// Reads the whole text as an RFC 3339 date and time: "T", "t" or a blank
// between date and time, an optional fraction of a second, then "Z"/"z" or
// an offset "+HH:MM" / "-HH:MM". The offset is applied: the result is UTC.
std::expected<geometry::UtcDateTime, DateParseError> parse_rfc3339(std::string_view text);

// Reads the text with one of the two formats above, by its spelling.
std::expected<geometry::UtcDateTime, DateParseError> parse_with_format(std::string_view text,
                                                                       std::string_view format);

}  // namespace oxa::parsers::gdal_based
