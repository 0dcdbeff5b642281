#pragma once
// The geometry chunk buffer: collects the items of one kind of one geometry
// and queues them in chunks of 4096 items. Pushes run on the reader's thread;
// a push that completes a chunk waits while the upload channel is full, which
// is how a fast reader is held to the pace of the network. A push that does
// not complete a chunk neither waits nor allocates (beyond the growth of the
// buffer up to one chunk, whose room it keeps).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/geometry/s_grid_records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network/sending_geometry/sink.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {

inline constexpr std::size_t kChunkItems = 4096;

using Segment = std::array<std::uint64_t, 2>;
using Triangle = std::array<std::uint64_t, 3>;
using Tetrahedron = std::array<std::uint64_t, 4>;

// One cell face on a split face of an s-grid.
struct SplitFaceCell {
  std::uint64_t cell = 0;
  std::uint8_t cell_face = 0;  // the SplitFace value
  friend bool operator==(const SplitFaceCell&, const SplitFaceCell&) = default;
};

// How a chunk of each item type becomes a stream item. The tag is the
// raw-byte kind (1 region flags, 2 node flags) or the split face's position.
template <class T>
struct ChunkKind;

template <>
struct ChunkKind<geometry::Point> {
  static constexpr std::size_t room = 170;
  static UploadItem make(std::span<const geometry::Point> items, const GeometryId& id, std::uint64_t) {
    return VertexChunk{{items.begin(), items.end()}, id};
  }
};

template <std::size_t N>
struct ChunkKind<std::array<std::uint64_t, N>> {
  static constexpr std::size_t room = 4096 / (8 * N);
  static UploadItem make(std::span<const std::array<std::uint64_t, N>> items, const GeometryId& id, std::uint64_t) {
    return PrimitiveChunk<N>{{items.begin(), items.end()}, id};
  }
};

template <>
struct ChunkKind<std::uint8_t> {
  static constexpr std::size_t room = 4096;
  static UploadItem make(std::span<const std::uint8_t> items, const GeometryId& id, std::uint64_t tag);
};

template <>
struct ChunkKind<geometry::SplitNode> {
  static constexpr std::size_t room = 102;
  static UploadItem make(std::span<const geometry::SplitNode> items, const GeometryId& id, std::uint64_t);
};

template <>
struct ChunkKind<SplitFaceCell> {
  static constexpr std::size_t room = 256;
  static UploadItem make(std::span<const SplitFaceCell> items, const GeometryId& id, std::uint64_t position);
};

template <class T>
class GeometryBuffer {
 public:
  GeometryBuffer(UploadHandle sink, GeometryId geometry_id, std::uint64_t chunk_tag = 0)
      : sink_(std::move(sink)), geometry_id_(geometry_id), chunk_tag_(chunk_tag) {
    items_.reserve(ChunkKind<T>::room);
  }

  // Appends one item and yields its index over the whole geometry. The push
  // that fills a chunk queues it first ("send failed because receiver is
  // gone" when the call has ended; the chunk is lost then).
  helper::Result<std::uint64_t> push(T item) {
    const std::uint64_t index = count_++;
    items_.push_back(std::move(item));
    if (items_.size() < kChunkItems) [[likely]] return index;
    return send_chunk(index);
  }

  // Appends a run of items, queueing each chunk it fills on the way; the
  // same chunks as item-by-item pushes. Yields the item count after the run.
  helper::Result<std::uint64_t> push_many(std::span<const T> items) {
    while (!items.empty()) {
      // A whole chunk of the run goes out from the run itself, not through the buffer.
      if (items_.empty() && items.size() >= kChunkItems) {
        count_ += kChunkItems;
        UploadItem chunk = ChunkKind<T>::make(items.first(kChunkItems), geometry_id_, chunk_tag_);
        items = items.subspan(kChunkItems);
        if (!send_item(sink_, std::move(chunk))) return std::unexpected(upload_error(UploadError::Kind::ReceiverGone));
        continue;
      }
      const std::size_t take = std::min(items.size(), kChunkItems - items_.size());
      items_.insert(items_.end(), items.begin(), items.begin() + static_cast<std::ptrdiff_t>(take));
      count_ += take;
      items = items.subspan(take);
      if (items_.size() == kChunkItems) {
        if (auto sent = send_chunk(count_ - 1); !sent) return std::unexpected(std::move(sent.error()));
      }
    }
    return count_;
  }

  // Queues the remaining items as one last chunk and releases the buffer's
  // handle. `failure` is the error when the channel is closed.
  helper::Result<void> flush(UploadError::Kind failure = UploadError::Kind::FailedToSendToChannel) {
    helper::tracing::Span span(helper::tracing::Level::Info, "oxa_network::sending_geometry::buffer::buffer", "flush");
    helper::Result<void> result;
    if (!items_.empty()) {
      UploadItem chunk = ChunkKind<T>::make(items_, geometry_id_, chunk_tag_);
      if (!send_item(sink_, std::move(chunk))) result = std::unexpected(upload_error(failure));
    }
    release();
    return result;
  }

  // Drops what is buffered and the handle, sending nothing.
  void release() {
    std::vector<T>().swap(items_);
    sink_.release();
  }

  std::uint64_t count() const { return count_; }
  std::size_t buffered() const { return items_.size(); }
  const GeometryId& geometry_id() const { return geometry_id_; }

 private:
  // Kept out of line so that the common push stays small enough to inline.
  [[gnu::noinline]] helper::Result<std::uint64_t> send_chunk(std::uint64_t index) {
    UploadItem chunk = ChunkKind<T>::make(items_, geometry_id_, chunk_tag_);
    items_.clear();
    if (!send_item(sink_, std::move(chunk))) return std::unexpected(upload_error(UploadError::Kind::ReceiverGone));
    return index;
  }

  std::vector<T> items_;
  UploadHandle sink_;
  GeometryId geometry_id_;
  std::uint64_t count_ = 0;
  std::uint64_t chunk_tag_;
};

using VertexBuffer = GeometryBuffer<geometry::Point>;
using RawByteBuffer = GeometryBuffer<std::uint8_t>;

// Raw-byte chunk tags.
inline constexpr std::uint8_t kRegionFlagsTag = 1;
inline constexpr std::uint8_t kNodeFlagsTag = 2;

}  // namespace oxa::network::sending_geometry
