#pragma once
// The error enumeration shared by every reader. A reader never returns a
// ParserError alone: it wraps one into an error report at the point of
// failure (`into_report` / `fail`).
#include <source_location>
#include <string>
#include <utility>
#include <variant>

#include "oxa/helper/report.hpp"

namespace oxa::parsers {

using helper::Report;
using helper::Result;

namespace parser_error {
struct InvalidSyntax { std::string t; };
struct InvalidFile { std::string filename; };
struct InvalidGeometry { std::string f_type; std::string msg; };
struct IncompleteFile {};
struct VoxetNotOrthogonal {};
struct OneDimensionalVoxet {};
struct BrokenGSurf { std::string msg; };
struct IncompatibleProperties { std::string msg; };
struct IncompatibleZAxis { std::string msg; };
struct InvalidTimestamp { std::string format; std::string timestamp; };
struct NonLocalPath { std::string root; std::string child; };
struct ProfilePointOutsideOfPositionLine { double max_accepted_length{}; double point_length{}; };
struct ProfilePointOutsideOfEpsilonDistance { double epsilon_distance{}; double point_distance{}; };
struct ProfileInputBoxTooShifted { double translation_length{}; double accepted_distance{}; };
struct ProfileInputBoxTooLarge { std::pair<double, double> box_scaling{}; double margin{}; };
// Another program wrote the file while it was read: what was read may mix
// two versions of it. `file` is the file's name.
struct FileChanged { std::string file; };
// A file that needs more memory than can be had: `what` says what could not
// be held, as far as the reader knows.
struct OutOfMemory { std::string filename; std::string what; };
}  // namespace parser_error

class ParserError {
 public:
  // In the order of their numbers (0 to 16).
  using Variant = std::variant<
      parser_error::InvalidSyntax, parser_error::InvalidFile, parser_error::InvalidGeometry,
      parser_error::IncompleteFile, parser_error::VoxetNotOrthogonal, parser_error::OneDimensionalVoxet,
      parser_error::BrokenGSurf, parser_error::IncompatibleProperties, parser_error::IncompatibleZAxis,
      parser_error::InvalidTimestamp, parser_error::NonLocalPath,
      parser_error::ProfilePointOutsideOfPositionLine, parser_error::ProfilePointOutsideOfEpsilonDistance,
      parser_error::ProfileInputBoxTooShifted, parser_error::ProfileInputBoxTooLarge, parser_error::FileChanged,
      parser_error::OutOfMemory>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ParserError(V v) : value_(std::move(v)) {}  // NOLINT: variants convert implicitly

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class V>
  const V* as() const { return std::get_if<V>(&value_); }

  // The fixed message with the fields filled in.
  std::string to_string() const;
  // The variant name, then its fields in braces.
  std::string to_debug() const;

  Report into_report(std::source_location where = std::source_location::current()) &&;

 private:
  Variant value_;
};

inline std::string display(const ParserError& e) { return e.to_string(); }
inline std::string debug(const ParserError& e) { return e.to_debug(); }

// A failed result holding a parser error.
inline std::unexpected<Report> fail(ParserError e, std::source_location where = std::source_location::current()) {
  return std::unexpected(std::move(e).into_report(where));
}
// A failed result holding a plain message.
inline std::unexpected<Report> fail_msg(std::string message,
                                        std::source_location where = std::source_location::current()) {
  return std::unexpected(Report::msg(std::move(message), where));
}

}  // namespace oxa::parsers
