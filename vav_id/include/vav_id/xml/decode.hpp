#pragma once
// Decoding the values of VTK XML data arrays: ascii numbers, Base64 binary
// text inline or in the appended block, plain or block-compressed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vav_id/model/document.hpp"
#include "vav_id/xml/error.hpp"
#include "vav_id/xml/records.hpp"

namespace vav_id::xml {

// How one file stores its binary data; built once from the root.
struct DecodeSettings {
  model::ByteOrder byte_order = model::ByteOrder::LittleEndian;
  XmlScalarType header_type = XmlScalarType::UInt32;
  model::Compressor compressor = model::Compressor::None;
};

// Decodes the values of `array`, which must hold `tuples` tuples of its
// component count, into a buffer of its element type.
std::expected<model::FieldArray, ValidationError> data_array_to_buffer(DataArray array, std::uint64_t tuples,
                                                                       const AppendedData* appended,
                                                                       const DecodeSettings& settings);

// The `count` values of an appended array that starts `offset` characters
// into the appended text.
std::expected<model::DataBuffer, ValidationError> decode_appended_array(const AppendedData& appended,
                                                                        std::uint64_t offset, std::uint64_t count,
                                                                        XmlScalarType type,
                                                                        const DecodeSettings& settings);

// Element bytes in the file's order to a buffer in the machine's order;
// trailing bytes that fill no element are dropped.
model::DataBuffer bytes_to_buffer(std::span<const std::uint8_t> bytes, XmlScalarType type, model::ByteOrder order);

// The raw bytes of a block-compressed array whose Base64 text starts `text`;
// `header_size` is the size of the header type. The header is checked before
// anything is decompressed: the blocks must lie within the text, the block
// size must not be 0, no block may expand beyond what its compressor can
// produce, and the array must hold exactly `expected_bytes` bytes.
std::expected<std::vector<std::uint8_t>, ValidationError> decode_compressed_base64(
    std::vector<std::uint8_t>& scratch, std::string_view text, std::size_t header_size,
    const DecodeSettings& settings, std::uint64_t expected_bytes);
// Where a compressed array inflates to: room reserved once for the whole
// array (false when no allocation can hold it), then grown, keeping what it
// holds, as the blocks yield their data.
class ArrayRoom {
 public:
  virtual ~ArrayRoom() = default;
  virtual bool reserve(std::uint64_t bytes) = 0;
  // The first `bytes` bytes, at most those reserved; empty beyond them.
  virtual std::span<std::uint8_t> grow(std::uint64_t bytes) = 0;
};
// The same into room of the caller's, reserved (with the array's size in
// bytes) only once the header has passed those checks. Every block inflates
// into its own part of it and must fill that part exactly; xz blocks, which
// have no useful bound on what they expand to, grow the room only as their
// streams yield data. Room that cannot be reserved ends the decode with an
// I/O error of kind OutOfMemory.
std::expected<void, ValidationError> decode_compressed_base64_into(std::vector<std::uint8_t>& scratch,
                                                                   std::string_view text, std::size_t header_size,
                                                                   const DecodeSettings& settings,
                                                                   std::uint64_t expected_bytes, ArrayRoom& room);

enum class Base64Rules : std::uint8_t {
  Strict,   // the unused low bits of the last symbol must be zero
  Lenient,  // those bits are ignored
};
// Appends the bytes of `text` to `out`; standard alphabet, canonical padding,
// no character skipped.
std::expected<void, Base64Error> base64_decode(std::string_view text, Base64Rules rules,
                                               std::vector<std::uint8_t>& out);

// The size in bytes that `text` decodes to, or why base64_decode refuses it.
std::expected<std::size_t, Base64Error> base64_check(std::string_view text, Base64Rules rules);
// Bytes [first, first + count) of a text that passed base64_check, into
// `out`; `scratch` is reused from call to call.
void base64_decode_range(std::string_view text, std::uint64_t first, std::size_t count, std::uint8_t* out,
                         std::vector<std::uint8_t>& scratch);

// An uncompressed array located and checked as data_array_to_buffer checks
// it, its values left in their Base64 text to be decoded when needed.
struct PlainArray {
  std::string_view text;  // the whole run, header word included
  std::size_t header_size = 4;
  XmlScalarType type = XmlScalarType::Float64;
  model::ByteOrder byte_order = model::ByteOrder::LittleEndian;
  std::uint64_t count = 0;  // values after the header word

  // Values [first, first + n) into `out`, of the array's type and in the
  // machine's byte order.
  void read(std::uint64_t first, std::size_t n, void* out) const;
  // All values, as data_array_to_buffer gives them.
  model::DataBuffer values() const;
};
// For a "binary" or "appended" array of a file without a compressor: fails
// exactly where and as data_array_to_buffer fails on it.
std::expected<PlainArray, ValidationError> plain_array(const DataArray& array, std::uint64_t tuples,
                                                       const AppendedData* appended, const DecodeSettings& settings);

// A block-compressed "binary" or "appended" array located and checked as
// data_array_to_buffer checks it before anything inflates (the block header,
// the block sizes, the expansion bound of each block, the total against the
// declared count, the length of the Base64 text of the blocks), its blocks
// left in their text to be looked over and inflated when they are read.
struct CompressedArray {
  std::string_view text;  // from the block header to the end of the run
  std::size_t header_size = 4;
  DecodeSettings settings;
  XmlScalarType type = XmlScalarType::Float64;
  std::uint64_t count = 0;  // values
  std::string name;
  std::string_view data;               // the Base64 run of the blocks
  std::uint64_t block_size = 0;        // bytes a block inflates to, the last one excepted
  std::vector<std::uint64_t> offsets;  // where each block starts in the decoded run, and where the last ends

  std::uint64_t blocks() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  // All values, as data_array_to_buffer gives them.
  std::expected<model::DataBuffer, ValidationError> values() const;
};
// For a "binary" or "appended" array of a file with a compressor, its views
// in the array's text or the appended data, which must outlive it: fails
// where and as data_array_to_buffer fails on it before it inflates a block,
// but for a symbol in the blocks' text that is none, which fails as there
// when its block is read.
std::expected<CompressedArray, ValidationError> compressed_array(const DataArray& array, std::uint64_t tuples,
                                                                 const AppendedData* appended,
                                                                 const DecodeSettings& settings);

// Reads a compressed array a window of blocks at a time into a buffer it
// reuses, the blocks of a window inflated side by side on a few threads; so
// it holds a few blocks, whatever the array's size. A block inflates as the
// whole-array decoder inflates it, and fails as it fails there.
class CompressedWindows {
 public:
  // Windows of about `window_bytes`, at least a block; the usual size is
  // enough to spread a window over every thread a decode may use, a small
  // one reads a single value at little cost.
  static constexpr std::uint64_t kWindowBytes = std::uint64_t{32} << 20;
  explicit CompressedWindows(const CompressedArray& array, std::uint64_t window_bytes = kWindowBytes);
  ~CompressedWindows();
  CompressedWindows(const CompressedWindows&) = delete;
  CompressedWindows& operator=(const CompressedWindows&) = delete;

  // Values [first, first + count) in the machine's byte order, of the
  // array's type; `values` stays valid until the next call.
  struct Window {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    const void* values = nullptr;
  };
  // The window that holds value `i`, which must be below the array's count.
  // A buffer that cannot be had fails as an I/O error of kind OutOfMemory.
  std::expected<Window, ValidationError> at(std::uint64_t i);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Index arrays as unsigned numbers; nothing when a value does not convert.
std::optional<std::vector<std::uint64_t>> buffer_to_u64_list(const model::DataBuffer& buffer);
std::optional<std::vector<std::uint8_t>> buffer_to_u8_list(const model::DataBuffer& buffer);

}  // namespace vav_id::xml
