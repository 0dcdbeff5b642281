#pragma once
// The two ways into a block-compressed array that the value decoding shares:
// inflating it whole into room of the caller's, and locating its blocks to
// be inflated a window at a time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "vav_id/xml/decode.hpp"

namespace vav_id::xml::codec {

// decode_compressed_base64_into; `traced` says whether the block header is
// written to the trace, which an array decoded a second time leaves out.
std::expected<void, ValidationError> decode_blocks_into(std::vector<std::uint8_t>& scratch, std::string_view text,
                                                        std::size_t header_size, const DecodeSettings& settings,
                                                        std::uint64_t expected_bytes, ArrayRoom& room, bool traced);

struct LocatedBlocks {
  std::string_view data;  // the Base64 run of the blocks
  std::uint64_t block_size = 0;
  std::vector<std::uint64_t> offsets;
};
// Every check of decode_blocks_into that comes before a block inflates, in
// its order and with its errors, but one: the Base64 symbols of a block are
// looked over when the block is read (CompressedWindows), failing there as
// the whole decode fails on them.
std::expected<LocatedBlocks, ValidationError> locate_blocks(std::string_view text, std::size_t header_size,
                                                            const DecodeSettings& settings,
                                                            std::uint64_t expected_bytes);

}  // namespace vav_id::xml::codec
