#pragma once
// The OXA test server: the fourteen methods the client calls, on gRPC C++,
// over an in-memory store, for tests, benchmarks and trying the application
// by hand. Never linked into the application.
//
// It listens on 127.0.0.1 with TLS, authenticates like the OXA server
// (basic authentication hands out a SESSION_ID reply header, "Session <id>"
// must name a session it handed out), records every call it received, and can
// be told to misbehave: answer "Invalid session", fail a stream after some
// items, report a given version or compression setting, and, for network
// faults, cut its connections, stop reading, or answer too large.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "oxa/network/messages.hpp"
#include "oxa/test_server/relay.hpp"

namespace oxa::test_server {

namespace proto = oxa::network::proto;

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port, see TestServer::port
  std::filesystem::path cert_chain;  // PEM server certificate (chain)
  std::filesystem::path private_key;  // PEM key of that certificate
  std::string user = "oxa-user";
  std::string password = "oxa-password";
  // Keep a copy of every request message in the call records; off for
  // benchmarks that stream gigabytes (create_feature2 then reads a column's
  // numbers where their bytes lie, without a message for each batch).
  bool record_messages = true;
  // Keep the items of uploaded features in the store, as the bytes they
  // arrived as, decoded when the store is read (counts are always kept).
  bool keep_upload_items = true;
  // create_feature2 only counts the bytes of its items, without decoding or
  // storing them, and answers with a feature named "sink" with an empty
  // box; for benchmarks. stream_texture_upload is not offered then.
  bool upload_sink = false;
  // Seeds one feature class per geometry kind the readers produce, after
  // the three standard classes (see Store::seed_reader_classes).
  bool reader_classes = false;
  // Clients reach the server through a Relay (TestServer::port is then the
  // relay's), so that connections can be cut (drop_connections).
  bool relay = false;
  // Told one line per created feature and per refused call (see
  // activity_line); the program prints them, so that a user trying the
  // application by hand sees an import arrive. Called on the call's thread,
  // outside the server's lock.
  std::function<void(const std::string&)> on_activity;
};

// One call as the server saw it.
struct RecordedCall {
  std::string path;  // "/OxaStableUserApi/GetUserByName"
  std::vector<std::pair<std::string, std::string>> headers;  // client metadata, names lower case
  std::vector<std::shared_ptr<const google::protobuf::Message>> messages;  // decoded requests in order
  std::size_t message_count = 0;  // also counted when messages are not kept
  std::uint64_t message_bytes = 0;
  bool cancelled = false;  // the client cancelled (RST_STREAM) before the server answered
  int status_code = 0;
  std::string status_message;
  std::optional<std::string> session_id_sent;  // SESSION_ID handed out with the reply

  // The first value of a header, if any.
  std::optional<std::string> header(std::string_view name) const;
  template <class M>
  std::vector<M> messages_as() const {
    std::vector<M> out;
    for (const auto& m : messages)
      if (const auto* typed = dynamic_cast<const M*>(m.get())) out.push_back(*typed);
    return out;
  }
};

// A failure of the next streaming calls: after `after_items` items of the
// stream (read from a client stream, written to a server stream) the call ends
// with the status. With `trailers_only` and nothing sent yet, the status is
// the reply's only header block; otherwise the reply's headers go first.
struct StreamFailure {
  std::size_t after_items = 0;
  int code = 13;
  std::string message = "Stream failed";
  bool trailers_only = true;
};

// A scripted answer of one method, in place of what the store would answer:
// the messages (a unary method answers the first; a server stream writes them
// all, in order) and then the status. A unary answer needs a message unless
// the status is an error. Messages of another type than the method's reply
// are refused with status 13.
struct ScriptedReply {
  std::vector<std::shared_ptr<const google::protobuf::Message>> messages;
  int code = 0;
  std::string message;
};

// The values of one property of a geometry, decoded from its batches, one
// entry per item in item order; nullopt is an item without value. Only the
// list of the property's type is filled: `int64s` for Int and Timestamp
// (milliseconds), `float64s`, `float32s`, `bools`, `strings` and the lists.
// `count` is always kept; the values only with keep_upload_items, decoded
// from the kept items when the store is read.
struct PropertyValues {
  std::uint64_t count = 0;
  std::vector<std::optional<std::int64_t>> int64s;
  std::vector<std::optional<double>> float64s;
  std::vector<std::optional<float>> float32s;
  std::vector<std::optional<bool>> bools;
  std::vector<std::optional<std::string>> strings;
  std::vector<std::optional<std::vector<std::int64_t>>> int64_lists;
  std::vector<std::optional<std::vector<double>>> float64_lists;
  std::vector<std::optional<std::vector<float>>> float32_lists;
  std::vector<std::optional<std::vector<bool>>> bool_lists;
};

using Xyz = std::array<double, 3>;

struct SplitNode {
  std::uint64_t node = 0;  // linear node index
  Xyz position{};
  std::array<bool, 8> cells{};
  bool operator==(const SplitNode&) const = default;
};

struct SplitFaceCell {
  std::uint64_t cell = 0;
  std::int32_t face = 0;  // 0 "0+", 1 "0-", 2 "1+", 3 "1-", 4 "2+", 5 "2-"
  bool operator==(const SplitFaceCell&) const = default;
};

// What a grid sent besides its header, decoded; the bound, orientation,
// region-flag and split-face declarations stay in header.grid_extras().
// Counts are always kept, the rest with keep_upload_items. create_feature2
// refuses a grid whose items do not fit its header (counts against the
// bound, flags against their record size, split faces against their
// declarations; the README lists the texts).
struct GridData {
  std::vector<std::optional<double>> elevations;
  std::string region_flags;  // the region-flag bytes (raw-byte kind 1) in order
  std::string node_flags;  // the node-flag bytes (raw-byte kind 2) in order
  std::vector<Xyz> node_points;  // s-grid: the vertex batches
  std::vector<SplitNode> split_nodes;
  std::vector<std::vector<SplitFaceCell>> split_faces;  // per declared split face
  std::uint64_t elevation_count = 0;
  std::uint64_t region_flag_bytes = 0;
  std::uint64_t node_flag_bytes = 0;
  std::uint64_t split_node_count = 0;
  std::vector<std::uint64_t> split_face_cell_counts;  // per declared split face
};

// One geometry of an uploaded feature.
struct StoredGeometry {
  proto::Header header;
  std::vector<proto::CreateFeatureItem> items;  // its data items in order (when kept)
  std::uint64_t vertex_count = 0;
  std::uint64_t primitive_count = 0;
  std::uint64_t property_batch_count = 0;
  std::uint64_t item_count = 0;  // data items, kept or not
  bool ended = false;
  // Of its vertices; for a voxet, elevation grid or SEG-Y 3D volume the
  // oriented box of the grid: o = origin + lower.u du + lower.v dv + lower.w dw,
  // edges du ni, dv nj, dw nk.
  std::optional<proto::BoundingBox> box;
  std::vector<PropertyValues> properties;  // by property index
  std::optional<GridData> grid;  // voxets, elevation grids, SEG-Y 3D volumes and s-grids
};

// Whether a feature type is a grid that the server decodes and checks.
bool is_voxet_kind(proto::FeatureType type);  // voxet, elevation grid, SEG-Y 3D
bool is_grid_kind(proto::FeatureType type);  // those and the s-grid

// Nodes and cells of a grid bound (the product of the extents |upper - lower|;
// a cell per pair of neighbouring nodes along each axis, an axis of one node
// counting as one layer).
std::uint64_t grid_node_count(const proto::GridBound& bound);
std::uint64_t grid_cell_count(const proto::GridBound& bound);

struct StoredFeature {
  std::uint64_t id = 0;
  std::int64_t feature_class_id = 0;
  std::int64_t commit_id = 0;
  std::vector<StoredGeometry> geometries;  // in the order of their headers
  std::string authorization;  // the user it was created as (basic) or the session
};

// One uploaded texture file. The client's packets after the header are the
// file's chunks (tag 9), then an end-of-file packet (tag 10) whose bytes are
// the file path, and a closing packet without fields (tag 11).
struct StoredTexture {
  proto::TextureHeader header;
  std::string bytes;  // the file's content: the chunks in order
  std::vector<std::uint64_t> chunk_ids;  // the chunks' packet numbers in order
  std::optional<std::string> file_end;  // the path the end-of-file packet named
  bool upload_ended = false;  // the closing packet arrived
};

// What the server knows; every accessor copies under the store's lock
// (features() decodes the kept items of its copy outside it).
class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Seeded content (replaceable): users, SRS, feature classes, Lido tree.
  void add_user(proto::User user);
  void add_srs(proto::SrsDefinition srs);
  void add_feature_class(proto::FeatureClassDescription description, std::int64_t feature_count = 0);
  void add_lido_element(proto::LidoElement element);
  void clear_feature_classes();
  // Forgets the uploaded features and textures (and the memory they took).
  void clear_features();
  // Adds the classes of the geometry kinds the readers produce (ids 5 to 16,
  // SRS EPSG 25832; coordinatesystem 1 depth, 2 time): "Voxets", "Voxets in
  // time", "Elevation grids", "S-grids", "SEG-Y lines", "SEG-Y lines in depth",
  // "SEG-Y volumes", "SEG-Y volumes in depth", "TINs", "Multi-lines",
  // "Point sets", "Tetrahedral meshes".
  void seed_reader_classes();

  std::vector<proto::User> users() const;
  std::vector<proto::SrsDefinition> srs() const;
  std::vector<proto::FeatureClassDescription> feature_classes() const;
  std::optional<proto::FeatureClassDescription> feature_class(std::int64_t id) const;
  std::optional<proto::FeatureClassDescription> feature_class_named(std::string_view name) const;
  std::vector<proto::LidoElement> lido_elements() const;
  std::vector<proto::CommitDesc> commits() const;
  std::vector<proto::NodeLink> links() const;
  std::vector<StoredFeature> features() const;
  std::vector<StoredTexture> textures() const;

 private:
  friend class Services;
  struct Data;
  std::unique_ptr<Data> data_;
};

class TestServer {
 public:
  // Starts listening; throws std::runtime_error when it cannot.
  explicit TestServer(ServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // The server's own port, behind the relay when there is one.
  std::uint16_t direct_port() const;
  // The relay in front of the server; nullptr without ServerOptions::relay.
  Relay* relay();
  const ServerOptions& options() const;
  // Stops taking calls and waits for the running ones (the destructor does it too).
  void shutdown();

  // Misbehaviour, for the calls that start after the setting.
  // The next `count` calls (to `path` only, when one is given) answer status
  // 16 "Invalid session" (trailers-only).
  void answer_invalid_session(std::size_t count, std::string path = {});
  // Streaming calls fail as described; nullopt ends the failures.
  void fail_streams(std::optional<StreamFailure> failure);
  // The calls to `path` ("/OxaLido/ListAllElements") answer as scripted,
  // after authentication and without touching the store; nullopt ends it.
  void script_replies(std::string path, std::optional<ScriptedReply> reply);
  // Network faults of create_feature2, each off by default.
  // When a call has read `after_items` items, every connection through the
  // relay is reset, once (needs ServerOptions::relay); nullopt disarms it.
  void drop_connections(std::optional<std::size_t> after_items);
  // A call stops reading after `after_items` items (so the client's send
  // window fills) until this is called with nullopt, the call is cancelled
  // or the server shuts down.
  void stall_streams(std::optional<std::size_t> after_items);
  // Replies grow by this many bytes (an unknown field, which a client skips
  // when it reads the reply at all); 0 ends it.
  void pad_replies(std::size_t bytes);
  // The semantic version get_version reports (default "3.18.1").
  void set_version(std::string semver);
  // The compression GetCompressionConfig reports: 0 zstd, 1 none (the
  // default), any other number as is; nullopt: answered as by a server
  // without the method (status 12, trailers only, before authentication).
  // gRPC C++ does not know zstd: create_feature2 decompresses the items
  // itself, the other methods do not decode compressed requests reliably.
  void set_compression(std::optional<int> value);
  // One answer per coming query, in order; the last one stays for later queries.
  void set_compression_answers(std::vector<std::optional<int>> answers);
  // Hand out SESSION_ID on basic authentication (default on).
  void hand_out_sessions(bool on);
  // Forgets every session handed out: the next "Session <id>" is an invalid session.
  void expire_sessions();

  Store& store();

  // Records of the finished calls, in the order they finished.
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls_to(std::string_view path) const;
  // Waits until at least `count` calls are recorded; false when the time ran out.
  // The limit only ends a failing wait: under ThreadSanitizer on two busy
  // cores a cancelled upload has taken more than 10 s to be recorded.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  void clear_calls();
  // Waits until calls to `path` still running or finished have received at
  // least `count` request messages in all (since the last clear_calls).
  bool wait_for_received(std::string_view path, std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxa::test_server
