#pragma once
// The one error type of the SEG-Y library, with the fixed message of each kind.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "nubo/segy/settings.hpp"

namespace nubo::segy {

struct SegyReadError {
  enum class Kind : std::uint8_t {
    TryFromSlice,
    TryFromUtf8,
    StdIoError,
    BinHeaderLength,
    SEGYSettingsError,
    FileTooShort,
    FloatConversion,
    IncompleteTrace,
    TraceNotFound,
    TracePointOutOfBounds,
    SEGYTooShort,
    ShortSEGY,
    TraceDivisibility,
    TraceHeaderLength,
    BitConversionError,
    InvalidHeader,
    LongDataVector,
    BadDataVector,
    ParseEnum,
    MapFile,
    JsonError,
  };

  Kind kind{Kind::TryFromSlice};
  // SEGYSettingsError, BitConversionError, InvalidHeader, JsonError: the text;
  // ParseEnum: the target type's name (`f`).
  std::string text;
  // StdIoError, MapFile: the I/O error, also the error's cause.
  std::error_code io;
  // TryFromUtf8: where the fault starts and its length (absent: cut off at the end).
  std::size_t utf8_valid_up_to{};
  std::optional<std::uint8_t> utf8_error_len;
  // FloatConversion: the decoded value; FloatConversion, TraceDivisibility: the format.
  float value{};
  SampleFormatCode format{SampleFormatCode::IbmFloat32};
  // Lengths, indices and counts: `a`/`b` of ShortSEGY and TraceDivisibility, the
  // length of BinHeaderLength and TraceHeaderLength, `i` of TraceNotFound, `idx`
  // of TracePointOutOfBounds, `l_data` of the data-vector kinds, `code` of ParseEnum.
  std::uint64_t a{};
  std::uint64_t b{};
  std::uint16_t l_bin{};
  std::uint16_t l_trace{};

  static SegyReadError try_from_slice();
  static SegyReadError try_from_utf8(std::size_t valid_up_to, std::optional<std::uint8_t> error_len);
  static SegyReadError std_io(std::error_code io);
  static SegyReadError bin_header_length(std::size_t length);
  static SegyReadError settings(std::string text);
  static SegyReadError file_too_short();
  static SegyReadError float_conversion(float value, SampleFormatCode format);
  static SegyReadError incomplete_trace();
  static SegyReadError trace_not_found(std::uint64_t i);
  static SegyReadError trace_point_out_of_bounds(std::uint64_t idx);
  static SegyReadError segy_too_short();
  static SegyReadError short_segy(std::uint64_t mapping_length, std::uint64_t needed);
  static SegyReadError trace_divisibility(std::uint64_t data_length, std::uint64_t width, SampleFormatCode format);
  static SegyReadError trace_header_length(std::size_t length);
  static SegyReadError bit_conversion(std::string text);
  static SegyReadError invalid_header(std::string text);
  static SegyReadError long_data_vector(std::uint64_t l_data);
  static SegyReadError bad_data_vector(std::uint16_t l_data, std::uint16_t l_bin, std::uint16_t l_trace);
  static SegyReadError parse_enum(std::string type_name, std::uint16_t code);
  static SegyReadError map_file(std::error_code io);
  static SegyReadError json(std::string text);

  // The message of the kind, placeholders filled.
  std::string message() const;
  // The underlying I/O error of StdIoError and MapFile, else nothing.
  std::optional<std::error_code> cause() const;
};

// The message, for error reports of the layers above.
std::string display(const SegyReadError& error);

// A 32-bit float in its shortest round-trip digits, spelled out without
// exponent (2147483648 prints as 2147483600).
std::string plain_float(float value);

}  // namespace nubo::segy
