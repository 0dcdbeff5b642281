// The headers in front of the first trace: text blocks, tape label, binary
// header and their JSON forms.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "nubo/segy/convert_headers.hpp"

namespace nubo::segy {
namespace {

// The view carries its own length, so NUL bytes inside a std::string are copied too; the padding
// of the tape labels below depends on that.
std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::byte>(s[i]);
  return out;
}

TEST(TextHeader, EbcdicTableRowByRow) {
  // Row n: the translations of EBCDIC 0xn0 .. 0xnF.
  const char* rows[16] = {
      "00 01 02 03 85 09 86 7F 87 8D 8E 0B 0C 0D 0E 0F", "10 11 12 13 8F 0A 08 97 18 19 9C 9D 1C 1D 1E 1F",
      "80 81 82 83 84 92 17 1B 88 89 8A 8B 8C 05 06 07", "90 91 16 93 94 95 96 04 98 99 9A 9B 14 15 9E 1A",
      "20 A0 E2 E4 E0 E1 E3 E5 E7 F1 A2 2E 3C 28 2B 7C", "26 E9 EA EB E8 ED EE EF EC DF 21 24 2A 29 3B 5E",
      "2D 2F C2 C4 C0 C1 C3 C5 C7 D1 A6 2C 25 5F 3E 3F", "F8 C9 CA CB C8 CD CE CF CC 60 3A 23 40 27 3D 22",
      "D8 61 62 63 64 65 66 67 68 69 AB BB F0 FD FE B1", "B0 6A 6B 6C 6D 6E 6F 70 71 72 AA BA E6 B8 C6 A4",
      "B5 7E 73 74 75 76 77 78 79 7A A1 BF D0 5B DE AE", "AC A3 A5 B7 A9 A7 B6 BC BD BE DD A8 AF 5D B4 D7",
      "7B 41 42 43 44 45 46 47 48 49 AD F4 F6 F2 F3 F5", "7D 4A 4B 4C 4D 4E 4F 50 51 52 B9 FB FC F9 FA FF",
      "5C F7 53 54 55 56 57 58 59 5A B2 D4 D6 D2 D3 D5", "30 31 32 33 34 35 36 37 38 39 B3 DB DC D9 DA 9F",
  };
  for (std::size_t row = 0; row < 16; ++row) {
    for (std::size_t col = 0; col < 16; ++col) {
      // Each cell is two hex digits and a blank, so column col starts at col * 3. Row 12, column 1
      // reads 41: EBCDIC 0xC1 becomes ASCII A.
      const auto expected = static_cast<std::uint8_t>(std::stoul(std::string(rows[row] + col * 3, 2), nullptr, 16));
      EXPECT_EQ(EBCDIC_TO_ASCII[row * 16 + col], expected) << std::hex << row * 16 + col;
    }
  }
}

// A 3200-byte block: `head` then `fill` bytes.
std::vector<std::byte> block(std::vector<std::uint8_t> head, std::uint8_t fill) {
  std::vector<std::byte> out(3200, std::byte{fill});
  for (std::size_t i = 0; i < head.size(); ++i) out[i] = std::byte{head[i]};
  return out;
}

TEST(TextHeader, DecodingDecisions) {
  const std::string card = "C 1 CLIENT OXA";
  std::vector<std::uint8_t> ascii(card.begin(), card.end());
  std::vector<std::uint8_t> ascii_lines = ascii;
  ascii_lines.insert(ascii_lines.end(), {'\r', '\n', 'C', ' ', '2'});
  // The expected texts fix these rules: text ends at the first NUL, so xy loses the 3197 spaces
  // behind it; trailing spaces stay; a byte that decodes outside ASCII becomes U+FFFD. The control
  // byte 0x01 tips the choice to EBCDIC, where 'a' (0x61) reads as a slash, while NUL, CR and LF
  // do not.
  const struct {
    const char* name;
    std::vector<std::byte> bytes;
    bool ebcdic;
    std::string text;
  } cases[] = {
      {"printable ASCII", block(ascii, ' '), false, card + std::string(3200 - card.size(), ' ')},
      {"ASCII with line breaks", block(ascii_lines, ' '), false,
       "C 1 CLIENT OXA\r\nC 2" + std::string(3200 - 19, ' ')},
      {"ASCII padded with NUL", block(ascii, 0x00), false, card},
      {"ASCII not starting with C, with a NUL", block({'x', 'y', 0x00}, ' '), false, "xy"},
      {"EBCDIC C with NUL padding", block({0xC3, 0x40, 0xF1}, 0x00), true, "C 1"},
      {"EBCDIC letters", block({0xC1, 0xC2, 0xC3}, 0x40), true, "ABC" + std::string(3197, ' ')},
      {"EBCDIC 0x43 is a letter outside ASCII", block({0xC1, 0x43}, 0x00), true, "A\xEF\xBF\xBD"},
      {"ASCII C with a Latin-1 byte stays ASCII", block({'C', ' ', 0xB0}, 0x00), false, "C \xEF\xBF\xBD"},
      {"other control byte", block({'a', 0x01}, 0x00), true, std::string("/\x01")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_block_is_ebcdic(c.bytes), c.ebcdic) << c.name;
    EXPECT_EQ(decode_text_block(c.bytes), c.text) << c.name;
  }
  // An EBCDIC header of one card image and NUL padding is one 80-character line.
  auto card_image = block({}, 0x00);
  // Blanks first, then the C over the first of them; the other way round the loop would wipe it
  // out. The NUL bytes after the 80 are not part of the text.
  for (std::size_t i = 0; i < 80; ++i) card_image[i] = std::byte{0x40};
  card_image[0] = std::byte{0xC3};
  EXPECT_EQ(decode_text_block(card_image).size(), 80u);
}

TEST(TextHeader, TapeLabelTest) {
  // A label is expected only when the first byte is not a C in ASCII (0x43) or EBCDIC (0xC3) and
  // the byte at 128, just behind a label, is one. The last row has 128 bytes, so there is no byte
  // at 128 to look at.
  const struct {
    std::uint8_t first;
    std::uint8_t at128;
    std::size_t size;
    bool labelled;
  } cases[] = {
      {0x43, 0x43, 4000, false}, {0xC3, 0xC3, 4000, false}, {0x30, 0xC3, 4000, true},
      {0x30, 0x43, 4000, true},  {0x30, 0x40, 4000, false}, {0x30, 0x43, 128, false},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> file(c.size, std::byte{0});
    file[0] = std::byte{c.first};
    if (c.size > 128) file[128] = std::byte{c.at128};
    EXPECT_EQ(has_tape_label(file), c.labelled) << int(c.first) << " " << int(c.at128);
  }
  EXPECT_EQ(read_text_header(std::vector<std::byte>(128)).error().message(), "File is too short to be SEG-Y");
}

// The argument must be exactly ten bytes: it fills offsets 19 to 28, and another length would
// shift the fields behind it. The text ends after 109 bytes and is padded with NUL to the 128 of a
// label.
std::vector<std::byte> label_with_size(std::string_view ten) {
  std::string label = "0001" "1.0  " "RECORD" "0042";
  label += ten;
  label += "OXA       " "16 DEC 2026" "SERIAL000001" "RESERV" "EXTERNAL LBL" "RECORDING ENTITY ONE    " "EXTRA";
  label.resize(128, '\0');
  return bytes_of(label);
}

TEST(TapeLabel, MaximumBlockSize) {
  // Digits with an optional plus sign pass up to 4294967295, the largest unsigned 32-bit value;
  // blanks and a minus sign do not. UTF-8 faults count from the start of the field, not of the
  // label, and E2 as its last byte is incomplete even though more label bytes follow. Some
  // literals are split after a hex escape because digits behind it would be read as part of it.
  const struct {
    std::string field;
    std::string result;
  } cases[] = {
      {"0000032768", "32768"},
      {"+000032768", "32768"},
      {"4294967295", "4294967295"},
      {"4294967296", "Invalid header: number too large to fit in target type"},
      {"     32768", "Invalid header: invalid digit found in string"},
      {"32768     ", "Invalid header: invalid digit found in string"},
      {"-000000001", "Invalid header: invalid digit found in string"},
      {"00000\xC3\xA4""000", "Invalid header: invalid digit found in string"},
      {"0000\xFF" "00000", "invalid utf-8 sequence of 1 bytes from index 4"},
      {"0000\xE2\x82" "0000", "invalid utf-8 sequence of 2 bytes from index 4"},
      {"000000000\xE2", "incomplete utf-8 byte sequence from index 9"},
  };
  for (const auto& c : cases) {
    const auto label = parse_tape_label(label_with_size(c.field));
    EXPECT_EQ(label ? std::to_string(label->max_block_size) : label.error().message(), c.result) << c.field;
  }
}

TEST(TapeLabel, Json) {
  // The quote and the control byte put into the first field have to come out escaped, and extra,
  // which starts at offset 104, has to be empty when its first byte is NUL. The RESERV bytes do
  // not appear in the JSON.
  auto bytes = label_with_size("0000032768");
  bytes[0] = std::byte{'"'};
  bytes[1] = std::byte{0x01};
  bytes[104] = std::byte{0x00};  // extra: starts with NUL
  const auto label = parse_tape_label(bytes);
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(tape_label_to_json(*label).value(),
            R"({"storage_unit_seq_no":"\"\u000101","segy_revision_no":"1.0  ","storage_unit_structure":"RECORD",)"
            R"("binding_number":"0042","max_block_size":32768,"producing_organisation_code":"OXA       ",)"
            R"("creation_date":"16 DEC 2026","serial_number":"SERIAL000001","external_label":"EXTERNAL LBL",)"
            R"("recording_entity":"RECORDING ENTITY ONE    ","extra":""})");
}

// A binary header with a field written in either byte order.
struct BinBytes {
  std::vector<std::byte> bytes = std::vector<std::byte>(400, std::byte{0});
  // Set this before the first u16 or u32: bytes already written are not turned round.
  bool le = false;
  // Positions count from 1 in the whole file, so 3201 is the first byte of this header. u16(3225,
  // 5) writes offsets 24 and 25, with the 5 at 25 in big-endian order and at 24 in little-endian.
  BinBytes& u16(std::size_t position, std::uint16_t v) {
    const std::size_t o = position - 3201;
    bytes[o + (le ? 0 : 1)] = std::byte(v & 0xFF);
    bytes[o + (le ? 1 : 0)] = std::byte(v >> 8);
    return *this;
  }
  BinBytes& u32(std::size_t position, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
      bytes[position - 3201 + (le ? i : 3 - i)] = std::byte((v >> (8 * i)) & 0xFF);
    return *this;
  }
  // Writes the bytes in the order given, whatever le says, as the byte-order marker and the two
  // single revision bytes need.
  BinBytes& raw(std::size_t position, std::vector<std::uint8_t> v) {
    for (std::size_t i = 0; i < v.size(); ++i) bytes[position - 3201 + i] = std::byte{v[i]};
    return *this;
  }
};

BinBytes full_header(bool le) {
  BinBytes b;
  b.le = le;
  b.u32(3201, 1).u32(3205, 2).u32(3209, 3).u16(3213, 4).u16(3215, 5).u16(3217, 4000).u16(3219, 2000);
  // 0xFFFF at 3229 is -1 when signed and reads as Other; further down, 9 at 3239 and 7 at 3257
  // read as Invalid.
  b.u16(3221, 1500).u16(3223, 1501).u16(3225, 5).u16(3227, 6).u16(3229, 0xFFFF).u16(3231, 7);
  b.u16(3233, 8).u16(3235, 9).u16(3237, 10).u16(3239, 9).u16(3241, 11).u16(3243, 12).u16(3245, 13);
  // Code 1 means No at 3249 but Yes at 3251.
  b.u16(3247, 2).u16(3249, 1).u16(3251, 1).u16(3253, 3).u16(3255, 2).u16(3257, 7).u16(3259, 4);
  b.raw(3501, {2, 0}).u16(3503, 1).u16(3505, 0).u16(3511, 4);
  // Without the marker the header counts as big-endian, so only the little-endian form needs it.
  if (le) b.raw(3297, {4, 3, 2, 1});
  return b;
}

TEST(BinHeader, JsonInBothByteOrders) {
  for (bool le : {false, true}) {
    const auto h = parse_bin_header(full_header(le).bytes, {});
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->binary_flag_direction_is_le, le);
    const std::string json = bin_header_to_json(*h).value();
    // One expected text serves both byte orders; only the flag at its end differs.
    EXPECT_EQ(json,
              R"({"job_id":1,"line_number":2,"reel_number":3,"no_traces":4,"no_aux_traces":5,"sample_interval":4000,)"
              R"("sample_interval_original":2000,"no_samples":1500,"no_samples_original":1501,)"
              R"("sample_format_code":"Float32","ensemble_fold":6,"sorting_code":"Other","vertical_sum":7,)"
              R"("sweep_frequency_start":8,"sweep_frequency_end":9,"sweep_length":10,"sweep_type":"Invalid",)"
              R"("sweep_channel_trace_no":11,"sweep_taper_at_start":12,"sweep_taper_at_end":13,)"
              R"("taper_type":"Cosine2","correlated_traces":"No","binary_gain_recovered":"Yes",)"
              R"("amplitude_recovery_method":"Agc","measurement_system":"Feet","impulse_signal_polarity":"Invalid",)"
              R"("vibratory_polarity_code":"From113","segy_revision_number":[2,0],"fixed_length_trace_flag":"Yes",)"
              R"("extended_header_count":0,"time_basis_code":"CoordinatedUTC","binary_flag_direction_is_le":)" +
                  std::string(le ? "true" : "false") + "}");
  }
}

TEST(BinHeader, ByteOrderDecision) {
  // Of these markers only 4, 3, 2, 1 selects little-endian; all zeros or swapped pairs fall back
  // to big-endian. An override beats the marker in both directions.
  const struct {
    std::vector<std::uint8_t> marker;
    std::optional<bool> override_to_le;
    bool le;
  } cases[] = {
      {{4, 3, 2, 1}, std::nullopt, true},  {{1, 2, 3, 4}, std::nullopt, false}, {{0, 0, 0, 0}, std::nullopt, false},
      {{2, 1, 4, 3}, std::nullopt, false}, {{4, 3, 2, 1}, false, false},        {{0, 0, 0, 0}, true, true},
  };
  for (const auto& c : cases) {
    BinBytes b;
    b.le = c.le;
    // The fields are written in the order that should be chosen, so a wrong decision shows: 77
    // read the other way round is 19712.
    b.u16(3225, 1).u16(3221, 77).raw(3297, c.marker);
    SegySettings s;
    s.override_to_le = c.override_to_le;
    const auto h = parse_bin_header(b.bytes, s);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->binary_flag_direction_is_le, c.le);
    EXPECT_EQ(h->no_samples, 77);
  }
}

TEST(BinHeader, CodesAndErrors) {
  // An unknown sample format or fixed-length code stops the parse with an error, while an unknown
  // code in the other fields here becomes Invalid. The sorting code is signed: 0xFFFE is -2.
  const struct {
    const char* name;
    std::size_t position;
    std::uint16_t code;
    std::string result;
  } cases[] = {
      {"format 13", 3225, 13, "Could not parse source (13) to SampleFormatCode."},
      {"format 0", 3225, 0, "Could not parse source (0) to SampleFormatCode."},
      {"format 17", 3225, 17, "Could not parse source (17) to SampleFormatCode."},
      {"fixed length 2", 3503, 2, "Could not parse source (2) to FixedLengthTraces."},
      {"sorting -2", 3229, 0xFFFE, R"("sorting_code":"Invalid")"},
      {"sorting 11", 3229, 11, R"("sorting_code":"Invalid")"},
      {"sorting 9", 3229, 9, R"("sorting_code":"CommonConversionPoint")"},
      {"correlated 2", 3249, 2, R"("correlated_traces":"Yes")"},
      {"correlated 9", 3249, 9, R"("correlated_traces":"Invalid")"},
      {"gain 2", 3251, 2, R"("binary_gain_recovered":"No")"},
      {"units 3", 3255, 3, R"("measurement_system":"Invalid")"},
      {"time basis 9", 3511, 9, R"("time_basis_code":"Invalid")"},
      {"vibratory 9", 3259, 9, R"("vibratory_polarity_code":"Invalid")"},
  };
  for (const auto& c : cases) {
    BinBytes b;
    // Format 1 goes in first because a format code of zero is itself an error; the row's own code
    // comes second so that the format rows replace it.
    b.u16(3225, 1).u16(c.position, c.code);
    const auto h = parse_bin_header(b.bytes, {});
    const std::string text = h ? bin_header_to_json(*h).value() : h.error().message();
    EXPECT_NE(text.find(c.result), std::string::npos) << c.name << ": " << text;
  }
  EXPECT_EQ(parse_bin_header(std::vector<std::byte>(399), {}).error().message(),
            "Binary header length should be 400 but is 399");
}

TEST(BinHeader, Overrides) {
  BinBytes b;
  // Format 13 fails the parse in the test above, so success here shows that the override is used
  // in place of the stored code. Units code 1 likewise gives way to Feet, which is stored as 2.
  b.u16(3225, 13).u16(3255, 1);
  SegySettings s;
  s.override_trace_format = SampleFormatCode::Int16;
  s.override_coordinate_units = MeasurementSystem::Feet;
  const auto h = parse_bin_header(b.bytes, s);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->sample_format_code, SampleFormatCode::Int16);
  EXPECT_EQ(h->measurement_system, MeasurementSystem::Feet);
}

TEST(ExtendedHeaders, CountAndLength) {
  // A text header of 3200 bytes, a binary header of 400 and two extended blocks make 10000 bytes.
  // A third block would need 13200, hence the error about too many headers; the 100-byte file gets
  // the shorter message.
  std::vector<std::byte> file(3600 + 2 * 3200, std::byte{'x'});
  file[0] = std::byte{'C'};
  EXPECT_EQ(read_extended_headers(file, 0).value().size(), 0u);
  // A count of zero reads nothing, so even a 10-byte file is no error.
  EXPECT_EQ(read_extended_headers(std::vector<std::byte>(10), 0).value().size(), 0u);
  const auto two = read_extended_headers(file, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->at(1), std::string(3200, 'x'));
  EXPECT_EQ(read_extended_headers(file, 3).error().message(),
            "Mapped file is too short to be a SEG-Y file, or too many Extended Text Headers are counted");
  EXPECT_EQ(read_extended_headers(std::vector<std::byte>(100), 1).error().message(), "File is too short to be SEG-Y");
}

}  // namespace
}  // namespace nubo::segy
