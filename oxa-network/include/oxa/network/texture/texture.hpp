#pragma once
// Texture upload: streams an image file as the packets of
// /OxaFeatureApi/stream_texture_upload: a header, chunks of at most 51,200
// bytes numbered from 1 (the last one empty), the file's end and the
// upload's end. The file is read as fast as the call sends, never whole.
#include <cstdint>
#include <string>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/network/messages.hpp"
#include "oxa/network/sending_geometry/channel.hpp"

namespace oxa::network::texture {

using TextureChannel = sending_geometry::BoundedChannel<proto::TextureUploadItem>;
using TextureSender = TextureChannel::Sender;

inline constexpr std::size_t kTextureChunkBytes = 51'200;

// The reader shared by the chunks of one upload: one buffer, one read per chunk.
class TextureFileReader {
 public:
  explicit TextureFileReader(int fd) : fd_(fd), buffer_(kTextureChunkBytes) {}
  // The next chunk's bytes (empty at the end of the file), or the read error.
  helper::Result<std::string> next_chunk();

 private:
  int fd_;
  std::vector<char> buffer_;
};

helper::Result<void> send_header(TextureSender tx, std::uint64_t geom_id, std::string tex_file_path,
                                 std::uint64_t file_size, std::uint64_t id);
// The number of file bytes the chunk carried.
helper::Result<std::size_t> send_filechunk(TextureSender tx, const std::string& tex_file_path,
                                           TextureFileReader& reader, std::uint64_t id);
helper::Result<void> send_file_end(TextureSender tx, std::string tex_file_path);
helper::Result<void> send_upload_end(TextureSender tx);

// The whole upload into `tx`; consumes it, so the stream ends when it returns.
helper::Result<void> send_texture(TextureSender tx, const std::string& file_path, std::uint64_t geom_id);

}  // namespace oxa::network::texture
