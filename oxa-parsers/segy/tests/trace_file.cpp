/*
 * Builds a SEG-Y file image in memory and can save it to disk. write_traces adds up the exact size
 * first, then fills one buffer in file order: text header, binary header, extended headers, and
 * each trace's 240-byte header followed by its samples. Header numbers wider than a byte and all
 * samples go through put_bytes, so one flag sets the byte order for the whole image.
 * regular_volume makes a spec whose sample values come from volume_value, so a test can recompute
 * what a reader should return for a given position.
 */
#include "trace_file.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace oxa::parsers::segy::testing {
namespace {

void put_bytes(std::vector<std::byte>& out, std::size_t at, std::uint64_t v, std::size_t width, bool little_endian) {
  for (std::size_t i = 0; i < width; ++i) {
    // Big-endian puts the highest byte first: 0x1234 in width 2 gives shift 1 then 0, so 12 34;
    // little-endian gives 34 12. Bits above the width are dropped.
    const std::size_t shift = little_endian ? i : width - 1 - i;
    out[at + i] = static_cast<std::byte>((v >> (8 * shift)) & 0xFF);
  }
}

}  // namespace

std::vector<std::byte> write_traces(const FileSpec& spec) {
  const auto put = [&](std::vector<std::byte>& out, std::size_t at, std::uint64_t v, std::size_t width) {
    put_bytes(out, at, v, width, spec.little_endian);
  };
  // Format 3 takes two bytes per sample, and every other code is written as four-byte float bits.
  // The size sum and the sample loop both depend on this width and must agree, as nothing checks
  // the writes against the buffer's end.
  const std::size_t width = spec.format == 3 ? 2 : 4;
  std::size_t size = 3600 + 3200 * static_cast<std::size_t>(spec.extended_headers);
  for (const auto& t : spec.traces) size += 240 + t.samples.size() * width;
  std::vector<std::byte> out(size, std::byte{0x20});
  // The first 3200 bytes stay ASCII blanks as the text header; from there on, a field that is not
  // set below reads as zero.
  std::fill(out.begin() + 3200, out.end(), std::byte{0});
  // The binary header takes its sample count from the first trace, while each trace header carries
  // its own, so traces of unequal length can be described.
  const std::uint16_t n = spec.traces.empty() ? 0 : static_cast<std::uint16_t>(spec.traces.front().samples.size());
  put(out, 3200 + 16, spec.sample_interval, 2);
  put(out, 3200 + 20, n, 2);
  put(out, 3200 + 24, spec.format, 2);
  put(out, 3200 + 54, spec.measurement_system, 2);
  out[3200 + 300] = std::byte{1};
  put(out, 3200 + 302, spec.fixed_length ? 1 : 0, 2);
  put(out, 3200 + 304, static_cast<std::uint64_t>(spec.extended_headers), 2);
  for (int e = 0; e < spec.extended_headers; ++e) {
    const std::string text = "EXTENDED HEADER " + std::to_string(e);
    std::memcpy(out.data() + 3600 + 3200 * static_cast<std::size_t>(e), text.data(), text.size());
  }
  std::size_t at = 3600 + 3200 * static_cast<std::size_t>(spec.extended_headers);
  for (const auto& t : spec.traces) {
    put(out, at + 28, static_cast<std::uint16_t>(t.type), 2);
    put(out, at + 52, static_cast<std::uint32_t>(t.datum_elevation), 4);
    put(out, at + 68, static_cast<std::uint16_t>(t.elevation_scalar), 2);
    // The cast keeps the two's complement pattern: -10 becomes 0xFFF6, stored big-endian as FF F6.
    put(out, at + 70, static_cast<std::uint16_t>(t.coordinate_scalar), 2);
    put(out, at + 96, t.uphole_time, 2);
    put(out, at + 114, static_cast<std::uint16_t>(t.samples.size()), 2);
    put(out, at + 116, spec.sample_interval, 2);
    put(out, at + 180, static_cast<std::uint32_t>(t.x), 4);
    put(out, at + 184, static_cast<std::uint32_t>(t.y), 4);
    put(out, at + 188, static_cast<std::uint32_t>(t.inline_no), 4);
    put(out, at + 192, static_cast<std::uint32_t>(t.crossline_no), 4);
    at += 240;
    for (float s : t.samples) {
      if (width == 2) {
        // The fraction is cut off, so 2.9 is stored as 2. The result must fit in 16 signed bits,
        // because converting a float outside that range is undefined.
        put(out, at, static_cast<std::uint16_t>(static_cast<std::int16_t>(s)), 2);
      } else {
        std::uint32_t bits;
        // Copying the bits keeps the IEEE pattern and still lets put choose the byte order: 1000.0
        // is 0x447A0000, written big-endian as 44 7A 00 00.
        std::memcpy(&bits, &s, 4);
        put(out, at, bits, 4);
      }
      at += width;
    }
  }
  return out;
}

void write_file(const std::string& path, const std::vector<std::byte>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and the write then does nothing, so this one
  // check covers both.
  if (!f) throw std::runtime_error("cannot write " + path);
}

// With il_offset below 10 and xl_offset below 100 each position has its own value: offsets 1 and 3
// at sample 2 give 2103.
float volume_value(int il_offset, int xl_offset, int s) {
  return static_cast<float>(1000 * s + 100 * il_offset + xl_offset);
}

// Crosslines vary fastest. Coordinates are stored times ten to match the scalar: inline offset 1
// and crossline offset 2 store x = 10500 and y = 20125, meaning 1050.0 and 2012.5.
FileSpec regular_volume(int inlines, int crosslines, int samples, std::int32_t il0, std::int32_t xl0) {
  FileSpec spec;
  for (int i = 0; i < inlines; ++i) {
    for (int x = 0; x < crosslines; ++x) {
      TraceSpec t;
      t.inline_no = il0 + i;
      t.crossline_no = xl0 + x;
      t.coordinate_scalar = -10;
      t.x = (1000 + 25 * x) * 10;
      t.y = 20000 + 125 * i;
      for (int s = 0; s < samples; ++s) t.samples.push_back(volume_value(i, x, s));
      spec.traces.push_back(std::move(t));
    }
  }
  return spec;
}

}  // namespace oxa::parsers::segy::testing
