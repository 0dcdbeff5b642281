#include "nubo/segy/read_data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>
#include <utility>

#include "bytes.hpp"
#include "decode_kernels.hpp"
#include "huge_pages.hpp"
#include "nubo/segy/mapping_guard.hpp"
#include "trace_blocks.hpp"

namespace nubo::segy {

namespace detail {
namespace {

// Where the mapping cannot be guarded, traces are read through the
// descriptor into a block the thread keeps: reads that go on where the last
// one ended grow up to `kMostAhead`, so a pass over the file costs one call
// per megabyte, while a trace read out of order costs a read of that trace
// alone.
constexpr std::uint64_t kFirstAhead = std::uint64_t{128} << 10;
constexpr std::uint64_t kMostAhead = std::uint64_t{1} << 20;
// A read starting this close after the block's end goes on with it: the
// next trace's header lies between.
constexpr std::uint64_t kOnwardGap = std::uint64_t{64} << 10;

struct ThreadBlock {
  std::uint64_t file = 0;  // `SegyFile::id` of the bytes held; 0 for none
  std::uint64_t at = 0;    // where they start in the file
  std::uint64_t size = 0;
  std::uint64_t ahead = 0;  // what the next onward read takes
  HugeBuffer bytes;
};

thread_local ThreadBlock t_block;

}  // namespace

std::uint64_t read_fully(int fd, std::byte* into, std::uint64_t length, std::uint64_t at) noexcept {
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, into + got, length - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  return got;
}

SegyReadError short_read_error(int fd, std::uint64_t needed) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < needed)
    return SegyReadError::short_segy(static_cast<std::uint64_t>(st.st_size), needed);
  return SegyReadError::std_io(std::make_error_code(std::errc::io_error));
}

std::expected<const std::byte*, SegyReadError> read_block(const SegyFile& file, std::uint64_t at,
                                                          std::uint64_t length) {
  const int fd = file.fd();
  const std::uint64_t size = file.mapping().size();
  if (fd < 0 || file.id() == 0 || at > size || length > size - at) return nullptr;
  ThreadBlock& b = t_block;
  const bool same = b.file == file.id();
  if (same && at >= b.at && at + length <= b.at + b.size) return b.bytes.data() + (at - b.at);
  const bool onward = same && at >= b.at && at <= b.at + b.size + kOnwardGap;
  b.ahead = onward ? std::clamp(b.ahead * 2, kFirstAhead, kMostAhead) : 0;
  const std::uint64_t want = std::min(std::max(length, b.ahead), size - at);
  if (want > b.bytes.size()) {
    b.file = 0;
    try {
      b.bytes.reserve(want);
    } catch (const std::bad_alloc&) {
      return nullptr;  // the mapping serves
    }
  }
  const std::uint64_t got = read_fully(fd, b.bytes.data(), want, at);
  if (got < length) {
    b.file = 0;
    return std::unexpected(short_read_error(fd, at + length));
  }
  b.file = file.id();
  b.at = at;
  b.size = got;
  return b.bytes.data();
}

void drop_block(std::uint64_t id) noexcept {
  ThreadBlock& b = t_block;
  if (id == 0 || b.file != id) return;
  b = ThreadBlock{};
}

}  // namespace detail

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
  const std::byte* at = mapping.data() + trace.data_start + n * w;
  if (file.fd() < 0 || !detail::guard_ready()) return decoder->decode(at);
  // A file cut short since it was opened faults past the cut.
  float value = 0;
  float* into = &value;
  const std::uint64_t from = trace.data_start + n * w;
  if (!detail::read_mapped(file.fd(), mapping, from, from + w, [&decoder, at, into] { *into = decoder->decode(at); }))
    return std::unexpected(detail::short_read_error(file.fd(), from + w));
  return value;
}

std::expected<void, SegyReadError> read_trace_data_into(const SegyFile& file, const TraceEntry& trace,
                                                        std::vector<float>& out) {
  // `out` keeps its values until the samples overwrite them: a trace as long
  // as the last one costs no filling with zeros first.
  const auto failed = [&out](SegyReadError error) {
    out.clear();
    return std::unexpected(std::move(error));
  };
  const auto mapping = file.mapping();
  const std::uint64_t end = trace.data_start + trace.data_len;
  if (end < trace.data_start || end > mapping.size()) return failed(SegyReadError::short_segy(mapping.size(), end));
  const SampleFormatCode format = sample_format_of(file);
  const std::uint64_t w = sample_width(format);
  if (trace.data_len % w != 0) return failed(SegyReadError::trace_divisibility(trace.data_len, w, format));
  // Settings are checked at open; a zero step here still must not divide.
  const std::uint64_t step = file.settings.step_by == 0 ? 1 : file.settings.step_by;
  const std::uint64_t count = trace.data_len / w;
  const auto decoder = convert_sample(format, samples_little_endian(file));
  if (!decoder) return failed(decoder.error());
  const auto decode = [&decoder, &trace, count, step, w](const std::byte* data, float* to) {
    if (step == 1) {
      decoder->decode_block({data, trace.data_len}, {to, count});
      return;
    }
    for (std::uint64_t i = 0, k = 0; i < count; i += step, ++k) to[k] = decoder->decode(data + i * w);
  };
  out.resize(step == 1 ? count : (count + step - 1) / step);
  if (file.reads_mapping()) {
    // Straight from the pages the index mapped in, which costs neither a
    // system call nor a copy; a cut since then is reported, not a SIGBUS.
    const std::byte* data = mapping.data() + trace.data_start;
    float* to = out.data();
    if (!detail::read_mapped(file.fd(), mapping, trace.data_start, end, [&] { decode(data, to); }))
      return failed(detail::short_read_error(file.fd(), end));
    return {};
  }
  const auto block = detail::read_block(file, trace.data_start, trace.data_len);
  if (!block) return failed(block.error());
  decode(*block ? *block : mapping.data() + trace.data_start, out.data());
  return {};
}

std::expected<std::vector<float>, SegyReadError> read_trace_data(const SegyFile& file, const TraceEntry& trace) {
  std::vector<float> out;
  if (auto ok = read_trace_data_into(file, trace, out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace nubo::segy
