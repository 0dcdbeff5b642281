// Sample decoding: IBM floats at their exponent edges, every format's decoder,
// and the block decoder against the one-value decoder.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "nubo/segy/read_data.hpp"

namespace nubo::segy {
namespace {

// The exact value F * 16^(E-64) / 2^24 in double, rounded once to float.
float ibm_reference(std::uint32_t word) {
  // The low 24 bits are taken as a whole number, so the result still carries a factor of 2^24. The
  // -24 in the ldexp exponent below removes it.
  const double fraction = static_cast<double>(word & 0x00FFFFFFu);
  const int exponent = static_cast<int>((word >> 24) & 0x7F);
  // 16^(E-64) equals 2^(4E-256). For 0x42640000, E is 66 and the fraction 6553600, so the exponent
  // is 264 - 280 = -16 and 6553600 / 65536 gives 100. A double holds each such product exactly, so
  // nothing is rounded yet.
  const double magnitude = std::ldexp(fraction, 4 * exponent - 256 - 24);
  // The only rounding step. Magnitudes past the float range are expected to become infinity, and
  // tiny ones a subnormal or zero.
  const float f = static_cast<float>(magnitude);
  // The sign is applied last, as a negation, so a zero fraction with the sign bit set gives -0.0
  // and not 0.0.
  return (word & 0x80000000u) ? -f : f;
}

// Compares bit patterns because == takes -0.0 and 0.0 as equal, which would hide a lost sign.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// The words sit on the float range's edges. 0x1E100000 is 2^20 * 2^-160 = 2^-140, a subnormal
// float. 0x60FFFFFF is (2^24 - 1) * 2^104, exactly the largest float, and 0x61100000 is 2^20 *
// 2^108 = 2^128, the first power of two too large, hence infinity.
TEST(IbmFloat, GoldenWords) {
  const struct {
    std::uint32_t word;
    float value;
  } cases[] = {
      {0x42640000, 100.0f},
      {0xC276A000, -118.625f},
      {0x80000000, -0.0f},
      {0x00000000, 0.0f},
      {0x00000001, 0.0f},
      {0x7FFFFFFF, std::numeric_limits<float>::infinity()},
      {0xFFFFFFFF, -std::numeric_limits<float>::infinity()},
      {0x1E100000, std::ldexp(1.0f, -140)},
      {0x60FFFFFF, std::numeric_limits<float>::max()},
      {0x61100000, std::numeric_limits<float>::infinity()},
      {0x41100000, 1.0f},
      {0xC1100000, -1.0f},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_bits(ibm_to_f32(c.word), c.value)) << std::hex << c.word << " " << ibm_to_f32(c.word);
  }
}

// Every exponent with fractions that probe normalisation and rounding, the
// block decoder taking the same words in runs that mix fast and slow paths.
TEST(IbmFloat, EveryExponentAgainstReference) {
  // Fractions below 0x100000 have a zero leading hex digit, so they are not normalised. A 24-bit
  // fraction fits a float's significand, so bits are lost only where the result falls among the
  // subnormals or below. The odd and all-ones values probe that rounding.
  const std::uint32_t fractions[] = {0x000001, 0x000002, 0x00000F, 0x000010, 0x0000FF, 0x008000, 0x0FFFFF,
                                     0x100000, 0x100001, 0x7FFFFF, 0x800000, 0x800001, 0xFFFFFE, 0xFFFFFF,
                                     0x123456, 0x000003, 0x000005, 0x0C0000};
  std::vector<std::uint32_t> words;
  // 2 signs, 128 exponents and 18 fractions give 4608 words, ahead of the 100000 random ones.
  for (std::uint32_t sign : {0u, 0x80000000u})
    for (std::uint32_t e = 0; e < 128; ++e)
      for (std::uint32_t f : fractions) words.push_back(sign | (e << 24) | f);
  // The fixed seed gives the same words on each run, so a failure can be repeated.
  std::mt19937 random(20);
  for (int i = 0; i < 100000; ++i) words.push_back(static_cast<std::uint32_t>(random()));
  std::vector<std::byte> big_endian(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const float expected = ibm_reference(words[i]);
    ASSERT_TRUE(same_bits(ibm_to_f32(words[i]), expected)) << std::hex << words[i];
    // The most significant byte goes first: b = 0 shifts by 24, b = 3 by 0.
    for (std::size_t b = 0; b < 4; ++b) big_endian[i * 4 + b] = std::byte((words[i] >> (24 - 8 * b)) & 0xFF);
  }
  // Each word alone among ordinary ones, so that a whole block is decoded at
  // once unless that word is noticed.
  const auto decoder = convert_sample(SampleFormatCode::IbmFloat32, false);
  ASSERT_TRUE(decoder);
  std::vector<std::byte> run(300 * 4);
  // Fills the run with 0x42640000, which is 100.0. The two low bytes of each word are already zero
  // from the vector's construction.
  for (std::size_t i = 0; i < 300; ++i) {
    run[i * 4] = std::byte{0x42};
    run[i * 4 + 1] = std::byte{0x64};
  }
  std::vector<float> decoded(300);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The tested word starts in slot 10 (byte 40) and moves on by one slot per word, wrapping at
    // 1200 bytes, so i = 290 lands in slot 0. Over all the words it visits each of the 300 slots
    // many times.
    const std::size_t at = (i * 4 + 40) % 1200;
    // A fresh copy per word keeps the previous odd word from staying behind in the run.
    auto bytes = run;
    for (std::size_t b = 0; b < 4; ++b) bytes[at + b] = big_endian[i * 4 + b];
    decoder->decode_block(bytes, decoded);
    ASSERT_TRUE(same_bits(decoded[at / 4], ibm_reference(words[i]))) << std::hex << words[i];
    // The neighbour must still be 100, so special handling of one word may not spill over. The
    // remainder lets slot 299 check slot 0.
    ASSERT_EQ(decoded[(at / 4 + 1) % 300], 100.0f);
  }
  // Both flags get the same big-endian bytes and must give the same values: IBM words are read
  // big-endian whatever the byte-order flag says.
  for (bool le : {false, true}) {
    const auto either = convert_sample(SampleFormatCode::IbmFloat32, le);
    ASSERT_TRUE(either);
    std::vector<float> out(words.size());
    either->decode_block(big_endian, out);
    for (std::size_t i = 0; i < words.size(); ++i)
      ASSERT_TRUE(same_bits(out[i], ibm_reference(words[i]))) << std::hex << words[i] << " le " << le;
  }
}

// Takes plain numbers because std::byte has no implicit conversion from an integer.
std::vector<std::byte> raw(std::initializer_list<std::uint8_t> b) {
  std::vector<std::byte> out;
  for (auto v : b) out.push_back(std::byte{v});
  return out;
}

TEST(Decoders, OneValueOfEachFormat) {
  const float inf = std::numeric_limits<float>::infinity();
  // Several expected values are rounded. 0x01000001 is 16777217, halfway between two floats, and
  // goes to the even one, 16777216. The largest UInt32, 4294967295, becomes 2^32. 1e300 exceeds
  // the float range and becomes infinity.
  const struct {
    SampleFormatCode format;
    bool le;
    std::vector<std::byte> bytes;
    float value;
  } cases[] = {
      {SampleFormatCode::IbmFloat32, true, raw({0x42, 0x64, 0, 0}), 100.0f},
      {SampleFormatCode::Int32, true, raw({1, 0, 0, 0}), 1.0f},
      {SampleFormatCode::Int32, false, raw({0, 0, 0, 1}), 1.0f},
      {SampleFormatCode::Int32, false, raw({0x01, 0, 0, 0x01}), 16777216.0f},
      {SampleFormatCode::Int32, false, raw({0x80, 0, 0, 0}), -2147483648.0f},
      {SampleFormatCode::UInt32, false, raw({0xFF, 0xFF, 0xFF, 0xFF}), 4294967296.0f},
      {SampleFormatCode::Int16, false, raw({0xFF, 0xFE}), -2.0f},
      {SampleFormatCode::Int16, true, raw({0xFE, 0xFF}), -2.0f},
      {SampleFormatCode::UInt16, false, raw({0xFF, 0xFE}), 65534.0f},
      {SampleFormatCode::Int8, false, raw({0x80}), -128.0f},
      {SampleFormatCode::UInt8, true, raw({0xFF}), 255.0f},
      {SampleFormatCode::Int64, false, raw({0x80, 0, 0, 0, 0, 0, 0, 1}), -9.223372e18f},
      {SampleFormatCode::Int64, true, raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), -1.0f},
      {SampleFormatCode::UInt64, false, raw({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1.8446744e19f},
      {SampleFormatCode::Float32, false, raw({0x3F, 0xC0, 0, 0}), 1.5f},
      {SampleFormatCode::Float32, true, raw({0, 0, 0xC0, 0x3F}), 1.5f},
      {SampleFormatCode::Float64, false, raw({0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}), inf},  // 1e300
      {SampleFormatCode::Float64, true, raw({0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), 1.5f},
      {SampleFormatCode::Float64, false, raw({0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}), 0.1f},
  };
  for (const auto& c : cases) {
    const auto decoder = convert_sample(c.format, c.le);
    ASSERT_TRUE(decoder);
    // The call operator takes a whole byte range and checks its length against the format, so its
    // result has to be tested before it is read.
    const auto one = (*decoder)(c.bytes);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, c.value) << sample_format_name(c.format) << (c.le ? " LE" : " BE");
    // The wrong width is refused.
    auto longer = c.bytes;
    longer.push_back(std::byte{0});
    EXPECT_EQ((*decoder)(longer).error().message(), "could not convert slice to array");
  }
  // NaN cases stand apart from the table because NaN never equals itself and EXPECT_EQ would fail.
  const auto nan = (*convert_sample(SampleFormatCode::Float64, false))(raw({0x7F, 0xF8, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(std::isnan(*nan));
  const auto nan32 = (*convert_sample(SampleFormatCode::Float32, true))(raw({0, 0, 0xC0, 0x7F}));
  EXPECT_TRUE(std::isnan(*nan32));
}

// A plain value-by-value decoding, written apart from the library's.
double reference_value(SampleFormatCode format, bool le, const std::byte* p) {
  const std::size_t w = sample_width(format);
  std::uint64_t u = 0;
  // IBM samples count as big-endian even when le is set, the same rule the decoders follow.
  const bool big = format == SampleFormatCode::IbmFloat32 || !le;
  // Gathers the bytes into the low end of u. For two big-endian bytes FF FE the shifts are 8 and
  // 0, giving 0xFFFE, which the Int16 case below turns into -2.
  for (std::size_t i = 0; i < w; ++i) u |= std::uint64_t(std::to_integer<std::uint8_t>(p[i])) << (8 * (big ? w - 1 - i : i));
  switch (format) {
    case SampleFormatCode::IbmFloat32: return ibm_reference(static_cast<std::uint32_t>(u));
    case SampleFormatCode::Float32: return std::bit_cast<float>(static_cast<std::uint32_t>(u));
    case SampleFormatCode::Float64: return static_cast<float>(std::bit_cast<double>(u));
    case SampleFormatCode::Int8: return static_cast<std::int8_t>(u);
    case SampleFormatCode::Int16: return static_cast<std::int16_t>(u);
    // The 32- and 64-bit integers are cast straight to float. Returning them as double first would
    // round a large 64-bit value twice and could differ in the last bit from a single rounding.
    case SampleFormatCode::Int32: return static_cast<float>(static_cast<std::int32_t>(u));
    case SampleFormatCode::Int64: return static_cast<float>(static_cast<std::int64_t>(u));
    case SampleFormatCode::UInt32: return static_cast<float>(static_cast<std::uint32_t>(u));
    case SampleFormatCode::UInt64: return static_cast<float>(u);
    // Reached by UInt8 and UInt16 in this test: u already is the value, and a float holds it
    // exactly.
    default: return static_cast<double>(u);
  }
}

// The block and the one-value decoder agree with a plain decoding for random
// bytes, every format and byte order, at lengths around the vector widths.
TEST(Decoders, BlocksAgreeWithSingleValues) {
  std::mt19937 random(7);
  for (auto format : {SampleFormatCode::IbmFloat32, SampleFormatCode::Int32, SampleFormatCode::Int16,
                      SampleFormatCode::Float32, SampleFormatCode::Float64, SampleFormatCode::Int8,
                      SampleFormatCode::Int64, SampleFormatCode::UInt32, SampleFormatCode::UInt16,
                      SampleFormatCode::UInt64, SampleFormatCode::UInt8}) {
    for (bool le : {false, true}) {
      const auto decoder = convert_sample(format, le);
      ASSERT_TRUE(decoder);
      // Zero checks the empty block. 255, 256 and 257 lie on both sides of a power of two, so
      // leftover values after the last full group are covered too.
      for (std::size_t n : {0u, 1u, 7u, 33u, 255u, 256u, 257u, 1000u}) {
        std::vector<std::byte> in(n * decoder->width());
        // Random bytes also form NaNs in the floating formats. The checks below therefore accept
        // any NaN for a NaN and ask for equal bits otherwise.
        for (auto& b : in) b = std::byte(random() & 0xFF);
        std::vector<float> out(n);
        decoder->decode_block(in, out);
        for (std::size_t i = 0; i < n; ++i) {
          const auto one = static_cast<float>(reference_value(format, le, in.data() + i * decoder->width()));
          ASSERT_TRUE(same_bits(out[i], one) || (std::isnan(out[i]) && std::isnan(one)))
              << sample_format_name(format) << " " << le << " " << i;
          // Unlike the call operator, decode gets a bare pointer with no length, so the caller has
          // to supply width() readable bytes.
          const float single = decoder->decode(in.data() + i * decoder->width());
          ASSERT_TRUE(same_bits(single, one) || (std::isnan(single) && std::isnan(one)))
              << sample_format_name(format) << " " << le << " " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nubo::segy
