#pragma once
// Small SEG-Y files made trace by trace for the readers' tests: IEEE
// samples, big-endian unless asked otherwise, every header field the
// readers use set by the test.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace oxa::parsers::segy::testing {

struct TraceSpec {
  std::int32_t inline_no{};
  std::int32_t crossline_no{};
  std::int32_t x{};
  std::int32_t y{};
  std::int16_t coordinate_scalar{};
  std::int16_t elevation_scalar{};
  std::int32_t datum_elevation{};
  std::uint16_t uphole_time{};
  std::int16_t type{};  // trace identification code
  std::vector<float> samples;
};

struct FileSpec {
  std::vector<TraceSpec> traces;
  std::uint16_t sample_interval{4000};
  std::uint16_t measurement_system{1};  // 1 metres, 2 feet
  bool fixed_length{true};
  std::uint16_t format{5};  // IEEE float; 3 writes 16-bit integers
  int extended_headers{0};
  // Every number little-endian, without the byte-order constant, as PCs
  // write revision 0 and 1 files.
  bool little_endian{false};
};

std::vector<std::byte> write_traces(const FileSpec& spec);
void write_file(const std::string& path, const std::vector<std::byte>& bytes);

// A regular volume: inlines il0.., crosslines xl0.., x = x0 + dx (xl - xl0),
// y = y0 + dy (il - il0) in tenths (scalar -10), `samples` per trace whose
// value s is 1000 s + 100 (il - il0) + (xl - xl0).
FileSpec regular_volume(int inlines, int crosslines, int samples, std::int32_t il0 = 10, std::int32_t xl0 = 100);
float volume_value(int il_offset, int xl_offset, int s);

}  // namespace oxa::parsers::segy::testing
