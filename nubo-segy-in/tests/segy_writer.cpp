/*
 * Builds a complete SEG-Y image in memory and can store it on disk. write_cube asks
 * trace_header_offset for the total size, allocates that many zero bytes and then fills the text,
 * binary and trace headers and the samples in place through put_bytes. Sample values and
 * coordinates are pure functions of the trace and sample numbers, so a test can call the same
 * functions to learn what a reader should return. Offsets are 0-based and depend on the layout, so
 * a test must pass the same CubeLayout to write_cube and trace_header_offset.
 */
#include "segy_writer.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "nubo/segy/convert_headers.hpp"

namespace nubo::segy::testing {
namespace {

// Inverts the decoding table by searching for the first code that maps to the character. The cast
// to an unsigned byte keeps characters above 127 from comparing as negative numbers. A character
// without a code throws, so a bad text fails at once.
std::uint8_t ascii_to_ebcdic(char c) {
  for (int i = 0; i < 256; ++i)
    if (EBCDIC_TO_ASCII[static_cast<std::size_t>(i)] == static_cast<std::uint8_t>(c)) return static_cast<std::uint8_t>(i);
  throw std::logic_error("no EBCDIC code for a character");
}

// Overwrites width bytes of out, which must already reach offset + width. Only the low bytes of v
// are used: 0x1234 at width 2 becomes 12 34 big-endian and 34 12 little-endian.
void put_bytes(std::vector<std::byte>& out, std::size_t offset, std::uint64_t v, std::size_t width, bool le) {
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t shift = 8 * (le ? i : width - 1 - i);
    out[offset + i] = static_cast<std::byte>((v >> shift) & 0xFF);
  }
}

bool is_float_format(SampleFormatCode f) {
  return f == SampleFormatCode::IbmFloat32 || f == SampleFormatCode::Float32 || f == SampleFormatCode::Float64;
}

bool is_signed_format(SampleFormatCode f) {
  return f == SampleFormatCode::Int8 || f == SampleFormatCode::Int16 || f == SampleFormatCode::Int32 ||
         f == SampleFormatCode::Int64;
}

}  // namespace

float reference_sample(SampleFormatCode format, int il, int xl, int s) {
  // With indices from 0 the remainder stays within 0..96. Trace (1, 2), sample 3 gives 37 + 22 +
  // 15 = 74, which is 8.0 in float formats, 26 in signed and 224 in unsigned ones.
  const int base = (il * 37 + xl * 11 + s * 5) % 97;  // 0..96
  // The ranges suit the narrowest formats: quarters from -10.5 to 13.5 are exact in IBM and IEEE
  // floats, -48..48 fits Int8 and 150..246 fits UInt8. The unsigned values all exceed 127, so a
  // byte wrongly read as signed would come out negative.
  if (is_float_format(format)) return static_cast<float>(base) * 0.25f - 10.5f;
  if (is_signed_format(format)) return static_cast<float>(base - 48);
  return static_cast<float>(base + 150);
}

std::int32_t reference_x(int il, int xl) { return 123456789 + il * 1000 + xl; }
// Negative on purpose of the formula's start value, so the sign has to survive being written as an
// unsigned field.
std::int32_t reference_y(int il, int xl) { return -7654321 - il * 10 - xl * 3; }

// Scales the magnitude to m in [1/16, 1) and counts the powers of 16 in e, from a bias of 64. For
// 100, two divisions give m = 0.390625 and e = 66, the fraction is 6553600, and the word is
// 0x42640000.
std::uint32_t ibm_word(double value) {
  // Zero has to leave here, since multiplying it by 16 would never end the second loop. signbit is
  // needed because -0.0 == 0.0.
  if (value == 0.0) return std::signbit(value) ? 0x80000000u : 0;
  std::uint32_t sign = value < 0 ? 0x80000000u : 0;
  double m = std::fabs(value);
  int e = 64;
  while (m >= 1.0) {
    m /= 16.0;
    ++e;
  }
  while (m < 1.0 / 16.0) {
    m *= 16.0;
    --e;
  }
  const double fraction = std::ldexp(m, 24);
  // A remainder below the 24th fraction bit means the word would be rounded, and reference values
  // must be exact, so this throws.
  if (fraction != std::floor(fraction)) throw std::logic_error("value not exact as an IBM float");
  return sign | (static_cast<std::uint32_t>(e) << 24) | static_cast<std::uint32_t>(fraction);
}

std::vector<std::byte> encode_sample(SampleFormatCode format, bool le, double value) {
  std::vector<std::byte> out(sample_width(format));
  switch (format) {
    // Passes false instead of le: IBM words are stored big-endian even in a little-endian file, as
    // the decoder expects them.
    case SampleFormatCode::IbmFloat32: put_bytes(out, 0, ibm_word(value), 4, false); break;
    case SampleFormatCode::Float32: {
      std::uint32_t bits;
      const float f = static_cast<float>(value);
      std::memcpy(&bits, &f, 4);
      put_bytes(out, 0, bits, 4, le);
      break;
    }
    case SampleFormatCode::Float64: {
      std::uint64_t bits;
      std::memcpy(&bits, &value, 8);
      put_bytes(out, 0, bits, 8, le);
      break;
    }
    default: {
      // A negative value is sign-extended to 64 bits, and put_bytes keeps the low bytes, so -2 as
      // Int16 becomes 0xFFFE. One branch thus serves each integer width.
      const auto v = static_cast<std::int64_t>(value);
      put_bytes(out, 0, static_cast<std::uint64_t>(v), out.size(), le);
    }
  }
  return out;
}

void put_u16(std::vector<std::byte>& file, std::size_t offset, std::uint16_t v, bool le) { put_bytes(file, offset, v, 2, le); }
void put_u32(std::vector<std::byte>& file, std::size_t offset, std::uint32_t v, bool le) { put_bytes(file, offset, v, 4, le); }

std::size_t trace_header_offset(const CubeLayout& cube, std::size_t k) {
  // An optional 128-byte label, 3200 bytes of text and 400 of binary header, then 3200 per
  // extended header. In the default cube a trace takes 240 + 5 * 4 = 260 bytes, so trace 1 starts
  // at 3860.
  const std::size_t start = (cube.tape_label ? 128 : 0) + 3600 + 3200 * cube.extended_headers.size();
  return start + k * (240 + static_cast<std::size_t>(cube.samples) * sample_width(cube.format));
}

std::vector<std::byte> write_cube(const CubeLayout& cube) {
  const bool le = cube.little_endian;
  const std::size_t w = sample_width(cube.format);
  const std::size_t traces = static_cast<std::size_t>(cube.inlines * cube.crosslines);
  // Passing the number of traces as k gives the offset just past the last one, which is the file
  // size. Fields not written below stay zero.
  std::vector<std::byte> out(trace_header_offset(cube, traces), std::byte{0});
  std::size_t at = 0;
  if (cube.tape_label) {
    // A label over 128 bytes is cut and a shorter one leaves zeros, so the following offsets hold
    // either way.
    for (std::size_t i = 0; i < 128 && i < cube.tape_label->size(); ++i) out[i] = static_cast<std::byte>((*cube.tape_label)[i]);
    at = 128;
  }
  // Forty 80-column card images.
  for (int line = 0; line < 40; ++line) {
    std::string card = "C" + std::to_string(line + 1);
    card += line == 0 ? " TEST CUBE WRITTEN BY THE TESTS" : "";
    card.resize(80, ' ');
    for (std::size_t i = 0; i < 80; ++i) {
      const std::size_t o = at + static_cast<std::size_t>(line) * 80 + i;
      out[o] = static_cast<std::byte>(cube.ebcdic_text ? ascii_to_ebcdic(card[i]) : static_cast<std::uint8_t>(card[i]));
    }
  }
  const std::size_t bin = at + 3200;
  put_u32(out, bin + 0, 4711, le);                                     // job id
  put_u16(out, bin + 16, 4000, le);                                    // sample interval
  put_u16(out, bin + 20, static_cast<std::uint16_t>(cube.samples), le);
  put_u16(out, bin + 24, static_cast<std::uint16_t>(cube.format), le);
  put_u16(out, bin + 54, 1, le);                                       // metres
  put_u32(out, bin + 96, 16909060, le);                                // byte-order constant
  out[bin + 300] = std::byte{2};                                       // revision 2.0
  put_u16(out, bin + 302, cube.fixed_length ? 1 : 0, le);
  // This count has to match the blocks that trace_header_offset allows for, since a reader uses it
  // to find the first trace.
  put_u16(out, bin + 304, static_cast<std::uint16_t>(cube.extended_headers.size()), le);
  // The text is copied as given, without the EBCDIC conversion of the main header. Each block is
  // cut at 3200 bytes or left zero-filled.
  for (std::size_t e = 0; e < cube.extended_headers.size(); ++e)
    for (std::size_t i = 0; i < 3200 && i < cube.extended_headers[e].size(); ++i)
      out[bin + 400 + e * 3200 + i] = static_cast<std::byte>(cube.extended_headers[e][i]);

  for (int il = 0; il < cube.inlines; ++il) {
    for (int xl = 0; xl < cube.crosslines; ++xl) {
      // Crosslines vary fastest: with 4 crosslines, trace (2, 1) is number 9.
      const std::size_t k = static_cast<std::size_t>(il * cube.crosslines + xl);
      const std::size_t h = trace_header_offset(cube, k);
      put_u32(out, h + 0, static_cast<std::uint32_t>(k + 1), le);
      put_u32(out, h + 4, static_cast<std::uint32_t>(k + 1), le);
      put_u16(out, h + 28, 1, le);  // time-domain seismic
      // The coordinate scalar. A negative one is a divisor in SEG-Y, so a stored x of 123456789
      // stands for 1234567.89.
      put_u16(out, h + 70, static_cast<std::uint16_t>(-100), le);
      put_u32(out, h + 72, static_cast<std::uint32_t>(reference_x(il, xl)), le);
      put_u32(out, h + 76, static_cast<std::uint32_t>(reference_y(il, xl)), le);
      put_u16(out, h + 114, static_cast<std::uint16_t>(cube.samples), le);
      put_u16(out, h + 116, 4000, le);
      // Offsets 180, 184, 188 and 192 are the default x, y, inline and crossline positions in
      // SegySettings, so a cube can be read without overrides.
      put_u32(out, h + 180, static_cast<std::uint32_t>(reference_x(il, xl)), le);
      put_u32(out, h + 184, static_cast<std::uint32_t>(reference_y(il, xl)), le);
      put_u32(out, h + 188, static_cast<std::uint32_t>(cube.first_inline + il), le);
      put_u32(out, h + 192, static_cast<std::uint32_t>(cube.first_crossline + xl), le);
      for (int s = 0; s < cube.samples; ++s) {
        const auto bytes = encode_sample(cube.format, le, reference_sample(cube.format, il, xl, s));
        std::memcpy(out.data() + h + 240 + static_cast<std::size_t>(s) * w, bytes.data(), w);
      }
    }
  }
  return out;
}

void write_file(const std::string& path, const std::vector<std::byte>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One check covers both steps, because a stream that failed to open also stays failed through
  // the write.
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace nubo::segy::testing
