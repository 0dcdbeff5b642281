/*
 * Holds the parts of property columns that need no element type at compile time: type names and
 * codes, calendar dates, timestamps, failure helpers and the factory that picks a column class at
 * run time. A timestamp keeps date, second of day and nanosecond apart and converts to and from
 * milliseconds since 1970-01-01. create() admits only instants whose milliseconds fit 64 bits, and
 * to_millis() relies on that.
 */
#include "oxa/geometry/property_column.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace oxa::geometry {
namespace {

__extension__ using Wide = __int128;

constexpr std::int64_t kMillisPerDay = 86'400'000;
constexpr std::uint32_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
// Days from 0000-03-01 to 1970-01-01 in the proleptic Gregorian calendar.
constexpr std::int64_t kEpochShift = 719'468;
constexpr std::int64_t kDaysPerEra = 146'097;  // 400 years

// C++ division rounds toward zero, which would put times before 1970 in the wrong second or day.
// Here -1 / 1000 gives -1 instead of 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The remainder of a division taken downward: 0 to b - 1 for b > 0.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table without a check.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// The table is indexed by the numeric value of the type, so its order must follow the enum. A
// value past the end gives "Unknown".
std::string_view property_type_name(PropertyType type) {
  static constexpr std::array<std::string_view, kPropertyTypeCount> kNames{
      "Int64", "Float64", "Float32", "Bool", "String", "VecInt64", "VecFloat64", "VecFloat32", "VecBool", "Timestamp"};
  const auto code = static_cast<std::size_t>(type);
  return code < kNames.size() ? kNames[code] : std::string_view("Unknown");
}

// The range check comes before the cast, so a code read from outside cannot become a type without
// a name.
std::optional<PropertyType> property_type_from_code(std::uint32_t code) {
  if (code >= kPropertyTypeCount) return std::nullopt;
  return static_cast<PropertyType>(code);
}

// Years counted from March, so the leap day ends the year; eras of 400 years
// repeat exactly.
std::optional<Date> Date::from_ymd(std::int32_t year, unsigned month, unsigned day) {
  // The month is tested first because days_in_month() would read outside its table for month 0 or
  // 13.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return Date(year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day));
}

// 1970-01-01 counts as year 1969 from March: era 4, year of era 369, day of year 306, day of era
// 135080. Then 4 * 146097 + 135080 - 719468 = 0.
std::int64_t Date::days_since_epoch() const noexcept {
  const std::int64_t y = std::int64_t{year_} - (month_ <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t month_from_march = month_ > 2 ? month_ - 3 : month_ + 9;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31 for
  // April, 61 for May. It needs no leap-year case, as February comes last.
  const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + day_ - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * kDaysPerEra + day_of_era - kEpochShift;
}

// Runs days_since_epoch() backwards. Day 59 becomes 719527, which is era 4, day of era 135139,
// year of era 370 and day of year 0, hence 1970-03-01.
Date Date::from_days_since_epoch(std::int64_t days) {
  // Far beyond any count of milliseconds in 64 bits; only a caller that
  // invents day counts gets here.
  constexpr std::int64_t kLimit = std::int64_t{1} << 40;
  if (days > kLimit || days < -kLimit) {
    detail::broken_expectation("The stored value was created from a timestamp and lies in its range");
  }
  const std::int64_t z = days + kEpochShift;
  const std::int64_t era = floor_div(z, kDaysPerEra);
  const std::int64_t day_of_era = z - era * kDaysPerEra;
  // The corrections take out the leap days so that dividing by 365 gives the year. The last term
  // matters only on day 146096, the leap day that ends an era, which must stay in year 399 and not
  // start year 400.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Inverse of the month formula: day of year 30 gives 152 / 153 = 0, still March, and 31 gives
  // 157 / 153 = 1, April.
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<std::uint8_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month = static_cast<std::uint8_t>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  // Day counts that come from 64-bit milliseconds reach years of about 292 million either way, so
  // the narrowing loses nothing.
  return Date(static_cast<std::int32_t>(year), month, day);
}

// The day's start alone can lie below the 64-bit range while the instant
// itself does not, so the sum is formed in 128 bits.
std::optional<Timestamp> Timestamp::create(Date date, std::uint32_t second_of_day, std::uint32_t nanosecond) {
  // The last second allowed is 86399, so a leap second written as 23:59:60 is refused.
  if (second_of_day >= kSecondsPerDay || nanosecond >= kNanosPerSecond) return std::nullopt;
  const Wide millis = Wide{date.days_since_epoch()} * kMillisPerDay + Wide{second_of_day} * 1000 + nanosecond / 1'000'000;
  if (millis < std::numeric_limits<std::int64_t>::min() || millis > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  // The full nanosecond is kept; only to_millis() drops what is finer than a millisecond.
  return Timestamp(date, second_of_day, nanosecond);
}

std::int64_t Timestamp::to_millis() const noexcept {
  // In range by construction.
  return static_cast<std::int64_t>(Wide{date_.days_since_epoch()} * kMillisPerDay + Wide{second_of_day_} * 1000 +
                                   nanosecond_ / 1'000'000);
}

// For -1 the downward division gives second -1 and milli 999, then day -1 and second of day 86399,
// which is 1969-12-31T23:59:59.999. Being noexcept, it depends on the day limit in
// from_days_since_epoch() being out of reach for 64-bit milliseconds.
Timestamp Timestamp::from_millis(std::int64_t millis) noexcept {
  const std::int64_t seconds = floor_div(millis, 1000);
  const std::int64_t milli = floor_mod(millis, 1000);
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = floor_mod(seconds, kSecondsPerDay);
  return Timestamp(Date::from_days_since_epoch(days), static_cast<std::uint32_t>(second_of_day),
                   static_cast<std::uint32_t>(milli * 1'000'000));
}

// The fraction is printed with nine digits even when it is zero, and no time zone is written.
std::string Timestamp::to_string() const {
  const std::uint32_t s = second_of_day_;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", date_.year(), date_.month(), date_.day(), s / 3600,
                     s / 60 % 60, s % 60, nanosecond_);
}

namespace detail {

void broken_expectation(std::string_view message) { throw std::logic_error(std::string(message)); }

void bounds_fault(std::size_t index, std::size_t len) {
  throw std::out_of_range(fmt::format("item index {} out of range for a column of {} items", index, len));
}

helper::Report column_reservation_refused(std::size_t additional, std::size_t len) {
  return helper::Report::msg(
      fmt::format("Cannot reserve room for {} more property items beside {} items", additional, len));
}

}  // namespace detail

// The dispatcher passes a tag whose value is a compile-time constant, so it can serve as a
// template argument. The return type is spelled out because each tag makes a different column
// class, and all must convert to the same base pointer.
std::unique_ptr<PropertyColumn> make_property_column(PropertyType type) {
  return dispatch_property_type(type, [](auto kind) -> std::unique_ptr<PropertyColumn> {
    return std::make_unique<PropertyColumnType<decltype(kind)::value>>();
  });
}

}  // namespace oxa::geometry
