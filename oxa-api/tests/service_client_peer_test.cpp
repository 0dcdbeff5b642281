// Reply processing of the generic calls against the scriptable HTTP/2 peer,
// for replies a gRPC server does not make: no message, two messages, replies
// at the size limit.
#include <gtest/gtest.h>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/common/service_client.hpp"
#include "oxa/network/messages.hpp"
#include "oxa/network/sending_geometry/channel.hpp"
#include "test_support.hpp"

#include <thread>

namespace oxa::api {
namespace {

namespace proto = oxa::network::proto;
using nh::StatusCode;

// Calls against a peer that takes its behaviour from request headers, so each test scripts the
// reply through the client it builds.
class ServiceClientPeerTest : public network_helper::test::PeerFixture {
 protected:
  // Makes a new connection and a new session state on each use, so one scripted call leaves
  // nothing behind for the next.
  ServiceClient client(nh::Metadata behaviour) {
    ClientService service(connect(), "u", "p", std::make_shared<SessionState>(), "oxa-stable-client", "3.18.1");
    ServiceClient c(std::move(service), "Peer");
    // The headers belong to the client's settings and go with each of its calls, which is why a
    // different behaviour needs a different client.
    c.settings().headers = std::move(behaviour);
    return c;
  }
  static proto::NameRequest name(const char* text) {
    proto::NameRequest r;
    r.set_text(text);
    return r;
  }
};

TEST_F(ServiceClientPeerTest, UnaryReplyNeedsExactlyOneMessageFirst) {
  // The peer ends without a message, which a unary call must report as an error and not as an
  // empty reply.
  auto missing = client({{"x-peer-mode", "no-message"}}).unary<proto::NameRequest>("Echo", name("a"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (nh::Status{StatusCode::Internal, "Missing response message."}));

  // Two items echoed back, or one without end: a second reply message is a
  // protocol error at once.
  const nh::Status second{StatusCode::Internal, "More than one reply message to a unary call."};
  // The peer echoes each item, so two items sent become two reply messages.
  std::unique_ptr<RequestStream<proto::NameRequest>> items =
      std::make_unique<ListStream<proto::NameRequest>>(std::vector<proto::NameRequest>{name("first"), name("second")});
  auto two = client({{"x-peer-mode", "echo"}}).client_streaming<proto::NameRequest>("Echo", std::move(items));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), second);
  // This peer does not stop by itself, so the call has to fail on the second message; waiting for
  // the end of the stream would hang the test.
  auto endless = client({{"x-peer-mode", "endless"}}).unary<proto::NameRequest>("Echo", name("again"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), second);
  // The counterpart that must work: the same echo with a single message.
  auto one = client({{"x-peer-mode", "echo"}}).unary<proto::NameRequest>("Echo", name("once"));
  ASSERT_TRUE(one) << nh::display(one.error());
  EXPECT_EQ(one->message.text(), "once");

  // A non-OK status after the message still fails the call.
  auto late = client({{"x-peer-mode", "echo"}, {"x-peer-status", "10"}, {"x-peer-message", "aborted late"}})
                  .unary<proto::NameRequest>("Echo", name("a"));
  // Status 10 is Aborted. The reply message has already arrived by then, but the call succeeds
  // only if the final status is OK too.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (nh::Status{StatusCode::Aborted, "aborted late"}));
}

TEST_F(ServiceClientPeerTest, ListingStopsOnceItsRepliesPassTheByteLimit) {
  // Guards the default limit itself: 50,000 replies of 1,000 bytes, 50 million bytes, must still
  // fit.
  EXPECT_GT(kMaxListingBytes, 50'000u * 1'000u) << "far above any real listing";
  ServiceClient limited = client({{"x-peer-mode", "endless"}});
  // 65536 bytes, the number named in the error text below. Lowered so that the endless listing
  // reaches it quickly.
  limited.settings().max_listing_bytes = 64 * 1024;
  auto stream = limited.server_streaming<proto::NameRequest>("List", name("item"));
  // Opening the stream succeeds; the limit is met only while the replies are being read, so the
  // error comes from collect.
  ASSERT_TRUE(stream) << nh::display(stream.error());
  auto items = stream->collect();
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), (nh::Status{StatusCode::ResourceExhausted,
                                       "The listing's replies passed the limit of 65536 bytes; the listing was stopped."}));
  // A listing within the limit is read whole.
  ServiceClient echoed = client({{"x-peer-mode", "echo"}});
  // Exactly the size of the one reply: a tag byte, a length byte and the four letters of "item".
  // Reaching the limit is allowed, only passing it fails.
  echoed.settings().max_listing_bytes = 6;
  auto listed = echoed.server_streaming<proto::NameRequest>("List", name("item"));
  ASSERT_TRUE(listed);
  auto all = listed->collect();
  ASSERT_TRUE(all) << nh::display(all.error());
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(ServiceClientPeerTest, CompressedRepliesOnlyWhereTheClientAcceptsThem) {
  // The second header asks the peer to compress its replies whether or not the client has agreed
  // to it.
  const nh::Metadata zstd_reply{{"x-peer-mode", "echo"}, {"x-peer-reply-zstd", "1"}};
  auto refused = client(zstd_reply).unary<proto::NameRequest>("Echo", name("packed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::Internal);

  ServiceClient accepting = client(zstd_reply);
  // One setting on the client covers the unary call and the listing that follow.
  set_compression(accepting, nh::Compression::Zstd);
  auto unary = accepting.unary<proto::NameRequest>("Echo", name("packed"));
  ASSERT_TRUE(unary) << nh::display(unary.error());
  EXPECT_EQ(unary->message.text(), "packed");
  auto stream = accepting.server_streaming<proto::NameRequest>("Echo", name("listed"));
  ASSERT_TRUE(stream);
  auto items = stream->collect();
  ASSERT_TRUE(items) << nh::display(items.error());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].text(), "listed");
}

TEST_F(ServiceClientPeerTest, ReplySizeLimitAndUndecodableReplies) {
  // Exactly the limit passes the size check and then fails to decode (the
  // peer's bytes are no NameRequest); one byte more is refused unread.
  auto at_limit = client({{"x-peer-mode", "big"}, {"x-peer-size", "4194304"}}).unary<proto::NameRequest>("Big", name("a"));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().code, StatusCode::Internal);
  // Only the prefix is compared, because the rest of the text comes from the decoder.
  EXPECT_TRUE(at_limit.error().message.starts_with("failed to decode Protobuf message: ")) << at_limit.error().message;

  // One byte above 4 * 1024 * 1024 = 4194304; the error names both the size found and the limit.
  auto over = client({{"x-peer-mode", "big"}, {"x-peer-size", "4194305"}}).unary<proto::NameRequest>("Big", name("a"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            (nh::Status{StatusCode::OutOfRange,
                        "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"}));
}

TEST_F(ServiceClientPeerTest, TrailersOnlyStatusesFailBeforeAnyReply) {
  // Status 5 is NotFound; it must arrive with its text although the peer sends no reply message.
  auto unary = client({{"x-peer-mode", "trailers-only"}, {"x-peer-status", "5"}, {"x-peer-message", "no such class"}})
                   .unary<proto::NameRequest>("Get", name("a"));
  ASSERT_FALSE(unary);
  EXPECT_EQ(unary.error(), (nh::Status{StatusCode::NotFound, "no such class"}));
  EXPECT_EQ(requests_at("/Peer/Get").size(), 1u) << "no resend for statuses other than Invalid session";

  // With status 0 and no messages a listing is simply empty, whereas a unary call would fail for
  // want of its message.
  auto stream = client({{"x-peer-mode", "trailers-only"}, {"x-peer-status", "0"}})
                    .server_streaming<proto::NameRequest>("List", name("a"));
  ASSERT_TRUE(stream);
  auto items = stream->collect();
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

// Items that a producer thread queues one by one into a small channel: the
// body runs dry now and then and waits to be woken.
class ProducedStream final : public RequestStream<proto::NameRequest> {
 public:
  using Channel = network::sending_geometry::BoundedChannel<proto::NameRequest>;
  // Room for two items only, so the producer soon has to wait for the call to read.
  explicit ProducedStream(std::vector<proto::NameRequest> items) {
    auto [tx, rx] = Channel::create(2);
    rx_ = std::move(rx);
    // The thread owns the sender and the items and refers to nothing in this object. mutable lets
    // it move the items out.
    producer_ = std::thread([tx = std::move(tx), items = std::move(items)]() mutable {
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Pauses at items 0, 16, 32 and so on, 94 times for 1500 items, giving the reader time to
        // empty the channel and be told to wait.
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A failed send means that the receiver has closed, so the rest is dropped and the thread
        // ends.
        if (!tx.send(std::move(items[i]))) return;
      }
    });
  }
  ~ProducedStream() override {
    // Must come before the join: a producer blocked on a full channel is let go by the close, and
    // joining first could wait for ever.
    rx_.close();
    producer_.join();
  }
  StreamPoll poll_next(proto::NameRequest& out, const nh::Waker& waker) override {
    std::optional<proto::NameRequest> item;
    // The waker is captured by copy, because the channel may call it after this poll has returned
    // and the reference is no longer valid.
    switch (rx_.poll(item, [waker] { waker.wake(); })) {
      case Channel::Status::Item: out = std::move(*item); return StreamPoll::Item;
      case Channel::Status::Pending: return StreamPoll::Pending;
      case Channel::Status::Ended: return StreamPoll::End;
      // A channel given up before its proper end must not look like a finished list, so it becomes
      // Failed.
      case Channel::Status::Abandoned: break;
    }
    return StreamPoll::Failed;
  }

 private:
  Channel::Receiver rx_;
  std::thread producer_;
};

// One way of sending the items. The plain list has no row, because each run sends it first as the
// reference.
struct StreamCase {
  const char* name;
  nh::Compression compression;
  bool produced;  // from a producer thread rather than a list
};

class StreamedItemsTest : public ServiceClientPeerTest, public ::testing::WithParamInterface<StreamCase> {};

// Small and large items mixed, each different, so that a swapped, lost or
// repeated one changes the digest; some large enough to fill a batch alone.
std::vector<proto::NameRequest> mixed_items() {
  // Builds the same list on each call, so two sends can be compared by their digests.
  std::vector<proto::NameRequest> items;
  for (std::size_t i = 0; i < 1500; ++i) {
    std::string text = "item " + std::to_string(i) + " ";
    // The test for 97 comes first: items 0, 679 and 1358 are multiples of both and get the large
    // size. That makes 16 items of 150,000 bytes, 212 of 9,000 and 1,272 of 40.
    const std::size_t size = i % 97 == 0 ? 150'000 : i % 7 == 0 ? 9'000 : 40;
    while (text.size() < size) text += char('a' + (text.size() * 31 + i) % 26);
    proto::NameRequest r;
    r.set_text(std::move(text));
    items.push_back(std::move(r));
  }
  return items;
}

TEST_P(StreamedItemsTest, ThePeerDecodesTheSameItemsInTheSameOrder) {
  const StreamCase& c = GetParam();
  const nh::Metadata digest{{"x-peer-mode", "digest"}};
  // Sends the full list once over a new client and returns the peer's summary, or an empty text if
  // the call failed.
  auto send = [&](nh::Compression compression, bool produced) {
    ServiceClient streaming = client(digest);
    set_compression(streaming, compression);
    std::unique_ptr<RequestStream<proto::NameRequest>> items;
    if (produced) items = std::make_unique<ProducedStream>(mixed_items());
    else items = std::make_unique<ListStream<proto::NameRequest>>(mixed_items());
    auto reply = streaming.client_streaming<proto::NameRequest>("Digest", std::move(items));
    EXPECT_TRUE(reply) << nh::display(reply.error());
    return reply ? std::string(reply->message.text()) : std::string();
  };
  // Each reply names its own message count and how many came compressed.
  const std::string plain = send(nh::Compression::None, false);
  const std::string got = send(c.compression, c.produced);
  // With compression on, each of the 1500 messages must arrive compressed, the 40-byte ones
  // included. The trailing blank ends the number, so 1500 cannot match 15000.
  const std::string compressed = c.compression == nh::Compression::Zstd ? "compressed=1500 " : "compressed=0 ";
  EXPECT_TRUE(got.starts_with("count=1500 " + compressed)) << got;
  // Only the digests are compared, since the compressed count before them differs between a plain
  // and a Zstd run.
  EXPECT_EQ(got.substr(got.find("sha256=")), plain.substr(plain.find("sha256=")));
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamedItemsTest,
                         ::testing::Values(StreamCase{"PlainProduced", nh::Compression::None, true},
                                           StreamCase{"ZstdListed", nh::Compression::Zstd, false},
                                           StreamCase{"ZstdProduced", nh::Compression::Zstd, true}),
                         [](const ::testing::TestParamInfo<StreamCase>& p) { return p.param.name; });

}  // namespace
}  // namespace oxa::api
