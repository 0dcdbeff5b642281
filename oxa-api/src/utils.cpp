/*
 * Holds the conversions, error texts and tracing helpers that the API functions share. A failed
 * call is wrapped as a StatusError and unusable data as a ConversionError; both travel in a
 * helper::Report and have a display text. commit_from_proto relies on timestamp_to_text, which
 * splits the seconds into days and time of day, turns the days into a calendar date and rejects
 * values outside its ranges. The tracing helpers ask whether their target is enabled before they
 * build any strings.
 */
#include "oxa/api/utils.hpp"

#include <fmt/format.h>

namespace oxa::api {
namespace {

// The calendar range of the date formatting the server's times are shown with.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count from 1970-01-01 (eras of 400 years,
// years starting in March so that the leap day comes last).
CivilDate civil_from_days(std::int64_t days) {
  // Moves the origin to 0000-03-01. Day 0 gives z 719468, era 4 and day_of_era 135080, then
  // year_of_era 369, day_of_year 306 and mp 10, which is January 1; the year is 369 + 1600 + 1 =
  // 1970.
  const std::int64_t z = days + 719468;
  // Subtracting 146096 from a negative z makes the truncating division round down: z of -1 falls
  // in era -1, not era 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const auto day = unsigned(day_of_year - (153 * mp + 2) / 5 + 1);
  const auto month = unsigned(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began the March before, so they need one added.
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds toward minus infinity, where C++ division truncates toward zero. For a = -1 and b = 86400
// the quotient 0 becomes -1, so one second before the epoch is second 86399 of 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

std::string_view status_code_description(nh::StatusCode code) {
  switch (code) {
    case nh::StatusCode::Ok: return "The operation completed successfully";
    case nh::StatusCode::Cancelled: return "The operation was cancelled";
    case nh::StatusCode::Unknown: return "Unknown error";
    case nh::StatusCode::InvalidArgument: return "Client specified an invalid argument";
    case nh::StatusCode::DeadlineExceeded: return "Deadline expired before operation could complete";
    case nh::StatusCode::NotFound: return "Some requested entity was not found";
    case nh::StatusCode::AlreadyExists: return "Some entity that we attempted to create already exists";
    case nh::StatusCode::PermissionDenied:
      return "The caller does not have permission to execute the specified operation";
    case nh::StatusCode::ResourceExhausted: return "Some resource has been exhausted";
    case nh::StatusCode::FailedPrecondition:
      return "The system is not in a state required for the operation's execution";
    case nh::StatusCode::Aborted: return "The operation was aborted";
    case nh::StatusCode::OutOfRange: return "Operation was attempted past the valid range";
    case nh::StatusCode::Unimplemented: return "Operation is not implemented or not supported";
    case nh::StatusCode::Internal: return "Internal error";
    case nh::StatusCode::Unavailable: return "The service is currently unavailable";
    case nh::StatusCode::DataLoss: return "Unrecoverable data loss or corruption";
    case nh::StatusCode::Unauthenticated: return "The request does not have valid authentication credentials";
  }
  // Reached by a numeric value outside the enumeration, since the switch has no default.
  return "Unknown error";
}

std::string display(const StatusError& error) {
  std::string out = fmt::format("code: '{}'", status_code_description(error.status.code));
  if (!error.status.message.empty()) out += fmt::format(", message: \"{}\"", error.status.message);
  return out;
}

std::string debug(const StatusError& error) { return nh::display(error.status); }

ConversionError ConversionError::not_sendable(std::string_view display_name) {
  return {Kind::NotSendable, fmt::format("Sending a {} value is not supported", display_name)};
}

std::string display(const ConversionError& error) {
  switch (error.kind) {
    case ConversionError::Kind::MissingField:
    case ConversionError::Kind::BadTimestamp:
      // The text of these two kinds must be a clause that completes the sentence, such as "we send
      // correct time values".
      return fmt::format("The server's reply cannot be read: expected that {}", error.text);
    case ConversionError::Kind::Deprecated:
    case ConversionError::Kind::NotSendable:
    case ConversionError::Kind::InvalidNumber: return error.text;
  }
  return error.text;
}

helper::Report status_report(nh::Status status) { return helper::Report::from(StatusError{std::move(status)}); }

OperationSpan::OperationSpan(std::string_view target, std::string_view name) {
  if (helper::tracing::span_may_enter(helper::tracing::Level::Info, target))
    span_.emplace(helper::tracing::Level::Info, target, std::string(name));
}

void warn_unknown_variant(std::string_view target, std::string_view enumeration, std::int64_t wire) {
  using helper::tracing::Level;
  if (!helper::tracing::enabled(Level::Warn, target)) return;
  helper::tracing::emit(Level::Warn, target, "Unknown enum variant for " + std::string(enumeration),
                        {{"value", std::to_string(wire)}});
}

helper::Result<std::string> timestamp_to_text(std::int64_t seconds, std::int32_t nanos) {
  auto unrepresentable = [] {
    return std::unexpected(
        helper::Report::from(ConversionError{ConversionError::Kind::BadTimestamp, "we send correct time values"}));
  };
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t second_of_day = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return unrepresentable();
  if (nanos < 0 || nanos >= 2'000'000'000) return unrepresentable();
  unsigned second = unsigned(second_of_day % 60);
  std::int32_t fraction = nanos;
  // A nanosecond part of a full second or more stands for a leap second and is accepted only at
  // second 59: 1'500'000'000 there becomes second 60 with fraction .500.
  if (nanos >= 1'000'000'000) {
    if (second != 59) return unrepresentable();
    second = 60;
    fraction -= 1'000'000'000;
  }
  // Years outside 0 to 9999 carry a sign within a width of at least five: -1 gives "-0001" and
  // 10000 gives "+10000".
  std::string out = date.year >= 0 && date.year <= 9999 ? fmt::format("{:04}", date.year)
                                                        : fmt::format("{:+05}", date.year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                     second_of_day / 60 % 60, second);
  if (fraction == 0) return out;
  // Writes three, six or nine digits, the fewest that lose nothing: 500'000'000 gives ".500" and
  // 1'500 gives ".000001500".
  if (fraction % 1'000'000 == 0) out += fmt::format(".{:03}", fraction / 1'000'000);
  else if (fraction % 1'000 == 0) out += fmt::format(".{:06}", fraction / 1'000);
  else out += fmt::format(".{:09}", fraction);
  return out;
}

helper::Result<Commit> commit_from_proto(network::proto::CommitDesc commit) {
  if (!commit.has_created_at())
    return std::unexpected(helper::Report::from(ConversionError::missing("Timestamp field is set")));
  auto created_at = timestamp_to_text(commit.created_at().seconds(), commit.created_at().nanos());
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  Commit out;
  out.commit_message = std::move(*commit.mutable_commit_message());
  out.created_at = std::move(*created_at);
  // A commit that names no user leaves user_id at its default.
  if (commit.has_user_id()) out.user_id = commit.user_id();
  out.id = commit.id();
  return out;
}

}  // namespace oxa::api
