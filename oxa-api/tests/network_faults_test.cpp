// The feature import against a failing network: each fault of the OXA test
// server (a connection cut mid-stream, an invalid session, an error status
// after some items, a reply too large, a server that stops reading, a peer
// with a certificate for another name or an expired one) ends the import
// with a complete feature or none on the server, a clear error, and memory
// that stays bounded while it lasts.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include "oxa/api/feature_api/import.hpp"
#include "server_fixture.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OXA_SANITIZED 1
// GCC ships no header for the sanitizer allocator's statistics; the runtime has them.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
// What the program holds through operator new: the import's own memory (its
// reader, upload channel, encoder and TLS batches). The in-process test
// server's gRPC core takes its read buffers from malloc and is not counted:
// on a loaded machine its flow-control window grew to hold some 60 MB that
// its slowed handler had not read yet, which says nothing of the client.
namespace {
std::atomic<std::int64_t> g_new_bytes{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  g_new_bytes.fetch_add(std::int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_new_bytes.fetch_sub(std::int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#endif

namespace oxa::api {
namespace {

using namespace std::chrono_literals;
namespace ts = test_server;

constexpr const char* kCreateFeature = "/OxaFeatureApi/create_feature2";
constexpr std::int64_t kVoxets = 5;  // the test server's reader class "Voxets"

// The heap the program holds now, as counted above (the sanitizers keep their own count).
std::size_t heap_in_use() {
#ifdef OXA_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  const std::int64_t n = g_new_bytes.load(std::memory_order_relaxed);
  return n > 0 ? std::size_t(n) : 0;
#endif
}

// The largest heap growth over the start while it runs.
class HeapWatch {
 public:
  HeapWatch() : start_(heap_in_use()), thread_([this] {
      while (!stop_) {
        const std::size_t now = heap_in_use();
        if (now > start_) peak_ = std::max(peak_.load(), now - start_);
        std::this_thread::sleep_for(5ms);
      }
    }) {}
  ~HeapWatch() { stop(); }
  std::size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::size_t start_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

// A GOCAD voxet of n x n x n nodes with one float property: 4 n^3 bytes
// that the import streams in some thousand property batches.
void write_voxet(const std::filesystem::path& dir, int n) {
  std::ofstream(dir / "grid.vo", std::ios::binary)
      << "GOCAD Voxet 1\nHEADER {\nname:grid\n}\nAXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\nAXIS_W 0 0 1\n"
      << "AXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N " << n << ' ' << n << ' ' << n << '\n'
      << "PROPERTY 1 porosity\nPROP_ESIZE 1 4\nPROP_ETYPE 1 IEEE\nPROP_FILE 1 grid_por@@\nEND\n";
  std::vector<char> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); i += 4) {  // big-endian floats 0.25 .. 0.5
    chunk[i] = 0x3e;
    chunk[i + 1] = char(0x80 + (i / 4) % 64);
  }
  std::ofstream out(dir / "grid_por@@", std::ios::binary);
  std::uint64_t left = std::uint64_t(n) * n * n * 4;
  while (left > 0) {
    const std::size_t part = std::size_t(std::min<std::uint64_t>(left, chunk.size()));
    out.write(chunk.data(), std::streamsize(part));
    left -= part;
  }
}

class NetworkFaults;

enum class Ends {
  WithFeature,
  WithoutFeature,
  WithErrorAndFeature,  // the server stored the feature, its answer did not arrive
  EitherWay,            // a resend may or may not have been possible: one of the first two
};

struct Fault {
  const char* name;
  int grid;  // voxet edge in nodes
  std::function<void(NetworkFaults&)> arm;
  Ends ends;
  std::string error;  // what the import's error message holds
  // Runs while the import does (after `arm`); may end the fault.
  std::function<void(NetworkFaults&)> meanwhile = {};
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class NetworkFaults : public test::ServerFixture, public ::testing::WithParamInterface<Fault> {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    server_.reset();  // in its place one behind a relay, keeping no upload
    // A bundle that trusts the peers with the wrong certificates as well,
    // so that their name or date is what fails.
    other_name_ = oxa::testing::make_test_pki(dir_.path(), "elsewhere", "DNS:elsewhere.example");
    expired_ = oxa::testing::make_test_pki(dir_.path(), "expired", "DNS:localhost,IP:127.0.0.1",
                                           {-3 * 24 * 3600L, -24 * 3600L});
    std::ofstream bundle(dir_.path() / "trusted.pem", std::ios::binary);
    for (const auto* pki : {&pki_, &other_name_, &expired_})
      bundle << std::ifstream(pki->ca_pem, std::ios::binary).rdbuf();
    bundle.close();
    server_.emplace(options(pki_));
    server_->store().seed_reader_classes();
  }

  ts::ServerOptions options(const oxa::testing::TestPki& pki) const {
    ts::ServerOptions o;
    o.cert_chain = pki.server_cert;
    o.private_key = pki.server_key;
    o.user = test::kUser;
    o.password = test::kPassword;
    o.relay = true;
    // Neither the records nor the store may hold the upload: the heap is watched.
    o.record_messages = false;
    o.keep_upload_items = false;
    return o;
  }

 public:
  ApiClients log_in_through_relay() {
    auto s = settings();
    s.cert_path = (dir_.path() / "trusted.pem").string();
    // Room for a loaded machine: a stall of two seconds must not reach it.
    s.options.idle_timeout = 8s;
    auto clients = connect(s);
    if (!clients) throw std::runtime_error("log-in failed: " + clients.error().format());
    server_->clear_calls();
    return std::move(*clients);
  }

  // New connections reach a server with this certificate instead.
  void swap_peer(const oxa::testing::TestPki& pki) {
    other_.emplace(options(pki));
    server_->relay()->retarget(other_->direct_port());
    server_->relay()->cut_all();
  }

  FeatureUploadRequest request() const {
    FeatureUploadRequest r;
    r.base_path = dir_.path().string();
    r.file_path = "grid.vo";
    r.name = "grid";
    r.feature_class_id = kVoxets;
    r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
    r.file_format = parsers::FileFormat::GOCAD;
    r.sink_entries = {101};  // the feature property of the porosity
    return r;
  }

  ts::TestServer& server() { return *server_; }

  oxa::testing::TestPki other_name_;
  oxa::testing::TestPki expired_;
  std::optional<ts::TestServer> other_;
  std::atomic<bool> import_running_{false};
  std::size_t heap_while_stalled_ = 0;
};

// A complete feature: every geometry ended, one value per node.
void expect_complete(const ts::StoredFeature& f, int grid) {
  ASSERT_EQ(f.geometries.size(), 2u);
  for (const auto& g : f.geometries) EXPECT_TRUE(g.ended);
  const auto& part = f.geometries[1];
  ASSERT_EQ(part.properties.size(), 1u);
  EXPECT_EQ(part.properties[0].count, std::uint64_t(grid) * grid * grid);
}

TEST_P(NetworkFaults, TheImportEndsWithACompleteFeatureOrNoneAndAClearError) {
  const Fault& fault = GetParam();
  write_voxet(dir_.path(), fault.grid);
  auto clients = log_in_through_relay();
  fault.arm(*this);

  HeapWatch heap;
  import_running_ = true;
  auto running = std::async(std::launch::async, [&] {
    auto r = create_feature2(clients, request());
    import_running_ = false;
    return r;
  });
  if (fault.meanwhile) fault.meanwhile(*this);
  // A hang is a failure of its own, not a stuck test run.
  if (running.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "the import did not end within 120 s";
    server_->shutdown();
    if (other_) other_->shutdown();
    if (running.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "the import is stuck even with the servers shut down\n");
      std::abort();
    }
  }
  auto imported = running.get();
  const std::size_t peak = heap.stop();
  RecordProperty("heap_peak_bytes", std::to_string(peak));

  const auto features = server_->store().features();
  Ends ends = fault.ends;
  if (ends == Ends::EitherWay) ends = imported ? Ends::WithFeature : Ends::WithoutFeature;
  switch (ends) {
    case Ends::WithFeature:
      ASSERT_TRUE(imported) << imported.error().format();
      ASSERT_EQ(features.size(), 1u);
      EXPECT_EQ(imported->feature.id, features[0].id);
      expect_complete(features[0], fault.grid);
      break;
    case Ends::WithoutFeature:
      ASSERT_FALSE(imported);
      EXPECT_TRUE(features.empty()) << features.size() << " features stored";
      break;
    case Ends::WithErrorAndFeature:
      ASSERT_FALSE(imported);
      ASSERT_EQ(features.size(), 1u);
      expect_complete(features[0], fault.grid);
      break;
    case Ends::EitherWay: break;
  }
  if (!imported) {
    EXPECT_NE(imported.error().message().find(fault.error), std::string::npos)
        << "message: " << imported.error().message() << "\nreport: " << imported.error().format();
  }
  if (other_) {
    EXPECT_TRUE(other_->store().features().empty());
  }
  // Never more than a few megabytes in flight, however large the file.
#ifndef OXA_SANITIZED
  // Not under the sanitizers: their allocator's count takes in the server's
  // gRPC read buffers, and a counting operator new beside their own made ASan
  // see blocks of its operator new released through ours.
  EXPECT_LT(peak, 32u << 20) << "heap grew by " << peak << " bytes";
#endif
  if (heap_while_stalled_ > 0) {
    EXPECT_LT(heap_while_stalled_, 4u << 20) << "the reader went on while the server read nothing";
  }
}

// Waits until the server has read `items` of the upload.
void wait_for_items(NetworkFaults& t, std::size_t items) {
  EXPECT_TRUE(t.server().wait_for_received(kCreateFeature, items, 60s));
}

const Fault kFaults[] = {
    // Sent again when it broke off before the server's answer began, else the error.
    {"ConnectionDroppedEarlyInTheStream", 96, [](NetworkFaults& t) { t.server().drop_connections(3); },
     Ends::EitherWay, "transport error: the connection was closed by the peer"},
    {"ConnectionDroppedLateInTheStream", 160, [](NetworkFaults& t) { t.server().drop_connections(2500); },
     Ends::WithoutFeature, "transport error"},
    {"InvalidSessionOnce", 96, [](NetworkFaults& t) { t.server().answer_invalid_session(1, kCreateFeature); },
     Ends::WithFeature, ""},
    {"InvalidSessionAgainOnTheResend", 96,
     [](NetworkFaults& t) { t.server().answer_invalid_session(2, kCreateFeature); }, Ends::WithoutFeature,
     "Invalid session"},
    {"ErrorStatusAfterFiftyItems", 96,
     [](NetworkFaults& t) { t.server().fail_streams(ts::StreamFailure{50, 9, "Feature class is locked", false}); },
     Ends::WithoutFeature, "Feature class is locked"},
    {"ErrorStatusBeforeTheFirstItem", 96,
     [](NetworkFaults& t) { t.server().fail_streams(ts::StreamFailure{0, 8, "Too many uploads", true}); },
     Ends::WithoutFeature, "Too many uploads"},
    {"ReplyLargerThanTheClientAccepts", 64, [](NetworkFaults& t) { t.server().pad_replies(5 << 20); },
     Ends::WithErrorAndFeature, "decoded message length too large"},
    {"ServerStopsReadingForAWhile", 256, [](NetworkFaults& t) { t.server().stall_streams(20); },
     Ends::WithFeature, "",
     [](NetworkFaults& t) {
       wait_for_items(t, 20);
       std::this_thread::sleep_for(1500ms);
       // The pipeline fills up to its bounds first, and on a loaded machine
       // (and in the server's buffers, which the sanitizers' count includes)
       // that can take longer: wait until the heap holds still, within the
       // idle timeout's room.
       for (std::size_t last = heap_in_use(), i = 0; i < 10; ++i) {
         std::this_thread::sleep_for(250ms);
         const std::size_t now = heap_in_use();
         if (now < last + (512u << 10)) break;
         last = now;
       }
       EXPECT_TRUE(t.import_running_);
       const std::size_t before = heap_in_use();
       std::this_thread::sleep_for(500ms);
       // The reader waits: nothing more is read while the server reads nothing.
       const std::size_t after = heap_in_use();
       t.heap_while_stalled_ = after > before ? after - before : 1;
       ::testing::Test::RecordProperty("heap_growth_while_stalled_bytes", std::to_string(t.heap_while_stalled_));
       t.server().stall_streams(std::nullopt);
     }},
    {"ServerStopsReadingForGood", 256, [](NetworkFaults& t) { t.server().stall_streams(20); },
     Ends::WithoutFeature, "stopped reading"},
    {"CertificateForAnotherName", 32, [](NetworkFaults& t) { t.swap_peer(t.other_name_); }, Ends::WithoutFeature,
     "certificate verify failed: hostname mismatch"},
    {"ExpiredCertificate", 32, [](NetworkFaults& t) { t.swap_peer(t.expired_); }, Ends::WithoutFeature,
     "certificate verify failed: certificate has expired"},
};

INSTANTIATE_TEST_SUITE_P(Faults, NetworkFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace oxa::api
