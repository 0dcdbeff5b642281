// Decoding data arrays and converting records into the model: number rules,
// Base64, compressed blocks with forged headers, and the conversion's checks.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "vav_id/xml/convert.hpp"
#include "vav_id/xml/decode.hpp"
#include "vav_id/xml/reader.hpp"
#include "xml_writer.hpp"

namespace vav_id::testing {
namespace {

using namespace xml;
using model::Compressor;
using model::DataBuffer;

DataArray array_of(XmlScalarType type, DataArrayFormat format, std::string text, std::uint32_t components = 1) {
  DataArray a;
  a.scalar_type = type;
  a.name = "values";
  a.number_of_components = components;
  a.format = format;
  if (!text.empty()) a.data.push_back({DataArrayItem::Text{std::move(text)}});
  return a;
}

std::expected<DataBuffer, ValidationError> decode(DataArray a, std::uint64_t tuples, const DecodeSettings& s = {},
                                                  const AppendedData* appended = nullptr) {
  auto f = data_array_to_buffer(std::move(a), tuples, appended, s);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::move(f->data);
}

std::string text_of(const ValidationError& e) { return display(e); }

TEST(DataArrayDecoding, AsciiNumbersFollowTheirTypes) {
  const struct {
    XmlScalarType type;
    std::string text;
    std::uint64_t tuples;
    std::variant<DataBuffer, std::string> result;  // values, or the error's text
  } cases[] = {
      {XmlScalarType::Int32, "1 2\t3\n-4", 2, buffer<std::int32_t>({1, 2, 3, -4})},
      {XmlScalarType::Int32, "1 2 3 4 5", 2, "Data array \"values\" has 5 elements, but should have 4"},
      {XmlScalarType::UInt8, "+7 255", 1, buffer<std::uint8_t>({7, 255})},
      {XmlScalarType::UInt8, "256", 1, "Failed to parse an int: number too large to fit in target type"},
      {XmlScalarType::UInt8, "-1", 1, "Failed to parse an int: invalid digit found in string"},
      {XmlScalarType::Int8, "-129", 1, "Failed to parse an int: number too small to fit in target type"},
      {XmlScalarType::Int16, "1 2 x", 1, "Failed to parse an int: invalid digit found in string"},
      {XmlScalarType::Float64, "1.5e3 -inf", 1, buffer<double>({1500.0, -HUGE_VAL})},
      {XmlScalarType::Float64, "1,5 2", 1, "Failed to parse a float: invalid float literal"},
      {XmlScalarType::Float32, "1e39 1e-50", 1, buffer<float>({HUGE_VALF, 0.0f})},
      {XmlScalarType::Float32, "", 0, buffer<float>({})},
      {XmlScalarType::Int32, "1\v2", 1, "Failed to parse an int: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto got = decode(array_of(c.type, DataArrayFormat::Ascii, c.text, 2), c.tuples);
    if (const auto* values = std::get_if<DataBuffer>(&c.result)) {
      ASSERT_TRUE(got) << c.text << ": " << text_of(got.error());
      EXPECT_EQ(*got, *values) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(text_of(got.error()), std::get<std::string>(c.result)) << c.text;
    }
  }
}

TEST(DataArrayDecoding, BinaryTextSkipsItsHeaderWordAndKeepsTheByteOrder) {
  // A header that disagrees with the data is not read; a byte short of an
  // element is dropped.
  const std::string floats = std::string("\x99\x99\x99\x99", 4) + element_bytes({"", XmlScalarType::Float32, 1, {1.5, -2, 4}}, model::ByteOrder::LittleEndian) + "\x01";
  auto got = decode(array_of(XmlScalarType::Float32, DataArrayFormat::Binary, base64(floats)), 3);
  ASSERT_TRUE(got) << text_of(got.error());
  EXPECT_EQ(*got, buffer<float>({1.5f, -2.0f, 4.0f}));

  const std::string one = base64(std::string("\0\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(decode(array_of(XmlScalarType::UInt32, DataArrayFormat::Binary, one), 1, {model::ByteOrder::BigEndian}),
            buffer<std::uint32_t>({1}));
  EXPECT_EQ(decode(array_of(XmlScalarType::UInt32, DataArrayFormat::Binary, one), 1, {model::ByteOrder::LittleEndian}),
            buffer<std::uint32_t>({16777216}));

  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {"AAAA\nAAAA", "Base64 decode error: Invalid symbol 10, offset 4."},
      {"AAAAA", "Base64 decode error: Invalid input length: 5"},
      {"AAB=", "Base64 decode error: Invalid last symbol 66, offset 2."},
      {"AA=A", "Base64 decode error: Invalid symbol 65, offset 3."},
      {"AAA", "Base64 decode error: Invalid padding"},
      {"AA==", "IO Error: failed to fill whole buffer"},
  };
  for (const auto& r : refused) {
    auto e = decode(array_of(XmlScalarType::UInt8, DataArrayFormat::Binary, r.text), 0);
    ASSERT_FALSE(e) << r.text;
    EXPECT_EQ(text_of(e.error()), r.error) << r.text;
  }
  EXPECT_FALSE(decode(array_of(XmlScalarType::UInt8, DataArrayFormat::Binary, ""), 0));
}

TEST(DataArrayDecoding, AppendedArraysAreCutByTheirOffsets) {
  // Five bytes behind an 8-byte header take 4 × ceil(13 / 3) = 20 characters;
  // the next array starts right behind them.
  const std::string first = base64(std::string(8, '\0') + "\x01\x02\x03\x04\x05");
  ASSERT_EQ(first.size(), 20u);
  AppendedData appended;
  appended.own(first + base64(std::string(8, '\0') + "\x09"));
  const DecodeSettings settings{model::ByteOrder::LittleEndian, XmlScalarType::UInt64};
  auto a = array_of(XmlScalarType::UInt8, DataArrayFormat::Appended, "");
  EXPECT_EQ(decode(a, 5, settings, &appended), buffer<std::uint8_t>({1, 2, 3, 4, 5}));
  a.offset = 20;
  EXPECT_EQ(decode(a, 1, settings, &appended), buffer<std::uint8_t>({9}));
  // Past the end of the block, or without one.
  a.offset = 21;
  EXPECT_FALSE(decode(a, 1, settings, &appended));
  a.offset = 0;
  EXPECT_FALSE(decode(a, 6, settings, &appended));
  EXPECT_EQ(text_of(decode(a, 1, settings).error()), "Invalid data format");
}

TEST(DataArrayDecoding, IndexListsConvertOnlyWhatFits) {
  EXPECT_FALSE(buffer_to_u64_list(buffer<std::int32_t>({1, -1})));
  EXPECT_EQ(buffer_to_u64_list(buffer<double>({3.99, -0.5})), (std::vector<std::uint64_t>{3, 0}));
  EXPECT_FALSE(buffer_to_u64_list(buffer<double>({std::nan("")})));
  EXPECT_FALSE(buffer_to_u64_list(DataBuffer{model::Bits{{1}}}));
  EXPECT_EQ(buffer_to_u8_list(buffer<std::uint16_t>({255})), (std::vector<std::uint8_t>{255}));
  EXPECT_FALSE(buffer_to_u8_list(buffer<std::uint16_t>({256})));
  EXPECT_FALSE(buffer_to_u8_list(buffer<std::int16_t>({-1})));
}

// A compressed array of `values` bytes with a header of our own making.
struct Forged {
  std::vector<std::uint32_t> header;  // nb, B, L, sizes...
  std::string data;                   // the compressed bytes
};

std::string words(const std::vector<std::uint32_t>& w) {
  std::string out;
  for (std::uint32_t v : w) out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}

std::string zlib(std::string_view bytes) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), 9);
  out.resize(size);
  return out;
}

TEST(CompressedBlocks, ABlockHeaderIsCheckedBeforeAnythingIsDecompressed) {
  const DecodeSettings zlib_settings{model::ByteOrder::LittleEndian, XmlScalarType::UInt32, Compressor::ZLib};
  const std::string block = zlib(std::string(100, '\x07'));
  const std::string zeros = zlib(std::string(1 << 20, '\0'));
  const auto s = static_cast<std::uint32_t>(block.size());
  const struct {
    std::string name;
    Forged forged;
    std::uint64_t values;
    std::string error;  // empty: it reads
  } cases[] = {
      {"sound", {{1, 100, 100, s}, block}, 100, ""},
      {"last_block_full", {{1, 100, 0, s}, block}, 100, ""},
      {"block_size_zero", {{1, 0, 100, s}, block}, 100, "IO Error: compressed block size 0"},
      {"count_beyond_the_text", {{4000000000u, 100, 100, s}, block}, 100, "IO Error: failed to fill whole buffer"},
      {"size_beyond_the_text", {{1, 100, 100, 4000000000u}, block}, 100, "IO Error: failed to fill whole buffer"},
      {"total_not_the_expected_size", {{1, 100, 60, s}, block}, 100,
       "Data array \"values\" has 60 elements, but should have 100"},
      {"huge_total", {{3, 0x7FFFFFFF, 0x7FFFFFFF, s, 0, 0}, block}, 100,
       "Data array \"values\" has 6442450941 elements, but should have 100"},
      {"no_blocks_but_values", {{0, 100, 10}, ""}, 100, "Data array \"values\" has 0 elements, but should have 100"},
      {"last_block_larger_than_block", {{1, 50, 100, s}, block}, 100,
       "IO Error: last compressed block larger than the block size"},
      {"bomb", {{1, 1u << 30, 1u << 30, static_cast<std::uint32_t>(zeros.size())}, zeros}, 1u << 30,
       "IO Error: compressed block expands beyond what its compressor can produce"},
      {"corrupt_stream", {{1, 100, 100, s}, std::string(block.size(), 'x')}, 100, "IO Error: corrupt deflate stream"},
      {"stream_shorter_than_its_chunk", {{1, 200, 200, s}, block}, 200, "Decompression error"},
  };
  for (const auto& c : cases) {
    const std::string text = base64(words(c.forged.header)) + base64(c.forged.data);
    auto got = decode(array_of(XmlScalarType::UInt8, DataArrayFormat::Binary, text), c.values, zlib_settings);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << text_of(got.error());
      EXPECT_EQ(got->size(), c.values) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(text_of(got.error()), c.error) << c.name;
    }
  }
}

TEST(CompressedBlocks, EachCompressorReportsAnEmptyBlockInItsOwnWay) {
  const std::string header = base64(words({1, 16, 16, 0})) + base64("");
  const struct {
    Compressor compressor;
    std::string error;
  } cases[] = {
      {Compressor::ZLib, "Decompression error"},
      {Compressor::LZMA, "IO Error: premature eof"},
      {Compressor::LZ4, "LZ4 decompression error: expected another byte, found none"},
  };
  for (const auto& c : cases) {
    auto got = decode(array_of(XmlScalarType::UInt8, DataArrayFormat::Binary, header), 16,
                      {model::ByteOrder::LittleEndian, XmlScalarType::UInt32, c.compressor});
    ASSERT_FALSE(got);
    EXPECT_EQ(text_of(got.error()), c.error);
  }
}

// Every block must inflate to exactly its place in the array: one that
// yields a byte more or a byte less than its chunk is refused, the first
// block or a later one, with each compressor's own text.
TEST(CompressedBlocks, EachBlockYieldsExactlyItsChunk) {
  std::string data(256, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  const std::string_view bytes(data);
  const auto block = [&](std::size_t from, std::size_t size, Compressor c) { return compress_block(bytes.substr(from, size), c); };
  const struct {
    const char* name;
    std::size_t first, second;  // bytes each block really holds; 100 declared each
  } shapes[] = {{"exact", 100, 100}, {"first_longer", 101, 99}, {"first_shorter", 99, 100}, {"last_longer", 100, 101},
                {"last_shorter", 100, 99}};
  const struct {
    Compressor compressor;
    std::string longer;  // the text for a block that yields more
  } compressors[] = {
      {Compressor::ZLib, "IO Error: corrupt deflate stream"},
      {Compressor::LZMA, "IO Error: corrupt xz stream"},
      {Compressor::LZ4, "LZ4 decompression error: provided output is too small for the decompressed data, actual 100, expected 101"},
  };
  for (const auto& c : compressors) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + " " + c.longer);
      const std::string first = block(0, shape.first, c.compressor), second = block(shape.first, shape.second, c.compressor);
      const std::string text = base64(words({2, 100, 100, static_cast<std::uint32_t>(first.size()),
                                             static_cast<std::uint32_t>(second.size())})) +
                               base64(first + second);
      auto got = decode(array_of(XmlScalarType::UInt8, DataArrayFormat::Binary, text), 200,
                        {model::ByteOrder::LittleEndian, XmlScalarType::UInt32, c.compressor});
      if (shape.first == 100 && shape.second == 100) {
        ASSERT_TRUE(got) << text_of(got.error());
        EXPECT_EQ(*got, DataBuffer{std::vector<std::uint8_t>(data.begin(), data.begin() + 200)});
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(text_of(got.error()), shape.first > 100 || shape.second > 100 ? c.longer : "Decompression error");
      }
    }
  }
}

TEST(CompressedBlocks, TenThousandFloatsInTwoBlocks) {
  ArrayText floats{"f", XmlScalarType::Float32, 1, {}};
  for (int i = 0; i < 10000; ++i) floats.values.push_back(i * 0.5);
  const XmlStyle style{Layout::Binary, Compressor::ZLib, XmlScalarType::UInt32, model::ByteOrder::LittleEndian, 32768};
  const std::string text = binary_text(floats, style);
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> header;
  ASSERT_TRUE(base64_decode(std::string_view(text).substr(0, 28), Base64Rules::Lenient, header));
  EXPECT_EQ(header[0], 2);                                   // blocks
  EXPECT_EQ(header[8] | header[9] << 8, 7232);               // last block
  auto got = decode_compressed_base64(scratch, text, 4, {model::ByteOrder::LittleEndian, XmlScalarType::UInt32, Compressor::ZLib}, 40000);
  ASSERT_TRUE(got) << text_of(got.error());
  EXPECT_EQ(bytes_to_buffer(*got, XmlScalarType::Float32, model::ByteOrder::LittleEndian).as<float>()->at(9999), 4999.5f);
}

// Arrays of more than 8 MiB are spread over threads, in their Base64 text and
// in their blocks: the values still come back in order, and a fault in a
// block in the middle is still found.
struct WideArray {
  const char* name;
  Compressor compressor;
  bool checked;  // the format checks what a block inflates to
};

class WideArrays : public ::testing::TestWithParam<WideArray> {
 protected:
  static constexpr int kCount = 3'000'000;
  static std::string text(Compressor compressor) {
    ArrayText floats{"f", XmlScalarType::Float32, 1, {}};
    floats.values.reserve(kCount);
    for (int i = 0; i < kCount; ++i) floats.values.push_back(i * 0.5);
    const XmlStyle style{Layout::Binary, compressor, XmlScalarType::UInt32, model::ByteOrder::LittleEndian, 32768};
    return binary_text(floats, style);
  }
  static DecodeSettings settings(Compressor compressor) {
    return {model::ByteOrder::LittleEndian, XmlScalarType::UInt32, compressor};
  }
};

TEST_P(WideArrays, DecodeInOrder) {
  const std::string t = text(GetParam().compressor);
  std::vector<std::uint8_t> scratch;
  auto got = decode_compressed_base64(scratch, t, 4, settings(GetParam().compressor), 4u * kCount);
  ASSERT_TRUE(got) << text_of(got.error());
  const DataBuffer values = bytes_to_buffer(*got, XmlScalarType::Float32, model::ByteOrder::LittleEndian);
  const auto& f = *values.as<float>();
  ASSERT_EQ(f.size(), std::size_t{kCount});
  for (int i = 0; i < kCount; i += 9973) ASSERT_EQ(f[std::size_t(i)], i * 0.5f) << i;
  EXPECT_EQ(f.back(), (kCount - 1) * 0.5f);
}

TEST_P(WideArrays, AFaultInTheMiddleIsFound) {
  const std::string sound = text(GetParam().compressor);
  std::vector<std::uint8_t> scratch;
  // A character that is no symbol: reported where the one-thread decode of
  // the data text reports it, in the first share, the middle or the tail.
  const std::size_t at = sound.size() / 2;
  for (const std::size_t where : {sound.size() / 8, at, sound.size() - 3}) {
    std::string bad_symbol = sound;
    bad_symbol[where] = '*';
    auto got = decode_compressed_base64(scratch, bad_symbol, 4, settings(GetParam().compressor), 4u * kCount);
    ASSERT_FALSE(got) << where;
    const auto* base64 = std::get_if<ValidationError::Base64Decode>(&got.error().value);
    ASSERT_NE(base64, nullptr) << text_of(got.error());
    const auto* invalid = std::get_if<Base64Error::InvalidByte>(&base64->payload.value);
    ASSERT_NE(invalid, nullptr) << text_of(got.error());
    EXPECT_EQ(invalid->byte, '*');
  }
  if (!GetParam().checked) return;
  // Damaged compressed data in a block in the middle.
  std::string damaged = sound;
  for (std::size_t k = at; k < at + 64; ++k) damaged[k] = damaged[k] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(decode_compressed_base64(scratch, damaged, 4, settings(GetParam().compressor), 4u * kCount));
}

INSTANTIATE_TEST_SUITE_P(Compressors, WideArrays,
                         ::testing::Values(WideArray{"zlib", Compressor::ZLib, true}, WideArray{"lz4", Compressor::LZ4, false},
                                           WideArray{"lzma", Compressor::LZMA, true}),
                         [](const ::testing::TestParamInfo<WideArray>& p) { return std::string(p.param.name); });

// A compressed array read a window of blocks at a time, onwards and then
// back, gives the whole decode's values, whatever the block size (one that
// cuts values in two among them), the byte order and the window; a damaged
// block in a later window fails there as the whole decode fails on it,
// the windows before it read.
struct WindowRead {
  const char* name;
  Compressor compressor;
  std::size_t block_size;
  model::ByteOrder order;
  std::uint64_t window_bytes;
  bool checked;  // the format checks what a block inflates to
};

class CompressedWindowReads : public ::testing::TestWithParam<WindowRead> {};

TEST_P(CompressedWindowReads, GiveTheWholeDecodesValues) {
  const WindowRead& w = GetParam();
  constexpr std::uint64_t kCount = 5000;
  ArrayText values{"values", XmlScalarType::Float64, 1, {}};
  for (std::uint64_t i = 0; i < kCount; ++i) values.values.push_back(0.25 * double(i) - 300);
  const std::string text =
      binary_text(values, {Layout::Binary, w.compressor, XmlScalarType::UInt32, w.order, w.block_size});
  const DecodeSettings settings{w.order, XmlScalarType::UInt32, w.compressor};
  const auto read_all = [&](const std::string& t) -> std::expected<std::vector<double>, std::string> {
    // The located array points into the record's text.
    const DataArray array = array_of(XmlScalarType::Float64, DataArrayFormat::Binary, t);
    auto located = compressed_array(array, kCount, nullptr, settings);
    if (!located) return std::unexpected(text_of(located.error()));
    CompressedWindows windows(*located, w.window_bytes);
    std::vector<double> out(kCount);
    for (const bool onwards : {true, false}) {
      for (std::uint64_t n = 0; n < kCount;) {
        const std::uint64_t i = onwards ? n : kCount - 1 - n;
        auto window = windows.at(i);
        if (!window) return std::unexpected(text_of(window.error()));
        EXPECT_TRUE(window->first <= i && i < window->first + window->count) << i;
        const auto* v = static_cast<const double*>(window->values);
        std::copy(v, v + window->count, out.begin() + static_cast<std::ptrdiff_t>(window->first));
        n += onwards ? window->first + window->count - i : i - window->first + 1;
      }
    }
    return out;
  };
  auto whole = decode(array_of(XmlScalarType::Float64, DataArrayFormat::Binary, text), kCount, settings);
  ASSERT_TRUE(whole) << text_of(whole.error());
  auto read = read_all(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, *whole->as<double>());
  if (!w.checked) return;
  // The compressed bytes of the last block spoilt, its symbols left sound.
  std::string damaged = text;
  const std::size_t end = damaged.find_last_not_of('=') + 1;
  for (std::size_t k = end - 12; k < end - 4; ++k) damaged[k] = damaged[k] == 'A' ? 'Q' : 'A';
  auto whole_damaged = decode(array_of(XmlScalarType::Float64, DataArrayFormat::Binary, damaged), kCount, settings);
  ASSERT_FALSE(whole_damaged);
  auto read_damaged = read_all(damaged);
  ASSERT_FALSE(read_damaged);
  EXPECT_EQ(read_damaged.error(), text_of(whole_damaged.error()));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CompressedWindowReads,
    ::testing::Values(WindowRead{"zlib_one_window", Compressor::ZLib, 1024, model::ByteOrder::LittleEndian,
                                 CompressedWindows::kWindowBytes, true},
                      WindowRead{"zlib_small_windows", Compressor::ZLib, 1024, model::ByteOrder::LittleEndian, 3000, true},
                      WindowRead{"xz_big_endian_block_a_window", Compressor::LZMA, 4096, model::ByteOrder::BigEndian, 1,
                                 true},
                      WindowRead{"lz4_blocks_cutting_values", Compressor::LZ4, 1001, model::ByteOrder::LittleEndian,
                                 5000, false},
                      WindowRead{"zlib_blocks_cutting_values_big_endian", Compressor::ZLib, 7,
                                 model::ByteOrder::BigEndian, 100, true}),
    [](const ::testing::TestParamInfo<WindowRead>& p) { return std::string(p.param.name); });

// Locating a compressed array refuses what the whole decode refuses, with
// its error, before a block is inflated.
TEST(CompressedBlocks, LocatingFailsAsTheWholeDecodeFails) {
  ArrayText floats{"f", XmlScalarType::Float32, 1, {}};
  for (int i = 0; i < 600; ++i) floats.values.push_back(i * 0.5);
  const std::string sound = binary_text(floats, {Layout::Binary, Compressor::ZLib, XmlScalarType::UInt32,
                                                 model::ByteOrder::LittleEndian, 512});
  const DecodeSettings settings{model::ByteOrder::LittleEndian, XmlScalarType::UInt32, Compressor::ZLib};
  const auto with = [&](std::size_t at, char c) {
    std::string t = sound;
    t[at] = c;
    return t;
  };
  const struct {
    const char* label;
    std::string text;
    std::uint64_t tuples;
  } cases[] = {
      {"declared count", sound, 601},
      {"header cut", sound.substr(0, 10), 600},
      {"data cut", sound.substr(0, sound.size() - 8), 600},
      {"symbol in a block", with(sound.size() / 2, '*'), 600},
      {"padding in a block", with(sound.size() / 2, '='), 600},
  };
  for (const auto& c : cases) {
    auto whole = decode(array_of(XmlScalarType::Float32, DataArrayFormat::Binary, c.text), c.tuples, settings);
    ASSERT_FALSE(whole) << c.label;
    const DataArray array = array_of(XmlScalarType::Float32, DataArrayFormat::Binary, c.text);
    auto located = compressed_array(array, c.tuples, nullptr, settings);
    std::string error;
    if (!located) {
      error = text_of(located.error());
    } else {
      CompressedWindows windows(*located);
      for (std::uint64_t i = 0; i < located->count && error.empty();) {
        auto window = windows.at(i);
        if (!window) error = text_of(window.error());
        else i = window->first + window->count;
      }
    }
    EXPECT_EQ(error, text_of(whole.error())) << c.label;
  }
}

// Arrays that declare 250 million points, 3 GB, whose blocks of zeros take a
// few megabytes at most: under an address space of 1 GiB the array is
// refused for want of memory, naming its size, before anything inflates.
[[noreturn]] void decode_bombs() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit limit{1u << 30, 1u << 30};
  setrlimit(RLIMIT_AS, &limit);
#endif
  constexpr std::uint64_t kTotal = 3'000'000'000;
  constexpr std::uint32_t kBlock = 32u << 20;
  constexpr std::uint32_t kBlocks = (kTotal + kBlock - 1) / kBlock;
  constexpr auto kLast = static_cast<std::uint32_t>(kTotal - std::uint64_t{kBlock} * (kBlocks - 1));
  int failures = 0;
  {
    const std::string zeros(kBlock, '\0');
    for (const Compressor c : {Compressor::LZMA, Compressor::ZLib, Compressor::LZ4}) {
      const std::string full = compress_block(zeros, c), last = compress_block(std::string_view(zeros).substr(0, kLast), c);
      std::vector<std::uint32_t> header{kBlocks, kBlock, kLast};
      header.insert(header.end(), kBlocks - 1, static_cast<std::uint32_t>(full.size()));
      header.push_back(static_cast<std::uint32_t>(last.size()));
      std::string packed;
      for (std::uint32_t b = 0; b + 1 < kBlocks; ++b) packed += full;
      packed += last;
      auto got = decode(array_of(XmlScalarType::Float32, DataArrayFormat::Binary, base64(words(header)) + base64(packed), 3),
                        250'000'000, {model::ByteOrder::LittleEndian, XmlScalarType::UInt32, c});
      const std::string want = "IO Error: cannot hold the 750000000 values (3000000000 bytes) of data array \"values\"";
      if (got || text_of(got.error()) != want) {
        std::fprintf(stderr, "compressor %d: %s\n", static_cast<int>(c), got ? "decoded" : text_of(got.error()).c_str());
        ++failures;
      }
    }
  }
  std::exit(failures == 0 ? 0 : 1);
}

// An xz block whose header claims 1 GiB but whose stream holds 64 KiB (of
// noise, so that the claim stays within what xz can expand to): the array
// is refused once the stream ends, having taken no more memory than the
// stream yielded.
[[noreturn]] void decode_an_overclaiming_xz_block() {
  std::string noise(64u << 10, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string packed = compress_block(noise, Compressor::LZMA);
  const std::string text = base64(words({1, 1u << 30, 1u << 30, static_cast<std::uint32_t>(packed.size())})) + base64(packed);
  auto got = decode(array_of(XmlScalarType::UInt8, DataArrayFormat::Binary, text), 1u << 30,
                    {model::ByteOrder::LittleEndian, XmlScalarType::UInt32, Compressor::LZMA});
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const bool refused = !got && text_of(got.error()) == "Decompression error";
  if (!refused || use.ru_maxrss > (256 << 10))
    std::fprintf(stderr, "%s, %ld KiB at most\n", got ? "decoded" : text_of(got.error()).c_str(), use.ru_maxrss);
  std::exit(refused && use.ru_maxrss <= (256 << 10) ? 0 : 1);
}

TEST(CompressedBlocksDeathTest, AnXzBlockTakesNoMoreMemoryThanItYields) {
  EXPECT_EXIT(decode_an_overclaiming_xz_block(), ::testing::ExitedWithCode(0), "");
}

TEST(CompressedBlocksDeathTest, AnArrayNoAllocationCanHoldIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory rules out RLIMIT_AS";
#endif
  EXPECT_EXIT(decode_bombs(), ::testing::ExitedWithCode(0), "");
}

// ---- Conversion ------------------------------------------------------------

std::expected<model::VtkDocument, XmlError> convert(const std::string& text) {
  auto record = read_vtk_file_record(as_bytes(text));
  if (!record) return std::unexpected(XmlError::Deserialization{record.error()});
  return vtk_file_to_document(std::move(*record));
}

std::string root(std::string_view type, std::string_view body) {
  return "<VTKFile type=\"" + std::string(type) + "\" version=\"0.1\" byte_order=\"LittleEndian\">" +
         std::string(body) + "</VTKFile>";
}

std::string ascii(std::string_view name, std::string_view type, std::string_view values, int components = 1) {
  return "<DataArray type=\"" + std::string(type) + "\" Name=\"" + std::string(name) + "\" NumberOfComponents=\"" +
         std::to_string(components) + "\" format=\"ascii\">" + std::string(values) + "</DataArray>";
}

TEST(XmlConversion, RefusesWhatCannotBecomeModelData) {
  const std::string points = "<Points>" + ascii("p", "Float32", "0 0 0 1 0 0", 3) + "</Points>";
  const struct {
    std::string name;
    std::string document;
    std::string error;
  } cases[] = {
      {"type_and_element_differ", root("PolyData", R"(<ImageData WholeExtent="0 0 0 0 0 0" Origin="0 0 0" Spacing="1 1 1"><Piece/></ImageData>)"),
       "Validation error: DataSetMismatch"},
      {"serial_type_over_parallel_element", root("UnstructuredGrid", R"(<PUnstructuredGrid GhostLevel="0"><PPoints><PDataArray type="Float32"/></PPoints><Piece Source="a.vtu"/></PUnstructuredGrid>)"),
       "Validation error: DataSetMismatch"},
      {"rectilinear_piece_without_coordinates", root("RectilinearGrid", R"(<RectilinearGrid WholeExtent="0 1 0 0 0 0"><Piece/></RectilinearGrid>)"),
       "Validation error: MissingCoordinates"},
      {"failing_point_data_array", root("PolyData", R"(<PolyData><Piece NumberOfPoints="2">)" + points +
                                                        "<PointData>" + ascii("a", "Int32", "1 2") + ascii("b", "Int32", "1 2 3") + ascii("c", "Int32", "5 6") +
                                                        "</PointData></Piece></PolyData>"),
       R"(Validation error: DataArraySizeMismatch { name: "b", expected: 2, actual: 3 })"},
      {"cell_type_15", root("UnstructuredGrid", R"(<UnstructuredGrid><Piece NumberOfPoints="2" NumberOfCells="1">)" + points +
                                                    "<Cells>" + ascii("connectivity", "Int32", "0 1") + ascii("offsets", "Int32", "2") + ascii("types", "Int32", "15") +
                                                    "</Cells></Piece></UnstructuredGrid>"),
       "Validation error: InvalidCellType(15)"},
      // Codes kept as they are stored: the first unknown one is reported.
      {"uint8_cell_types", root("UnstructuredGrid", R"(<UnstructuredGrid><Piece NumberOfPoints="2" NumberOfCells="3">)" + points +
                                                        "<Cells>" + ascii("connectivity", "Int32", "0 1 0 1 0 1") + ascii("offsets", "Int32", "2 4 6") + ascii("types", "UInt8", "3 16 15") +
                                                        "</Cells></Piece></UnstructuredGrid>"),
       "Validation error: InvalidCellType(16)"},
      {"cell_type_300", root("UnstructuredGrid", R"(<UnstructuredGrid><Piece NumberOfPoints="2" NumberOfCells="1">)" + points +
                                                     "<Cells>" + ascii("connectivity", "Int32", "0 1") + ascii("offsets", "Int32", "2") + ascii("types", "Int32", "300") +
                                                     "</Cells></Piece></UnstructuredGrid>"),
       "Validation error: InvalidDataFormat"},
      {"negative_offset", root("PolyData", R"(<PolyData><Piece NumberOfPoints="2" NumberOfLines="1">)" + points +
                                               "<Lines>" + ascii("connectivity", "Int32", "0 1") + ascii("offsets", "Int32", "-2") + "</Lines></Piece></PolyData>"),
       "Validation error: InvalidDataFormat"},
      {"points_without_count", root("PolyData", "<PolyData><Piece>" + points + "</Piece></PolyData>"),
       R"(Validation error: DataArraySizeMismatch { name: "p", expected: 0, actual: 6 })"},
      {"piece_without_points", root("UnstructuredGrid", "<UnstructuredGrid><Piece/></UnstructuredGrid>"),
       "Validation error: InvalidDataFormat"},
  };
  for (const auto& c : cases) {
    auto got = convert(c.document);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(display(got.error()), c.error) << c.name;
  }
}

TEST(XmlConversion, AFlatImageKeepsItsCells) {
  // 3 × 3 × 1 points: 4 cells; a single point along every axis: one cell.
  auto flat = convert(root("ImageData", R"(<ImageData WholeExtent="0 2 0 2 5 5" Origin="0 0 0" Spacing="1 1 1"><Piece>)"
                                        "<CellData>" + ascii("c", "Int8", "1 2 3 4") + "</CellData><PointData>" +
                                        ascii("p", "Int8", "1 2 3 4 5 6 7 8 9") + "</PointData></Piece></ImageData>"));
  ASSERT_TRUE(flat) << display(flat.error());
  const auto& piece = piece_of<model::DataSet::ImageData>(*flat);
  EXPECT_EQ(piece.extent, (model::Extent{model::Extent::Ranges{{0, 2}, {0, 2}, {5, 5}}}));
  EXPECT_EQ(array_at(piece.data.cell, 0).data, buffer<std::int8_t>({1, 2, 3, 4}));
  EXPECT_EQ(extent_cell_count({0, 0, 0, 0, 0, 0}), 1u);
  EXPECT_EQ(extent_cell_count({0, 4, 1, 0, 0, 0}), 0u);
  EXPECT_EQ(extent_point_count({0, 4, 1, 0, 0, 0}), 0u);
}

TEST(XmlConversion, BuildsPiecesRolesAndParallelMetaData) {
  using T = model::ElementType;
  const std::optional<std::string> v = "v", none;
  EXPECT_EQ(element_type_for_array(none, v, none, none, none, "v", 2), (T{T::Generic{2}}));
  EXPECT_EQ(element_type_for_array(none, none, none, none, v, "v", 4), (T{T::Generic{4}}));
  EXPECT_EQ(element_type_for_array(v, v, none, none, none, "v", 3), (T{T::Scalars{3, {}}}));
  EXPECT_EQ(element_type_for_array(none, none, none, v, none, "v", 9), (T{T::Tensors{}}));
  EXPECT_EQ(element_type_for_array(none, none, none, none, v, "v", 2), (T{T::TextureCoordinates{2}}));

  auto poly = convert(root("PolyData", R"(<PolyData><Piece NumberOfPoints="2" NumberOfVerts="2">)"
                                       "<Points>" + ascii("p", "Float64", "0 0 0 1 1 1", 3) + "</Points><Verts>" +
                                       ascii("offsets", "UInt8", "2 5") + ascii("connectivity", "Float32", "0 1 1 0 1") +
                                       "</Verts></Piece></PolyData>"));
  ASSERT_TRUE(poly) << display(poly.error());
  const auto& p = piece_of<model::DataSet::PolyData>(*poly);
  EXPECT_EQ(p.verts, (model::VertexNumbers{model::VertexNumbers::Offsets{{0, 1, 1, 0, 1}, {2, 5}}}));
  EXPECT_FALSE(p.lines);
  EXPECT_EQ(poly->title, "");
  EXPECT_EQ(poly->version, model::VtkVersion::xml(0, 1));

  auto grid = convert(root("UnstructuredGrid", "<UnstructuredGrid><Piece NumberOfPoints=\"1\"><Points>" +
                                                   ascii("p", "Float32", "1 2 3", 3) + "</Points></Piece></UnstructuredGrid>"));
  ASSERT_TRUE(grid) << display(grid.error());
  EXPECT_EQ(piece_of<model::DataSet::UnstructuredGrid>(*grid).cells,
            (model::CellArray{model::VertexNumbers{model::VertexNumbers::Offsets{}}, {}}));

  auto parallel = convert(root("PImageData", R"(<PImageData GhostLevel="1" WholeExtent="0 3 0 0 0 0" Origin="1 2 3" Spacing="1 1 1">)"
                                             R"(<PCellData Scalars="s"><PDataArray type="Int16" Name="s"/></PCellData>)"
                                             R"(<Piece Source="a.vti" Extent="0 1 0 0 0 0"/><Piece Source="b.vti"/></PImageData>)"));
  ASSERT_TRUE(parallel) << display(parallel.error());
  const auto& image = std::get<model::DataSet::ImageData>(parallel->data.value);
  ASSERT_TRUE(image.meta);
  const auto& meta = std::get<model::DataSetMetaData::ImageData>(image.meta->value);
  EXPECT_EQ(meta.ghost_level, 1u);
  EXPECT_TRUE(meta.attributes.point_data.empty());
  EXPECT_EQ(meta.attributes.cell_data,
            (std::vector<model::ArrayMetaData>{{"s", T{T::Scalars{1, {}}}, model::ScalarType::I16}}));
  ASSERT_EQ(image.pieces.size(), 2u);
  const auto& second = std::get<model::DataSetPiece<model::ImageDataPiece>::Source>(image.pieces[1].value);
  EXPECT_EQ(second.path, "b.vti");
  EXPECT_FALSE(second.extent);
}

}  // namespace
}  // namespace vav_id::testing

namespace vav_id::testing {
namespace {

// An xz block whose header asks for a 4 GiB dictionary: the decoder's memory
// limit refuses it before anything is allocated.
TEST(CompressedBlocks, AnXzBlockAskingForTooMuchMemoryIsRefused) {
  const std::string plain(64, 'a');
  std::string xz(1024, '\0');
  std::size_t size = 0;
  ASSERT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(plain.data()),
                                    plain.size(), reinterpret_cast<std::uint8_t*>(xz.data()), &size, xz.size()),
            LZMA_OK);
  xz.resize(size);
  const auto decode_xz = [&](const std::string& stream) {
    const std::string text = base64(words({1, 64, 64, static_cast<std::uint32_t>(stream.size())})) + base64(stream);
    return decode(array_of(XmlScalarType::UInt8, DataArrayFormat::Binary, text), 64,
                  {model::ByteOrder::LittleEndian, XmlScalarType::UInt32, Compressor::LZMA});
  };
  ASSERT_TRUE(decode_xz(xz));

  // Block header after the 12-byte stream header: its size, flags, sizes,
  // then the LZMA2 filter (id 0x21, one property byte: the dictionary size).
  const std::size_t header = 12, header_size = (static_cast<std::uint8_t>(xz[header]) + 1) * 4;
  const std::size_t filter = xz.find(std::string("\x21\x01", 2), header);
  ASSERT_LT(filter, header + header_size);
  xz[filter + 2] = 40;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(xz.data() + header), static_cast<uInt>(header_size - 4));
  for (int i = 0; i < 4; ++i) xz[header + header_size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  auto refused = decode_xz(xz);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "IO Error: xz stream needs more memory than allowed");
}


// Decoded text and the first fault of broken text, whichever symbol of a
// long text it lies in.
TEST(Base64Text, DecodesOrNamesTheFirstFault) {
  const std::string long_text = std::string(4000, 'A');
  struct Case {
    std::string text;
    std::expected<std::string, Base64Error> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"TW!u", std::unexpected(Base64Error(Base64Error::InvalidByte{2, '!'}))},
      {long_text + "A\nAA", std::unexpected(Base64Error(Base64Error::InvalidByte{4001, '\n'}))},
      {"TWE=x", std::unexpected(Base64Error(Base64Error::InvalidByte{4, 'x'}))},
      {"TWFuT", std::unexpected(Base64Error(Base64Error::InvalidLength{5}))},
      {"TWE", std::unexpected(Base64Error(Base64Error::InvalidPadding{}))},
      {"TR==", std::unexpected(Base64Error(Base64Error::InvalidLastSymbol{1, 'R'}))},
  };
  for (const auto& c : cases) {
    // The check that comes before a decode into place agrees with it.
    auto checked = base64_check(c.text, Base64Rules::Strict);
    ASSERT_EQ(checked.has_value(), c.want.has_value()) << c.text.substr(0, 16);
    if (checked) EXPECT_EQ(*checked, c.want->size()) << c.text;
    else EXPECT_EQ(checked.error(), c.want.error()) << c.text.substr(0, 16);
    std::vector<std::uint8_t> out{7};
    auto r = base64_decode(c.text, Base64Rules::Strict, out);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.text.substr(0, 16);
    if (r) {
      EXPECT_EQ(std::string(out.begin() + 1, out.end()), *c.want) << c.text;
      EXPECT_EQ(out.front(), 7) << "appends";
    } else {
      EXPECT_EQ(r.error(), c.want.error()) << c.text.substr(0, 16);
    }
  }
}

// Any stretch of a long text decodes to the same bytes as the whole text,
// wherever it starts and ends within a group, across the decoder's blocks.
TEST(Base64Text, DecodesAnyStretchInPlace) {
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
  const std::string text = base64(bytes.substr(0, 99998));
  std::vector<std::uint8_t> whole;
  ASSERT_TRUE(base64_decode(text, Base64Rules::Strict, whole));
  ASSERT_EQ(base64_check(text, Base64Rules::Strict), whole.size());
  std::vector<std::uint8_t> scratch;
  const std::pair<std::size_t, std::size_t> stretches[] = {{0, 99998}, {1, 5}, {2, 49151}, {4, 99994}, {49150, 3},
                                                           {99995, 3}, {99997, 1}, {0, 0}};
  for (const auto& [first, count] : stretches) {
    std::vector<std::uint8_t> got(count + 1, 0xAB);
    base64_decode_range(text, first, count, got.data(), scratch);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(count), whole.begin() + std::ptrdiff_t(first)))
        << first << "+" << count;
    EXPECT_EQ(got.back(), 0xAB) << "nothing written past the stretch, " << first << "+" << count;
  }
}

}  // namespace
}  // namespace vav_id::testing
