#pragma once
// Opening a SEG-Y file: its headers, every 240-byte trace header converted, and
// where each trace's samples lie. Samples stay in the mapping until read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nubo/segy/byte_source.hpp"
#include "nubo/segy/convert_headers.hpp"
#include "nubo/segy/error.hpp"
#include "nubo/segy/mapping_guard.hpp"
#include "nubo/segy/settings.hpp"

namespace nubo::segy {

// The converted trace header. Positions are 1-based bytes of the 240-byte header.
// Coordinate fields are decoded in the coordinate format; no scalar is applied.
struct TraceHeader {
  std::int32_t trace_sequence_on_line{};  // 1-4
  std::int32_t trace_sequence_in_file{};  // 5-8
  std::int32_t field_record_no{};         // 9-12
  std::int32_t trace_no{};                // 13-16
  std::int32_t energy_source_point_no{};  // 17-20
  std::int32_t ensemble_no{};             // 21-24
  std::int32_t trace_no_in_ensemble{};    // 25-28
  TraceIdentificationCode trace_identification_code{TraceIdentificationCode::Unknown};  // 29-30
  std::int16_t vertically_summed_traces{};
  std::int16_t horizontally_stacked_traces{};
  std::uint8_t data_use{};  // 0-2, 3 invalid
  std::int32_t source_group_distance{};  // 37-40, coordinate format
  std::int32_t receiver_group_elevation{};
  std::int32_t surface_elevation_at_source{};
  std::int32_t source_depth{};
  std::int32_t datum_elevation_at_receiver{};
  std::int32_t datum_elevation_at_source{};
  std::int32_t water_depth_at_source{};
  std::int32_t water_depth_at_group{};  // 65-68
  std::int16_t elevation_scalar{};      // 69-70
  std::int16_t coordinate_scalar{};     // 71-72
  std::int32_t source_x{};              // 73-76
  std::int32_t source_y{};
  std::int32_t group_x{};
  std::int32_t group_y{};               // 85-88
  std::uint8_t coordinate_units{};      // 89-90: 0-4, 5 invalid
  std::int16_t weathering_velocity{};
  std::int16_t subweathering_velocity{};
  std::int16_t uphole_time_at_source{};
  std::int16_t uphole_time_at_group{};
  std::int16_t source_static_correction{};
  std::int16_t group_static_correction{};
  std::int16_t total_static{};
  std::int16_t lag_time_a{};
  std::int16_t lag_time_b{};
  std::int16_t delay_recording_time{};
  std::int16_t mute_time_start{};
  std::int16_t mute_time_end{};
  std::uint16_t no_samples{};       // 115-116
  std::uint16_t sample_interval{};  // 117-118
  std::uint8_t gain_type{};         // 0-3, 4 invalid
  std::int16_t instrument_gain_constant{};
  std::int16_t instrument_initial_gain{};
  YesNoFlag correlated{YesNoFlag::Unspecified};  // 125-126: 1 no, 2 yes
  std::int16_t sweep_frequency_start{};
  std::int16_t sweep_frequency_end{};
  std::int16_t sweep_length{};
  SweepType sweep_type{SweepType::Unspecified};
  std::int16_t sweep_taper_at_start{};
  std::int16_t sweep_taper_at_end{};
  TaperType taper_type{TaperType::Unspecified};
  std::int16_t alias_filter_frequency{};
  std::int16_t alias_filter_slope{};
  std::int16_t notch_filter_frequency{};
  std::int16_t notch_filter_slope{};
  std::int16_t low_cut_frequency{};
  std::int16_t high_cut_frequency{};
  std::int16_t low_cut_slope{};
  std::int16_t high_cut_slope{};
  std::int16_t year{};
  std::int16_t day_of_year{};
  std::int16_t hour{};
  std::int16_t minute{};
  std::int16_t second{};
  TimeBasisCode time_basis_code{TimeBasisCode::Unspecified};
  std::int16_t trace_weighting_factor{};
  std::int16_t geophone_group_roll_switch{};
  std::int16_t geophone_group_first_trace{};
  std::int16_t geophone_group_last_trace{};
  std::int16_t gap_size{};
  std::uint8_t over_travel{};  // 0-2, 3 invalid
  std::int32_t x_ensemble{};   // at `x_ensemble_bidx`, coordinate format
  std::int32_t y_ensemble{};   // at `y_ensemble_bidx`, coordinate format
  std::int32_t inline_no{};    // at `inline_no_bidx`, or counted
  std::int32_t crossline_no{}; // at `crossline_no_bidx`, or counted
  std::int32_t shotpoint_no{};         // 197-200
  std::int16_t shotpoint_scalar{};     // 201-202
  std::int8_t trace_value_unit{};      // -1..9, 10 invalid
  std::int32_t transduction_constant_mantissa{};
  std::int16_t transduction_constant_exponent{};
  std::int8_t transduction_units{};    // -1..9, 10 invalid
  std::int16_t device_id{};
  std::int16_t time_scalar{};
  std::uint8_t source_type{};          // 0-9, 10 invalid
  std::array<std::int16_t, 3> source_energy_direction{};
  std::int32_t source_measurement_mantissa{};
  std::int16_t source_measurement_exponent{};
  std::int8_t source_measurement_unit{};  // -1..7, 8 invalid
  std::uint64_t unassigned{};             // 233-240
  friend bool operator==(const TraceHeader&, const TraceHeader&) = default;
};

// One indexed trace: where its sample bytes lie in the file and the few header
// fields the readers ask of every trace. A volume holds millions of traces, so
// the entry stays small; `SegyFile::trace_header` gives the whole header.
struct TraceEntry {
  std::uint64_t data_start{};
  std::uint32_t data_len{};  // at most 65535 samples of at most 8 bytes
  std::int32_t inline_no{};
  std::int32_t crossline_no{};
  std::int32_t x_ensemble{};
  std::int32_t y_ensemble{};
  std::int32_t datum_elevation_at_receiver{};
  std::uint16_t no_samples{};  // `override_dim_z` when set
  std::int16_t coordinate_scalar{};
  std::int16_t elevation_scalar{};
  std::int16_t uphole_time_at_group{};
  friend bool operator==(const TraceEntry&, const TraceEntry&) = default;
};

// A trace header that did not convert and was left out of the index; the
// readers report it.
struct SkippedTrace {
  std::uint64_t position{};  // in the file, from 0
  SegyReadError error;
};

struct TraceIndex {
  std::vector<TraceEntry> traces;
  std::vector<SkippedTrace> skipped;
};

using TraceKey = std::pair<std::int32_t, std::int32_t>;  // (inline_no, crossline_no)

// Trace ids by (inline, crossline). Entries sit in one array in the order their
// keys first came; an open-addressed table of positions finds them, so that
// millions of traces cost no allocation each.
class TraceMap {
 public:
  using Entry = std::pair<TraceKey, std::size_t>;

  void reserve(std::size_t count);
  // A key already present takes the new id.
  void insert_or_assign(const TraceKey& key, std::size_t id);
  const std::size_t* find(const TraceKey& key) const;
  // The id of `key`; std::out_of_range when it is absent.
  std::size_t at(const TraceKey& key) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::size_t slot_of(const TraceKey& key) const;
  void grow(std::size_t slots);

  std::vector<Entry> entries_;
  // 0 empty, else entry position + 1; size a power of two. Four bytes a slot:
  // the entries of four billion traces would not fit in memory anyway.
  std::vector<std::uint32_t> slots_;
};

// An opened SEG-Y file, read-only after `open`; several threads may read it.
namespace detail {
// Why `fd` gave out before byte `needed`: ShortSEGY with the file's length
// now when it became shorter, else an I/O error.
SegyReadError short_read_error(int fd, std::uint64_t needed);
}  // namespace detail

class SegyFile {
 public:
  // Maps nothing itself: reads headers and indexes traces of `source`, which
  // the file then owns. The settings must pass `check_settings`.
  static std::expected<SegyFile, SegyReadError> open(ByteSource source, const SegySettings& settings);
  // Maps an already-open file descriptor (taken over) and opens it.
  static std::expected<SegyFile, SegyReadError> open_fd(int fd, const SegySettings& settings);
  static std::expected<SegyFile, SegyReadError> open_path(const std::filesystem::path& path,
                                                          const SegySettings& settings);

  std::span<const std::byte> mapping() const { return source_.bytes(); }
  // The descriptor of the mapped file; -1 for bytes in memory.
  int fd() const { return source_.fd(); }
  // See `ByteSource::release_pages`.
  void release_pages(std::uint64_t from, std::uint64_t to) const noexcept { source_.release_pages(from, to); }
  // Whether samples are decoded straight from the mapping, under the SIGBUS
  // guard: a mapped file of at most half the memory available when opened,
  // whose pages the index mapped in. Else through the descriptor.
  bool reads_mapping() const { return reads_mapping_; }
  // Runs `read()` over bytes `at` .. `end` of the mapping under the SIGBUS
  // guard (see mapping_guard.hpp, whose rules `read` must keep). When the
  // file no longer holds them all, the read stopped part way: ShortSEGY with
  // the file's length now.
  template <class Read>
  std::expected<void, SegyReadError> read_mapped(std::uint64_t at, std::uint64_t end, Read&& read) const {
    if (fd() < 0) {  // bytes in memory: nothing to cut
      read();
      return {};
    }
    if (detail::read_mapped(fd(), mapping(), at, end, read)) return {};
    return std::unexpected(detail::short_read_error(fd(), end));
  }
  // A number no other file opened by this process has had; 0 for none.
  std::uint64_t id() const { return id_.value; }

  // The whole converted header of trace `id`, read again from the mapping, with
  // the numbers the index settled (inline, crossline, sample count). Fails only
  // for an id out of range, or when the file's bytes changed after opening
  // (`ShortSEGY` when it was cut short before the header's end).
  std::expected<TraceHeader, SegyReadError> trace_header(std::size_t id) const;

  std::string text_header;
  std::optional<TapeLabel> tape_label;
  BinHeader bin_header;  // as updated by the index (`override_dim_z`)
  std::vector<std::string> extended_headers;
  std::vector<TraceEntry> traces;  // file order; a trace's id is its position here
  TraceMap trace_map;              // the last trace of each (inline, crossline)
  SegySettings settings;
  std::vector<SkippedTrace> skipped_traces;

 private:
  // A move leaves 0 behind. Whoever lets go of a number also lets go of the
  // bytes of the file the calling thread holds (see `read_trace_data_into`).
  struct Id {
    std::uint64_t value = 0;
    Id() = default;
    explicit Id(std::uint64_t v) : value(v) {}
    Id(Id&& other) noexcept : value(std::exchange(other.value, 0)) {}
    Id& operator=(Id&& other) noexcept;
    ~Id();
  };

  ByteSource source_;
  bool reads_mapping_ = false;
  Id id_;
};

// Maps an open file descriptor (taken over) read-only and checks that it can
// hold the headers and one trace header: `MapFile`, `FileTooShort`.
std::expected<ByteSource, SegyReadError> map_segy_file(int fd);
// The same length checks on any bytes.
std::expected<void, SegyReadError> check_segy_length(std::span<const std::byte> mapping);

// Refuses settings the library would divide by zero with or read outside the
// trace header with: `step_by` 0, an `override_dim_x` below 1, negative
// dimensions, offsets above 236.
std::expected<void, SegyReadError> check_settings(const SegySettings& settings);

// Converts one 240-byte trace header; `position` is the trace's place in the file.
std::expected<TraceHeader, SegyReadError> convert_trace_header(std::span<const std::byte> bytes,
                                                               const BinHeader& bin_header,
                                                               const SegySettings& settings, std::uint64_t position);

// Walks the trace headers behind the extended textual headers. With
// `override_dim_z` the binary header afterwards says that many samples, fixed length.
// Fixed-length traces are converted on `threads` threads; 0 lets the number of
// traces and of cores decide (tests set it). With `fd`, the descriptor of the
// mapped file, the headers are read from the mapping under the SIGBUS guard,
// each index thread first mapping in the pages of its traces for the
// samples' reads after (see `SegyFile::reads_mapping`; else through `fd`): a
// file cut short since it was mapped gives `ShortSEGY`, not a SIGBUS.
std::expected<TraceIndex, SegyReadError> index_traces(std::span<const std::byte> mapping, BinHeader& bin_header,
                                                      std::uint32_t extended_header_count,
                                                      const SegySettings& settings, unsigned threads = 0,
                                                      int fd = -1);

TraceMap build_trace_map(const std::vector<TraceEntry>& traces);

// (id of a trace with the smallest number, id of one with the largest), among
// the traces `trace_map` holds; nothing when it is empty.
std::optional<std::pair<std::size_t, std::size_t>> min_max_inline_trace_ids(const SegyFile& file);
std::optional<std::pair<std::size_t, std::size_t>> min_max_crossline_trace_ids(const SegyFile& file);

}  // namespace nubo::segy
