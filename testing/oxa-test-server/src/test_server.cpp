#include "oxa/test_server/test_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <stdexcept>

#include <zstd.h>

#include <cstring>

#include <fmt/format.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "feature_items.hpp"
#include "oxa_services.grpc.pb.h"
#include "store.hpp"

namespace oxa::test_server {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Standard base64 without line breaks; nullopt on anything else.
std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                      std::uint32_t(v[3]);
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

std::string to_string(const grpc::string_ref& ref) { return {ref.data(), ref.size()}; }

}  // namespace

std::optional<std::string> RecordedCall::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

namespace {

// Behaviour, sessions and records shared by the services.
struct Core {
  ServerOptions options;
  Store store;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t invalid_sessions_left = 0;
  std::string invalid_session_path;  // empty: every path
  std::optional<std::size_t> drop_after;
  std::optional<std::size_t> stall_after;
  std::size_t reply_padding = 0;
  std::function<void()> cut_connections;
  bool stopping = false;
  std::optional<StreamFailure> stream_failure;
  std::map<std::string, ScriptedReply, std::less<>> scripted;
  std::string version = "3.18.1";
  // The answers of the next compression queries; the last one stays.
  std::deque<std::optional<int>> compression{std::optional<int>(1)};
  bool hand_out_sessions = true;
  std::map<std::string, std::string> sessions;  // id -> user
  std::vector<RecordedCall> calls;
  std::uint64_t calls_cleared = 0;  // how often `calls` was cleared
  // Records whose `cancelled` may still change: a refusal whose status has
  // not yet reached the client, or failed to because it had cancelled.
  std::size_t unsettled = 0;
  std::map<std::string, std::size_t, std::less<>> received;  // messages per path, live
  std::mt19937_64 rng{std::random_device{}()};

  std::string new_session_id() {
    return fmt::format("{:016x}{:016x}", rng(), rng());
  }
};

// One call: admission (forced failures, authentication), records, outcome.
class CallScope {
 public:
  CallScope(Core& core, grpc::ServerContextBase* context, std::string path) : core_(core), context_(context) {
    record_.path = std::move(path);
    for (const auto& [name, value] : context->client_metadata())
      record_.headers.emplace_back(to_string(name), to_string(value));
    std::lock_guard lock(core_.mutex);
    failure_ = core_.stream_failure;
    if (auto it = core_.scripted.find(record_.path); it != core_.scripted.end()) scripted_ = it->second;
  }

  // nullopt: the call goes on.
  std::optional<grpc::Status> admit() {
    std::lock_guard lock(core_.mutex);
    if (core_.invalid_sessions_left > 0 &&
        (core_.invalid_session_path.empty() || core_.invalid_session_path == record_.path)) {
      --core_.invalid_sessions_left;
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Invalid session");
    }
    auto auth = record_.header("authorization");
    if (!auth) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Missing authorization");
    constexpr std::string_view kSession = "Session ";
    constexpr std::string_view kBasic = "Basic ";
    if (auth->starts_with(kSession)) {
      auto it = core_.sessions.find(auth->substr(kSession.size()));
      if (it == core_.sessions.end()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Invalid session");
      user_ = it->second;
      return std::nullopt;
    }
    if (auth->starts_with(kBasic)) {
      auto pair = base64_decode(std::string_view(*auth).substr(kBasic.size()));
      if (!pair || *pair != core_.options.user + ":" + core_.options.password)
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Invalid user or password");
      user_ = core_.options.user;
      if (core_.hand_out_sessions) {
        std::string id = core_.new_session_id();
        core_.sessions.emplace(id, user_);
        context_->AddInitialMetadata("session_id", id);
        record_.session_id_sent = std::move(id);
      }
      return std::nullopt;
    }
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Unknown authorization scheme");
  }

  void received(const google::protobuf::Message& message) {
    std::shared_ptr<google::protobuf::Message> copy;
    if (core_.options.record_messages) {
      copy.reset(message.New());
      copy->CopyFrom(message);
    }
    record(std::move(copy), message.ByteSizeLong());
  }
  // A message of `bytes` on the wire that the record may keep as it is.
  void received(std::shared_ptr<const google::protobuf::Message> message, std::size_t bytes) {
    if (!core_.options.record_messages) message.reset();
    record(std::move(message), bytes);
  }

  // A message counted without decoding it.
  void received_raw(std::size_t bytes) {
    std::lock_guard lock(core_.mutex);
    ++record_.message_count;
    record_.message_bytes += bytes;
  }

  // `settled`: the record is final. Otherwise `settle` makes it final once
  // the status has reached the client or failed to; readers of the records
  // wait for that.
  grpc::Status finish(grpc::Status status, bool settled = true) {
    const bool cancelled = context_->IsCancelled();
    if (!status.ok() && core_.options.on_activity)
      core_.options.on_activity(
          fmt::format("refused {}: status {} {}", record_.path, int(status.error_code()), status.error_message()));
    {
      std::lock_guard lock(core_.mutex);
      record_.cancelled = cancelled;
      record_.status_code = int(status.error_code());
      record_.status_message = status.error_message();
      recorded_at_ = std::pair(core_.calls_cleared, core_.calls.size());
      core_.calls.push_back(std::move(record_));
      if (!settled) {
        unsettled_ = true;
        ++core_.unsettled;
      }
    }
    core_.changed.notify_all();
    return status;
  }

  // After finish: whether the client had cancelled before its status
  // reached it, which a call served on a completion queue may learn only
  // then. The record is final from here on.
  void settle(bool broke_off) {
    {
      std::lock_guard lock(core_.mutex);
      const auto [cleared, index] = recorded_at_.value_or(std::pair(~std::uint64_t{0}, std::size_t{0}));
      if (broke_off && cleared == core_.calls_cleared && index < core_.calls.size()) core_.calls[index].cancelled = true;
      if (unsettled_) --core_.unsettled;
      unsettled_ = false;
    }
    core_.changed.notify_all();
  }
  ~CallScope() {
    if (unsettled_) settle(false);
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  const std::optional<StreamFailure>& failure() const { return failure_; }
  const std::optional<ScriptedReply>& scripted() const { return scripted_; }
  grpc::Status failure_status() const { return {grpc::StatusCode(failure_->code), failure_->message}; }
  const std::string& user() const { return user_; }
  const std::string& authorization() const {
    static const std::string none;
    for (const auto& [n, v] : record_.headers)
      if (n == "authorization") return v;
    return none;
  }
  Core& core() { return core_; }

 private:
  // The record is written under the server's lock: calls read their messages
  // on gRPC's threads and the feature stream's own, and the lock is what
  // orders those writes before the reads of a test that looks at the record.
  void record(std::shared_ptr<const google::protobuf::Message> message, std::size_t bytes) {
    {
      std::lock_guard lock(core_.mutex);
      ++core_.received[record_.path];
      ++record_.message_count;
      record_.message_bytes += bytes;
      if (message) record_.messages.push_back(std::move(message));
    }
    core_.changed.notify_all();
  }

  Core& core_;
  grpc::ServerContextBase* context_;
  RecordedCall record_;
  // Where finish put the record: the clearings of the list so far, the index.
  std::optional<std::pair<std::uint64_t, std::size_t>> recorded_at_;
  bool unsettled_ = false;
  std::optional<StreamFailure> failure_;
  std::optional<ScriptedReply> scripted_;
  std::string user_;
};

grpc::Status scripted_status(const ScriptedReply& reply) {
  return {grpc::StatusCode(reply.code), reply.message};
}

grpc::Status wrong_scripted_type() { return {grpc::StatusCode::INTERNAL, "Scripted reply of another type"}; }

// Runs a unary handler inside a call scope.
template <class Req, class Reply, class Handler>
grpc::Status unary(Core& core, grpc::ServerContext* context, const char* path, const Req* request, Reply* out,
                   Handler&& handler) {
  CallScope scope(core, context, path);
  if (auto refused = scope.admit()) return scope.finish(*refused);
  scope.received(*request);
  if (const auto& scripted = scope.scripted()) {
    if (scripted->code != 0) return scope.finish(scripted_status(*scripted));
    const auto* reply = scripted->messages.empty() ? nullptr : dynamic_cast<const Reply*>(scripted->messages[0].get());
    if (!reply) return scope.finish(wrong_scripted_type());
    *out = *reply;
    return scope.finish(grpc::Status::OK);
  }
  return scope.finish(handler(scope));
}

// Writes `items` to a server stream, failing on the way when told to.
template <class Item>
grpc::Status write_all(CallScope& scope, grpc::ServerWriter<Item>* writer, const std::vector<Item>& items) {
  const auto& failure = scope.failure();
  if (failure && !failure->trailers_only) writer->SendInitialMetadata();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (failure && i == failure->after_items) return scope.failure_status();
    if (!writer->Write(items[i])) return grpc::Status(grpc::StatusCode::CANCELLED, "Client went away");
  }
  if (failure && failure->after_items == items.size()) return scope.failure_status();
  return grpc::Status::OK;
}

template <class Req, class Item, class Produce>
grpc::Status server_stream(Core& core, grpc::ServerContext* context, const char* path, const Req* request,
                           grpc::ServerWriter<Item>* writer, Produce&& produce) {
  CallScope scope(core, context, path);
  if (auto refused = scope.admit()) return scope.finish(*refused);
  scope.received(*request);
  if (const auto& scripted = scope.scripted()) {
    std::vector<Item> items;
    for (const auto& m : scripted->messages) {
      const auto* item = dynamic_cast<const Item*>(m.get());
      if (!item) return scope.finish(wrong_scripted_type());
      items.push_back(*item);
    }
    auto status = write_all(scope, writer, items);
    if (!status.ok()) return scope.finish(status);
    return scope.finish(scripted_status(*scripted));
  }
  return scope.finish(write_all(scope, writer, produce()));
}

// Reads a client stream, handing each item to `on_item` (which may end the
// call with a status), failing on the way when told to.
template <class Item, class OnItem>
grpc::Status read_all(CallScope& scope, grpc::ServerReader<Item>* reader, OnItem&& on_item) {
  const auto& failure = scope.failure();
  if (failure && !failure->trailers_only) reader->SendInitialMetadata();
  Item item;
  std::size_t count = 0;
  for (;;) {
    if (failure && count == failure->after_items) return scope.failure_status();
    if (!reader->Read(&item)) break;
    ++count;
    scope.received(item);
    if (auto refused = on_item(item)) return *refused;
  }
  return grpc::Status::OK;
}

grpc::Status not_found(std::string text) { return {grpc::StatusCode::NOT_FOUND, std::move(text)}; }
grpc::Status invalid(std::string text) { return {grpc::StatusCode::INVALID_ARGUMENT, std::move(text)}; }

const std::string& geometry_id_of(const proto::CreateFeatureItem& item) {
  switch (item.content_case()) {
    case proto::CreateFeatureItem::kVertices: return item.vertices().geometry_id();
    case proto::CreateFeatureItem::kPrimitives: return item.primitives().geometry_id();
    case proto::CreateFeatureItem::kPropertyValues: return item.property_values().geometry_id();
    case proto::CreateFeatureItem::kGeometryEnd: return item.geometry_end().geometry_id();
    case proto::CreateFeatureItem::kRawBytes: return item.raw_bytes().geometry_id();
    case proto::CreateFeatureItem::kElevations: return item.elevations().geometry_id();
    case proto::CreateFeatureItem::kSplitNodes: return item.split_nodes().geometry_id();
    case proto::CreateFeatureItem::kSplitFaceCells: return item.split_face_cells().geometry_id();
    default: return item.header().id();
  }
}

// Builds a feature from the items of one create_feature2 stream: checks and
// counts each item, and keeps the bytes of the data items when told to.
class FeatureBuilder {
 public:
  explicit FeatureBuilder(bool keep_items) {
    if (keep_items) kept_ = std::make_shared<KeptItems>();
  }

  // Where the bytes of the coming items go when they are kept; nullptr when not.
  ItemLog* log() { return kept_ ? &kept_->log : nullptr; }

  // `bytes`: the item as it arrived, in log() when items are kept.
  std::optional<grpc::Status> add(const proto::CreateFeatureItem& item, std::string_view bytes) {
    if (item.content_case() == proto::CreateFeatureItem::kHeader) {
      const auto& header = item.header();
      if (header.id().size() != 16) return invalid("A geometry id has 16 bytes");
      if (index_.contains(header.id())) return invalid("Geometry id sent twice");
      index_.emplace(header.id(), geometries_.size());
      StoredGeometry g;
      g.header = header;
      if (auto refused = start_geometry(g, false)) return invalid(std::move(*refused));
      geometries_.push_back(std::move(g));
      if (kept_) kept_->geometries.emplace_back();
      return std::nullopt;
    }
    if (item.content_case() == proto::CreateFeatureItem::CONTENT_NOT_SET) return invalid("Empty stream item");
    return add_data(geometry_id_of(item), bytes, [&](StoredGeometry& g) -> std::optional<std::string> {
      switch (item.content_case()) {
        case proto::CreateFeatureItem::kVertices:
          for (const auto& p : item.vertices().vertices()) {
            if (!g.box) g.box.emplace();
            extend_box(*g.box, g.vertex_count == 0, p);
            ++g.vertex_count;
          }
          break;
        case proto::CreateFeatureItem::kPrimitives: g.primitive_count += item.primitives().primitives_size(); break;
        case proto::CreateFeatureItem::kPropertyValues:
          if (auto refused = count_batch(g, item.property_values().property_index())) return refused;
          break;
        case proto::CreateFeatureItem::kGeometryEnd:
          g.ended = true;
          if (auto refused = end_geometry(g)) return refused;
          break;
        default: break;
      }
      return add_item(g, item, false);
    });
  }
  // A batch of numbers read in place (typed_batch_of): as the same item decoded.
  std::optional<grpc::Status> add(const TypedBatch& batch, std::string_view bytes) {
    return add_data(batch.geometry_id, bytes, [&](StoredGeometry& g) -> std::optional<std::string> {
      if (auto refused = count_batch(g, batch.property_index)) return refused;
      return add_typed_batch(g, batch);
    });
  }

  // Every geometry begun has ended: the stream holds a whole feature.
  bool complete() const {
    return !geometries_.empty() &&
           std::all_of(geometries_.begin(), geometries_.end(), [](const StoredGeometry& g) { return g.ended; });
  }

  std::vector<StoredGeometry> finish(std::optional<grpc::Status>& error) {
    if (geometries_.empty()) error = invalid("No geometry in the stream");
    for (auto& g : geometries_) {
      if (!g.ended) error = invalid("Geometry without end marker");
      if (g.box && !is_voxet_kind(g.header.feature_type())) finish_box(*g.box);  // a grid's box is final
    }
    return std::move(geometries_);
  }
  // The kept items, once finished; nullptr when they are not kept.
  std::shared_ptr<const KeptItems> kept_items() {
    if (kept_) kept_->log.seal();
    return std::move(kept_);
  }

 private:
  // A data item of the geometry `id`, which `check` checks and counts.
  template <class Check>
  std::optional<grpc::Status> add_data(std::string_view id, std::string_view bytes, Check&& check) {
    auto it = index_.find(id);
    if (it == index_.end()) return invalid("Data for a geometry without header");
    StoredGeometry& g = geometries_[it->second];
    if (g.ended) return invalid("Data after the end of its geometry");
    ++g.item_count;
    if (auto refused = check(g)) return invalid(std::move(*refused));
    if (kept_) kept_->geometries[it->second].push_back(bytes);
    return std::nullopt;
  }

  static std::optional<std::string> count_batch(StoredGeometry& g, std::uint32_t property_index) {
    if (property_index >= std::uint32_t(g.header.properties_size())) return "Property index without property header";
    ++g.property_batch_count;
    return std::nullopt;
  }

  std::vector<StoredGeometry> geometries_;
  std::map<std::string, std::size_t, std::less<>> index_;
  std::shared_ptr<KeptItems> kept_;
};

proto::FeatureDescription describe(const StoredGeometry& g, std::uint64_t id) {
  proto::FeatureDescription d;
  d.set_id(id);
  d.set_name(g.header.name());
  d.set_type(g.header.feature_type());
  if (g.box) *d.mutable_box() = *g.box;
  d.set_feature_class_id(std::uint64_t(g.header.feature_class_id()));
  d.mutable_additional_metadata()->set_feature_id(id);
  d.mutable_additional_metadata()->set_is_up_to_date(true);
  d.mutable_additional_metadata()->set_vertex_count(g.vertex_count);
  return d;
}

// The box of a multi-part feature: around the corners of the boxes of its
// parts (the feature's own header carries no vertices).
std::optional<proto::BoundingBox> feature_box(const std::vector<StoredGeometry>& geometries) {
  std::optional<proto::BoundingBox> out;
  for (const auto& g : geometries) {
    if (!g.box) continue;
    const bool first = !out;
    if (first) out.emplace();
    extend_box_by_corners(*out, first, *g.box);
  }
  if (out) finish_box(*out);
  return out;
}

proto::SimpleFeatureClassDescriptionWithFeatureCount simple(const FeatureClassEntry& entry, std::int64_t stored) {
  const auto& full = entry.description;
  proto::SimpleFeatureClassDescriptionWithFeatureCount out;
  auto* s = out.mutable_feature_class_description();
  s->set_id(full.id());
  s->set_name(full.name());
  s->set_type(full.type());
  if (full.has_owner()) *s->mutable_owner() = full.owner();
  if (full.has_srs()) *s->mutable_srs() = full.srs();
  s->set_coordinatesystem(full.coordinatesystem());
  *s->mutable_tags() = full.tags();
  s->set_is_protected(full.is_protected());
  *s->mutable_subfeatures() = full.subfeatures();
  out.set_feature_count(entry.seeded_feature_count + stored);
  return out;
}

#define OXA_PATH(service, method) "/" #service "/" #method

class NetworkApi final : public ::OxaNetworkApi::Service {
 public:
  explicit NetworkApi(Core& core) : core_(core) {}
  grpc::Status get_version(grpc::ServerContext* c, const proto::Void* r, proto::GetVersionResponse* out) override {
    return unary(core_, c, OXA_PATH(OxaNetworkApi, get_version), r, out, [&](CallScope&) {
      std::lock_guard lock(core_.mutex);
      out->set_version(3018);
      out->set_semver(core_.version);
      return grpc::Status::OK;
    });
  }

 private:
  Core& core_;
};

class StableNetworkApi final : public ::OxaStableNetworkApi::Service {
 public:
  explicit StableNetworkApi(Core& core) : core_(core) {}
  grpc::Status GetCompressionConfig(grpc::ServerContext* c, const proto::Void* r,
                                    proto::GetCompressionConfigResponse* out) override {
    std::optional<int> setting;
    {
      std::lock_guard lock(core_.mutex);
      setting = core_.compression.front();
      if (core_.compression.size() > 1) core_.compression.pop_front();
    }
    if (!setting) {
      // As a server without the method: answered before any authentication,
      // trailers only, no session handed out.
      CallScope scope(core_, c, OXA_PATH(OxaStableNetworkApi, GetCompressionConfig));
      return scope.finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    }
    return unary(core_, c, OXA_PATH(OxaStableNetworkApi, GetCompressionConfig), r, out, [&](CallScope&) {
      out->set_compression(proto::CompressionSetting(*setting));
      return grpc::Status::OK;
    });
  }

 private:
  Core& core_;
};

// What reading an item reuses from one item to the next, so that taking an
// item allocates nothing.
struct ItemScratch {
  std::vector<grpc::Slice> slices;
  std::string joined;  // the slices of an item that is read whole but not kept
  std::string plain;  // a decompressed item that is not kept
};

// The bytes of one create_feature2 item, valid until the next item is read
// with the same scratch. With `log` they are copied into it (decompressed);
// without, an item that arrived in one slice is read where it lies.
// gRPC C++ knows no zstd: an item the client compressed arrives as its zstd
// frame and is decompressed here. No CreateFeatureItem starts with the
// frame's magic number (its first byte would be a varint key of field 5, a
// message field). nullopt: undecodable.
std::optional<std::string_view> item_bytes(const grpc::ByteBuffer& buffer, ItemLog* log, ItemScratch& scratch) {
  if (!buffer.Dump(&scratch.slices).ok()) return std::nullopt;
  const auto& slices = scratch.slices;
  std::size_t size = 0;
  for (const auto& slice : slices) size += slice.size();
  auto gather = [&](char* out) {
    for (const auto& slice : slices) {
      if (slice.size() == 0) continue;
      std::memcpy(out, slice.begin(), slice.size());
      out += slice.size();
    }
  };
  constexpr unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  unsigned char head[4] = {};
  for (std::size_t at = 0, s = 0; s < slices.size() && at < 4; ++s)
    for (std::size_t k = 0; k < slices[s].size() && at < 4; ++k) head[at++] = slices[s].begin()[k];
  const bool compressed = size >= 4 && std::memcmp(head, kMagic, 4) == 0;
  if (!compressed && log) {
    const auto out = log->extend(size);
    gather(out.data());
    return std::string_view(out.data(), size);
  }
  std::string_view arrived;
  if (slices.size() == 1) {
    arrived = {reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()};
  } else {
    scratch.joined.resize(size);
    gather(scratch.joined.data());
    arrived = scratch.joined;
  }
  if (!compressed) return arrived;
  const unsigned long long plain = ZSTD_getFrameContentSize(arrived.data(), arrived.size());
  if (plain == ZSTD_CONTENTSIZE_ERROR || plain == ZSTD_CONTENTSIZE_UNKNOWN || plain > (256u << 20))
    return std::nullopt;
  char* out = nullptr;
  if (log) {
    out = log->extend(static_cast<std::size_t>(plain)).data();
  } else {
    scratch.plain.resize(static_cast<std::size_t>(plain));
    out = scratch.plain.data();
  }
  const std::size_t n = ZSTD_decompress(out, static_cast<std::size_t>(plain), arrived.data(), arrived.size());
  if (ZSTD_isError(n) || n != plain) return std::nullopt;
  return std::string_view(out, n);
}

// create_feature2 reads its items as bytes (see item_bytes) and decodes them
// itself; the rest of the service is typed. Its calls are served on a
// completion queue of their own by one thread, which takes each message where
// it reads it: callback reactions hand every message to another thread, and
// that capped the server near 165,000 messages a second, below what a client
// sends in property batches of 4 KiB. With ServerOptions::upload_sink the
// items are only counted, so that a benchmark measures the client and the
// transport rather than this server.
class FeatureApi final : public ::OxaFeatureApi::WithRawMethod_create_feature2<::OxaFeatureApi::Service> {
 public:
  explicit FeatureApi(Core& core) : core_(core) {}
  ~FeatureApi() override { stop(); }

  // Once the server is built with `queue`.
  void start(std::unique_ptr<grpc::ServerCompletionQueue> queue) {
    queue_ = std::move(queue);
    Call::request(*this);
    thread_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (queue_->Next(&tag, &ok)) static_cast<Tag*>(tag)->proceed(ok);
    });
  }
  // Before the server shuts down: calls then end without starting anything new.
  void stopping() { stopping_ = true; }
  // Once the server is shut down.
  void stop() {
    if (!queue_ || !thread_.joinable()) return;
    {
      std::lock_guard lock(queue_mutex_);
      queue_closed_ = true;
    }
    queue_->Shutdown();
    thread_.join();
  }

  // Stores the feature the items built and describes it in `out`.
  grpc::Status store_feature(FeatureBuilder& builder, const CallScope& scope, proto::CreateFeatureResponse* out) {
    std::optional<grpc::Status> error;
    auto geometries = builder.finish(error);
    if (error) return *error;

    auto& data = Services::data(core_.store);
    std::unique_lock lock(data.mutex);
    const auto& first = geometries.front().header;
    if (!data.find_class(first.feature_class_id()))
      return not_found(fmt::format("Feature class {} not found", first.feature_class_id()));
    std::string activity;
    if (core_.options.on_activity) {
      std::uint64_t items = 0;
      for (const auto& geometry : geometries) items += geometry.item_count;
      activity = fmt::format("created feature {} in class {}: \"{}\", {} geometries, {} items", data.next_feature_id,
                             first.feature_class_id(), first.name(), geometries.size(), items);
    }
    StoredFeature feature;
    feature.id = data.next_feature_id++;
    feature.feature_class_id = first.feature_class_id();
    feature.commit_id = first.commit_id();
    feature.authorization = scope.user();
    *out->mutable_description() = describe(geometries.front(), feature.id);
    if (!out->description().has_box())
      if (auto box = feature_box(geometries)) *out->mutable_description()->mutable_box() = std::move(*box);
    for (std::size_t i = 1; i < geometries.size(); ++i)
      *out->add_created_children() = describe(geometries[i], data.next_feature_id++);
    feature.geometries = std::move(geometries);
    data.features.push_back({std::move(feature), builder.kept_items()});
    if (std::size_t padding = reply_padding()) {
      // A field number the reply does not have: it is skipped once read.
      out->GetReflection()->MutableUnknownFields(out)->AddLengthDelimited(9999, std::string(padding, 'p'));
    }
    lock.unlock();
    if (!activity.empty()) core_.options.on_activity(activity);
    return grpc::Status::OK;
  }

  struct Faults {
    bool cut = false;  // the connections were cut after this item
    bool stall = false;  // the stream is to stop reading here
  };
  // Cuts the connections when told to after `items` items.
  Faults network_faults(std::size_t items) {
    std::function<void()> cut;
    Faults out;
    {
      std::lock_guard lock(core_.mutex);
      if (core_.drop_after == items) {
        cut = core_.cut_connections;
        core_.drop_after.reset();  // once: the client's reconnection goes through
      }
      out.stall = core_.stall_after == items;
    }
    if (cut) cut();
    out.cut = bool(cut);
    return out;
  }

  bool stalled() {
    std::lock_guard lock(core_.mutex);
    return core_.stall_after.has_value();
  }

  std::size_t reply_padding() {
    std::lock_guard lock(core_.mutex);
    return core_.reply_padding;
  }

  grpc::Status stream_texture_upload(grpc::ServerContext* c, grpc::ServerReader<proto::TextureUploadItem>* reader,
                                     proto::Void*) override {
    // Not offered by the byte sink, as by a server without the method.
    if (core_.options.upload_sink) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    CallScope scope(core_, c, OXA_PATH(OxaFeatureApi, stream_texture_upload));
    if (auto refused = scope.admit()) return scope.finish(*refused);
    std::vector<StoredTexture> textures;
    grpc::Status read = read_all(scope, reader, [&](const proto::TextureUploadItem& item) -> std::optional<grpc::Status> {
      if (item.has_texture_header()) {
        textures.emplace_back().header = item.texture_header();
        return std::nullopt;
      }
      if (textures.empty()) return invalid("Texture data before its header");
      auto& texture = textures.back();
      if (item.has_texture_chunk()) {
        texture.bytes += item.texture_chunk().chunk();
        texture.chunk_ids.push_back(item.texture_chunk().id());
      } else if (item.has_texture_bytes()) {
        // The client's end-of-file packet: its bytes name the file, they are no content.
        texture.file_end = item.texture_bytes().data();
      } else if (item.has_texture_empty()) {
        texture.upload_ended = true;
      } else {
        return invalid("Empty stream item");
      }
      return std::nullopt;
    });
    if (!read.ok()) return scope.finish(read);
    auto& data = Services::data(core_.store);
    std::lock_guard lock(data.mutex);
    for (auto& t : textures) data.textures.push_back(std::move(t));
    return scope.finish(grpc::Status::OK);
  }

 private:
  // What the queue hands back: a call's operation, or the end of the call.
  struct Tag {
    virtual void proceed(bool ok) = 0;

   protected:
    ~Tag() = default;
  };

  // Starts an operation on the queue, unless the queue is closed: false then.
  template <class Start>
  bool start_operation(Start&& start) {
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_) return false;
    start();
    return true;
  }

  // One call, from the request to its end, all on the queue's thread: one
  // operation at a time, and the end of the call beside it. The stream is
  // read as the other client streams are read (a told failure after its
  // number of items), each item going to the feature builder. The call goes
  // when its last operation is over and gRPC said the call is done.
  class Call final : public Tag {
   public:
    // A call waiting for the next request.
    static void request(FeatureApi& api) {
      auto* call = new Call(api);
      if (!api.start_operation([&] {
            api.Requestcreate_feature2(&call->context_, &call->reader_, api.queue_.get(), api.queue_.get(), call);
          }))
        delete call;  // it never started, so it is never done either
    }

    void proceed(bool ok) override {
      switch (state_) {
        case State::Requested:
          // A call that never started is never done either.
          if (!ok) {
            delete this;
            return;
          }
          if (!api_.stopping_) request(api_);  // the next call
          if (api_.stopping_) break;
          scope_.emplace(api_.core_, &context_, OXA_PATH(OxaFeatureApi, create_feature2));
          if (auto refused = scope_->admit()) {
            finish(*refused);
            return;
          }
          if (!counting() && scope_->failure() && !scope_->failure()->trailers_only) {
            state_ = State::Greeting;
            if (!api_.start_operation([&] { reader_.SendInitialMetadata(this); })) break;
            return;
          }
          read_next();
          return;
        case State::Greeting: read_next(); return;
        case State::Reading:
          if (api_.stopping_) break;
          if (!ok) {
            // The stream ended, or broke off: a call the client cancelled is
            // done at once, and the end of the call is queued by then. An
            // alarm due now comes after it.
            state_ = State::Ending;
            wait_until(std::chrono::system_clock::now());
            return;
          }
          if (auto end = take()) {
            finish(std::move(*end));
            return;
          }
          if (stall_) {
            state_ = State::Stalled;
            wait_until(std::chrono::system_clock::now() + std::chrono::milliseconds(10));
            return;
          }
          read_next();
          return;
        case State::Stalled:
          if (api_.stopping_) break;
          // Reads on once the stall is lifted or the call is over.
          if (!done_ && api_.stalled()) {
            wait_until(std::chrono::system_clock::now() + std::chrono::milliseconds(10));
            return;
          }
          read_next();
          return;
        case State::Ending:
          if (api_.stopping_) break;
          // A stream that broke off is no stream that ended: nothing of it
          // is kept. After its connection was cut, what is read is what the
          // kernel still held.
          if (done_ || cut_) {
            finish(broken());
            return;
          }
          // A stream without a whole feature is refused; first a while for
          // the end of a call the client cancelled, so that the record says
          // it broke off.
          if (!counting() && !builder_.complete() && ending_waits_ < 8) {
            ++ending_waits_;
            wait_until(std::chrono::system_clock::now() + std::chrono::milliseconds(5));
            return;
          }
          finish(ended());
          return;
        case State::Finishing:
          // A refusal that did not reach the client: the client had cancelled.
          scope_->settle(!ok && !recorded_broken_ && refused_);
          break;
      }
      over();
    }

   private:
    enum class State { Requested, Greeting, Reading, Stalled, Ending, Finishing };

    explicit Call(FeatureApi& api)
        : api_(api), reader_(&context_), done_tag_(*this), builder_(api.core_.options.keep_upload_items) {
      context_.AsyncNotifyWhenDone(&done_tag_);
    }

    // No operation of the call is left; it goes once gRPC has said it is done.
    void over() {
      operations_over_ = true;
      if (done_) delete this;
    }
    struct DoneTag final : Tag {
      explicit DoneTag(Call& c) : call(c) {}
      void proceed(bool) override {
        call.done_ = true;
        if (call.operations_over_) delete &call;
      }
      Call& call;
    };

    bool counting() const { return api_.core_.options.upload_sink; }

    void read_next() {
      if (!counting() && scope_->failure() && count_ == scope_->failure()->after_items) {
        finish(scope_->failure_status());
        return;
      }
      state_ = State::Reading;
      if (!api_.start_operation([&] { reader_.Read(&item_, this); })) over();
    }

    void wait_until(std::chrono::system_clock::time_point when) {
      if (!api_.start_operation([&] { alarm_.Set(api_.queue_.get(), when, this); })) over();
    }

    // The item just read: how the call ends, when it ends here; `stall_`
    // when the next read waits for a stall to be lifted.
    std::optional<grpc::Status> take() {
      if (counting()) {
        scope_->received_raw(item_.Length());
        return std::nullopt;
      }
      const auto bytes = item_bytes(item_, builder_.log(), scratch_);
      if (!bytes) return undecodable();
      // A column's numbers are read where they lie, unless the record keeps the message.
      if (!api_.core_.options.record_messages) {
        if (const auto batch = typed_batch_of(*bytes)) {
          arrived(nullptr, bytes->size());
          return builder_.add(*batch, *bytes);
        }
      }
      // A message of its own for each item: the record may keep it as it is.
      auto decoded = std::make_shared<proto::CreateFeatureItem>();
      if (bytes->size() > std::size_t(std::numeric_limits<int>::max()) ||
          !decoded->ParseFromArray(bytes->data(), int(bytes->size())))
        return undecodable();
      arrived(decoded, bytes->size());
      return builder_.add(*decoded, *bytes);
    }

    static grpc::Status undecodable() { return {grpc::StatusCode::INTERNAL, "An item that does not decode"}; }
    static grpc::Status broken() { return {grpc::StatusCode::CANCELLED, "The request stream broke off"}; }

    // An item read: counted, recorded, and the network faults due after it.
    void arrived(std::shared_ptr<const google::protobuf::Message> message, std::size_t bytes) {
      ++count_;
      const auto faults = api_.network_faults(count_);
      stall_ = faults.stall;
      cut_ = cut_ || faults.cut;
      scope_->received(std::move(message), bytes);
    }

    // The stream's end: the feature stored, or why not.
    grpc::Status ended() {
      if (counting()) {
        // With a box, empty, at the origin: the client takes no description without one.
        proto::CreateFeatureResponse reply;
        reply.mutable_description()->set_name("sink");
        auto* box = reply.mutable_description()->mutable_box();
        box->mutable_o();
        box->mutable_u();
        box->mutable_v();
        box->mutable_w();
        serialize(reply);
        return grpc::Status::OK;
      }
      proto::CreateFeatureResponse reply;
      grpc::Status status = api_.store_feature(builder_, *scope_, &reply);
      if (status.ok()) serialize(reply);
      return status;
    }

    void serialize(const proto::CreateFeatureResponse& reply) {
      bool own = false;
      grpc::SerializationTraits<proto::CreateFeatureResponse>::Serialize(reply, &response_, &own);
    }

    // The call is recorded before the client can see its status, so calls
    // made one after the other are recorded in that order.
    void finish(grpc::Status status) {
      // The end of the call delivered, the record knows whether it was cancelled.
      recorded_broken_ = done_;
      refused_ = !status.ok();
      // A refusal of a call not yet known to be cancelled stays open until
      // its status reached the client or failed to.
      status = scope_->finish(std::move(status), !refused_ || recorded_broken_);
      state_ = State::Finishing;
      const bool started = api_.start_operation([&] {
        if (status.ok()) reader_.Finish(response_, status, this);
        else reader_.FinishWithError(status, this);
      });
      if (!started) over();
    }

    FeatureApi& api_;
    grpc::ServerContext context_;
    grpc::ServerAsyncReader<grpc::ByteBuffer, grpc::ByteBuffer> reader_;
    DoneTag done_tag_;
    grpc::Alarm alarm_;
    std::optional<CallScope> scope_;
    FeatureBuilder builder_;
    grpc::ByteBuffer item_;
    ItemScratch scratch_;
    grpc::ByteBuffer response_;
    std::size_t count_ = 0;
    State state_ = State::Requested;
    int ending_waits_ = 0;
    bool recorded_broken_ = false;
    bool refused_ = false;
    bool cut_ = false;
    bool stall_ = false;
    bool operations_over_ = false;
    bool done_ = false;
  };

  Core& core_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::atomic<bool> stopping_{false};
  // No operation starts on a queue once it is shut down.
  std::mutex queue_mutex_;
  bool queue_closed_ = false;
  std::thread thread_;
};

class FeatureClassApi final : public ::OxaFeatureClassApi::Service {
 public:
  explicit FeatureClassApi(Core& core) : core_(core) {}
  grpc::Status get_fc_description_of_feature(grpc::ServerContext* c, const proto::IdRequest* r,
                                             proto::FeatureClassDescription* out) override {
    return unary(core_, c, OXA_PATH(OxaFeatureClassApi, get_fc_description_of_feature), r, out, [&](CallScope&) {
      auto& data = Services::data(core_.store);
      std::lock_guard lock(data.mutex);
      for (const auto& kept : data.features)
        if (kept.feature.id == std::uint64_t(r->id())) {
          if (auto* entry = data.find_class(kept.feature.feature_class_id)) {
            *out = entry->description;
            return grpc::Status::OK;
          }
        }
      return not_found(fmt::format("Feature {} not found", r->id()));
    });
  }

 private:
  Core& core_;
};

class StableFeatureClassApi final : public ::OxaStableFeatureClassApi::Service {
 public:
  explicit StableFeatureClassApi(Core& core) : core_(core) {}
  grpc::Status GetFeatureClassDescription(grpc::ServerContext* c, const proto::IdRequest* r,
                                          proto::FeatureClassDescription* out) override {
    return unary(core_, c, OXA_PATH(OxaStableFeatureClassApi, GetFeatureClassDescription), r, out, [&](CallScope&) {
      auto& data = Services::data(core_.store);
      std::lock_guard lock(data.mutex);
      auto* entry = data.find_class(r->id());
      if (!entry) return not_found(fmt::format("Feature class {} not found", r->id()));
      *out = entry->description;
      return grpc::Status::OK;
    });
  }
  grpc::Status GetFeatureClassDescriptions(
      grpc::ServerContext* c, const proto::Void* r,
      grpc::ServerWriter<proto::SimpleFeatureClassDescriptionWithFeatureCount>* writer) override {
    return server_stream(core_, c, OXA_PATH(OxaStableFeatureClassApi, GetFeatureClassDescriptions), r, writer, [&] {
      auto& data = Services::data(core_.store);
      std::lock_guard lock(data.mutex);
      std::vector<proto::SimpleFeatureClassDescriptionWithFeatureCount> items;
      for (const auto& entry : data.classes) {
        std::int64_t stored = std::count_if(data.features.begin(), data.features.end(), [&](const KeptFeature& f) {
          return f.feature.feature_class_id == entry.description.id();
        });
        items.push_back(simple(entry, stored));
      }
      return items;
    });
  }

 private:
  Core& core_;
};

class StableCommitsApi final : public ::OxaStableCommitsApi::Service {
 public:
  explicit StableCommitsApi(Core& core) : core_(core) {}
  grpc::Status CreateCommit(grpc::ServerContext* c, const proto::NameRequest* r, proto::CommitDesc* out) override {
    return unary(core_, c, OXA_PATH(OxaStableCommitsApi, CreateCommit), r, out, [&](CallScope& scope) {
      auto& data = Services::data(core_.store);
      std::lock_guard lock(data.mutex);
      out->set_id(data.next_commit_id++);
      out->set_commit_message(r->text());
      auto now = std::chrono::system_clock::now().time_since_epoch();
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
      out->mutable_created_at()->set_seconds(seconds.count());
      out->mutable_created_at()->set_nanos(
          std::int32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
      for (const auto& u : data.users)
        if (u.name() == scope.user()) out->set_user_id(u.id());
      data.commits.push_back(*out);
      return grpc::Status::OK;
    });
  }

 private:
  Core& core_;
};

class StableUserApi final : public ::OxaStableUserApi::Service {
 public:
  explicit StableUserApi(Core& core) : core_(core) {}
  grpc::Status GetUserByName(grpc::ServerContext* c, const proto::NameRequest* r, proto::User* out) override {
    return unary(core_, c, OXA_PATH(OxaStableUserApi, GetUserByName), r, out, [&](CallScope&) {
      auto& data = Services::data(core_.store);
      std::lock_guard lock(data.mutex);
      for (const auto& u : data.users)
        if (u.name() == r->text()) {
          *out = u;
          return grpc::Status::OK;
        }
      return not_found(fmt::format("User {} not found", r->text()));
    });
  }

 private:
  Core& core_;
};

class StableFeatureAttributeApi final : public ::OxaStableFeatureAttributeApi::Service {
 public:
  explicit StableFeatureAttributeApi(Core& core) : core_(core) {}
  grpc::Status AddFeatureAttribute(grpc::ServerContext* c, const proto::AddFeatureAttributeRequest* r,
                                   proto::FeatureAttributeDescription* out) override {
    return unary(core_, c, OXA_PATH(OxaStableFeatureAttributeApi, AddFeatureAttribute), r, out, [&](CallScope&) {
      auto& data = Services::data(core_.store);
      std::lock_guard lock(data.mutex);
      auto* entry = data.find_class(r->feature_class_id());
      if (!entry) return not_found(fmt::format("Feature class {} not found", r->feature_class_id()));
      const auto& wanted = r->attribute();
      if (wanted.name().empty()) return invalid("An attribute needs a name");
      auto& description = entry->description;
      google::protobuf::RepeatedPtrField<proto::FeatureAttributeDescription>* list =
          description.mutable_feature_attribute_descriptions();
      if (wanted.has_sub_feature_kind()) {
        list = nullptr;
        for (auto& sub : *description.mutable_sub_feature_attribute_descriptions())
          if (sub.sub_feature_kind() == wanted.sub_feature_kind()) list = sub.mutable_feature_attribute_descriptions();
        if (!list) {
          auto* sub = description.add_sub_feature_attribute_descriptions();
          sub->set_sub_feature_kind(wanted.sub_feature_kind());
          list = sub->mutable_feature_attribute_descriptions();
        }
      }
      for (const auto& existing : *list)
        if (existing.name() == wanted.name())
          return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                              fmt::format("Attribute {} exists already", wanted.name()));
      out->set_id(data.next_attribute_id++);
      out->set_name(wanted.name());
      out->set_type(wanted.type());
      if (wanted.has_constrained_data()) {
        auto* constraint = out->mutable_constrained_data();
        if (wanted.constrained_data().has_table()) *constraint->mutable_table() = wanted.constrained_data().table();
        for (const auto& f : wanted.constrained_data().fields()) {
          auto* field = constraint->add_fields();
          field->set_column_name(f.column_name());
          field->set_info(f.info());
          field->set_is_nullable(true);
        }
      }
      if (wanted.has_ordering()) out->set_ordering(wanted.ordering());
      *list->Add() = *out;
      return grpc::Status::OK;
    });
  }

 private:
  Core& core_;
};

class StableLidoApi final : public ::OxaStableLidoApi::Service {
 public:
  explicit StableLidoApi(Core& core) : core_(core) {}
  grpc::Status CreateLinkAdjacency(grpc::ServerContext* c, const proto::LinkAdjacencyRequest* r,
                                   proto::NodeLink* out) override {
    return unary(core_, c, OXA_PATH(OxaStableLidoApi, CreateLinkAdjacency), r, out, [&](CallScope&) {
      auto& data = Services::data(core_.store);
      std::lock_guard lock(data.mutex);
      // The parent is a node of the tree (a link id); 0 is the root.
      bool parent_known = r->parent_id() == 0 ||
                          std::any_of(data.links.begin(), data.links.end(),
                                      [&](const proto::NodeLink& l) { return l.id() == r->parent_id(); });
      if (!parent_known) return not_found(fmt::format("Lido node {} not found", r->parent_id()));
      out->set_id(data.next_link_id++);
      out->set_ref_id(r->ref_id());
      out->set_target_type(r->target_type());
      out->set_parent_id(r->parent_id());
      out->set_owner_id(r->owner_id());
      out->set_sibling_rank(r->sibling_rank());
      data.links.push_back(*out);
      return grpc::Status::OK;
    });
  }

 private:
  Core& core_;
};

class StableSrsApi final : public ::OxaStableSrsApi::Service {
 public:
  explicit StableSrsApi(Core& core) : core_(core) {}
  grpc::Status ListSrs(grpc::ServerContext* c, const proto::Void* r,
                       grpc::ServerWriter<proto::SrsDefinition>* writer) override {
    return server_stream(core_, c, OXA_PATH(OxaStableSrsApi, ListSrs), r, writer, [&] { return core_.store.srs(); });
  }

 private:
  Core& core_;
};

class Lido final : public ::OxaLido::Service {
 public:
  explicit Lido(Core& core) : core_(core) {}
  grpc::Status ListAllElements(grpc::ServerContext* c, const proto::Void* r,
                               grpc::ServerWriter<proto::LidoElement>* writer) override {
    return server_stream(core_, c, OXA_PATH(OxaLido, ListAllElements), r, writer,
                         [&] { return core_.store.lido_elements(); });
  }
  grpc::Status ListAllElementLinks(grpc::ServerContext* c, const proto::Void* r,
                                   grpc::ServerWriter<proto::NodeLink>* writer) override {
    return server_stream(core_, c, OXA_PATH(OxaLido, ListAllElementLinks), r, writer,
                         [&] { return core_.store.links(); });
  }

 private:
  Core& core_;
};

}  // namespace

struct TestServer::Impl {
  Core core;
  NetworkApi network{core};
  StableNetworkApi stable_network{core};
  FeatureApi feature{core};
  FeatureClassApi feature_class{core};
  StableFeatureClassApi stable_feature_class{core};
  StableCommitsApi commits{core};
  StableUserApi users{core};
  StableFeatureAttributeApi attributes{core};
  StableLidoApi stable_lido{core};
  StableSrsApi srs{core};
  Lido lido{core};
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<Relay> relay;
  int port = 0;
  std::once_flag stopped;
};

TestServer::TestServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->core.options = std::move(options);
  const auto& o = impl_->core.options;
  if (o.reader_classes) impl_->core.store.seed_reader_classes();
  {
    // The seeded administrator is the account the server accepts.
    auto& data = Services::data(impl_->core.store);
    std::lock_guard lock(data.mutex);
    data.users.front().set_name(o.user);
    for (auto& c : data.classes) c.description.mutable_owner()->set_name(o.user);
  }
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({read_file(o.private_key), read_file(o.cert_chain)});
  grpc::ServerBuilder builder;
  builder.AddListeningPort(fmt::format("{}:{}", o.address, o.port), grpc::SslServerCredentials(tls), &impl_->port);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  std::unique_ptr<grpc::ServerCompletionQueue> feature_queue = builder.AddCompletionQueue();
  for (grpc::Service* s : std::initializer_list<grpc::Service*>{
           &impl_->network, &impl_->stable_network, &impl_->feature, &impl_->feature_class,
           &impl_->stable_feature_class, &impl_->commits, &impl_->users, &impl_->attributes, &impl_->stable_lido,
           &impl_->srs, &impl_->lido})
    builder.RegisterService(s);
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0)
    throw std::runtime_error(fmt::format("the test server cannot listen on {}:{}", o.address, o.port));
  impl_->feature.start(std::move(feature_queue));
  if (o.relay) {
    impl_->relay = std::make_unique<Relay>(std::uint16_t(impl_->port));
    impl_->core.cut_connections = [relay = impl_->relay.get()] { relay->cut_all(); };
  }
}

TestServer::~TestServer() {
  shutdown();
  impl_->relay.reset();
}

std::uint16_t TestServer::port() const { return impl_->relay ? impl_->relay->port() : direct_port(); }
std::uint16_t TestServer::direct_port() const { return std::uint16_t(impl_->port); }
Relay* TestServer::relay() { return impl_->relay.get(); }
const ServerOptions& TestServer::options() const { return impl_->core.options; }

void TestServer::shutdown() {
  std::call_once(impl_->stopped, [&] {
    {
      std::lock_guard lock(impl_->core.mutex);
      impl_->core.stopping = true;
    }
    impl_->core.changed.notify_all();
    impl_->feature.stopping();
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
    impl_->feature.stop();
  });
}

void TestServer::answer_invalid_session(std::size_t count, std::string path) {
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.invalid_sessions_left = count;
  impl_->core.invalid_session_path = std::move(path);
}
void TestServer::drop_connections(std::optional<std::size_t> after_items) {
  if (after_items && !impl_->relay) throw std::logic_error("dropping connections needs ServerOptions::relay");
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.drop_after = after_items;
}
void TestServer::stall_streams(std::optional<std::size_t> after_items) {
  {
    std::lock_guard lock(impl_->core.mutex);
    impl_->core.stall_after = after_items;
  }
  impl_->core.changed.notify_all();
}
void TestServer::pad_replies(std::size_t bytes) {
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.reply_padding = bytes;
}
void TestServer::fail_streams(std::optional<StreamFailure> failure) {
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.stream_failure = std::move(failure);
}
void TestServer::script_replies(std::string path, std::optional<ScriptedReply> reply) {
  std::lock_guard lock(impl_->core.mutex);
  if (reply) impl_->core.scripted.insert_or_assign(std::move(path), std::move(*reply));
  else impl_->core.scripted.erase(path);
}
void TestServer::set_version(std::string semver) {
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.version = std::move(semver);
}
void TestServer::set_compression(std::optional<int> value) { set_compression_answers({value}); }
void TestServer::set_compression_answers(std::vector<std::optional<int>> answers) {
  if (answers.empty()) throw std::invalid_argument("at least one compression answer");
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.compression.assign(answers.begin(), answers.end());
}
void TestServer::hand_out_sessions(bool on) {
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.hand_out_sessions = on;
}
void TestServer::expire_sessions() {
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.sessions.clear();
}

Store& TestServer::store() { return impl_->core.store; }

namespace {
// The records as they will stay: a refusal whose status is still on its way
// may yet turn out cancelled.
std::unique_lock<std::mutex> settled_records(Core& core) {
  std::unique_lock lock(core.mutex);
  core.changed.wait_for(lock, std::chrono::seconds(30), [&] { return core.unsettled == 0; });
  return lock;
}
}  // namespace

std::vector<RecordedCall> TestServer::calls() const {
  auto lock = settled_records(impl_->core);
  return impl_->core.calls;
}
std::vector<RecordedCall> TestServer::calls_to(std::string_view path) const {
  auto lock = settled_records(impl_->core);
  std::vector<RecordedCall> out;
  for (const auto& c : impl_->core.calls)
    if (c.path == path) out.push_back(c);
  return out;
}
bool TestServer::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->core.mutex);
  return impl_->core.changed.wait_for(lock, limit,
                                     [&] { return impl_->core.calls.size() >= count && impl_->core.unsettled == 0; });
}
void TestServer::clear_calls() {
  std::lock_guard lock(impl_->core.mutex);
  impl_->core.calls.clear();
  ++impl_->core.calls_cleared;
  impl_->core.received.clear();
}
bool TestServer::wait_for_received(std::string_view path, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->core.mutex);
  return impl_->core.changed.wait_for(lock, limit, [&] {
    auto it = impl_->core.received.find(path);
    return it != impl_->core.received.end() && it->second >= count;
  });
}

}  // namespace oxa::test_server
