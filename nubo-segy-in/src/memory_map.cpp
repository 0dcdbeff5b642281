#include "nubo/segy/memory_map.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <latch>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>

#include "bytes.hpp"
#include "cores.hpp"
#include "huge_pages.hpp"
#include "nubo/segy/mapping_guard.hpp"
#include "nubo/segy/read_data.hpp"
#include "trace_blocks.hpp"

namespace nubo::segy {
namespace {

// The last 4-byte field of the trace header starts at offset 236.
constexpr std::uint64_t kLastFieldOffset = kTraceHeaderSize - 4;
// Without tape label: 3600 header bytes, one trace header and one byte more.
constexpr std::size_t kMinimumFileSize = kTextHeaderSize + kBinHeaderSize + kTraceHeaderSize + 1;

// Reads the fields of one trace header; `at(p)` is 1-based as in the SEG-Y tables.
class HeaderReader {
 public:
  HeaderReader(std::span<const std::byte> bytes, bool le) : p_(bytes.data()), le_(le) {}
  std::int32_t i32(std::size_t position) const { return detail::load<std::int32_t>(p_ + position - 1, le_); }
  std::int16_t i16(std::size_t position) const { return detail::load<std::int16_t>(p_ + position - 1, le_); }
  std::uint16_t u16(std::size_t position) const { return detail::load<std::uint16_t>(p_ + position - 1, le_); }
  std::uint64_t u64(std::size_t position) const { return detail::load<std::uint64_t>(p_ + position - 1, le_); }
  std::int32_t i32_at_offset(std::uint64_t offset) const { return detail::load<std::int32_t>(p_ + offset, le_); }
  const std::byte* at_offset(std::uint64_t offset) const { return p_ + offset; }

 private:
  const std::byte* p_;
  bool le_;
};

// An unsigned code above `invalid` becomes `invalid`.
std::uint8_t clamp_unsigned(std::uint16_t code, std::uint8_t invalid) {
  return code > invalid ? invalid : static_cast<std::uint8_t>(code);
}
// A signed code outside min..invalid-1 becomes `invalid`.
std::int8_t clamp_signed(std::int16_t code, std::int8_t min, std::int8_t invalid) {
  return code < min || code >= invalid ? invalid : static_cast<std::int8_t>(code);
}

template <class E>
E clamp_enum(std::uint16_t code, E invalid) {
  return code > static_cast<std::uint16_t>(invalid) ? invalid : static_cast<E>(code);
}

// Decodes coordinate fields. Integer formats are taken exactly; float formats
// must hold a value that a signed 32-bit integer can take, cut toward zero.
class CoordinateReader {
 public:
  explicit CoordinateReader(Decoder decoder) : decoder_(decoder) {}

  std::expected<std::int32_t, SegyReadError> operator()(const std::byte* p) const {
    if (decoder_.width() != 4) return std::unexpected(SegyReadError::try_from_slice());
    const SampleFormatCode format = decoder_.format();
    if (format == SampleFormatCode::Int32) return detail::load<std::int32_t>(p, decoder_.little_endian());
    if (format == SampleFormatCode::UInt32) {
      const auto v = detail::load<std::uint32_t>(p, decoder_.little_endian());
      if (v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(SegyReadError::float_conversion(static_cast<float>(v), format));
      return static_cast<std::int32_t>(v);
    }
    const float v = decoder_.decode(p);
    if (!(v >= -2147483648.0f && v < 2147483648.0f))
      return std::unexpected(SegyReadError::float_conversion(v, format));
    return static_cast<std::int32_t>(v);
  }

 private:
  Decoder decoder_;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t order_key(const HeaderReader& r, TraceOrder order, std::uint64_t position) {
  switch (order) {
    case TraceOrder::Default: return static_cast<std::int64_t>(position);
    case TraceOrder::TraceSequenceOnLine: return r.i32(1);
    case TraceOrder::TraceSequenceInFile: return r.i32(5);
    case TraceOrder::FieldRecordNo: return r.i32(9);
    case TraceOrder::TraceNo: return r.i32(13);
    case TraceOrder::TraceNoInEnsemble: return r.i32(25);
  }
  return static_cast<std::int64_t>(position);
}

static_assert(sizeof(TraceEntry) == 40, "a trace entry is paid for every trace of a volume");

TraceEntry entry_of(const TraceHeader& h, std::uint64_t data_start, std::uint64_t data_len) {
  TraceEntry e;
  e.data_start = data_start;
  e.data_len = static_cast<std::uint32_t>(data_len);
  e.inline_no = h.inline_no;
  e.crossline_no = h.crossline_no;
  e.x_ensemble = h.x_ensemble;
  e.y_ensemble = h.y_ensemble;
  e.datum_elevation_at_receiver = h.datum_elevation_at_receiver;
  e.no_samples = h.no_samples;
  e.coordinate_scalar = h.coordinate_scalar;
  e.elevation_scalar = h.elevation_scalar;
  e.uphole_time_at_group = h.uphole_time_at_group;
  return e;
}

bool in_window(const TraceHeader& h, const SegySettings& s) {
  if (s.inline_min_max && (h.inline_no < s.inline_min_max->first || h.inline_no > s.inline_min_max->second))
    return false;
  if (s.crossline_min_max &&
      (h.crossline_no < s.crossline_min_max->first || h.crossline_no > s.crossline_min_max->second))
    return false;
  return true;
}

std::string dimension_text(char axis) {
  return std::string("Custom ") + axis + "-dimension passed to `SegySettings` must be positive.";
}

}  // namespace

std::size_t TraceMap::slot_of(const TraceKey& key) const {
  const std::uint64_t packed =
      (std::uint64_t{static_cast<std::uint32_t>(key.first)} << 32) | static_cast<std::uint32_t>(key.second);
  const std::size_t mask = slots_.size() - 1;
  std::uint64_t h = packed * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  std::size_t i = static_cast<std::size_t>(h) & mask;
  while (slots_[i] != 0 && entries_[slots_[i] - 1].first != key) i = (i + 1) & mask;
  return i;
}

void TraceMap::grow(std::size_t slots) {
  std::vector<std::uint32_t> fresh;
  fresh.reserve(detail::huge_capacity<std::uint32_t>(slots));
  detail::advise_huge_block(fresh.data(), fresh.capacity() * sizeof(std::uint32_t));
  fresh.resize(slots);
  slots_ = std::move(fresh);
  for (std::size_t e = 0; e < entries_.size(); ++e) slots_[slot_of(entries_[e].first)] = static_cast<std::uint32_t>(e + 1);
}

void TraceMap::reserve(std::size_t count) {
  if (count > entries_.capacity()) {
    std::vector<Entry> fresh;
    fresh.reserve(detail::huge_capacity<Entry>(count));
    detail::advise_huge_block(fresh.data(), fresh.capacity() * sizeof(Entry));
    fresh.assign(entries_.begin(), entries_.end());
    entries_ = std::move(fresh);
  }
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

void TraceMap::insert_or_assign(const TraceKey& key, std::size_t id) {
  // At most half full keeps the probe runs short.
  if (2 * (entries_.size() + 1) > slots_.size()) grow(slots_.empty() ? 16 : 2 * slots_.size());
  const std::size_t i = slot_of(key);
  if (slots_[i] != 0) {
    entries_[slots_[i] - 1].second = id;
    return;
  }
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many trace positions");
  entries_.emplace_back(key, id);
  slots_[i] = static_cast<std::uint32_t>(entries_.size());
}

const std::size_t* TraceMap::find(const TraceKey& key) const {
  if (slots_.empty()) return nullptr;
  const std::size_t i = slot_of(key);
  return slots_[i] == 0 ? nullptr : &entries_[slots_[i] - 1].second;
}

std::size_t TraceMap::at(const TraceKey& key) const {
  const std::size_t* id = find(key);
  if (!id) throw std::out_of_range("no trace at this inline and crossline");
  return *id;
}

std::expected<void, SegyReadError> check_settings(const SegySettings& s) {
  if (s.step_by == 0) return std::unexpected(SegyReadError::settings("`step_by` must be at least 1."));
  if (s.override_dim_x && *s.override_dim_x <= 0) return std::unexpected(SegyReadError::settings(dimension_text('x')));
  if (s.override_dim_y && *s.override_dim_y < 0) return std::unexpected(SegyReadError::settings(dimension_text('y')));
  if (s.override_dim_z && *s.override_dim_z < 0) return std::unexpected(SegyReadError::settings(dimension_text('z')));
  for (const std::uint64_t offset : {s.inline_no_bidx, s.crossline_no_bidx, s.x_ensemble_bidx, s.y_ensemble_bidx})
    if (offset > kLastFieldOffset)
      return std::unexpected(SegyReadError::settings("Maximum permitted index value for trace header"));
  return {};
}

namespace {

std::expected<Decoder, SegyReadError> coordinate_decoder(const BinHeader& bin_header, const SegySettings& settings) {
  return convert_sample(settings.override_coordinate_format.value_or(SampleFormatCode::Int32),
                        bin_header.binary_flag_direction_is_le);
}

// The conversion once the settings are checked and the coordinate decoder is
// made, which the index does once for all traces.
std::expected<TraceHeader, SegyReadError> convert_checked(std::span<const std::byte> bytes, const BinHeader& bin_header,
                                                          const SegySettings& settings, const CoordinateReader& coord,
                                                          std::uint64_t position) {
  const HeaderReader r(bytes, bin_header.binary_flag_direction_is_le);
  TraceHeader h;
  // Coordinate fields first, in table order: the first failure ends the conversion.
  struct Field {
    std::int32_t TraceHeader::*member;
    std::uint64_t offset;
  };
  const Field coords[] = {
      {&TraceHeader::source_group_distance, 36},
      {&TraceHeader::receiver_group_elevation, 40},
      {&TraceHeader::surface_elevation_at_source, 44},
      {&TraceHeader::source_depth, 48},
      {&TraceHeader::datum_elevation_at_receiver, 52},
      {&TraceHeader::datum_elevation_at_source, 56},
      {&TraceHeader::water_depth_at_source, 60},
      {&TraceHeader::water_depth_at_group, 64},
      {&TraceHeader::source_x, 72},
      {&TraceHeader::source_y, 76},
      {&TraceHeader::group_x, 80},
      {&TraceHeader::group_y, 84},
      {&TraceHeader::x_ensemble, settings.x_ensemble_bidx},
      {&TraceHeader::y_ensemble, settings.y_ensemble_bidx},
  };
  for (const auto& f : coords) {
    const auto v = coord(r.at_offset(f.offset));
    if (!v) return std::unexpected(v.error());
    h.*f.member = *v;
  }

  h.trace_sequence_on_line = r.i32(1);
  h.trace_sequence_in_file = r.i32(5);
  h.field_record_no = r.i32(9);
  h.trace_no = r.i32(13);
  h.energy_source_point_no = r.i32(17);
  h.ensemble_no = r.i32(21);
  h.trace_no_in_ensemble = r.i32(25);
  h.trace_identification_code =
      settings.override_trace_id_code.value_or(trace_identification_from_code(r.i16(29)));
  h.vertically_summed_traces = r.i16(31);
  h.horizontally_stacked_traces = r.i16(33);
  h.data_use = clamp_unsigned(r.u16(35), 3);
  h.elevation_scalar = r.i16(69);
  h.coordinate_scalar = settings.override_coordinate_scaling.value_or(r.i16(71));
  h.coordinate_units = clamp_unsigned(r.u16(89), 5);
  h.weathering_velocity = r.i16(91);
  h.subweathering_velocity = r.i16(93);
  h.uphole_time_at_source = r.i16(95);
  h.uphole_time_at_group = r.i16(97);
  h.source_static_correction = r.i16(99);
  h.group_static_correction = r.i16(101);
  h.total_static = r.i16(103);
  h.lag_time_a = r.i16(105);
  h.lag_time_b = r.i16(107);
  h.delay_recording_time = r.i16(109);
  h.mute_time_start = r.i16(111);
  h.mute_time_end = r.i16(113);
  h.no_samples = r.u16(115);
  h.sample_interval = r.u16(117);
  h.gain_type = clamp_unsigned(r.u16(119), 4);
  h.instrument_gain_constant = r.i16(121);
  h.instrument_initial_gain = r.i16(123);
  const std::uint16_t correlated = r.u16(125);
  h.correlated = correlated == 1 ? YesNoFlag::No : correlated == 2 ? YesNoFlag::Yes
                 : correlated == 0 ? YesNoFlag::Unspecified : YesNoFlag::Invalid;
  h.sweep_frequency_start = r.i16(127);
  h.sweep_frequency_end = r.i16(129);
  h.sweep_length = r.i16(131);
  h.sweep_type = clamp_enum(r.u16(133), SweepType::Invalid);
  h.sweep_taper_at_start = r.i16(135);
  h.sweep_taper_at_end = r.i16(137);
  h.taper_type = clamp_enum(r.u16(139), TaperType::Invalid);
  h.alias_filter_frequency = r.i16(141);
  h.alias_filter_slope = r.i16(143);
  h.notch_filter_frequency = r.i16(145);
  h.notch_filter_slope = r.i16(147);
  h.low_cut_frequency = r.i16(149);
  h.high_cut_frequency = r.i16(151);
  h.low_cut_slope = r.i16(153);
  h.high_cut_slope = r.i16(155);
  h.year = r.i16(157);
  h.day_of_year = r.i16(159);
  h.hour = r.i16(161);
  h.minute = r.i16(163);
  h.second = r.i16(165);
  h.time_basis_code = clamp_enum(r.u16(167), TimeBasisCode::Invalid);
  h.trace_weighting_factor = r.i16(169);
  h.geophone_group_roll_switch = r.i16(171);
  h.geophone_group_first_trace = r.i16(173);
  h.geophone_group_last_trace = r.i16(175);
  h.gap_size = r.i16(177);
  h.over_travel = clamp_unsigned(r.u16(179), 3);
  if (settings.override_dim_x) {
    const std::int64_t key = order_key(r, settings.order_trace_by, position);
    const std::int64_t dim_x = *settings.override_dim_x;
    // Floor division keeps the crossline in 0..dim_x-1 for negative keys too.
    const std::int64_t il = floor_div(key, dim_x);
    h.inline_no = static_cast<std::int32_t>(il);
    h.crossline_no = static_cast<std::int32_t>(key - il * dim_x);
  } else {
    h.inline_no = r.i32_at_offset(settings.inline_no_bidx);
    h.crossline_no = r.i32_at_offset(settings.crossline_no_bidx);
  }
  h.shotpoint_no = r.i32(197);
  h.shotpoint_scalar = r.i16(201);
  h.trace_value_unit = clamp_signed(r.i16(203), -1, 10);
  h.transduction_constant_mantissa = r.i32(205);
  h.transduction_constant_exponent = r.i16(209);
  h.transduction_units = clamp_signed(r.i16(211), -1, 10);
  h.device_id = r.i16(213);
  h.time_scalar = r.i16(215);
  h.source_type = clamp_unsigned(r.u16(217), 10);
  h.source_energy_direction = {r.i16(219), r.i16(221), r.i16(223)};
  h.source_measurement_mantissa = r.i32(225);
  h.source_measurement_exponent = r.i16(229);
  h.source_measurement_unit = clamp_signed(r.i16(231), -1, 8);
  h.unassigned = r.u64(233);
  return h;
}

}  // namespace

std::expected<TraceHeader, SegyReadError> convert_trace_header(std::span<const std::byte> bytes,
                                                               const BinHeader& bin_header,
                                                               const SegySettings& settings, std::uint64_t position) {
  if (bytes.size() != kTraceHeaderSize) return std::unexpected(SegyReadError::trace_header_length(bytes.size()));
  if (auto ok = check_settings(settings); !ok) return std::unexpected(ok.error());
  const auto decoder = coordinate_decoder(bin_header, settings);
  if (!decoder) return std::unexpected(decoder.error());
  return convert_checked(bytes, bin_header, settings, CoordinateReader(*decoder), position);
}

namespace {

// A trace header that does not convert is left out and counted, unless it is
// the first trace or an earlier one failed already: then the file is refused
// (false).
bool leave_out(TraceIndex& index, const SkippedTrace& failure) {
  if (failure.position == 0 || !index.skipped.empty()) return false;
  index.skipped.push_back(failure);
  return true;
}

std::atomic<bool> g_through_descriptor{false};  // see `detail::read_through_descriptor`

// Whether the mapping of `fd`, `size` bytes long, is read straight (its
// pages mapped in, under the SIGBUS guard): a file larger than half the
// memory would push its own first pages out, or other work's memory, and is
// read through the descriptor, as is any file where the guard cannot be had.

bool reads_mapping(int fd, std::uint64_t size) {
  return fd >= 0 && !g_through_descriptor.load(std::memory_order_relaxed) && detail::guard_ready() &&
         size <= available_memory() / 2;
}

// Each thread converts at least this many traces, so a small file starts none.
constexpr std::uint64_t kMinTracesPerThread = 8192;
// Four measured fastest on a 1 GB volume; six were slower again.
constexpr std::uint64_t kMaxIndexThreads = 4;

std::uint64_t index_threads(std::uint64_t count) {
  const std::uint64_t cores = detail::usable_cores();
  return std::max<std::uint64_t>(1, std::min({count / kMinTracesPerThread, cores, kMaxIndexThreads}));
}

// Where the traces of a fixed-length file lie, and what the index keeps of them.
struct FixedTraces {
  std::span<const std::byte> mapping;
  const BinHeader& bin_header;
  const SegySettings& settings;
  CoordinateReader coord;
  std::uint64_t start;
  std::uint64_t stride;
  std::uint64_t data_len;
  std::optional<std::uint16_t> dim_z;
  int fd;  // -1: bytes in memory, read without a guard
  // A file without the fixed-length flag is read this way only while every
  // trace header gives the binary header's sample count; the first that does
  // not stops every range, and the file is walked instead.
  std::optional<std::uint16_t> expected_samples;
  std::atomic<bool>* other_length = nullptr;
  bool mapped_in = false;  // see `reads_mapping`
};

// The headers of a range a block at a time: copied out of the mapping under
// the SIGBUS guard, as a file cut short since it was mapped faults past the
// cut, which would end the process (copying keeps the conversion, which may
// allocate, outside the guard); or read through the descriptor, for a file
// whose pages are not to be mapped in.
class HeaderBlocks {
 public:
  explicit HeaderBlocks(const FixedTraces& f) : f_(f), step_(f.mapped_in ? kTraceHeaderSize : f.stride) {}

  // The header of trace k; null when the file no longer holds the block
  // (see `error`).
  const std::byte* header(std::uint64_t k, std::uint64_t last) {
    if (f_.fd < 0) return f_.mapping.data() + f_.start + k * f_.stride;  // bytes in memory cannot shrink
    if ((k < first_ || k >= end_) && !load(k, last)) return nullptr;
    return block_.data() + (k - first_) * step_;
  }
  const SegyReadError& error() const { return error_; }

 private:
  static constexpr std::uint64_t kBlockBytes = std::uint64_t{1} << 20;

  bool load(std::uint64_t k, std::uint64_t last) {
    first_ = end_ = 0;
    const std::uint64_t traces = std::clamp<std::uint64_t>(kBlockBytes / f_.stride, 1, last - k);
    const std::uint64_t at = f_.start + k * f_.stride;
    const std::uint64_t bytes = (traces - 1) * f_.stride + kTraceHeaderSize;
    block_.reserve((traces - 1) * step_ + kTraceHeaderSize);
    std::byte* to = block_.data();
    bool read = false;
    if (f_.mapped_in) {
      const std::byte* from = f_.mapping.data() + at;
      const std::uint64_t stride = f_.stride;
      read = detail::read_mapped(f_.fd, f_.mapping, at, at + bytes, [=] {
        for (std::uint64_t t = 0; t < traces; ++t)
          std::memcpy(to + t * kTraceHeaderSize, from + t * stride, kTraceHeaderSize);
      });
    } else {
      read = detail::read_fully(f_.fd, to, bytes, at) == bytes;
    }
    if (!read) {
      error_ = detail::short_read_error(f_.fd, at + bytes);
      return false;
    }
    first_ = k;
    end_ = k + traces;
    return true;
  }

  const FixedTraces& f_;
  const std::uint64_t step_;  // from one header to the next in the block
  detail::HugeBuffer block_;
  std::uint64_t first_ = 0;
  std::uint64_t end_ = 0;  // traces first_ .. end_ are in the block
  SegyReadError error_;
};

// One contiguous range of traces: its entries, and its conversion failures in
// trace order. Two failures refuse the file at the latest, so the range stops
// at its second one. What it throws is kept for the calling thread.
struct TraceRange {
  std::uint64_t first{};
  std::uint64_t last{};
  // The entries kept, written from the index's place of the range's first
  // trace; set before `placed` opens, null when there was no room.
  TraceEntry* out = nullptr;
  const std::latch* placed = nullptr;
  std::uint64_t kept = 0;
  std::vector<SkippedTrace> failures;
  std::exception_ptr thrown;
  std::optional<SegyReadError> unreadable;  // the file became shorter
  bool stopped = false;  // by a trace of another length, here or in another range
};

// Maps the pages of a range in one call, many times faster than a fault per
// page: the headers are read from them now and the samples by the decoding
// pass after. A file cut short fails here quietly; the guarded reads report it.
void populate(const FixedTraces& f, const TraceRange& range) {
#ifdef MADV_POPULATE_READ
  constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
  constexpr int kPopulateRead = 22;  // Linux 5.14
#endif
  if (!f.mapped_in || range.first >= range.last) return;
  constexpr std::uint64_t kPage = 4096;
  const std::uint64_t from = (f.start + range.first * f.stride) / kPage * kPage;
  const std::uint64_t to = std::min<std::uint64_t>(f.mapping.size(), f.start + range.last * f.stride);
  if (from < to) ::madvise(const_cast<std::byte*>(f.mapping.data()) + from, to - from, kPopulateRead);
}

void index_range(const FixedTraces& f, TraceRange& range) {
  try {
    populate(f, range);
    HeaderBlocks blocks(f);
    for (std::uint64_t k = range.first; k < range.last; ++k) {
      const std::uint64_t at = f.start + k * f.stride;
      const std::byte* bytes = blocks.header(k, range.last);
      if (!bytes) {
        range.unreadable = blocks.error();
        return;
      }
      const std::span<const std::byte> header(bytes, kTraceHeaderSize);
      if (f.expected_samples) {
        const auto n = detail::load<std::uint16_t>(header.data() + 114, f.bin_header.binary_flag_direction_is_le);
        if (n != *f.expected_samples) f.other_length->store(true, std::memory_order_relaxed);
        if (f.other_length->load(std::memory_order_relaxed)) {
          range.stopped = true;
          return;
        }
      }
      const auto h = convert_checked(header, f.bin_header, f.settings, f.coord, k);
      if (!h) {
        range.failures.push_back({k, h.error()});
        if (k == 0 || range.failures.size() == 2) return;
        continue;
      }
      if (!in_window(*h, f.settings)) continue;
      TraceEntry e = entry_of(*h, at + kTraceHeaderSize, f.data_len);
      if (f.dim_z) e.no_samples = *f.dim_z;
      if (range.placed) {
        range.placed->wait();
        range.placed = nullptr;
        if (!range.out) return;
      }
      range.out[range.kept++] = e;
    }
  } catch (...) {
    range.thrown = std::current_exception();
  }
}

// Reading the headers out of the page cache takes most of the time, which
// several threads pay faster than one. Every trace's place is known
// beforehand, so contiguous ranges are converted at once, each into its own
// part of the index, and closed up in order: the entries are written once,
// into memory touched once.
// False: a trace had another length than expected, and nothing is kept.
std::expected<bool, SegyReadError> index_fixed_length(const FixedTraces& f, std::uint64_t count,
                                                      std::uint64_t threads, TraceIndex& index) {
  const std::uint64_t n = std::clamp<std::uint64_t>(threads, 1, count);
  const std::uint64_t base = index.traces.size();
  std::vector<TraceRange> ranges(n);
  std::latch placed(1);
  for (std::uint64_t r = 0; r < n; ++r) {
    ranges[r].first = count * r / n;
    ranges[r].last = count * (r + 1) / n;
    ranges[r].placed = &placed;
  }
  {
    std::vector<std::jthread> workers;
    std::vector<TraceRange*> here{&ranges[0]};  // converted by this thread
    {
      // Opens `placed` however this block is left, so that no thread waits on it for ever.
      struct Open {
        std::latch& latch;
        ~Open() { latch.count_down(); }
      } open{placed};
      workers.reserve(n - 1);
      for (std::uint64_t r = 1; r < n; ++r) {
        TraceRange& range = ranges[r];
        try {
          workers.emplace_back([&f, &range] { index_range(f, range); });
        } catch (const std::system_error&) {
          here.push_back(&range);  // no thread to be had
        }
      }
      // Filling the index with zeros takes a while on fresh memory; the
      // threads read their first headers meanwhile.
      index.traces.resize(base + count);
      for (TraceRange& range : ranges) range.out = index.traces.data() + base + range.first;
    }
    for (TraceRange* range : here) index_range(f, *range);
  }
  for (const TraceRange& range : ranges)
    if (range.unreadable) return std::unexpected(*range.unreadable);
  if (std::any_of(ranges.begin(), ranges.end(), [](const TraceRange& r) { return r.stopped; })) {
    index.traces.clear();
    return false;
  }
  // The failures in trace order, as one pass over the file meets them.
  for (const TraceRange& range : ranges) {
    for (const SkippedTrace& failure : range.failures)
      if (!leave_out(index, failure)) return std::unexpected(failure.error);
    if (range.thrown) std::rethrow_exception(range.thrown);
  }
  static_assert(std::is_trivially_copyable_v<TraceEntry>);
  TraceEntry* end = index.traces.data() + base;
  for (const TraceRange& range : ranges) {
    if (range.out != end) std::memmove(end, range.out, range.kept * sizeof(TraceEntry));
    end += range.kept;
  }
  index.traces.resize(static_cast<std::size_t>(end - index.traces.data()));
  return true;
}

// A file without the fixed-length flag whose size is a whole number of traces
// of the binary header's length (up to a tail too short for a header, which
// the walk passes over too) is indexed as a fixed-length one while each trace
// header agrees. With every trace of that length the walk would meet the
// same traces at the same places, the same headers left out and the same
// failure refusing the file. True: `index` (or its error) is the result.
bool index_uniform(std::span<const std::byte> mapping, const BinHeader& bin_header, const SegySettings& settings,
                   std::uint64_t start, std::uint64_t limit, unsigned threads, int fd,
                   std::expected<void, SegyReadError>& refused, TraceIndex& index) {
  const std::uint64_t size = mapping.size();
  const std::uint64_t w = sample_width(bin_header.sample_format_code);
  const std::uint64_t samples = bin_header.no_samples;
  const std::uint64_t stride = kTraceHeaderSize + samples * w;
  if (size <= start || (size - start) % stride >= kTraceHeaderSize) return false;
  const std::uint64_t count = std::min((size - start) / stride, limit);
  const auto decoder = coordinate_decoder(bin_header, settings);
  if (count == 0 || !decoder) return false;
  const bool has_dim_z = settings.override_dim_z.has_value();
  const std::uint64_t dim_z = has_dim_z ? static_cast<std::uint64_t>(*settings.override_dim_z) : 0;
  std::atomic<bool> other_length{false};
  const FixedTraces uniform{mapping,
                            bin_header,
                            settings,
                            CoordinateReader(*decoder),
                            start,
                            stride,
                            (has_dim_z ? std::min(dim_z, samples) : samples) * w,
                            has_dim_z ? std::optional(static_cast<std::uint16_t>(dim_z)) : std::nullopt,
                            fd,
                            static_cast<std::uint16_t>(samples),
                            &other_length,
                            reads_mapping(fd, size)};
  index.traces.reserve(detail::huge_capacity<TraceEntry>(count));
  detail::advise_huge_block(index.traces.data(), index.traces.capacity() * sizeof(TraceEntry));
  auto done = index_fixed_length(uniform, count, threads == 0 ? index_threads(count) : threads, index);
  if (!done) {
    refused = std::unexpected(done.error());
    return true;
  }
  if (*done) return true;
  index = TraceIndex{};
  return false;
}

}  // namespace

std::expected<TraceIndex, SegyReadError> index_traces(std::span<const std::byte> mapping, BinHeader& bin_header,
                                                      std::uint32_t extended_header_count,
                                                      const SegySettings& settings, unsigned threads, int fd) {
  if (mapping.size() <= kTapeLabelSize) return std::unexpected(SegyReadError::file_too_short());
  if (auto ok = check_settings(settings); !ok) return std::unexpected(ok.error());
  const std::uint64_t size = mapping.size();
  const std::uint64_t w = sample_width(bin_header.sample_format_code);
  const std::uint64_t start = header_start(mapping) + kTextHeaderSize + kBinHeaderSize +
                              std::uint64_t{kTextHeaderSize} * extended_header_count;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (settings.override_dim_x && settings.override_dim_y)
    limit = static_cast<std::uint64_t>(*settings.override_dim_x) * static_cast<std::uint64_t>(*settings.override_dim_y);
  const bool has_dim_z = settings.override_dim_z.has_value();
  const std::uint64_t dim_z = has_dim_z ? static_cast<std::uint64_t>(*settings.override_dim_z) : 0;

  TraceIndex index;
  const auto decoder = coordinate_decoder(bin_header, settings);
  if (bin_header.fixed_length_trace_flag == FixedLengthTraces::Yes) {
    const std::uint64_t samples = bin_header.no_samples;
    const std::uint64_t stride = kTraceHeaderSize + samples * w;
    // Samples beyond the trace's own would be the next trace's header.
    const std::uint64_t data_len = (has_dim_z ? std::min(dim_z, samples) : samples) * w;
    const std::uint64_t fitting = size > start ? (size - start) / stride : 0;
    const std::uint64_t count = std::min(fitting, limit);
    index.traces.reserve(detail::huge_capacity<TraceEntry>(count));  // bounded by the file's size
    detail::advise_huge_block(index.traces.data(), index.traces.capacity() * sizeof(TraceEntry));
    if (count > 0) {
      if (!decoder) return std::unexpected(decoder.error());  // the first trace fails
      const FixedTraces fixed{mapping,
                              bin_header,
                              settings,
                              CoordinateReader(*decoder),
                              start,
                              stride,
                              data_len,
                              has_dim_z ? std::optional(static_cast<std::uint16_t>(dim_z)) : std::nullopt,
                              fd,
                              std::nullopt,
                              nullptr,
                              reads_mapping(fd, size)};
      auto ok = index_fixed_length(fixed, count, threads == 0 ? index_threads(count) : threads, index);
      if (!ok) return std::unexpected(ok.error());
    }
  } else if (std::expected<void, SegyReadError> refused;
             index_uniform(mapping, bin_header, settings, start, limit, threads, fd, refused, index)) {
    if (!refused) return std::unexpected(refused.error());
  } else {
    const auto convert = [&](std::span<const std::byte> header,
                             std::uint64_t k) -> std::expected<std::optional<TraceHeader>, SegyReadError> {
      auto h = decoder ? convert_checked(header, bin_header, settings, CoordinateReader(*decoder), k)
                       : std::expected<TraceHeader, SegyReadError>(std::unexpected(decoder.error()));
      if (h) return std::optional<TraceHeader>(std::move(*h));
      if (!leave_out(index, {k, h.error()})) return std::unexpected(h.error());
      return std::optional<TraceHeader>();
    };
    std::array<std::byte, kTraceHeaderSize> copied;
    std::uint64_t p = start;
    for (std::uint64_t k = 0; k < limit && p + kTraceHeaderSize <= size; ++k) {
      // A mapped file may have been cut short since: its header is copied
      // out under the guard.
      std::span<const std::byte> header = mapping.subspan(p, kTraceHeaderSize);
      if (fd >= 0) {
        const std::byte* from = header.data();
        std::byte* to = copied.data();
        const bool read = detail::guard_ready()
                              ? detail::read_mapped(fd, mapping, p, p + kTraceHeaderSize,
                                                    [=] { std::memcpy(to, from, kTraceHeaderSize); })
                              : detail::read_fully(fd, to, kTraceHeaderSize, p) == kTraceHeaderSize;
        if (!read) return std::unexpected(detail::short_read_error(fd, p + kTraceHeaderSize));
        header = copied;
      }
      auto h = convert(header, k);
      if (!h) return std::unexpected(h.error());
      // The length comes from the raw header, so a trace left out is still stepped over.
      const std::uint64_t n = detail::load<std::uint16_t>(header.data() + 114, bin_header.binary_flag_direction_is_le);
      const std::uint64_t bytes = n * w;
      if (p + kTraceHeaderSize + bytes > size) return std::unexpected(SegyReadError::incomplete_trace());
      if (*h && in_window(**h, settings)) {
        TraceEntry e = entry_of(**h, p + kTraceHeaderSize, has_dim_z ? std::min(dim_z, n) * w : bytes);
        if (has_dim_z) e.no_samples = static_cast<std::uint16_t>(dim_z);
        index.traces.push_back(e);
      }
      p += kTraceHeaderSize + bytes;
    }
  }
  if (has_dim_z) {
    bin_header.no_samples = static_cast<std::uint16_t>(dim_z);
    bin_header.fixed_length_trace_flag = FixedLengthTraces::Yes;
  }
  return index;
}

TraceMap build_trace_map(const std::vector<TraceEntry>& traces) {
  TraceMap map;
  map.reserve(traces.size());
  for (std::size_t id = 0; id < traces.size(); ++id)
    map.insert_or_assign(TraceKey{traces[id].inline_no, traces[id].crossline_no}, id);
  return map;
}

namespace {
template <class Number>
std::optional<std::pair<std::size_t, std::size_t>> min_max_ids(const SegyFile& file, Number number) {
  if (file.trace_map.empty()) return std::nullopt;
  std::size_t lo = file.trace_map.begin()->second;
  std::size_t hi = lo;
  for (const auto& [key, id] : file.trace_map) {
    if (number(key) < number(file.traces[lo])) lo = id;
    if (number(key) >= number(file.traces[hi])) hi = id;
  }
  return std::pair{lo, hi};
}
}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> min_max_inline_trace_ids(const SegyFile& file) {
  struct {
    std::int32_t operator()(const TraceKey& k) const { return k.first; }
    std::int32_t operator()(const TraceEntry& t) const { return t.inline_no; }
  } number;
  return min_max_ids(file, number);
}

std::optional<std::pair<std::size_t, std::size_t>> min_max_crossline_trace_ids(const SegyFile& file) {
  struct {
    std::int32_t operator()(const TraceKey& k) const { return k.second; }
    std::int32_t operator()(const TraceEntry& t) const { return t.crossline_no; }
  } number;
  return min_max_ids(file, number);
}

std::expected<void, SegyReadError> check_segy_length(std::span<const std::byte> mapping) {
  if (mapping.size() <= kTapeLabelSize) return std::unexpected(SegyReadError::file_too_short());
  if (mapping.size() < kMinimumFileSize + (has_tape_label(mapping) ? kTapeLabelSize : 0))
    return std::unexpected(SegyReadError::file_too_short());
  return {};
}

std::expected<ByteSource, SegyReadError> map_segy_file(int fd) {
  auto source = ByteSource::map_fd(fd);
  if (!source) return std::unexpected(source.error());
  if (auto ok = check_segy_length(source->bytes()); !ok) return std::unexpected(ok.error());
  return source;
}

namespace {
std::atomic<std::uint64_t> g_last_file_id{0};
}  // namespace

void detail::read_through_descriptor(bool on) noexcept { g_through_descriptor.store(on, std::memory_order_relaxed); }

SegyFile::Id& SegyFile::Id::operator=(Id&& other) noexcept {
  if (this != &other) {
    detail::drop_block(value);
    value = std::exchange(other.value, 0);
  }
  return *this;
}

SegyFile::Id::~Id() { detail::drop_block(value); }

std::expected<SegyFile, SegyReadError> SegyFile::open(ByteSource source, const SegySettings& settings) {
  if (auto ok = check_settings(settings); !ok) return std::unexpected(ok.error());
  const auto mapping = source.bytes();
  if (auto ok = check_segy_length(mapping); !ok) return std::unexpected(ok.error());
  const bool labelled = has_tape_label(mapping);

  SegyFile file;
  if (labelled) {
    auto label = parse_tape_label(mapping.first(kTapeLabelSize));
    if (!label) return std::unexpected(label.error());
    file.tape_label = *label;
  }
  auto text = read_text_header(mapping);
  if (!text) return std::unexpected(text.error());
  const std::size_t bin_at = header_start(mapping) + kTextHeaderSize;
  auto bin = parse_bin_header(mapping.subspan(bin_at, kBinHeaderSize), settings);
  if (!bin) return std::unexpected(bin.error());
  auto extended = read_extended_headers(mapping, bin->extended_header_count);
  if (!extended) return std::unexpected(extended.error());
  auto index = index_traces(mapping, *bin, bin->extended_header_count, settings, 0, source.fd());
  if (!index) return std::unexpected(index.error());

  file.text_header = std::move(*text);
  file.bin_header = *bin;
  file.extended_headers = std::move(*extended);
  file.traces = std::move(index->traces);
  file.skipped_traces = std::move(index->skipped);
  file.trace_map = build_trace_map(file.traces);
  file.settings = settings;
  file.reads_mapping_ = nubo::segy::reads_mapping(source.fd(), mapping.size());
  file.source_ = std::move(source);
  file.id_ = Id(g_last_file_id.fetch_add(1, std::memory_order_relaxed) + 1);
  return file;
}

std::expected<TraceHeader, SegyReadError> SegyFile::trace_header(std::size_t id) const {
  if (id >= traces.size()) return std::unexpected(SegyReadError::trace_not_found(id));
  const TraceEntry& t = traces[id];
  const auto bytes = mapping();
  if (t.data_start < kTraceHeaderSize || t.data_start > bytes.size()) return std::unexpected(SegyReadError::trace_not_found(id));
  const auto decoder = coordinate_decoder(bin_header, settings);
  if (!decoder) return std::unexpected(decoder.error());
  std::span<const std::byte> header = bytes.subspan(t.data_start - kTraceHeaderSize, kTraceHeaderSize);
  std::array<std::byte, kTraceHeaderSize> copied;
  if (fd() >= 0 && detail::guard_ready()) {
    // The file may have been cut short since it was opened.
    const std::byte* from = header.data();
    std::byte* to = copied.data();
    if (!detail::read_mapped(fd(), bytes, t.data_start - kTraceHeaderSize, t.data_start,
                             [=] { std::memcpy(to, from, kTraceHeaderSize); }))
      return std::unexpected(detail::short_read_error(fd(), t.data_start));
    header = copied;
  }
  auto h = convert_checked(header, bin_header, settings, CoordinateReader(*decoder), 0);
  if (!h) return std::unexpected(h.error());
  // Counted numbers came from the trace's place in the file, which the entry
  // no longer knows; the index kept them.
  h->inline_no = t.inline_no;
  h->crossline_no = t.crossline_no;
  h->no_samples = t.no_samples;
  return h;
}

std::expected<SegyFile, SegyReadError> SegyFile::open_fd(int fd, const SegySettings& settings) {
  auto source = map_segy_file(fd);
  if (!source) return std::unexpected(source.error());
  return open(std::move(*source), settings);
}

std::expected<SegyFile, SegyReadError> SegyFile::open_path(const std::filesystem::path& path,
                                                           const SegySettings& settings) {
  auto source = ByteSource::map_path(path);
  if (!source) return std::unexpected(source.error());
  return open(std::move(*source), settings);
}

}  // namespace nubo::segy
