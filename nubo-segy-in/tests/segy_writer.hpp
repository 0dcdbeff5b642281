#pragma once
// Writes small SEG-Y files for the tests: one cube of traces in any sample
// format and byte order, with optional tape label and extended headers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nubo/segy/settings.hpp"

namespace nubo::segy::testing {

struct CubeLayout {
  SampleFormatCode format{SampleFormatCode::IbmFloat32};
  bool little_endian{false};
  int inlines{3};
  int crosslines{4};
  int samples{5};
  std::int32_t first_inline{100};
  std::int32_t first_crossline{20};
  bool fixed_length{true};
  bool ebcdic_text{true};
  std::optional<std::string> tape_label;  // 128 bytes of label text
  std::vector<std::string> extended_headers;
};

// The reference value of sample `s` of trace (il, xl), counted from 0; exact
// in every decodable format.
float reference_sample(SampleFormatCode format, int il, int xl, int s);
// The x and y written at bytes 181-188 (and 73-80) for trace (il, xl).
std::int32_t reference_x(int il, int xl);
std::int32_t reference_y(int il, int xl);

// One sample in the format's bytes.
std::vector<std::byte> encode_sample(SampleFormatCode format, bool little_endian, double value);
// IEEE value to the IBM word that holds it exactly (the tests only use such values).
std::uint32_t ibm_word(double value);

std::vector<std::byte> write_cube(const CubeLayout& cube);

// Byte-level helpers for damage tests: a field in the file's byte order at a 0-based offset.
void put_u16(std::vector<std::byte>& file, std::size_t offset, std::uint16_t v, bool little_endian);
void put_u32(std::vector<std::byte>& file, std::size_t offset, std::uint32_t v, bool little_endian);
// The offset of trace k's header in a file written by `write_cube`.
std::size_t trace_header_offset(const CubeLayout& cube, std::size_t k);

// Writes bytes to a file.
void write_file(const std::string& path, const std::vector<std::byte>& bytes);

}  // namespace nubo::segy::testing
