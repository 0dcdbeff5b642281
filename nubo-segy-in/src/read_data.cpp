#include "nubo/segy/read_data.hpp"

#include <bit>

#include "bytes.hpp"
#include "decode_kernels.hpp"

namespace nubo::segy {

float ibm_to_f32(std::uint32_t word) { return detail::ibm_word_to_f32(word); }

std::expected<Decoder, SegyReadError> convert_sample(SampleFormatCode format, bool little_endian) {
  switch (format) {
    case SampleFormatCode::FixPoint32: return std::unexpected(SegyReadError::bit_conversion("FixPoint32 are obsolete."));
    case SampleFormatCode::Int24:
    case SampleFormatCode::UInt24:
      return std::unexpected(SegyReadError::bit_conversion("Parsing of 24-bit integers is not implemented."));
    default: break;
  }
  return Decoder(format, little_endian, sample_width(format));
}

std::expected<float, SegyReadError> Decoder::operator()(std::span<const std::byte> bytes) const {
  if (bytes.size() != width_) return std::unexpected(SegyReadError::try_from_slice());
  return decode(bytes.data());
}

// One value without the block machinery: the grid reader asks for single samples.
float Decoder::decode(const std::byte* p) const {
  using detail::load;
  switch (format_) {
    case SampleFormatCode::IbmFloat32: return ibm_to_f32(load<std::uint32_t>(p, false));
    case SampleFormatCode::Float32: return std::bit_cast<float>(load<std::uint32_t>(p, le_));
    case SampleFormatCode::Float64: return static_cast<float>(std::bit_cast<double>(load<std::uint64_t>(p, le_)));
    case SampleFormatCode::Int32: return static_cast<float>(load<std::int32_t>(p, le_));
    case SampleFormatCode::UInt32: return static_cast<float>(load<std::uint32_t>(p, le_));
    case SampleFormatCode::Int16: return static_cast<float>(load<std::int16_t>(p, le_));
    case SampleFormatCode::UInt16: return static_cast<float>(load<std::uint16_t>(p, le_));
    case SampleFormatCode::Int8: return static_cast<float>(load<std::int8_t>(p, le_));
    case SampleFormatCode::UInt8: return static_cast<float>(load<std::uint8_t>(p, le_));
    case SampleFormatCode::Int64: return static_cast<float>(load<std::int64_t>(p, le_));
    case SampleFormatCode::UInt64: return static_cast<float>(load<std::uint64_t>(p, le_));
    case SampleFormatCode::FixPoint32:
    case SampleFormatCode::Int24:
    case SampleFormatCode::UInt24: break;  // refused by convert_sample
  }
  return 0.0f;
}

void Decoder::decode_block(std::span<const std::byte> in, std::span<float> out) const {
  detail::decode_values(format_, le_, in.data(), out.size(), out.data());
}

SampleFormatCode sample_format_of(const SegyFile& file) {
  return file.settings.override_trace_format.value_or(file.bin_header.sample_format_code);
}

bool samples_little_endian(const SegyFile& file) {
  return file.settings.override_to_le.value_or(file.bin_header.binary_flag_direction_is_le);
}

std::expected<float, SegyReadError> read_trace_sample(const SegyFile& file, const TraceEntry& trace, std::uint64_t n) {
  const SampleFormatCode format = sample_format_of(file);
  const std::uint64_t w = sample_width(format);
  const auto mapping = file.mapping();
  // Every bound in 64 bits, checked before the multiplication can wrap.
  if (n >= trace.data_len / w || trace.data_start + trace.data_len > mapping.size() ||
      trace.data_start > mapping.size())
    return std::unexpected(SegyReadError::trace_point_out_of_bounds(n));
  const auto decoder = convert_sample(format, samples_little_endian(file));
  if (!decoder) return std::unexpected(decoder.error());
  return decoder->decode(mapping.data() + trace.data_start + n * w);
}

std::expected<void, SegyReadError> read_trace_data_into(const SegyFile& file, const TraceEntry& trace,
                                                        std::vector<float>& out) {
  out.clear();
  const auto mapping = file.mapping();
  const std::uint64_t end = trace.data_start + trace.data_len;
  if (end < trace.data_start || end > mapping.size())
    return std::unexpected(SegyReadError::short_segy(mapping.size(), end));
  const SampleFormatCode format = sample_format_of(file);
  const std::uint64_t w = sample_width(format);
  if (trace.data_len % w != 0) return std::unexpected(SegyReadError::trace_divisibility(trace.data_len, w, format));
  // Settings are checked at open; a zero step here still must not divide.
  const std::uint64_t step = file.settings.step_by == 0 ? 1 : file.settings.step_by;
  const std::uint64_t count = trace.data_len / w;
  const auto decoder = convert_sample(format, samples_little_endian(file));
  if (!decoder) return std::unexpected(decoder.error());
  const std::byte* data = mapping.data() + trace.data_start;
  if (step == 1) {
    out.resize(count);
    decoder->decode_block({data, trace.data_len}, out);
    return {};
  }
  out.resize((count + step - 1) / step);
  for (std::uint64_t i = 0, k = 0; i < count; i += step, ++k) out[k] = decoder->decode(data + i * w);
  return {};
}

std::expected<std::vector<float>, SegyReadError> read_trace_data(const SegyFile& file, const TraceEntry& trace) {
  std::vector<float> out;
  if (auto ok = read_trace_data_into(file, trace, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace nubo::segy
