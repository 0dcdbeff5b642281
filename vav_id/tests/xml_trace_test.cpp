// The trace records of compressed arrays: what the installed hook receives,
// and that nothing is made without one that wants them.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "vav_id/trace.hpp"
#include "vav_id/xml/decode.hpp"
#include "xml_writer.hpp"

namespace vav_id::testing {
namespace {

using namespace xml;
using model::ByteOrder;
using model::Compressor;

// One call of the hook, kept as owned strings. The defaulted comparison lets a test check a whole
// list of records at once.
struct Record {
  std::string target;
  std::string text;
  std::string value;
  bool operator==(const Record&) const = default;
};

// GoogleTest finds this through the namespace of Record, so the two have to stay together. Text
// and value are joined directly because the labels already end in a colon and a blank.
void PrintTo(const Record& r, std::ostream* os) { *os << r.target << ": " << r.text << r.value; }

// The hook's state; the hook is process-wide, so the tests take turns.
std::mutex g_mutex;
// The hook appends in call order, and the tests compare that order too.
std::vector<Record> g_records;
bool g_wanted = true;
// Counts the questions, including those answered with no.
int g_asked = 0;

// The first function answers whether a target is wanted, the second receives the record. The
// object has static storage, so the pointer handed to set_trace_hook stays good.
const TraceHook kHook{
    [](std::string_view target) {
      std::lock_guard lock(g_mutex);
      ++g_asked;
      return g_wanted && target == "vav_id::xml";
    },
    [](std::string_view target, std::string_view text, std::string_view value) {
      std::lock_guard lock(g_mutex);
      // The views are copied into strings because the records are read after the call has
      // returned.
      g_records.push_back({std::string(target), std::string(text), std::string(value)});
    }};

// Keeps the hook installed for one scope. The destructor removes it even when a failed assertion
// leaves the test early; the records stay readable afterwards.
class Installed {
 public:
  // The state is reset before the hook goes in, so nothing from an earlier test is counted.
  explicit Installed(bool wanted) {
    g_records.clear();
    g_wanted = wanted;
    g_asked = 0;
    set_trace_hook(&kHook);
  }
  ~Installed() { set_trace_hook(nullptr); }
};

// Reads a word of the given width independently of the host's byte order, most significant byte
// first. The little-endian bytes 40 1C 00 00 are visited from the back and give 0x1C40, which is
// 7232. There is no bounds check, so the caller must know that the word lies within the bytes.
std::uint64_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width, ByteOrder order) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const std::size_t k = order == ByteOrder::BigEndian ? i : width - 1 - i;
    v = (v << 8) | bytes[at + k];
  }
  return v;
}

// A layout with the number of floats to write and the block count and last-block size expected in
// the header. For 1100 floats, 4400 bytes in blocks of 1000 make five blocks, the last of 400.
struct Style {
  const char* name;
  XmlStyle style;
  int values;
  std::uint64_t blocks;
  std::uint64_t last;
};

TEST(CompressedTrace, NineRecordsGiveTheHeaderAsRead) {
  const std::vector<Style> styles = {
      // 40000 bytes in blocks of 32768: two blocks, the last of 7232 bytes.
      {"TwoZlibBlocks", {Layout::Binary, Compressor::ZLib, XmlScalarType::UInt32, ByteOrder::LittleEndian, 32768},
       10000, 2, 7232},
      {"OneBlock", {Layout::Binary, Compressor::ZLib, XmlScalarType::UInt32, ByteOrder::LittleEndian, 65536}, 100, 1,
       400},
      {"WideBigEndianWords", {Layout::Binary, Compressor::LZ4, XmlScalarType::UInt64, ByteOrder::BigEndian, 1000},
       1100, 5, 400},
  };
  for (const Style& s : styles) {
    SCOPED_TRACE(s.name);
    ArrayText floats{"f", XmlScalarType::Float32, 1, {}};
    for (int i = 0; i < s.values; ++i) floats.values.push_back(i * 0.25);
    const std::string text = binary_text(floats, s.style);
    const std::size_t h = s.style.header_type == XmlScalarType::UInt64 ? 8 : 4;
    // Three fixed words and one compressed size per block: two blocks with 4-byte words make 5 * 4
    // = 20 bytes.
    const std::uint64_t header_bytes = (s.blocks + 3) * h;
    // Base64 turns each started group of three bytes into four characters, so 20 bytes take 7 * 4
    // = 28 and 64 bytes take 88.
    const std::uint64_t header_chars = 4 * static_cast<std::uint64_t>(std::ceil(static_cast<double>(header_bytes) / 3));
    // The compressed sizes, read here from the header run the writer made.
    std::vector<std::uint8_t> header;
    // The header is a padded Base64 run of its own, so it can be cut off and decoded without the
    // blocks behind it.
    ASSERT_TRUE(base64_decode(std::string_view(text).substr(0, header_chars), Base64Rules::Lenient, header));
    ASSERT_EQ(header.size(), header_bytes);
    std::string offsets = "[0";
    std::uint64_t total = 0;
    for (std::uint64_t b = 0; b < s.blocks; ++b) {
      // The compressed sizes start at word 3, after block count, block size and last-block size.
      // Their running sum gives one offset more than there are blocks, the last being the total.
      total += word_at(header, (3 + b) * h, h, s.style.byte_order);
      offsets += ", " + std::to_string(total);
    }
    offsets += "]";

    // Installed once the expected values are ready, so the records come from the one decode below.
    Installed hook(true);
    std::vector<std::uint8_t> scratch;
    const DecodeSettings settings{s.style.byte_order, s.style.header_type, s.style.compressor};
    // The last argument is the decoded size in bytes, four per float.
    auto got = decode_compressed_base64(scratch, text, h, settings, 4u * static_cast<std::uint64_t>(s.values));
    ASSERT_TRUE(got);
    const auto record = [](const char* label, std::string value) { return Record{"vav_id::xml", label, std::move(value)}; };
    EXPECT_EQ(g_records,
              (std::vector<Record>{
                  record("[decompress]: Num blocks: ", std::to_string(s.blocks)),
                  record("[decompress]: header bytes: ", std::to_string(h)),
                  record("[decompress]: full header bytes: ", std::to_string(header_bytes)),
                  record("[decompress]: full header bytes in base 64: ", std::to_string(header_chars)),
                  record("[decompress]: Decoded header length: ", std::to_string(header_bytes)),
                  record("[decompress]: Block size: ", std::to_string(s.style.block_size)),
                  record("[decompress]: Last block size: ", std::to_string(s.last)),
                  record("[decompress]: Compressed offsets: ", offsets),
                  record("[decompress]: Total number of bytes: ", std::to_string(total)),
              }));
  }
}

// The four records after the block count are written before a header that
// the text cannot hold is refused.
TEST(CompressedTrace, ACutHeaderStopsTheRecordsWhereItIsRefused) {
  ArrayText floats{"f", XmlScalarType::Float32, 1, {}};
  for (int i = 0; i < 10000; ++i) floats.values.push_back(i);
  const XmlStyle style{Layout::Binary, Compressor::ZLib, XmlScalarType::UInt32, ByteOrder::LittleEndian, 32768};
  // Two blocks need a header of 20 bytes, or 28 characters. The 24 kept here decode to 18 bytes:
  // enough for the block count, too few for the whole header.
  const std::string cut = binary_text(floats, style).substr(0, 24);
  Installed hook(true);
  std::vector<std::uint8_t> scratch;
  EXPECT_FALSE(decode_compressed_base64(scratch, cut, 4, {ByteOrder::LittleEndian, XmlScalarType::UInt32, Compressor::ZLib}, 40000));
  // Asserted because the fourth record is read by index next.
  ASSERT_EQ(g_records.size(), 4u);
  EXPECT_EQ(g_records[3], (Record{"vav_id::xml", "[decompress]: full header bytes in base 64: ", "28"}));
}

TEST(CompressedTrace, NothingIsRecordedUnlessTheHookWantsIt) {
  ArrayText floats{"f", XmlScalarType::Float32, 1, {1, 2, 3}};
  const XmlStyle style{Layout::Binary, Compressor::ZLib, XmlScalarType::UInt32, ByteOrder::LittleEndian, 64};
  const std::string text = binary_text(floats, style);
  const DecodeSettings settings{ByteOrder::LittleEndian, XmlScalarType::UInt32, Compressor::ZLib};
  std::vector<std::uint8_t> scratch;
  {
    Installed hook(false);
    ASSERT_TRUE(decode_compressed_base64(scratch, text, 4, settings, 12));
    EXPECT_TRUE(g_records.empty());
    // Nine is the number of records a full decode makes, so even a hook that refuses is asked once
    // for each.
    EXPECT_EQ(g_asked, 9) << "each record asks before it formats";
  }
  // Stops records left by a failure above from failing the second half as well; by now the scope
  // has ended and the hook is removed.
  g_records.clear();
  ASSERT_TRUE(decode_compressed_base64(scratch, text, 4, settings, 12));
  EXPECT_TRUE(g_records.empty()) << "no hook, no records";
}

}  // namespace
}  // namespace vav_id::testing
