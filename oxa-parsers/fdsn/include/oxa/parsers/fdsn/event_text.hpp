#pragma once
// Reading the fields of earthquake event lists: event times, numbers written
// as text, and the message of a line that is not UTF-8. Shared by the FDSN and the
// earthquake catalogue readers. Nothing here depends on the locale.
#include <optional>
#include <string_view>

#include "oxa/geometry/property_column.hpp"

namespace oxa::parsers::fdsn {

// A date and time with its offset, as RFC 3339 writes it:
// "YYYY-MM-DD", then 'T', 't' or a blank, "hh:mm:ss", an optional fraction
// of a second (digits beyond the ninth are dropped), then 'Z', 'z' or
// "+hh:mm" / "-hh:mm". The offset is applied, so the result is UTC. Nothing
// for any other text, an impossible date or time, or an instant outside the
// timestamp range.
std::optional<geometry::Timestamp> parse_rfc3339_utc(std::string_view text);

// "YYYY-MM-DDThh:mm:ss" with an optional fraction of one to nine digits and
// no offset, taken as UTC.
std::optional<geometry::Timestamp> parse_utc_without_offset(std::string_view text);

// An event time of an FDSN line: RFC 3339 first, else the form without offset.
std::optional<geometry::Timestamp> parse_event_time(std::string_view text);

// The whole text as a floating-point number: an optional sign, then a
// decimal number with optional fraction and exponent, or "inf", "infinity"
// or "nan" in any letter case. No blanks anywhere.
std::optional<double> parse_float_field(std::string_view text);

// The message of a line that is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The spatial reference of every event list: longitude and latitude on WGS 84.
inline constexpr std::string_view kLongLatProj = "+proj=longlat +datum=WGS84 +no_defs +type=crs";
inline constexpr int kLongLatEpsg = 4326;

}  // namespace oxa::parsers::fdsn
