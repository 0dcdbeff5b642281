/*
 * Maps SEG-Y sample format codes to their names and tells which of them are accepted for
 * coordinates.
 */
#include "oxa/parsers/segy_settings.hpp"

namespace oxa::parsers {

std::string_view sample_format_name(SampleFormatCode code) {
  switch (code) {
    case SampleFormatCode::IbmFloat32: return "IbmFloat32";
    case SampleFormatCode::Int32: return "Int32";
    case SampleFormatCode::Int16: return "Int16";
    case SampleFormatCode::FixedPointWithGain32: return "FixedPointWithGain32";
    case SampleFormatCode::Float32: return "Float32";
    case SampleFormatCode::Float64: return "Float64";
    case SampleFormatCode::Int24: return "Int24";
    case SampleFormatCode::Int8: return "Int8";
    case SampleFormatCode::Int64: return "Int64";
    case SampleFormatCode::UInt32: return "UInt32";
    case SampleFormatCode::UInt16: return "UInt16";
    case SampleFormatCode::UInt64: return "UInt64";
    case SampleFormatCode::UInt24: return "UInt24";
    case SampleFormatCode::UInt8: return "UInt8";
  }
  // A code cast from a number outside the enumerators ends here, so callers get a printable text
  // and not an error.
  return "?";
}

// Only these four pass; FixedPointWithGain32, Float64 and the 8, 16, 24 and 64 bit integers are
// refused.
bool is_coordinate_format(SampleFormatCode code) {
  return code == SampleFormatCode::IbmFloat32 || code == SampleFormatCode::Int32 ||
         code == SampleFormatCode::Float32 || code == SampleFormatCode::UInt32;
}

}  // namespace oxa::parsers
