/*
 * Sends a texture file through an upload channel as a sequence of items. send_texture opens the
 * file and drives the order: header, numbered chunks, file end, upload end. Each step builds one
 * item and passes it to feed, and the first error ends the sequence and goes back to the caller.
 */
#include "oxa/network/texture/texture.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "oxa/helper/fd.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network/convert_helper.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::texture {
namespace {

namespace tracing = helper::tracing;
namespace sg = sending_geometry;
constexpr std::string_view kUpTarget = "oxa_network::texture::up";

// Takes the error number as an argument, so that callers read errno straight after the failed
// call.
helper::Report system_error(int err) { return helper::Report::msg(std::strerror(err)); }

// Single exit to the channel: a refused send becomes ReceiverGone, so callers handle it like any
// other error.
helper::Result<void> feed(TextureSender& tx, proto::TextureUploadItem item) {
  if (!tx.send(std::move(item))) return std::unexpected(sg::upload_error(sg::UploadError::Kind::ReceiverGone));
  return {};
}

}  // namespace

// Returns what one read delivers, which may be less than the buffer holds. An empty string means
// end of file, and a read interrupted by a signal is repeated.
helper::Result<std::string> TextureFileReader::next_chunk() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n >= 0) return std::string(buffer_.data(), static_cast<std::size_t>(n));
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
}

helper::Result<void> send_header(TextureSender tx, std::uint64_t geom_id, std::string tex_file_path,
                                 std::uint64_t file_size, std::uint64_t id) {
  tracing::Span span(tracing::Level::Info, kUpTarget, "send_header", {{"geom_id", std::to_string(geom_id)},
                                     {"tex_file_path", tex_file_path},
                                     {"file_size", std::to_string(file_size)},
                                     {"id", std::to_string(id)}});
  proto::TextureUploadItem item;
  *item.mutable_texture_header() = texture_header_to_message(geom_id, std::move(tex_file_path), file_size, id);
  return feed(tx, std::move(item));
}

// Returns the number of file bytes sent. At the end of the file the empty chunk is still sent and
// the result is 0, which tells send_texture to stop.
helper::Result<std::size_t> send_filechunk(TextureSender tx, const std::string& tex_file_path,
                                           TextureFileReader& reader, std::uint64_t id) {
  tracing::Span span(tracing::Level::Info, "oxa_network::texture", "send_filechunk", {{"tex_file_path", tex_file_path}, {"id", std::to_string(id)}});
  auto chunk = reader.next_chunk();
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  // Taken before the chunk is moved into the packet.
  const std::size_t size = chunk->size();
  proto::TextureUploadItem item;
  auto* packet = item.mutable_texture_chunk();
  packet->set_id(id);
  packet->set_chunk(std::move(*chunk));
  packet->set_tex_file_path(tex_file_path);
  if (auto fed = feed(tx, std::move(item)); !fed) return std::unexpected(std::move(fed.error()));
  return size;
}

helper::Result<void> send_file_end(TextureSender tx, std::string tex_file_path) {
  proto::TextureUploadItem item;
  // The data of this closing item is the file path, not file content.
  item.mutable_texture_bytes()->set_data(std::move(tex_file_path));
  return feed(tx, std::move(item));
}

helper::Result<void> send_upload_end(TextureSender tx) {
  proto::TextureUploadItem item;
  // The call is made for its effect: it selects the empty packet as the item's member, which is
  // written even without content.
  item.mutable_texture_empty();
  auto fed = feed(tx, std::move(item));
  // Runs whether or not the last item went through, so the result is kept first and returned
  // afterwards.
  tx.release();
  return fed;
}

helper::Result<void> send_texture(TextureSender tx, const std::string& file_path, std::uint64_t geom_id) {
  tracing::Span span(tracing::Level::Info, kUpTarget, "send_texture", {{"file_path", file_path}, {"geom_id", std::to_string(geom_id)}});
  const helper::Fd file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(system_error(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(system_error(errno));
  // The header takes number 0 and the chunks count from 1. A file that needs two reads sends
  // chunks 1 and 2 with data and chunk 3 empty.
  std::uint64_t packet = 0;
  // Each step gets its own copy of the sender; only the last call takes this one by move.
  if (auto sent = send_header(tx, geom_id, file_path, static_cast<std::uint64_t>(st.st_size), packet); !sent)
    return sent;
  TextureFileReader reader(file.get());
  for (;;) {
    ++packet;
    auto sent = send_filechunk(tx, file_path, reader, packet);
    if (!sent) return std::unexpected(std::move(sent.error()));
    tracing::event_with(tracing::Level::Debug, kUpTarget, [&] { return fmt::format("Packet {} is sent.", packet); });
    // The end is known from the empty read, not from the size in the header.
    if (*sent == 0) break;
  }
  if (auto sent = send_file_end(tx, file_path); !sent) return sent;
  return send_upload_end(std::move(tx));
}

}  // namespace oxa::network::texture
