#pragma once
// Trace samples as 32-bit floats, whatever the file stores.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nubo/segy/error.hpp"
#include "nubo/segy/memory_map.hpp"
#include "nubo/segy/settings.hpp"

namespace nubo::segy {

// IBM System/360 single precision (a big-endian word) to the nearest IEEE single.
float ibm_to_f32(std::uint32_t word);

// Decodes single values of one format and byte order. IBM floats are always
// big-endian.
class Decoder {
 public:
  SampleFormatCode format() const { return format_; }
  bool little_endian() const { return le_; }
  std::size_t width() const { return width_; }
  // One value; `TryFromSlice` when `bytes` is not exactly one value wide.
  std::expected<float, SegyReadError> operator()(std::span<const std::byte> bytes) const;
  // One value at `p`, which must hold `width()` bytes.
  float decode(const std::byte* p) const;
  // `out.size()` consecutive values from `in` (`in` holds `out.size() * width()` bytes).
  void decode_block(std::span<const std::byte> in, std::span<float> out) const;

 private:
  friend std::expected<Decoder, SegyReadError> convert_sample(SampleFormatCode format, bool little_endian);
  Decoder(SampleFormatCode format, bool le, std::size_t width) : format_(format), le_(le), width_(width) {}
  SampleFormatCode format_;
  bool le_;
  std::size_t width_;
};

// The decoder of a format and byte order; `BitConversionError` for the
// formats that are not decoded (fixed point, 24-bit integers).
std::expected<Decoder, SegyReadError> convert_sample(SampleFormatCode format, bool little_endian);

// The format and byte order the samples of an opened file are read with.
SampleFormatCode sample_format_of(const SegyFile& file);
bool samples_little_endian(const SegyFile& file);

// Sample `n` (from 0) of a trace; `ShortSEGY` when the file no longer holds it.
std::expected<float, SegyReadError> read_trace_sample(const SegyFile& file, const TraceEntry& trace, std::uint64_t n);
// Every `step_by`-th sample of a trace, from the first.
std::expected<std::vector<float>, SegyReadError> read_trace_data(const SegyFile& file, const TraceEntry& trace);
// The same into `out`, whose storage is reused from call to call. The
// samples of a mapped file are decoded straight from its mapping, guarded
// (`SegyFile::reads_mapping`), else read through its descriptor into a block
// the calling thread keeps (at most 1 MiB; let go of when the file goes on
// that thread). Either way a file cut short since it was opened gives
// `ShortSEGY` for every trace not wholly before the cut.
std::expected<void, SegyReadError> read_trace_data_into(const SegyFile& file, const TraceEntry& trace,
                                                        std::vector<float>& out);

}  // namespace nubo::segy
