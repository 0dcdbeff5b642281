// Opening files written by the test writer: every sample format in both byte
// orders, the trace index and its damage cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>

#include "nubo/segy/memory_map.hpp"
#include "nubo/segy/read_data.hpp"
#include "segy_writer.hpp"

namespace nubo::segy {
namespace {

using testing::CubeLayout;
using testing::write_cube;

// The opened file reads headers and samples out of the given bytes, so the vector has to outlive
// it wherever those are read. A temporary will do only when a test looks at the error or at the
// index.
std::expected<SegyFile, SegyReadError> open_bytes(const std::vector<std::byte>& bytes, const SegySettings& s = {}) {
  return SegyFile::open(ByteSource::from_memory(bytes), s);
}

// An unexpected success yields "<opened>", so a comparison with an error text fails with a
// readable difference, and error() isn't touched on a result that holds a file.
std::string error_of(const std::expected<SegyFile, SegyReadError>& r) {
  return r ? std::string("<opened>") : r.error().message();
}

struct FormatCase {
  SampleFormatCode format;
  bool little_endian;
};

// Test names have to be unique and made of letters, digits and underscores. The suffix separates
// the two byte orders of one format.
std::string format_case_name(const ::testing::TestParamInfo<FormatCase>& info) {
  return std::string(sample_format_name(info.param.format)) + (info.param.little_endian ? "_LE" : "_BE");
}

// Eleven formats in two byte orders give 22 cases. FixPoint32, Int24 and UInt24 are left out
// because their samples can't be decoded; UndecodedFormatsOpenButRefuseSamples covers them.
std::vector<FormatCase> decodable_formats() {
  std::vector<FormatCase> out;
  for (auto f : {SampleFormatCode::IbmFloat32, SampleFormatCode::Int32, SampleFormatCode::Int16,
                 SampleFormatCode::Float32, SampleFormatCode::Float64, SampleFormatCode::Int8,
                 SampleFormatCode::Int64, SampleFormatCode::UInt32, SampleFormatCode::UInt16,
                 SampleFormatCode::UInt64, SampleFormatCode::UInt8})
    for (bool le : {false, true}) out.push_back({f, le});
  return out;
}

// The fixture holds no state; it exists to carry the parameter type to TEST_P.
class ReferenceCube : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ReferenceCube, ReadsBackEqual) {
  CubeLayout cube;
  cube.format = GetParam().format;
  cube.little_endian = GetParam().little_endian;
  cube.samples = 37;  // more than one decode block's worth of lanes, plus a tail
  const auto bytes = write_cube(cube);
  const auto file = open_bytes(bytes);
  ASSERT_TRUE(file) << file.error().message();
  // Both byte orders are opened with the same default settings, so the order has to be found from
  // the bytes themselves.
  EXPECT_EQ(file->bin_header.binary_flag_direction_is_le, cube.little_endian);
  EXPECT_EQ(file->bin_header.sample_format_code, cube.format);
  EXPECT_EQ(file->text_header.substr(0, 34), "C1 TEST CUBE WRITTEN BY THE TESTS ");
  EXPECT_EQ(file->text_header.size(), 3200u);
  ASSERT_EQ(file->traces.size(), 12u);
  ASSERT_EQ(file->trace_map.size(), 12u);
  // One buffer serves all twelve traces, so each read has to replace the contents and set the size
  // anew.
  std::vector<float> buffer;
  for (int il = 0; il < cube.inlines; ++il) {
    for (int xl = 0; xl < cube.crosslines; ++xl) {
      // The map goes from inline and crossline number to a trace id. The same id indexes traces
      // and is what trace_header() takes. A missing key throws, which also fails the test.
      const auto id = file->trace_map.at({100 + il, 20 + xl});
      const auto& t = file->traces[id];
      const auto header = file->trace_header(id).value();
      EXPECT_EQ(header.x_ensemble, testing::reference_x(il, xl));
      EXPECT_EQ(header.y_ensemble, testing::reference_y(il, xl));
      EXPECT_EQ(header.source_x, testing::reference_x(il, xl));
      // The scalar is reported beside the coordinates and isn't applied to them.
      EXPECT_EQ(header.coordinate_scalar, -100);
      EXPECT_EQ(header.trace_identification_code, TraceIdentificationCode::TimeDomainSeismic);
      ASSERT_TRUE(read_trace_data_into(*file, t, buffer));
      // This has to stop the test on a wrong size, because the loop below indexes the buffer
      // without a check.
      ASSERT_EQ(buffer.size(), 37u);
      for (int s = 0; s < cube.samples; ++s) {
        const float expected = testing::reference_sample(cube.format, il, xl, s);
        // The comparison is exact, with no tolerance: the bulk read here and the single-sample
        // read below must both give the very float the reference computes.
        EXPECT_EQ(buffer[static_cast<std::size_t>(s)], expected) << il << "/" << xl << "/" << s;
        EXPECT_EQ(read_trace_sample(*file, t, static_cast<std::uint64_t>(s)).value(), expected);
      }
    }
  }
  // The pair holds the ids of the traces with the lowest and highest inline, not the inline
  // numbers, so the numbers are fetched through the headers.
  const auto inl = min_max_inline_trace_ids(*file);
  ASSERT_TRUE(inl);
  EXPECT_EQ(file->trace_header(inl->first).value().inline_no, 100);
  EXPECT_EQ(file->trace_header(inl->second).value().inline_no, 102);
  const auto xl = min_max_crossline_trace_ids(*file);
  ASSERT_TRUE(xl);
  EXPECT_EQ(file->trace_header(xl->first).value().crossline_no, 20);
  EXPECT_EQ(file->trace_header(xl->second).value().crossline_no, 23);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, ReferenceCube, ::testing::ValuesIn(decodable_formats()), format_case_name);

// An undecodable format must not stop the file from opening, since headers and trace positions
// need only the sample width. The refusal comes when samples are read, with the same message from
// both read functions.
TEST(OpenFile, UndecodedFormatsOpenButRefuseSamples) {
  const struct {
    SampleFormatCode format;
    const char* message;
  } cases[] = {
      {SampleFormatCode::FixPoint32, "Bit conversion failed: FixPoint32 are obsolete."},
      {SampleFormatCode::Int24, "Bit conversion failed: Parsing of 24-bit integers is not implemented."},
      {SampleFormatCode::UInt24, "Bit conversion failed: Parsing of 24-bit integers is not implemented."},
  };
  for (const auto& c : cases) {
    CubeLayout cube;
    cube.format = c.format;
    const auto bytes = write_cube(cube);
    const auto file = open_bytes(bytes);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(file->traces.size(), 12u);
    // The default cube has 5 samples per trace, so this is 20 bytes for FixPoint32 and 15 for the
    // 24-bit formats.
    EXPECT_EQ(file->traces[0].data_len, 5 * sample_width(c.format));
    EXPECT_EQ(read_trace_data(*file, file->traces[0]).error().message(), c.message);
    EXPECT_EQ(read_trace_sample(*file, file->traces[0], 0).error().message(), c.message);
  }
}

TEST(OpenFile, TapeLabelAndExtendedHeaders) {
  CubeLayout cube;
  // The pieces add up to the 128 bytes of a tape label: 4 + 5 + 6 + 4 + 10 + 99. The block size is
  // the ten-character field, whose sign and leading zeros must parse to 32768.
  cube.tape_label = std::string("0001") + "1.0  " + "RECORD" + "0000" + "+000032768" + std::string(99, ' ');
  cube.extended_headers = {std::string(3200, 'E'), "((SEG: EndText))"};
  cube.ebcdic_text = false;
  const auto bytes = write_cube(cube);
  const auto file = open_bytes(bytes);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->tape_label);
  EXPECT_EQ(file->tape_label->max_block_size, 32768u);
  ASSERT_EQ(file->extended_headers.size(), 2u);
  // A header filled to all 3200 characters comes back whole, while the short one below comes back
  // without padding.
  EXPECT_EQ(file->extended_headers[0], std::string(3200, 'E'));
  EXPECT_EQ(file->extended_headers[1], "((SEG: EndText))");
  ASSERT_EQ(file->traces.size(), 12u);
  // Trace 5 is inline 1, crossline 1 of a cube with 4 crosslines. Its sample is right only if the
  // label and both extended headers were counted into the start of the traces.
  EXPECT_EQ(read_trace_data(*file, file->traces[5]).value()[2], testing::reference_sample(cube.format, 1, 1, 2));
}

TEST(OpenFile, FromPathAndDescriptor) {
  // The process id keeps test runs that go on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("nubo_segy_open_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "cube.sgy").string();
  testing::write_file(path, write_cube(CubeLayout{}));
  const auto by_path = SegyFile::open_path(path, {});
  ASSERT_TRUE(by_path) << by_path.error().message();
  EXPECT_EQ(by_path->traces.size(), 12u);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto by_fd = SegyFile::open_fd(fd, {});
  ASSERT_TRUE(by_fd) << by_fd.error().message();
  // The file keeps working after a move; the mapping moves with it.
  SegyFile moved = std::move(*by_fd);
  // Trace 11 is the last one, so this reads near the far end of the moved mapping and compares it
  // with the independent one opened by path.
  EXPECT_EQ(read_trace_data(moved, moved.traces[11]).value(), read_trace_data(*by_path, by_path->traces[11]).value());

  EXPECT_EQ(error_of(SegyFile::open_path(dir / "missing.sgy", {})),
            "Could not create file map: No such file or directory");
  const auto missing = SegyFile::open_path(dir / "missing.sgy", {});
  // The system error is kept beside the text, so a caller can recognise a missing file without
  // parsing the message.
  ASSERT_TRUE(missing.error().cause());
  EXPECT_EQ(*missing.error().cause(), std::make_error_code(std::errc::no_such_file_or_directory));
  // A directory can be opened for reading, so here the failure has to come from open_fd and not
  // from ::open.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(error_of(SegyFile::open_fd(dir_fd, {})), "Could not create file map: Invalid argument");
  // 3840 bytes is 3200 of text header, 400 of binary header and 240 of one trace header, with not
  // a byte more. This is the longest file still refused as too short.
  testing::write_file((dir / "short.sgy").string(), std::vector<std::byte>(3840, std::byte{0x40}));
  const auto too_short = map_segy_file(::open((dir / "short.sgy").c_str(), O_RDONLY));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "File is too short to be SEG-Y");
  // A zero length can't be mapped, yet the expected error speaks of the length and not of a failed
  // mapping.
  testing::write_file((dir / "empty.sgy").string(), {});
  EXPECT_EQ(error_of(SegyFile::open_path(dir / "empty.sgy", {})), "File is too short to be SEG-Y");
  // Files opened above are still alive here. On POSIX, removing a file leaves its existing
  // mappings valid.
  std::filesystem::remove_all(dir);
}

// A fixed-length Int32 file without tape label whose size is set by hand.
std::vector<std::byte> bare_file(std::size_t size, std::uint16_t samples, bool fixed = true) {
  CubeLayout cube;
  cube.format = SampleFormatCode::Int32;
  // A single trace makes the natural size 3600 + 240 + 4 * samples bytes.
  cube.inlines = 1;
  cube.crosslines = 1;
  cube.samples = samples;
  cube.fixed_length = fixed;
  auto bytes = write_cube(cube);
  // Resizing cuts or extends with zeros. With 1 sample the 3844 bytes are cut to 3841; with 0
  // samples the 3840 bytes grow by one.
  bytes.resize(size, std::byte{0});
  return bytes;
}

TEST(OpenFile, LengthLimits) {
  EXPECT_EQ(error_of(open_bytes(bare_file(3840, 0))), "File is too short to be SEG-Y");
  // 128 bytes is just the length of a tape label, and the cut falls inside the text header.
  EXPECT_EQ(error_of(open_bytes(bare_file(128, 0))), "File is too short to be SEG-Y");
  // 3841 bytes: one trace of no samples fits; with one 4-byte sample none does.
  auto none = open_bytes(bare_file(3841, 0));
  ASSERT_TRUE(none) << none.error().message();
  // The 241 bytes after the file headers hold one 240-byte trace, and the byte left over is
  // ignored.
  EXPECT_EQ(none->traces.size(), 1u);
  EXPECT_EQ(none->traces[0].data_len, 0u);
  auto one = open_bytes(bare_file(3841, 1));
  ASSERT_TRUE(one) << one.error().message();
  // A trace now takes 244 bytes and only 241 are there. The file still opens, with an empty index,
  // so callers can't take a first trace for granted.
  EXPECT_EQ(one->traces.size(), 0u);
  // Without traces there is no lowest or highest, and the result is empty rather than a pair of
  // ids.
  EXPECT_FALSE(min_max_inline_trace_ids(*one));
  EXPECT_FALSE(min_max_crossline_trace_ids(*one));
}

TEST(OpenFile, ShortLastTrace) {
  CubeLayout cube;
  auto fixed = write_cube(cube);
  // One missing byte makes the twelfth trace incomplete. With fixed-length traces it is dropped
  // without an error and the eleven whole ones remain.
  fixed.pop_back();
  const auto f = open_bytes(fixed);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->traces.size(), 11u);

  // With variable lengths the same missing byte is an error for the whole file, not a dropped
  // trace.
  cube.fixed_length = false;
  auto variable = write_cube(cube);
  variable.pop_back();
  EXPECT_EQ(error_of(open_bytes(variable)), "Last trace incomplete: File may be corrupt.");
}

// A Float32 coordinate of 1.5e10 in the x field of trace k does not fit 32 bits.
void spoil_coordinate(std::vector<std::byte>& bytes, const CubeLayout& cube, std::size_t k) {
  // The nearest float is 15000000512, but the messages expected below show 15000000000, the short
  // decimal form that reads back as the same float.
  const float big = 1.5e10f;
  std::uint32_t bits;
  // Copying the bytes gives the bit pattern without converting the value or breaking the aliasing
  // rules.
  std::memcpy(&bits, &big, 4);
  testing::put_u32(bytes, testing::trace_header_offset(cube, k) + 180, bits, cube.little_endian);
}

TEST(OpenFile, HeaderThatDoesNotConvertIsCountedOrRefused) {
  SegySettings settings;
  // As Float32 a four-byte field can hold values beyond the 32-bit integer range, which is what
  // makes a conversion fail here.
  settings.override_coordinate_format = SampleFormatCode::Float32;
  // Fixed and variable trace lengths must treat a bad header alike.
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    CubeLayout cube;
    cube.fixed_length = fixed;
    auto bytes = write_cube(cube);
    // Every coordinate as a small float so that only the spoilt ones fail.
    for (std::size_t k = 0; k < 12; ++k)
      for (std::size_t o : {36, 40, 44, 48, 52, 56, 60, 64, 72, 76, 80, 84, 180, 184})
        testing::put_u32(bytes, testing::trace_header_offset(cube, k) + o, 0x4640E666u /* 12345.7f */, false);
    const auto clean = open_bytes(bytes, settings);
    ASSERT_TRUE(clean) << clean.error().message();
    // The stored value is 12345 with a fraction above one half; it is cut, not rounded up.
    EXPECT_EQ(clean->trace_header(0).value().x_ensemble, 12345);

    auto third = bytes;
    spoil_coordinate(third, cube, 2);
    const auto one_bad = open_bytes(third, settings);
    ASSERT_TRUE(one_bad) << one_bad.error().message();
    EXPECT_EQ(one_bad->traces.size(), 11u);
    ASSERT_EQ(one_bad->skipped_traces.size(), 1u);
    // The position is the trace's place in the file, counted from 0, so a caller can tell which
    // one was left out.
    EXPECT_EQ(one_bad->skipped_traces[0].position, 2u);
    EXPECT_EQ(one_bad->skipped_traces[0].error.message(), "Could not convert 15000000000 to Float32.");
    // Ids close the gap left by a skipped trace: id 2 is now the trace at place 3, whose sequence
    // number is 4.
    EXPECT_EQ(one_bad->trace_header(2).value().trace_sequence_in_file, 4);  // the rest is still read

    // One bad header in twelve is tolerated, two are not. The file is then refused with the
    // conversion error itself.
    auto two = third;
    spoil_coordinate(two, cube, 7);
    EXPECT_EQ(error_of(open_bytes(two, settings)), "Could not convert 15000000000 to Float32.");
    auto first = bytes;
    // A bad first trace is enough to refuse the file, although one bad trace further on is only
    // skipped.
    spoil_coordinate(first, cube, 0);
    EXPECT_EQ(error_of(open_bytes(first, settings)), "Could not convert 15000000000 to Float32.");
  }
}

TEST(OpenFile, IntegerCoordinatesAreExact) {
  // 123456789 would come back as 123456792 through a 32-bit float.
  const auto bytes = write_cube(CubeLayout{});
  const auto file = open_bytes(bytes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->trace_header(0).value().x_ensemble, 123456789);
  EXPECT_EQ(file->trace_header(0).value().y_ensemble, -7654321);

  SegySettings unsigned_coords;
  unsigned_coords.override_coordinate_format = SampleFormatCode::UInt32;
  CubeLayout cube;
  auto big = write_cube(cube);
  // The negative y values have to go. Read as UInt32, the pattern of -7654321 is 4287312975, which
  // doesn't fit the signed 32-bit result and would fail before x is tested.
  for (std::size_t k = 0; k < 12; ++k) {
    testing::put_u32(big, testing::trace_header_offset(cube, k) + 76, 7, false);
    testing::put_u32(big, testing::trace_header_offset(cube, k) + 184, 7, false);
    testing::put_u32(big, testing::trace_header_offset(cube, k) + 180, 2147483647u, false);
  }
  auto fits = open_bytes(big, unsigned_coords);
  ASSERT_TRUE(fits) << fits.error().message();
  // This is the largest signed 32-bit value, so it still fits; the 3000000000 written next does
  // not.
  EXPECT_EQ(fits->trace_header(3).value().x_ensemble, 2147483647);
  testing::put_u32(big, testing::trace_header_offset(cube, 0) + 180, 3000000000u, false);
  EXPECT_EQ(error_of(open_bytes(big, unsigned_coords)), "Could not convert 3000000000 to UInt32.");
}

TEST(OpenFile, CoordinateFormatOfAnotherWidth) {
  const auto bytes = write_cube(CubeLayout{});
  SegySettings s;
  // Coordinate fields are four bytes wide and Int16 takes two, so the conversion is refused
  // instead of using half of the field.
  s.override_coordinate_format = SampleFormatCode::Int16;
  EXPECT_EQ(error_of(open_bytes(bytes, s)), "could not convert slice to array");
  // FixPoint32 has the right width but is refused for coordinates with the same message as for
  // samples.
  s.override_coordinate_format = SampleFormatCode::FixPoint32;
  EXPECT_EQ(error_of(open_bytes(bytes, s)), "Bit conversion failed: FixPoint32 are obsolete.");
}

TEST(OpenFile, CountedInlinesAndCrosslines) {
  CubeLayout cube;
  cube.inlines = 5;
  cube.crosslines = 6;
  const auto bytes = write_cube(cube);
  SegySettings s;
  // With only the x-dimension set, the numbers are counted: place k becomes inline k / 10 and
  // crossline k % 10, both from 0. Place 23 gives (2, 3), whatever the header says.
  s.override_dim_x = 10;
  auto f = open_bytes(bytes, s);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->traces.size(), 30u);
  EXPECT_EQ(std::pair(f->trace_header(23).value().inline_no, f->trace_header(23).value().crossline_no), std::pair(2, 3));
  // By a header field: bytes 1-4 hold k + 1.
  s.order_trace_by = TraceOrder::TraceSequenceOnLine;
  f = open_bytes(bytes, s);
  ASSERT_TRUE(f);
  // The trace at place 23 holds 24 in that field, and 24 splits into inline 2, crossline 4.
  EXPECT_EQ(std::pair(f->trace_header(23).value().inline_no, f->trace_header(23).value().crossline_no), std::pair(2, 4));
  // A negative key is split with floor division: -1 is the last crossline of inline -1.
  auto negative = bytes;
  testing::put_u32(negative, testing::trace_header_offset(cube, 0), static_cast<std::uint32_t>(-1), false);
  f = open_bytes(negative, s);
  ASSERT_TRUE(f);
  // -1 = -1 * 10 + 9. Division that truncates would give (0, -1), a crossline outside 0 to 9.
  EXPECT_EQ(std::pair(f->trace_header(0).value().inline_no, f->trace_header(0).value().crossline_no), std::pair(-1, 9));

  // With both dimensions set, their product also limits the number of traces: 4 * 5 = 20 of the 30
  // are indexed.
  SegySettings limited;
  limited.override_dim_x = 4;
  limited.override_dim_y = 5;
  f = open_bytes(bytes, limited);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->traces.size(), 20u);
  // A limit far beyond the file reserves nothing for it.
  limited.override_dim_x = std::numeric_limits<std::int32_t>::max();
  limited.override_dim_y = std::numeric_limits<std::int32_t>::max();
  f = open_bytes(bytes, limited);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->traces.size(), 30u);
  // The product of the two limits is about 4.6e18, so reserving by it would fail. The capacity has
  // to follow the 30 traces present.
  EXPECT_LT(f->traces.capacity(), 64u);
}

TEST(OpenFile, WindowsAndDuplicates) {
  CubeLayout cube;
  auto bytes = write_cube(cube);
  SegySettings s;
  // Both ends of a window are included, so 101 to 101 keeps one inline with its 4 crosslines.
  s.inline_min_max = std::pair(101, 101);
  auto f = open_bytes(bytes, s);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->traces.size(), 4u);
  // Ids count only the traces kept: the trace at place 4 in the file gets id 0.
  EXPECT_EQ(f->trace_map.at({101, 20}), 0u);
  s.crossline_min_max = std::pair(22, 30);
  f = open_bytes(bytes, s);
  ASSERT_TRUE(f);
  // The window may reach past the data. Of 22 to 30 only crosslines 22 and 23 exist.
  EXPECT_EQ(f->traces.size(), 2u);

  // Trace 5 claims the place of trace 4: both are listed, the map keeps the later.
  testing::put_u32(bytes, testing::trace_header_offset(cube, 5) + 192, 20, false);
  f = open_bytes(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->traces.size(), 12u);
  EXPECT_EQ(f->trace_map.size(), 11u);
  EXPECT_EQ(f->trace_map.at({101, 20}), 5u);
}

TEST(TraceMapTable, AgreesWithAnOrderedMap) {
  std::vector<TraceEntry> traces;
  std::map<TraceKey, std::size_t> reference;
  // A fixed seed makes the same keys in each run, so a failure can be repeated.
  std::mt19937 random(3);
  for (std::size_t id = 0; id < 20000; ++id) {
    TraceEntry t;
    // Few distinct keys for many traces: duplicates, negatives, the extremes.
    t.inline_no = static_cast<std::int32_t>(random() % 300) - 150;
    t.crossline_no = id % 97 == 0 ? std::numeric_limits<std::int32_t>::min() : static_cast<std::int32_t>(random() % 40);
    traces.push_back(t);
    // Assignment overwrites, so the reference keeps the last id of a repeated key, the same rule
    // the trace map has to follow.
    reference[{t.inline_no, t.crossline_no}] = id;
  }
  const TraceMap map = build_trace_map(traces);
  ASSERT_EQ(map.size(), reference.size());
  // Both directions are needed: this loop finds missing or outdated keys, the next one finds
  // entries that iteration should not yield.
  for (const auto& [key, id] : reference) EXPECT_EQ(map.at(key), id);
  for (const auto& [key, id] : map) EXPECT_EQ(reference.at(key), id);
  // Inlines run from -150 to 149, so 1000 is surely absent. find() reports this with null, at() by
  // throwing.
  EXPECT_EQ(map.find({1000, 0}), nullptr);
  EXPECT_THROW((void)map.at({1000, 0}), std::out_of_range);
  // A default-made map has had nothing built into it, and a lookup must still work.
  EXPECT_EQ(TraceMap{}.find({0, 0}), nullptr);
}

// The index keeps a few fields of every trace; the whole header is read again
// on demand. Both must tell the same, whatever steered the index.
TEST(TraceEntries, AgreeWithTheWholeHeader) {
  struct Case {
    const char* name;
    bool fixed_length;
    SegySettings settings;
    std::size_t traces;
  };
  SegySettings counted;
  // Inline and crossline are counted here, so they differ from the numbers stored in the header
  // bytes.
  counted.override_dim_x = 5;
  SegySettings longer;
  // The traces hold 5 samples. Asking for 9 makes the reported sample count differ from the stored
  // one.
  longer.override_dim_z = 9;
  SegySettings window;
  // Two of the four crosslines in each of three inlines remain, hence 6 traces in the table.
  window.crossline_min_max = std::pair(21, 22);
  SegySettings float_coords;
  float_coords.override_coordinate_format = SampleFormatCode::Float32;
  float_coords.override_coordinate_scaling = 10;
  const Case cases[] = {
      {"Fixed", true, {}, 12},          {"Variable", false, {}, 12},       {"Counted", true, counted, 12},
      {"LongerTraces", false, longer, 12}, {"CrosslineWindow", true, window, 6}, {"FloatCoordinates", true, float_coords, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CubeLayout cube;
    cube.fixed_length = c.fixed_length;
    auto bytes = write_cube(cube);
    for (std::size_t k = 0; k < 12; ++k) {
      const std::size_t h = testing::trace_header_offset(cube, k);
      const auto n = static_cast<std::uint32_t>(k);
      // The values differ from trace to trace, so a field taken from the wrong trace shows up. The
      // exception is the float case, where one constant is used because 2000 + n taken as float
      // bits would be close to zero.
      testing::put_u32(bytes, h + 52, c.settings.override_coordinate_format ? 0x44FA0000u /* 2000.0f */ : 2000 + n, false);
      testing::put_u16(bytes, h + 68, static_cast<std::uint16_t>(-10 - static_cast<int>(k)), false);
      // From 60000 up the top bit of the 16 is set, so the index and the header agree only if both
      // read the field with the same signedness.
      testing::put_u16(bytes, h + 96, static_cast<std::uint16_t>(60000 + k), false);
      // When coordinates are read as Float32, the other coordinate fields need float patterns too.
      // Offset 52 is missing from the list because it was set above.
      if (c.settings.override_coordinate_format)
        for (std::size_t o : {36, 40, 44, 48, 56, 60, 64, 72, 76, 80, 84, 180, 184})
          testing::put_u32(bytes, h + o, 0x4640E666u /* 12345.7f */, false);
    }
    const auto f = open_bytes(bytes, c.settings);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->traces.size(), c.traces);
    for (std::size_t id = 0; id < f->traces.size(); ++id) {
      const TraceEntry& t = f->traces[id];
      const auto header = f->trace_header(id);
      ASSERT_TRUE(header) << header.error().message();
      EXPECT_EQ(t.inline_no, header->inline_no);
      EXPECT_EQ(t.crossline_no, header->crossline_no);
      EXPECT_EQ(t.x_ensemble, header->x_ensemble);
      EXPECT_EQ(t.y_ensemble, header->y_ensemble);
      EXPECT_EQ(t.datum_elevation_at_receiver, header->datum_elevation_at_receiver);
      EXPECT_EQ(t.no_samples, header->no_samples);
      EXPECT_EQ(t.coordinate_scalar, header->coordinate_scalar);
      EXPECT_EQ(t.elevation_scalar, header->elevation_scalar);
      EXPECT_EQ(t.uphole_time_at_group, header->uphole_time_at_group);
      // Apart from the numbers the index settles, the header is the converted bytes.
      auto direct = convert_trace_header(std::span(bytes).subspan(t.data_start - 240, 240), f->bin_header, c.settings, 0);
      ASSERT_TRUE(direct);
      // These three may come from settings or counting rather than from the bytes. Taking them
      // over leaves the comparison to check every other field.
      direct->inline_no = header->inline_no;
      direct->crossline_no = header->crossline_no;
      direct->no_samples = header->no_samples;
      EXPECT_EQ(*direct, *header);
    }
    // The number of traces is the first id past the end, and it gives an error instead of reading
    // beyond the index.
    EXPECT_EQ(f->trace_header(f->traces.size()).error().kind, SegyReadError::Kind::TraceNotFound);
  }
  // Counted numbers come from the trace's place in the file, not its id in
  // the index: with a window the two differ.
  SegySettings s;
  s.override_dim_x = 5;
  s.crossline_min_max = std::pair(2, 3);
  const auto cube = write_cube(CubeLayout{});  // the file reads its headers from these bytes
  const auto f = open_bytes(cube, s);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->traces.size(), 4u);  // places 2, 3, 7 and 8
  const auto third = f->trace_header(2);
  ASSERT_TRUE(third);
  // Id 2 is the trace at place 7, and 7 = 1 * 5 + 2. Counting from the id would give (0, 2).
  EXPECT_EQ(std::pair(third->inline_no, third->crossline_no), std::pair(1, 2));
}

TEST(OpenFile, OtherInlinePosition) {
  CubeLayout cube;
  auto bytes = write_cube(cube);
  const std::size_t h = testing::trace_header_offset(cube, 0);
  // 0x0000012C is 300, written with the most significant byte first because the cube is
  // big-endian.
  for (std::uint8_t i = 0; i < 4; ++i) bytes[h + 188 + i] = std::byte{std::array<std::uint8_t, 4>{0, 0, 1, 0x2C}[i]};
  SegySettings s;
  s.inline_no_bidx = 188;
  auto f = open_bytes(bytes, s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->trace_header(0).value().inline_no, 300);
  // Offsets count from 0 at the start of the trace header. The four bytes 8 to 11 are read, and
  // setting the last of them to 9 sets the low byte.
  s.inline_no_bidx = 8;  // field record number
  bytes[h + 11] = std::byte{9};
  f = open_bytes(bytes, s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->trace_header(0).value().inline_no, 9);
}

TEST(OpenFile, MoreSamplesThanTheTracesHold) {
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "variable");
    CubeLayout cube;
    cube.format = SampleFormatCode::Float32;
    cube.samples = 50;
    cube.fixed_length = fixed;
    const auto bytes = write_cube(cube);
    SegySettings s;
    // 100 samples of 4 bytes would need 400 bytes, but each trace holds 200. Trusting the setting
    // would run through the next trace's header.
    s.override_dim_z = 100;
    const auto f = open_bytes(bytes, s);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->traces.size(), 12u);
    // The distance between traces follows the stored length, not the overridden one.
    EXPECT_EQ(f->traces[1].data_start, testing::trace_header_offset(cube, 1) + 240);
    EXPECT_EQ(f->traces[1].data_len, 200u);  // never the next trace's header
    // The headers report the number asked for, so no_samples can exceed what can be read. The
    // readable count follows from data_len: 200 / 4 = 50.
    EXPECT_EQ(f->trace_header(1).value().no_samples, 100);
    EXPECT_EQ(f->bin_header.no_samples, 100);
    // This holds for the file written with variable lengths as well.
    EXPECT_EQ(f->bin_header.fixed_length_trace_flag, FixedLengthTraces::Yes);
    EXPECT_EQ(read_trace_data(*f, f->traces[1]).value().size(), 50u);
    // Index 50 is below the reported 100 but past the 50 stored samples, so the bound has to come
    // from the data.
    EXPECT_EQ(read_trace_sample(*f, f->traces[1], 50).error().message(),
              "Error getting trace: Idx (50) trace point is out of bounds.");
    // Fewer samples than the traces hold cut each trace.
    s.override_dim_z = 20;
    const auto cut = open_bytes(bytes, s);
    ASSERT_TRUE(cut);
    // 20 samples of 4 bytes are kept. The start of the last trace, checked next, still counts the
    // full 200 bytes of each trace before it.
    EXPECT_EQ(cut->traces[1].data_len, 80u);
    EXPECT_EQ(cut->traces[11].data_start, testing::trace_header_offset(cube, 11) + 240);
  }
}

TEST(OpenFile, SettingsTheLibraryRefuses) {
  const auto bytes = write_cube(CubeLayout{});
  // The offset cases rest on a four-byte field having to end within the 240-byte header, so 237 is
  // one too far. The offset 1 << 40 would become 0 if it were narrowed to 32 bits, and would then
  // pass.
  const struct {
    const char* name;
    void (*set)(SegySettings&);
    const char* message;
  } cases[] = {
      {"step 0", [](SegySettings& s) { s.step_by = 0; }, "Error in settings: `step_by` must be at least 1."},
      {"dim x 0", [](SegySettings& s) { s.override_dim_x = 0; },
       "Error in settings: Custom x-dimension passed to `SegySettings` must be positive."},
      {"dim x -3", [](SegySettings& s) { s.override_dim_x = -3; },
       "Error in settings: Custom x-dimension passed to `SegySettings` must be positive."},
      {"dim y -1", [](SegySettings& s) { s.override_dim_y = -1; },
       "Error in settings: Custom y-dimension passed to `SegySettings` must be positive."},
      {"dim z -1", [](SegySettings& s) { s.override_dim_z = -1; },
       "Error in settings: Custom z-dimension passed to `SegySettings` must be positive."},
      {"inline offset", [](SegySettings& s) { s.inline_no_bidx = 237; },
       "Error in settings: Maximum permitted index value for trace header"},
      {"y offset", [](SegySettings& s) { s.y_ensemble_bidx = std::uint64_t{1} << 40; },
       "Error in settings: Maximum permitted index value for trace header"},
  };
  for (const auto& c : cases) {
    SegySettings s;
    c.set(s);
    EXPECT_EQ(error_of(open_bytes(bytes, s)), c.message) << c.name;
  }
  SegySettings edge;
  // The last offset allowed: bytes 236 to 239 are the end of the header.
  edge.inline_no_bidx = 236;
  // Zero is accepted for the y-dimension, unlike for x, and without an x-dimension it does not cut
  // the file to nothing.
  edge.override_dim_y = 0;
  const auto f = open_bytes(bytes, edge);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->traces.size(), 12u);  // a limit needs both dimensions
}

TEST(OpenFile, ExtendedHeaderCountBeyondTheFile) {
  CubeLayout cube;
  auto bytes = write_cube(cube);
  // 65535 headers of 3200 bytes would take 209712000 bytes, far more than the file has. The count
  // has to be held against the file size before anything is read.
  testing::put_u16(bytes, 3200 + 304, 65535, false);
  EXPECT_EQ(error_of(open_bytes(bytes)),
            "Mapped file is too short to be a SEG-Y file, or too many Extended Text Headers are counted");
  // 0 reads none, whatever follows the binary header.
  testing::put_u16(bytes, 3200 + 304, 0, false);
  EXPECT_TRUE(open_bytes(bytes));
}

TEST(ReadTrace, StepsAndBounds) {
  CubeLayout cube;
  cube.format = SampleFormatCode::Int16;
  cube.samples = 10;
  const auto bytes = write_cube(cube);
  // Sample 0 is always taken, then each step-th one while the index stays below 10. Step 3 gives
  // four samples, and a step of 10 or more gives just the first.
  const struct {
    std::uint64_t step;
    std::vector<int> samples;
  } cases[] = {{1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {3, {0, 3, 6, 9}}, {10, {0}}, {11, {0}}, {4, {0, 4, 8}}};
  for (const auto& c : cases) {
    SegySettings s;
    s.step_by = c.step;
    const auto f = open_bytes(bytes, s);
    ASSERT_TRUE(f);
    std::vector<float> expected;
    for (int i : c.samples) expected.push_back(testing::reference_sample(cube.format, 0, 1, i));
    EXPECT_EQ(read_trace_data(*f, f->traces[1]).value(), expected) << c.step;
  }
  const auto f = open_bytes(bytes);
  ASSERT_TRUE(f);
  EXPECT_EQ(read_trace_sample(*f, f->traces[0], 10).error().message(),
            "Error getting trace: Idx (10) trace point is out of bounds.");
  // Multiplying this index by the two-byte width overflows 64 bits, so the bound must be tested on
  // the index and not on a computed byte offset.
  EXPECT_EQ(read_trace_sample(*f, f->traces[0], std::numeric_limits<std::uint64_t>::max()).error().message(),
            "Error getting trace: Idx (18446744073709551615) trace point is out of bounds.");

  // Entries are plain values that a caller can copy and alter, so the read functions have to check
  // each one against the file.
  TraceEntry odd = f->traces[0];
  odd.data_len = 5;
  EXPECT_EQ(read_trace_data(*f, odd).error().message(),
            "Error getting trace: data binary length (5) not divisible by datum length (2-bit (Int16))");
  TraceEntry beyond = f->traces[11];
  // The last trace has 20 bytes and ends with the file. Two more bytes reach past it, which is
  // where the size + 2 in the message comes from.
  beyond.data_len = 22;
  EXPECT_EQ(read_trace_data(*f, beyond).error().message(),
            "Error getting trace: SEG-Y Mapping is too short (is " + std::to_string(bytes.size()) +
                "-bytes, needs to be " + std::to_string(bytes.size() + 2) + "-bytes)");
  // Sample 10 lies within the altered length of 22 bytes but past the end of the file, so the
  // length of the entry alone is not a sufficient bound.
  EXPECT_EQ(read_trace_sample(*f, beyond, 10).error().message(),
            "Error getting trace: Idx (10) trace point is out of bounds.");
  TraceEntry wrapping = f->traces[0];
  // Adding the trace's 20 bytes to this start wraps around to 16, which would look like a valid
  // end inside the file.
  wrapping.data_start = std::numeric_limits<std::uint64_t>::max() - 3;
  EXPECT_FALSE(read_trace_data(*f, wrapping));
  EXPECT_FALSE(read_trace_sample(*f, wrapping, 0));
}

// One buffer carried from trace to trace, longer and shorter ones and a
// failed read between: it holds exactly the samples of the last trace read,
// nothing of an earlier one, and nothing after a failure.
TEST(ReadTrace, ReusedBufferHoldsOnlyTheLastTrace) {
  CubeLayout cube;
  cube.format = SampleFormatCode::Float32;
  cube.samples = 10;
  const auto bytes = write_cube(cube);
  const struct {
    std::size_t trace;
    std::uint32_t samples;  // of the trace's 10 the entry covers; 0: a read beyond the file
  } reads[] = {{1, 10}, {2, 4}, {5, 10}, {3, 0}, {7, 1}, {0, 7}, {11, 10}};
  for (const std::uint64_t step : {1u, 3u}) {
    SegySettings s;
    s.step_by = step;
    const auto f = open_bytes(bytes, s);
    ASSERT_TRUE(f);
    // The buffer starts longer than any trace and filled with -1, so leftovers show up even in the
    // first read.
    std::vector<float> buffer(64, -1.0f);
    for (const auto& r : reads) {
      SCOPED_TRACE("step " + std::to_string(step) + ", trace " + std::to_string(r.trace));
      // The entry is copied, so shortening it leaves the index as it was for later reads.
      TraceEntry entry = f->traces[r.trace];
      if (r.samples == 0) {
        // Only 4 bytes remain from here while the entry still claims 40, so the read must fail.
        entry.data_start = bytes.size() - 4;
        EXPECT_FALSE(read_trace_data_into(*f, entry, buffer));
        // A failed read empties the buffer; otherwise a caller who missed the error would take the
        // previous trace's samples for this one's.
        EXPECT_TRUE(buffer.empty());
        continue;
      }
      entry.data_len = r.samples * 4;
      ASSERT_TRUE(read_trace_data_into(*f, entry, buffer));
      std::vector<float> expected;
      // Traces are stored inline by inline: with 4 crosslines, trace 7 is inline 1, crossline 3.
      const int il = static_cast<int>(r.trace) / cube.crosslines;
      const int xl = static_cast<int>(r.trace) % cube.crosslines;
      for (std::uint32_t i = 0; i < r.samples; i += static_cast<std::uint32_t>(step))
        expected.push_back(testing::reference_sample(cube.format, il, xl, static_cast<int>(i)));
      // Comparing whole vectors checks the size as well, so stale samples behind the new ones fail
      // too. With step 3 and 7 samples, exactly samples 0, 3 and 6 may be there.
      EXPECT_EQ(buffer, expected);
    }
  }
}

}  // namespace
}  // namespace nubo::segy
