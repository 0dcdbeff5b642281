#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "test_support.hpp"

namespace oxa::network_helper::test {
namespace {

using namespace std::chrono_literals;


// Threads of this process that run a channel's I/O.
int channel_io_threads() {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "oxa-channel-io") ++count;
  }
  return count;
}

// Listens on 127.0.0.1:port, where a server was, and never answers: a
// connection there hangs in TLS. -1 when the port cannot be had.
int listen_without_answering(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class EngineTest : public PeerFixture {
 protected:
  void TearDown() override {
    if (silent_ >= 0) close(silent_);
  }

  // Connects, then puts in the peer's place, on its port, a server that
  // accepts TCP and never answers: reconnecting hangs in TLS.
  Channel connect_then_silence_the_server(ChannelOptions options) {
    Channel channel = connect(options);
    silent_port_ = peer_->port();
    peer_.reset();
    silent_ = listen_without_answering(silent_port_);
    EXPECT_GE(silent_, 0) << "port " << silent_port_ << " cannot be had again";
    return channel;
  }

  int silent_ = -1;
  std::uint16_t silent_port_ = 0;
};

// Registered before any channel exists, so it runs after the channels' own
// exit handler: the exit test's child reports whether that handler stopped
// the I/O thread. (Asio's resolver thread, started from the I/O thread,
// carries its name too and idles until the process ends.)
std::atomic<int> io_threads_before_exit{-1};
[[maybe_unused]] const int exit_check_registered = std::atexit(+[] {
  if (const int before = io_threads_before_exit; before >= 0) std::_Exit(channel_io_threads() == before - 1 ? 0 : 3);
});

TEST_F(EngineTest, UnaryCallCarriesHeadersAndEchoesTheMessage) {
  Channel channel = connect();
  Request r = request("/Peer/Echo", {{"x-peer-mode", "echo"}, {"oxa-client", "oxa-stable-client"}}, {"hello"});
  Outcome out = run_call(channel.start(std::move(r)));
  ASSERT_TRUE(out.head) << debug(*out.failure);
  EXPECT_EQ(out.head->http_status, 200);
  EXPECT_TRUE(out.status.ok()) << display(out.status);
  EXPECT_EQ(out.messages, std::vector<std::string>{"hello"});

  auto seen = requests_at("/Peer/Echo");
  ASSERT_EQ(seen.size(), 1u);
  auto& h = seen[0]["headers"];
  EXPECT_EQ(h[":method"], "POST");
  EXPECT_EQ(h[":scheme"], "https");
  EXPECT_EQ(h[":authority"], fmt::format("localhost:{}", peer_->port()));
  EXPECT_EQ(h["content-type"], "application/grpc");
  EXPECT_EQ(h["te"], "trailers");
  EXPECT_EQ(h["oxa-client"], "oxa-stable-client");
  EXPECT_EQ(h["grpc-accept-encoding"], "zstd");
  EXPECT_FALSE(h.contains("grpc-encoding"));
}

TEST_F(EngineTest, ClientStreamSendsEveryItemWithBackPressure) {
  Channel channel = connect();
  QueueSender sender;
  Request r = request("/Peer/Sum", {{"x-peer-mode", "summary"}}, {});
  r.body = sender.body();
  Call call = channel.start(std::move(r));
  std::thread producer([&] {
    MessageEncoder encoder(Compression::None);
    std::vector<std::uint8_t> item(1024, 0x5A);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(sender.push(encoder.frame(item)));
    sender.close();
  });
  Outcome out = run_call(std::move(call));
  producer.join();
  EXPECT_TRUE(out.status.ok()) << display(out.status);
  EXPECT_EQ(out.messages, std::vector<std::string>{"count=2000 bytes=2048000"});
}

// Message sizes of a client stream whose bytes the peer must get exactly:
// records are laid out by the engine, several per socket write, so streams
// larger than one write batch, messages that straddle records and frames,
// and many tiny ones all have to arrive whole and in order, to peers that
// take frames of any size they announce, and never in a frame past it.
struct ExactStreamCase {
  const char* name;
  std::vector<std::size_t> sizes;
  std::size_t repeat;
  std::uint32_t peer_max_frame_size = 16384;
};

class ExactStreamTest : public PeerFixture, public ::testing::WithParamInterface<ExactStreamCase> {
 protected:
  void SetUp() override {
    peer_max_frame_size_ = GetParam().peer_max_frame_size;
    PeerFixture::SetUp();
  }
};

// The peer's digest of the messages (count, compressed count, SHA-256 over
// each length as 4 big-endian bytes and the message), computed here.
std::string expected_digest(const std::vector<std::vector<std::uint8_t>>& messages) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (const auto& m : messages) {
    const std::uint8_t len[4] = {std::uint8_t(m.size() >> 24), std::uint8_t(m.size() >> 16), std::uint8_t(m.size() >> 8),
                                 std::uint8_t(m.size())};
    EVP_DigestUpdate(ctx, len, 4);
    EVP_DigestUpdate(ctx, m.data(), m.size());
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, hash, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", hash[i]);
  return fmt::format("count={} compressed=0 sha256={}", messages.size(), hex);
}

TEST_P(ExactStreamTest, ThePeerGetsEveryByteInOrder) {
  const ExactStreamCase& c = GetParam();
  std::vector<std::vector<std::uint8_t>> messages;
  std::uint32_t seed = 12345;
  for (std::size_t r = 0; r < c.repeat; ++r) {
    for (std::size_t size : c.sizes) {
      std::vector<std::uint8_t> m(size);
      for (auto& b : m) {
        seed = seed * 1664525u + 1013904223u;
        b = std::uint8_t(seed >> 24);
      }
      messages.push_back(std::move(m));
    }
  }
  Channel channel = connect();
  QueueSender sender;
  Request r = request("/Peer/Digest", {{"x-peer-mode", "digest"}}, {});
  r.body = sender.body();
  Call call = channel.start(std::move(r));
  std::thread producer([&] {
    MessageEncoder encoder(Compression::None);
    for (const auto& m : messages) ASSERT_TRUE(sender.push(encoder.frame(m)));
    sender.close();
  });
  Outcome out = run_call(std::move(call));
  producer.join();
  ASSERT_TRUE(out.status.ok()) << display(out.status);
  ASSERT_EQ(out.messages.size(), 1u);
  // The reply is the digest text as field 1 of a message: two bytes of tag and length first.
  EXPECT_EQ(out.messages[0].substr(2), expected_digest(messages));
  const auto seen = requests_at("/Peer/Digest");
  ASSERT_EQ(seen.size(), 1u);
  const std::uint64_t largest = seen[0]["largest_data_frame"];
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, c.peer_max_frame_size);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ExactStreamTest,
    ::testing::Values(ExactStreamCase{"ManyTinyMessages", {1, 0, 7, 300, 2, 45}, 3000},
                      ExactStreamCase{"MessagesAcrossRecordsAndFrames", {16384 - 5, 16384 + 9, 70001, 17, 1}, 40},
                      ExactStreamCase{"MessagesLargerThanAWriteBatch", {1536 * 1024, 3 * 1024 * 1024 + 1, 3}, 2},
                      ExactStreamCase{"LargeFramesToAPeerThatTakesThem", {16384 - 5, 70001, 1536 * 1024, 1}, 3, 1 << 20},
                      ExactStreamCase{"FramesOfAPeerWithAMiddleLimit", {1, 300000, 45}, 8, 40000}),
    [](const ::testing::TestParamInfo<ExactStreamCase>& p) { return p.param.name; });

TEST_F(EngineTest, ServerStreamYieldsItemsThenTheFinalStatus) {
  Channel channel = connect();
  Outcome ok = run_call(channel.start(request("/Peer/List", {{"x-peer-mode", "stream"}, {"x-peer-count", "3"}}, {"q"})));
  EXPECT_TRUE(ok.status.ok());
  EXPECT_EQ(ok.messages, (std::vector<std::string>{"item-0", "item-1", "item-2"}));

  Outcome empty = run_call(channel.start(request("/Peer/List", {{"x-peer-mode", "stream"}, {"x-peer-count", "0"}}, {"q"})));
  EXPECT_TRUE(empty.status.ok());
  EXPECT_TRUE(empty.messages.empty());

  Outcome failed = run_call(channel.start(request(
      "/Peer/List",
      {{"x-peer-mode", "stream"}, {"x-peer-count", "2"}, {"x-peer-status", "13"}, {"x-peer-message", "broke 100% down"}},
      {"q"})));
  EXPECT_EQ(failed.messages, (std::vector<std::string>{"item-0", "item-1"}));
  EXPECT_EQ(failed.status, (Status{StatusCode::Internal, "broke 100% down"}));
}

TEST_F(EngineTest, ZstdBothWays) {
  Channel channel = connect();
  std::string large(200'000, 'z');
  Request r = request("/Peer/Echo", {{"x-peer-mode", "echo"}, {"x-peer-reply-zstd", "1"}}, {"small", large},
                      Compression::Zstd);
  Outcome out = run_call(channel.start(std::move(r)));
  EXPECT_TRUE(out.status.ok()) << display(out.status);
  EXPECT_EQ(out.messages, (std::vector<std::string>{"small", large}));
  auto seen = requests_at("/Peer/Echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["grpc-encoding"], "zstd");
  EXPECT_LT(seen[0]["raw_bytes"].get<int>(), 10'000);  // the request really was compressed
  EXPECT_EQ(*out.head->headers.find("grpc-encoding"), "zstd");
}

TEST_F(EngineTest, TrailersOnlyReplyGivesItsStatusInTheHead) {
  Channel channel = connect();
  Call call = channel.start(request(
      "/Peer/Status", {{"x-peer-mode", "trailers-only"}, {"x-peer-status", "5"}, {"x-peer-message", "no such thing: ä"}},
      {"x"}));
  auto head = call.head();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->end_of_stream);
  EXPECT_EQ(*head->headers.find("grpc-status"), "5");
  auto m = call.next_message();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), (Status{StatusCode::NotFound, "no such thing: ä"}));
}

TEST_F(EngineTest, HttpStatusWithoutGrpcStatusIsMapped) {
  Channel channel = connect();
  struct Case {
    const char* http;
    StatusCode code;
  } cases[] = {{"503", StatusCode::Unavailable}, {"404", StatusCode::Unimplemented}, {"401", StatusCode::Unauthenticated},
               {"418", StatusCode::Unknown}};
  for (const auto& c : cases) {
    Outcome out = run_call(channel.start(request("/Peer/Http", {{"x-peer-mode", "http"}, {"x-peer-http", c.http}}, {})));
    EXPECT_EQ(out.status.code, c.code) << c.http;
  }
}

TEST_F(EngineTest, EarlyErrorDuringClientStreamReachesTheCallerAndFreesTheProducer) {
  Channel channel = connect();
  QueueSender sender;
  Request r = request("/Peer/Upload", {{"x-peer-mode", "early-error"}, {"x-peer-status", "3"}, {"x-peer-message", "bad item"}}, {});
  r.body = sender.body();
  Call call = channel.start(std::move(r));
  std::atomic<bool> producer_stopped{false};
  std::thread producer([&] {
    MessageEncoder encoder(Compression::None);
    std::vector<std::uint8_t> item(64 * 1024, 1);
    while (sender.push(encoder.frame(item))) {
    }
    producer_stopped = true;
  });
  Outcome out = run_call(std::move(call));
  producer.join();
  EXPECT_TRUE(producer_stopped);
  EXPECT_EQ(out.status, (Status{StatusCode::InvalidArgument, "bad item"}));
}

TEST_F(EngineTest, DroppedConnectionFailsTheCallAndTheNextCallReconnects) {
  Channel channel = connect();
  QueueSender sender;
  Request r = request("/Peer/Drop", {{"x-peer-mode", "drop"}}, {});
  r.body = sender.body();
  Call call = channel.start(std::move(r));
  std::thread producer([&] {
    MessageEncoder encoder(Compression::None);
    std::vector<std::uint8_t> item(16 * 1024, 1);
    while (sender.push(encoder.frame(item))) {
    }
  });
  auto head = call.head();
  producer.join();  // the failed call released the body: the producer is not left blocked
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().is_transport());
  // Closed, or reset when it came while the client was still writing.
  const std::string shown = display(head.error());
  EXPECT_TRUE(shown == "transport error: the connection was closed by the peer" ||
              shown == "transport error: the connection was reset by the peer")
      << shown << "\n" << debug(head.error());

  Outcome again = run_call(channel.start(request("/Peer/Echo", {}, {"back"})));
  EXPECT_TRUE(again.status.ok()) << display(again.status);
  EXPECT_EQ(again.messages, std::vector<std::string>{"back"});
  EXPECT_EQ(channel.connections_opened(), 2u);
}

TEST_F(EngineTest, ReadinessReconnectsAndFailsWhenTheServerIsGone) {
  Channel channel = connect();
  EXPECT_TRUE(channel.ready());
  peer_.reset();  // the server goes away
  std::expected<void, CallFailure> ready;
  for (int i = 0; i < 200 && ready; ++i) {
    std::this_thread::sleep_for(10ms);
    ready = channel.ready();
  }
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().is_transport());
  Outcome out = run_call(channel.start(request("/Peer/Echo", {}, {"x"})));
  ASSERT_TRUE(out.failure);
  EXPECT_TRUE(out.failure->is_transport());
}

TEST_F(EngineTest, ReplyMessageLimitIsFourMebibytes) {
  Channel channel = connect();
  for (const char* zstd : {"0", "1"}) {
    Outcome fits = run_call(channel.start(
        request("/Peer/Big", {{"x-peer-mode", "big"}, {"x-peer-size", "4194304"}, {"x-peer-reply-zstd", zstd}}, {})));
    EXPECT_TRUE(fits.status.ok()) << display(fits.status);
    ASSERT_EQ(fits.messages.size(), 1u);
    EXPECT_EQ(fits.messages[0].size(), 4194304u);

    Outcome too_long = run_call(channel.start(
        request("/Peer/Big", {{"x-peer-mode", "big"}, {"x-peer-size", "4194305"}, {"x-peer-reply-zstd", zstd}}, {})));
    EXPECT_EQ(too_long.status,
              (Status{StatusCode::OutOfRange,
                      "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"}))
        << zstd;
  }
  // The channel still works after a call was stopped for its reply size.
  EXPECT_TRUE(run_call(channel.start(request("/Peer/Echo", {}, {"ok"}))).status.ok());
}

TEST_F(EngineTest, CancelIsSeenByThePeerAsResetWithCancel) {
  Channel channel = connect();
  QueueSender sender;
  Request r = request("/Peer/Hold", {{"x-peer-mode", "hold"}}, {});
  r.body = sender.body();
  Call call = channel.start(std::move(r));
  ASSERT_TRUE(sender.push(SharedBytes(std::vector<std::uint8_t>{0, 0, 0, 0, 1, 7})));
  ASSERT_TRUE(call.head());
  call.cancel();
  EXPECT_EQ(call.finish().code, StatusCode::Cancelled);
  auto log = oxa::testing::wait_for_log(peer_->log_file(), [](const auto& rec) { return rec["event"] == "reset"; });
  auto reset = std::ranges::find_if(log, [](const auto& rec) { return rec["event"] == "reset"; });
  ASSERT_NE(reset, log.end());
  EXPECT_EQ((*reset)["code"], 8);  // CANCEL, never a normal end of the truncated upload
  EXPECT_FALSE(sender.push(SharedBytes(std::vector<std::uint8_t>{0})));
}

TEST_F(EngineTest, DroppingAnUnfinishedCallCancelsIt) {
  Channel channel = connect();
  {
    Call call = channel.start(request("/Peer/Hold", {{"x-peer-mode", "hold"}}, {"x"}));
    ASSERT_TRUE(call.head());
  }
  auto log = oxa::testing::wait_for_log(peer_->log_file(), [](const auto& rec) { return rec["event"] == "reset"; });
  EXPECT_TRUE(std::ranges::any_of(log, [](const auto& r) { return r["event"] == "reset" && r["code"] == 8; }));
}

TEST_F(EngineTest, FrozenPeerFailsTheCallAfterTheIdleTimeout) {
  ChannelOptions options;
  options.idle_timeout = 400ms;
  Channel channel = connect(options);
  auto start = std::chrono::steady_clock::now();
  Outcome out = run_call(channel.start(request("/Peer/Freeze", {{"x-peer-mode", "freeze"}}, {"x"})));
  ASSERT_TRUE(out.failure);
  EXPECT_TRUE(out.failure->is_transport());
  EXPECT_NE(debug(*out.failure).find("no data from the peer"), std::string::npos) << debug(*out.failure);
  // What a user sees of it names the server.
  EXPECT_EQ(display(*out.failure),
            fmt::format("transport error: the server at localhost:{} stopped answering: no data from the peer for 400 ms",
                        peer_->port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A call's deadline ends it however the peer keeps quiet, long before the
// idle timeout: whether it sends nothing after the handshake, only its
// settings, nothing once the request arrived, or the reply's head and then
// nothing while it still answers pings (which no idle timeout ends).
struct QuietPeerCase {
  const char* name;
  oxa::testing::AfterHandshake after;
  const char* mode;  // the request's x-peer-mode, for a peer that answers
  bool head;         // the reply's head arrives before the deadline
};

class DeadlineTest : public PeerFixture, public ::testing::WithParamInterface<QuietPeerCase> {
 protected:
  void SetUp() override {
    peer_after_handshake_ = GetParam().after;
    PeerFixture::SetUp();
  }
};

TEST_P(DeadlineTest, CallEndsAtItsDeadline) {
  const QuietPeerCase& c = GetParam();
  Channel channel = connect();  // the idle timeout of 60 s
  Request r = request("/Peer/Quiet", {{"x-peer-mode", c.mode}}, {"x"});
  const auto start = std::chrono::steady_clock::now();
  r.head.deadline = start + 300ms;
  Outcome out = run_call(channel.start(std::move(r)));
  const auto waited = std::chrono::steady_clock::now() - start;
  const Status expected{StatusCode::DeadlineExceeded,
                        fmt::format("the server at localhost:{} did not answer before the call's deadline", peer_->port())};
  EXPECT_EQ(out.status, expected) << display(out.status);
  EXPECT_EQ(out.head.has_value(), c.head);
  // Not a transport failure: the request layer does not send it again.
  if (out.failure) {
    EXPECT_FALSE(out.failure->is_transport());
  }
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  if (c.head) {
    // The peer learns that the call is over.
    auto log = oxa::testing::wait_for_log(peer_->log_file(), [](const auto& rec) { return rec["event"] == "reset"; });
    EXPECT_TRUE(std::ranges::any_of(log, [](const auto& rec) { return rec["event"] == "reset" && rec["code"] == 8; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    QuietPeers, DeadlineTest,
    ::testing::Values(QuietPeerCase{"NothingAfterTheHandshake", oxa::testing::AfterHandshake::Silent, "echo", false},
                      QuietPeerCase{"OnlyItsSettings", oxa::testing::AfterHandshake::Settings, "echo", false},
                      QuietPeerCase{"NothingOnceTheRequestArrived", oxa::testing::AfterHandshake::Answer, "freeze", false},
                      QuietPeerCase{"TheHeadThenNothingButPings", oxa::testing::AfterHandshake::Answer, "hold", true}),
    [](const ::testing::TestParamInfo<QuietPeerCase>& p) { return p.param.name; });

TEST_F(EngineTest, CallPastItsDeadlineIsNotSent) {
  Channel channel = connect();
  Request late = request("/Peer/Late", {}, {"x"});
  late.head.deadline = std::chrono::steady_clock::now() - 1ms;
  Outcome out = run_call(channel.start(std::move(late)));
  ASSERT_TRUE(out.failure);
  EXPECT_FALSE(out.failure->is_transport());
  EXPECT_EQ(out.status.code, StatusCode::DeadlineExceeded) << display(out.status);
  // The next call on the channel goes through; the late one never reached the peer.
  Outcome next = run_call(channel.start(request("/Peer/Echo", {}, {"after"})));
  EXPECT_TRUE(next.status.ok()) << display(next.status);
  EXPECT_TRUE(requests_at("/Peer/Late").empty());
}

// A deadline far ahead of a call that ends at once holds nothing: the
// channel closes without waiting for it.
TEST_F(EngineTest, FinishedCallLeavesNoDeadlineBehind) {
  std::chrono::steady_clock::duration closing{};
  {
    Channel channel = connect();
    Request r = request("/Peer/Echo", {}, {"quick"});
    r.head.deadline = std::chrono::steady_clock::now() + 60s;
    Outcome out = run_call(channel.start(std::move(r)));
    EXPECT_TRUE(out.status.ok()) << display(out.status);
    EXPECT_EQ(out.messages, std::vector<std::string>{"quick"});
    const auto start = std::chrono::steady_clock::now();
    channel = Channel();
    closing = std::chrono::steady_clock::now() - start;
  }
  EXPECT_LT(closing, 10s);
}

// While no connection can be made (the server's port now accepts TCP and
// never answers TLS), a wait for readiness and a waiting call end at their
// deadline rather than at the connect timeout.
TEST_F(EngineTest, DeadlineEndsTheWaitForAConnection) {
  ChannelOptions options;
  options.connect_timeout = 20s;
  Channel channel = connect_then_silence_the_server(options);
  const std::uint16_t port = silent_port_;
  // The broken connection is noticed, or the reconnect meets the deadline.
  Request first = request("/Peer/Echo", {}, {"x"});
  first.head.deadline = std::chrono::steady_clock::now() + 300ms;
  EXPECT_TRUE(run_call(channel.start(std::move(first))).failure);

  const std::string no_connection = fmt::format("no connection to the server at localhost:{} before the call's deadline", port);
  auto start = std::chrono::steady_clock::now();
  auto ready = channel.ready(start + 300ms);
  ASSERT_FALSE(ready);
  EXPECT_FALSE(ready.error().is_transport());
  EXPECT_EQ(ready.error().status_value(), (Status{StatusCode::DeadlineExceeded, no_connection}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  start = std::chrono::steady_clock::now();
  Request waiting = request("/Peer/Echo", {}, {"y"});
  waiting.head.deadline = start + 300ms;
  Outcome out = run_call(channel.start(std::move(waiting)));
  EXPECT_EQ(out.status, (Status{StatusCode::DeadlineExceeded, no_connection})) << display(out.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(EngineTest, PeerThatStopsReadingEndsTheCallAfterTheIdleTimeout) {
  ChannelOptions options;
  options.idle_timeout = 400ms;
  Channel channel = connect(options);
  QueueSender sender;
  Request r = request("/Peer/StopReading", {{"x-peer-mode", "stop-reading"}}, {});
  r.body = sender.body();
  auto start = std::chrono::steady_clock::now();
  Call call = channel.start(std::move(r));
  std::thread producer([&] {
    MessageEncoder encoder(Compression::None);
    std::vector<std::uint8_t> item(64 * 1024, 0x5A);
    while (sender.push(encoder.frame(item))) {
    }
  });
  auto running = std::async(std::launch::async, [&] { return run_call(std::move(call)); });
  if (running.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "the call to a peer that stopped reading did not end\n");
    std::abort();  // a hang fails the run rather than stalling it
  }
  Outcome out = running.get();
  producer.join();
  EXPECT_EQ(out.status.code, StatusCode::Unavailable) << display(out.status);
  EXPECT_NE(out.status.message.find("the server stopped reading the request"), std::string::npos) << display(out.status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Not a dead connection: the peer still answered, so the next call uses it.
  Outcome next = run_call(channel.start(request("/Peer/Echo", {{"x-peer-mode", "echo"}}, {"again"})));
  EXPECT_TRUE(next.status.ok()) << display(next.status);
  EXPECT_EQ(channel.connections_opened(), 1u);
}

// A peer that reads slowly opens its window a little at a time, and the
// client fills it at once: at any moment the window is all but always full,
// yet the request goes on, for several idle timeouts.
TEST_F(EngineTest, PeerThatReadsSlowlyKeepsTheCallGoingPastTheIdleTimeout) {
  ChannelOptions options;
  options.idle_timeout = 400ms;
  Channel channel = connect(options);
  QueueSender sender;
  // 16 KiB every 20 ms: the 1 MiB beyond the first window takes over a second.
  Request r = request("/Peer/Sum", {{"x-peer-mode", "summary"}, {"x-peer-read-slowly", "16384"}}, {});
  r.body = sender.body();
  Call call = channel.start(std::move(r));
  std::thread producer([&] {
    MessageEncoder encoder(Compression::None);
    std::vector<std::uint8_t> item(64 * 1024, 0x5A);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(sender.push(encoder.frame(item)));
    sender.close();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome out = run_call(std::move(call));
  producer.join();
  EXPECT_TRUE(out.status.ok()) << display(out.status);
  EXPECT_EQ(out.messages, std::vector<std::string>{"count=32 bytes=2097152"});
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * options.idle_timeout) << "the peer read too fast to tell";
}

// A program that leaves through std::exit with a channel open stops the
// channel's I/O thread before static destruction begins.
TEST_F(EngineTest, ExitWithAnOpenChannelStopsItsThreadFirst) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child uses this process's peer
  EXPECT_EXIT(
      {
        Channel channel = connect();
        Outcome out = run_call(channel.start(request("/Peer/Echo", {{"x-peer-mode", "echo"}}, {"hello"})));
        const int running = channel_io_threads();
        if (!out.status.ok() || running < 1) std::_Exit(2);
        io_threads_before_exit = running;
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(EngineTest, WrongCaIsRefusedAtTheHandshake) {
  auto other = oxa::testing::make_test_pki(dir_.path(), "other");
  ConnectTarget t = target();
  t.ca_pem = read_file(other.ca_pem);
  auto channel = open_channel(t);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "transport error: certificate verify failed: unable to get local issuer certificate");
  EXPECT_NE(channel.error().cause_debug().find("certificate verify failed"), std::string::npos)
      << channel.error().cause_debug();
}

// Only the outermost message reaches the user at log-in, so it names what
// the user can mend: a misspelt host (here), a wrong port (below).
TEST_F(EngineTest, UnknownHostIsNamedInTheTransportError) {
  ConnectTarget t = target();
  t.host = "localhots.invalid";
  auto channel = open_channel(t);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "transport error: could not resolve host localhots.invalid");
}

TEST(EngineConnect, ServerCertificateMustNameTheHost) {
  oxa::testing::TempDir dir;
  auto pki = oxa::testing::make_test_pki(dir.path(), "elsewhere", "DNS:elsewhere.example");
  oxa::testing::H2Peer peer(pki, dir.path() / "peer.log");
  ConnectTarget t;
  t.host = "localhost";
  t.port = peer.port();
  t.ca_pem = read_file(pki.ca_pem);
  auto channel = open_channel(t);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "transport error: certificate verify failed: hostname mismatch");
  EXPECT_NE(channel.error().cause_debug().find("certificate verify failed"), std::string::npos)
      << channel.error().cause_debug();
}

TEST(EngineConnect, ServerWithoutHttp2IsRefused) {
  oxa::testing::TempDir dir;
  auto pki = oxa::testing::make_test_pki(dir.path());
  oxa::testing::H2Peer peer(pki, dir.path() / "peer.log", "http/1.1");
  ConnectTarget t;
  t.host = "localhost";
  t.port = peer.port();
  t.ca_pem = read_file(pki.ca_pem);
  auto channel = open_channel(t);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(),
            fmt::format("transport error: the server at localhost:{} does not speak HTTP/2: it did not select ALPN h2 "
                        "in the TLS handshake",
                        peer.port()));
  EXPECT_NE(channel.error().cause_debug().find("ALPN h2"), std::string::npos) << channel.error().cause_debug();
}

// Cleartext HTTP/2 reaches a cleartext peer with the scheme "http"; either
// side alone speaking TLS ends in a transport failure, not a hang.
TEST_F(EngineTest, CleartextChannelSpeaksHttp2WithoutTls) {
  struct Case {
    const char* peer_protocol;
    bool cleartext;
    bool works;
  } cases[] = {{"h2c", true, true}, {"h2", true, false}, {"h2c", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("peer {} cleartext {}", c.peer_protocol, c.cleartext));
    oxa::testing::TempDir dir;
    auto pki = oxa::testing::make_test_pki(dir.path());
    oxa::testing::H2Peer peer(pki, dir.path() / "peer.log", c.peer_protocol);
    ConnectTarget t;
    t.host = "127.0.0.1";
    t.port = peer.port();
    t.ca_pem = read_file(pki.ca_pem);
    t.cleartext = c.cleartext;
    t.options.connect_timeout = 3s;
    t.options.idle_timeout = 3s;
    auto channel = open_channel(t);
    if (!channel) {
      EXPECT_FALSE(c.works) << channel.error().format();
      // A TLS client before a cleartext HTTP/2 server: its answer to the
      // client hello is no TLS, or it just closes.
      EXPECT_TRUE(channel.error().message().starts_with(fmt::format("transport error: the server at 127.0.0.1:{} ",
                                                                    peer.port())))
          << channel.error().format();
      continue;
    }
    Outcome out = run_call(channel->start(request("/Peer/Echo", {{"x-peer-mode", "echo"}}, {"plain"})));
    if (!c.works) {
      EXPECT_FALSE(out.status.ok());
      EXPECT_EQ(out.status.code, StatusCode::Unavailable) << display(out.status);
      continue;
    }
    ASSERT_TRUE(out.status.ok()) << display(out.status);
    EXPECT_EQ(out.messages, std::vector<std::string>{"plain"});
    std::vector<nlohmann::json> seen;
    for (auto& r : oxa::testing::read_log(dir.path() / "peer.log"))
      if (r["event"] == "request") seen.push_back(r);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"][":scheme"], "http");
    EXPECT_EQ(seen[0]["headers"][":authority"], fmt::format("127.0.0.1:{}", peer.port()));
  }
}

TEST_F(EngineTest, AtMostTheRequestQueueWaitsForAConnection) {
  ChannelOptions options;
  options.connect_timeout = 1500ms;
  Channel channel = connect_then_silence_the_server(options);
  // The broken connection is noticed (or the first reconnect times out).
  EXPECT_TRUE(run_call(channel.start(request("/Peer/Echo", {}, {"x"}))).failure);

  std::vector<Call> queued;
  for (std::size_t i = 0; i < kRequestQueue; ++i) queued.push_back(channel.start(request("/Peer/Echo", {}, {"q"})));
  std::atomic<bool> started{false};
  Call extra;
  std::thread sender([&] {
    extra = channel.start(request("/Peer/Echo", {}, {"extra"}));
    started = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(started.load()) << "a start beyond the queue did not wait for room";
  for (auto& call : queued) {
    auto head = call.head();
    ASSERT_FALSE(head);
    EXPECT_TRUE(head.error().is_transport());
  }
  sender.join();  // room again once the waiting calls failed
  EXPECT_TRUE(started.load());
  extra = Call();
}

TEST(EngineConnect, ClosedPortIsATransportError) {
  ConnectTarget t;
  t.host = "127.0.0.1";
  t.port = oxa::testing::closed_port();
  t.ca_pem = std::nullopt;
  auto channel = open_channel(t);
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), fmt::format("transport error: connection refused 127.0.0.1:{}", t.port));
  EXPECT_NE(channel.error().cause_debug().find("refused"), std::string::npos) << channel.error().cause_debug();
}

TEST(EngineConnect, SilentServerHitsTheConnectTimeout) {
  // Listens but never speaks TLS.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ConnectTarget t;
  t.host = "127.0.0.1";
  t.port = ntohs(addr.sin_port);
  t.options.connect_timeout = 300ms;
  std::optional<Result<Channel>> channel;
  std::thread client([&] { channel = open_channel(t); });
  // The clock starts at the connection: loading the system's trusted roots
  // before it may take long in an instrumented build.
  pollfd ready{s, POLLIN, 0};
  const bool connected = poll(&ready, 1, 120'000) == 1;
  const int peer = connected ? accept(s, nullptr, nullptr) : -1;
  const auto start = std::chrono::steady_clock::now();
  client.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  if (peer >= 0) close(peer);
  close(s);
  ASSERT_TRUE(connected);
  ASSERT_FALSE(*channel);
  EXPECT_EQ(channel->error().message(),
            fmt::format("transport error: connect timeout: no connection to the server at 127.0.0.1:{} within 300 ms "
                        "(TLS handshake)",
                        t.port));
  EXPECT_NE(channel->error().cause_debug().find("connect timeout"), std::string::npos) << channel->error().cause_debug();
  EXPECT_LT(waited, 5s);
}

// A port on 127.0.0.1 where something that is no TLS HTTP/2 server answers:
// `serve` runs on each accepted connection, in a thread of its own.
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        timeval limit{10, 0};  // a client that never closes does not hold the test
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, fd] {
          serve_(fd);
          close(fd);
        });
      }
    });
  }
  ~RawServer() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return port_; }

  // Reads what the client sent first, which must be its TLS client hello:
  // a handshake record (type 22) of TLS 1.x.
  static void read_hello(int fd) {
    unsigned char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    ASSERT_GE(n, 5) << "the client sent no TLS record header before the server answered";
    EXPECT_EQ(buffer[0], 22) << "the client's first record is no TLS handshake";
    EXPECT_EQ(buffer[1], 3) << "the client's first record is no TLS 1.x record";
  }
  // Sends all of `bytes`, as the case's answer.
  static void send(int fd, std::span<const unsigned char> bytes) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()))
        << "the server's answer was not sent whole";
  }
  // Ends the connection in order: no reset for bytes left unread.
  static void finish(int fd) {
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

constexpr std::string_view kHttp1Reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// Only the outermost message reaches the user at log-in: a port that answers,
// but not as a TLS HTTP/2 server, says what it did.
TEST(EngineConnect, PortThatIsNoTlsServerIsNamedInTheTransportError) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    std::string said;  // after "the server at 127.0.0.1:PORT "
  } cases[] = {
      {"closes after the client hello",
       [](int fd) {
         RawServer::read_hello(fd);
         RawServer::finish(fd);
       },
       "closed the connection during the TLS handshake"},
      {"closes at once", [](int fd) { RawServer::finish(fd); }, "closed the connection during the TLS handshake"},
      {"resets",
       [](int fd) {
         RawServer::read_hello(fd);
         linger hard{1, 0};
         setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       "reset the connection during the TLS handshake"},
      {"answers in HTTP/1.1",
       [](int fd) {
         RawServer::read_hello(fd);
         RawServer::send(fd, {reinterpret_cast<const unsigned char*>(kHttp1Reply.data()), kHttp1Reply.size()});
         RawServer::finish(fd);
       },
       "does not answer in TLS (wrong version number)"},
      {"sends a TLS alert",
       [](int fd) {
         RawServer::read_hello(fd);
         // Fatal alert, handshake_failure (40), in a TLS 1.2 record.
         const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
         RawServer::send(fd, alert);
         RawServer::finish(fd);
       },
       "refused the TLS handshake: sslv3 alert handshake failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.serve);
    ConnectTarget t;
    t.host = "127.0.0.1";
    t.port = server.port();
    t.options.connect_timeout = 5s;
    auto channel = open_channel(t);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().message(),
              fmt::format("transport error: the server at 127.0.0.1:{} {}", server.port(), c.said))
        << channel.error().format();
    EXPECT_TRUE(channel.error().cause_as<ChannelError>()) << channel.error().format();
  }
}

// The handshake completes with ALPN h2, and then the server answers as an
// HTTP/1.1 server would.
TEST(EngineConnect, ServerThatSpeaksNoHttp2AfterTheHandshakeIsNamed) {
  oxa::testing::TempDir dir;
  auto pki = oxa::testing::make_test_pki(dir.path());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, pki.server_cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM), 1);
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char*, unsigned int, void*) {
        static const unsigned char h2[] = {'h', '2'};
        *out = h2;
        *out_len = 2;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  {
    RawServer server([ctx](int fd) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        EXPECT_EQ(SSL_write(ssl, kHttp1Reply.data(), int(kHttp1Reply.size())), int(kHttp1Reply.size()))
            << "the HTTP/1.1 answer was not sent whole";
        char buffer[4096];
        while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
        }
      }
      SSL_free(ssl);
    });
    ConnectTarget t;
    t.host = "127.0.0.1";
    t.port = server.port();
    t.ca_pem = read_file(pki.ca_pem);
    auto channel = open_channel(t);
    ASSERT_TRUE(channel) << channel.error().format();
    Request request;
    request.head.path = "/Peer/Echo";
    Outcome out = run_call(channel->start(std::move(request)));
    ASSERT_TRUE(out.failure);
    EXPECT_TRUE(out.failure->is_transport());
    EXPECT_EQ(display(*out.failure),
              fmt::format("transport error: the server at 127.0.0.1:{} does not speak HTTP/2: what it sent does not "
                          "begin with an HTTP/2 SETTINGS frame",
                          server.port()))
        << debug(*out.failure);
  }
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace oxa::network_helper::test
