/*
 * Builds the library's error values and turns them into text. Each factory stamps a kind on a
 * fresh `SegyReadError` and fills just the fields that kind uses; `message()` later switches on
 * the kind and reads the same fields back. The numeric slots are shared, so `a` may be a length,
 * an index or an enum code, and means nothing without the kind. A factory and its case in
 * `message()` therefore have to change together.
 */
#include "nubo/segy/error.hpp"

#include <cmath>

#include "float_text.hpp"

namespace nubo::segy {
namespace {

// Fields a factory does not set afterwards keep their defaults, so code that reads one must check
// the kind first.
SegyReadError make(SegyReadError::Kind kind) {
  SegyReadError e;
  e.kind = kind;
  return e;
}

std::string text_of(const std::error_code& io) { return io.message(); }

}  // namespace

using K = SegyReadError::Kind;

SegyReadError SegyReadError::try_from_slice() { return make(K::TryFromSlice); }
// An empty `error_len` means the input ended in the middle of a sequence; a value gives the length
// of the bad sequence. `message()` picks its wording by this.
SegyReadError SegyReadError::try_from_utf8(std::size_t valid_up_to, std::optional<std::uint8_t> error_len) {
  auto e = make(K::TryFromUtf8);
  e.utf8_valid_up_to = valid_up_to;
  e.utf8_error_len = error_len;
  return e;
}
SegyReadError SegyReadError::std_io(std::error_code io) {
  auto e = make(K::StdIoError);
  e.io = io;
  return e;
}
SegyReadError SegyReadError::bin_header_length(std::size_t length) {
  auto e = make(K::BinHeaderLength);
  e.a = length;
  return e;
}
SegyReadError SegyReadError::settings(std::string text) {
  auto e = make(K::SEGYSettingsError);
  e.text = std::move(text);
  return e;
}
SegyReadError SegyReadError::file_too_short() { return make(K::FileTooShort); }
// The value arrives as a float, so a large integer is already rounded: the coordinate reader's
// UInt32 4294967295 is reported as 4294967300.
SegyReadError SegyReadError::float_conversion(float value, SampleFormatCode format) {
  auto e = make(K::FloatConversion);
  e.value = value;
  e.format = format;
  return e;
}
SegyReadError SegyReadError::incomplete_trace() { return make(K::IncompleteTrace); }
// `SegyFile::trace_header` returns this both for an id past the last trace and for an entry whose
// header would lie outside the mapping.
SegyReadError SegyReadError::trace_not_found(std::uint64_t i) {
  auto e = make(K::TraceNotFound);
  e.a = i;
  return e;
}
SegyReadError SegyReadError::trace_point_out_of_bounds(std::uint64_t idx) {
  auto e = make(K::TracePointOutOfBounds);
  e.a = idx;
  return e;
}
SegyReadError SegyReadError::segy_too_short() { return make(K::SEGYTooShort); }
// The order matters, as both are plain 64-bit numbers: `a` takes the actual size and `b` the
// required one.
SegyReadError SegyReadError::short_segy(std::uint64_t mapping_length, std::uint64_t needed) {
  auto e = make(K::ShortSEGY);
  e.a = mapping_length;
  e.b = needed;
  return e;
}
SegyReadError SegyReadError::trace_divisibility(std::uint64_t data_length, std::uint64_t width,
                                                SampleFormatCode format) {
  auto e = make(K::TraceDivisibility);
  e.a = data_length;
  e.b = width;
  e.format = format;
  return e;
}
SegyReadError SegyReadError::trace_header_length(std::size_t length) {
  auto e = make(K::TraceHeaderLength);
  e.a = length;
  return e;
}
SegyReadError SegyReadError::bit_conversion(std::string text) {
  auto e = make(K::BitConversionError);
  e.text = std::move(text);
  return e;
}
SegyReadError SegyReadError::invalid_header(std::string text) {
  auto e = make(K::InvalidHeader);
  e.text = std::move(text);
  return e;
}
SegyReadError SegyReadError::long_data_vector(std::uint64_t l_data) {
  auto e = make(K::LongDataVector);
  e.a = l_data;
  return e;
}
SegyReadError SegyReadError::bad_data_vector(std::uint16_t l_data, std::uint16_t l_bin, std::uint16_t l_trace) {
  auto e = make(K::BadDataVector);
  e.a = l_data;
  e.l_bin = l_bin;
  e.l_trace = l_trace;
  return e;
}
// `text` carries the name of the target type here, not a sentence; `message()` puts it after the
// code.
SegyReadError SegyReadError::parse_enum(std::string type_name, std::uint16_t code) {
  auto e = make(K::ParseEnum);
  e.text = std::move(type_name);
  e.a = code;
  return e;
}
SegyReadError SegyReadError::map_file(std::error_code io) {
  auto e = make(K::MapFile);
  e.io = io;
  return e;
}
// The text is shown as it stands, whereas settings, bit conversion and header errors get a prefix
// from `message()`, so this one has to be a complete message.
SegyReadError SegyReadError::json(std::string text) {
  auto e = make(K::JsonError);
  e.text = std::move(text);
  return e;
}

std::string SegyReadError::message() const {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case K::TryFromSlice: return "could not convert slice to array";
    case K::TryFromUtf8:
      // With 5 valid bytes and a length of 1 this gives "invalid utf-8 sequence of 1 bytes from
      // index 5"; without a length, the incomplete wording below.
      if (utf8_error_len)
        return "invalid utf-8 sequence of " + n(*utf8_error_len) + " bytes from index " + n(utf8_valid_up_to);
      return "incomplete utf-8 byte sequence from index " + n(utf8_valid_up_to);
    case K::StdIoError: return text_of(io);
    case K::BinHeaderLength: return "Binary header length should be 400 but is " + n(a);
    case K::SEGYSettingsError: return "Error in settings: " + text;
    case K::FileTooShort: return "File is too short to be SEG-Y";
    case K::FloatConversion:
      return "Could not convert " + plain_float(value) + " to " + std::string(sample_format_name(format)) + ".";
    case K::IncompleteTrace: return "Last trace incomplete: File may be corrupt.";
    case K::TraceNotFound: return "Trace  no. " + n(a) + " not found.";
    case K::TracePointOutOfBounds: return "Error getting trace: Idx (" + n(a) + ") trace point is out of bounds.";
    case K::SEGYTooShort:
      return "Mapped file is too short to be a SEG-Y file, or too many Extended Text Headers are counted";
    case K::ShortSEGY:
      return "Error getting trace: SEG-Y Mapping is too short (is " + n(a) + "-bytes, needs to be " + n(b) + "-bytes)";
    case K::TraceDivisibility:
      return "Error getting trace: data binary length (" + n(a) + ") not divisible by datum length (" + n(b) +
             "-bit (" + std::string(sample_format_name(format)) + "))";
    case K::TraceHeaderLength: return "Trace header length should be 240 but is " + n(a);
    case K::BitConversionError: return "Bit conversion failed: " + text;
    case K::InvalidHeader: return "Invalid header: " + text;
    case K::LongDataVector: return "Data vector has " + n(a) + " points, but max length is 65535.";
    case K::BadDataVector:
      return "Data length is " + n(a) + ", but was declared as " + n(l_bin) + " (binary header) or " + n(l_trace) +
             " (trace header).";
    case K::ParseEnum: return "Could not parse source (" + n(a) + ") to " + text + ".";
    case K::MapFile: return "Could not create file map: " + text_of(io);
    case K::JsonError: return text;
  }
  // Reached only when `kind` holds a value that no case above handles.
  return "unknown SEG-Y error";
}

// Only these two kinds have `io` filled in by their factories; for the others its default must not
// be passed off as a cause.
std::optional<std::error_code> SegyReadError::cause() const {
  if (kind == K::StdIoError || kind == K::MapFile) return io;
  return std::nullopt;
}

std::string display(const SegyReadError& error) { return error.message(); }

std::string plain_float(float value) {
  // NaN and infinity have to leave before `shortest_digits`, which would collect the letters of
  // their spelling as if they were digits.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // -0.0f compares equal to 0.0f, so only the sign bit tells them apart.
  if (value == 0.0f) return std::signbit(value) ? "-0" : "0";
  // No exponent is ever shown: 2147483648.0f has the shortest digits 21474836 with exponent 9, so
  // two zeros are appended, giving 2147483600. `false` leaves whole numbers without ".0".
  return detail::plain_digits(detail::shortest_digits(value), false);
}

}  // namespace nubo::segy
