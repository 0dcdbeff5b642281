/*
 * Turns the queued items of an upload into CreateFeatureItem data, either as encoded bytes
 * appended to a buffer or as a protobuf message. Both paths visit the same variant and choose a
 * branch by the type it holds. The byte buffers of value batches go round through a shared pool:
 * take_batch_buffer gives one out and recycle puts it back after use.
 */
#include "oxa/network/sending_geometry/upload_item.hpp"

#include <atomic>
#include <thread>

#include "oxa/network/codec.hpp"
#include "oxa/network/convert_helper.hpp"

namespace oxa::network::sending_geometry {
namespace {

// Buffers wait here between batches. The lock is held for a move in or out of
// a vector, so waiting for it spins briefly instead of sleeping.
class BatchBufferPool {
 public:
  // Returns the buffer given back last, empty but with its capacity kept, or a fresh string when
  // none is waiting.
  std::string take() {
    Hold hold(busy_);
    if (kept_.empty()) return {};
    std::string buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
  }

  void give(std::string&& buffer) {
    // A buffer without capacity saves no allocation, and one above the limit would hold its memory
    // for as long as it waits here. A refused buffer is not moved from, so it stays with the
    // caller.
    if (buffer.capacity() == 0 || buffer.capacity() > kLargest) return;
    // Clearing keeps the capacity and needs no lock, because the buffer is not shared yet.
    buffer.clear();
    Hold hold(busy_);
    // With a full pool the buffer also stays with the caller, so the pool never grows past kKept
    // entries.
    if (kept_.size() < kKept) kept_.push_back(std::move(buffer));
  }

 private:
  // Enough for the batches of a full upload channel and the ones being encoded.
  static constexpr std::size_t kKept = 256;
  // With kKept this bounds the idle memory: 256 buffers of at most 64 KiB are 16 MiB.
  static constexpr std::size_t kLargest = 64 * 1024;

  class Hold {
   public:
    explicit Hold(std::atomic_flag& flag) : flag_(flag) {
      // The first 64 failed tries spin; after that each failed try yields the processor. Acquire
      // here pairs with release in the destructor, so a new holder sees the vector as the last one
      // left it.
      for (unsigned spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins)
        if (spins >= 64) std::this_thread::yield();
    }
    ~Hold() { flag_.clear(std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::atomic_flag& flag_;
  };

  // Guards kept_; each access to the vector needs a Hold alive.
  std::atomic_flag busy_;
  std::vector<std::string> kept_;
};

BatchBufferPool& batch_buffers() {
  // Built on first use, and C++ makes that initialization thread-safe.
  static BatchBufferPool pool;
  return pool;
}

template <std::size_t N>
proto::CreateFeatureItem primitive_message(const PrimitiveChunk<N>& chunk) {
  proto::CreateFeatureItem item;
  auto* batch = item.mutable_primitives();
  batch->mutable_primitives()->Reserve(static_cast<int>(chunk.primitives.size()));
  for (const auto& p : chunk.primitives) {
    auto* list = batch->add_primitives();
    for (std::uint64_t i : p) list->add_indices(i);
  }
  batch->set_geometry_id(id_string(chunk.geometry_id));
  return item;
}

proto::CreateFeatureItem text_message(const TextBatch& batch) {
  std::vector<std::string> texts;
  texts.reserve(batch.ends.size());
  // Each entry of ends is the offset just past one text, and the next text starts there. With text
  // "abcde" and ends {2, 5} the results are "ab" and "cde"; a repeated end gives an empty string.
  // Ends must not descend, as end - start is unsigned.
  std::size_t start = 0;
  for (const std::size_t end : batch.ends) {
    texts.emplace_back(batch.text, start, end - start);
    start = end;
  }
  proto::CreateFeatureItem item;
  *item.mutable_property_values() = property_batch_to_message(MissingMask(batch.missing), std::span<const std::string>(texts),
                                                              GeometryIdView(batch.geometry_id), batch.count);
  item.mutable_property_values()->set_property_index(batch.property_index);
  return item;
}

// The batch already holds its values and missing mask as raw bytes, so they are copied into the
// message without a look at single values.
proto::CreateFeatureItem value_message(const ValueBatch& batch) {
  proto::CreateFeatureItem item;
  proto::PropertyBatch* values = item.mutable_property_values();
  values->set_property_index(batch.property_index);
  proto::TypedValues* typed = values->mutable_typed_values();
  typed->set_count(batch.count);
  typed->set_missing(batch.missing);
  typed->set_value_count(batch.value_count);
  typed->set_values(batch.values);
  typed->set_value_type(batch.value_type);
  values->set_geometry_id(id_string(batch.geometry_id));
  return item;
}

}  // namespace

// Appends behind what out already holds. A new alternative of UploadItem needs a branch here and
// in to_message, or it falls into the primitive branch.
void append_encoded(const UploadItem& item, std::string& out) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, proto::CreateFeatureItem>) {
          encode(v, out);
        } else if constexpr (std::is_same_v<V, VertexChunk>) {
          append_vertex_item(v.points, GeometryIdView(v.geometry_id), out);
        } else if constexpr (std::is_same_v<V, TextBatch>) {
          append_text_batch_item(v.text, v.ends, v.missing, v.count, v.property_index, GeometryIdView(v.geometry_id),
                                 out);
        } else if constexpr (std::is_same_v<V, ValueBatch>) {
          // The mask is a view of the batch's own bytes, so the batch must outlive the call.
          const MissingMask missing(reinterpret_cast<const std::uint8_t*>(v.missing.data()), v.missing.size());
          append_value_batch_item(v.values, v.value_count, v.value_type, missing, v.count, v.property_index,
                                  GeometryIdView(v.geometry_id), out);
        } else {
          // Takes the primitive chunks of each size N.
          append_primitive_item(std::span(v.primitives), GeometryIdView(v.geometry_id), out);
        }
      },
      item);
}

proto::CreateFeatureItem to_message(const UploadItem& item) {
  return std::visit(
      [](const auto& v) -> proto::CreateFeatureItem {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, proto::CreateFeatureItem>) {
          return v;
        } else if constexpr (std::is_same_v<V, VertexChunk>) {
          return vertex_batch_to_message(v.points, GeometryIdView(v.geometry_id));
        } else if constexpr (std::is_same_v<V, TextBatch>) {
          return text_message(v);
        } else if constexpr (std::is_same_v<V, ValueBatch>) {
          return value_message(v);
        } else {
          return primitive_message(v);
        }
      },
      item);
}

std::string take_batch_buffer() { return batch_buffers().take(); }

void recycle(UploadItem&& item) {
  // Only value batches give buffers back; other items are left untouched.
  if (auto* batch = std::get_if<ValueBatch>(&item)) {
    batch_buffers().give(std::move(batch->values));
    batch_buffers().give(std::move(batch->missing));
  }
}

}  // namespace oxa::network::sending_geometry
