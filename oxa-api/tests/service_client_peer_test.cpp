// Reply processing of the generic calls against the scriptable HTTP/2 peer,
// for replies a gRPC server does not make: no message, two messages, replies
// at the size limit.
#include <gtest/gtest.h>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/common/service_client.hpp"
#include "oxa/network/messages.hpp"
#include "test_support.hpp"

namespace oxa::api {
namespace {

namespace proto = oxa::network::proto;
using nh::StatusCode;

class ServiceClientPeerTest : public network_helper::test::PeerFixture {
 protected:
  ServiceClient client(nh::Metadata behaviour) {
    ClientService service(connect(), "u", "p", std::make_shared<SessionState>(), "oxa-stable-client", "3.18.1");
    ServiceClient c(std::move(service), "Peer");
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
  auto missing = client({{"x-peer-mode", "no-message"}}).unary<proto::NameRequest>("Echo", name("a"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (nh::Status{StatusCode::Internal, "Missing response message."}));

  // Two items echoed back, or one without end: a second reply message is a
  // protocol error at once.
  const nh::Status second{StatusCode::Internal, "More than one reply message to a unary call."};
  std::unique_ptr<RequestStream<proto::NameRequest>> items =
      std::make_unique<ListStream<proto::NameRequest>>(std::vector<proto::NameRequest>{name("first"), name("second")});
  auto two = client({{"x-peer-mode", "echo"}}).client_streaming<proto::NameRequest>("Echo", std::move(items));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), second);
  auto endless = client({{"x-peer-mode", "endless"}}).unary<proto::NameRequest>("Echo", name("again"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), second);
  auto one = client({{"x-peer-mode", "echo"}}).unary<proto::NameRequest>("Echo", name("once"));
  ASSERT_TRUE(one) << nh::display(one.error());
  EXPECT_EQ(one->message.text(), "once");

  // A non-OK status after the message still fails the call.
  auto late = client({{"x-peer-mode", "echo"}, {"x-peer-status", "10"}, {"x-peer-message", "aborted late"}})
                  .unary<proto::NameRequest>("Echo", name("a"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (nh::Status{StatusCode::Aborted, "aborted late"}));
}

TEST_F(ServiceClientPeerTest, ListingStopsOnceItsRepliesPassTheByteLimit) {
  EXPECT_GT(kMaxListingBytes, 50'000u * 1'000u) << "far above any real listing";
  ServiceClient limited = client({{"x-peer-mode", "endless"}});
  limited.settings().max_listing_bytes = 64 * 1024;
  auto stream = limited.server_streaming<proto::NameRequest>("List", name("item"));
  ASSERT_TRUE(stream) << nh::display(stream.error());
  auto items = stream->collect();
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), (nh::Status{StatusCode::ResourceExhausted,
                                       "The listing's replies passed the limit of 65536 bytes; the listing was stopped."}));
  // A listing within the limit is read whole.
  ServiceClient echoed = client({{"x-peer-mode", "echo"}});
  echoed.settings().max_listing_bytes = 6;
  auto listed = echoed.server_streaming<proto::NameRequest>("List", name("item"));
  ASSERT_TRUE(listed);
  auto all = listed->collect();
  ASSERT_TRUE(all) << nh::display(all.error());
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(ServiceClientPeerTest, CompressedRepliesOnlyWhereTheClientAcceptsThem) {
  const nh::Metadata zstd_reply{{"x-peer-mode", "echo"}, {"x-peer-reply-zstd", "1"}};
  auto refused = client(zstd_reply).unary<proto::NameRequest>("Echo", name("packed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::Internal);

  ServiceClient accepting = client(zstd_reply);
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
  EXPECT_TRUE(at_limit.error().message.starts_with("failed to decode Protobuf message: ")) << at_limit.error().message;

  auto over = client({{"x-peer-mode", "big"}, {"x-peer-size", "4194305"}}).unary<proto::NameRequest>("Big", name("a"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            (nh::Status{StatusCode::OutOfRange,
                        "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"}));
}

TEST_F(ServiceClientPeerTest, TrailersOnlyStatusesFailBeforeAnyReply) {
  auto unary = client({{"x-peer-mode", "trailers-only"}, {"x-peer-status", "5"}, {"x-peer-message", "no such class"}})
                   .unary<proto::NameRequest>("Get", name("a"));
  ASSERT_FALSE(unary);
  EXPECT_EQ(unary.error(), (nh::Status{StatusCode::NotFound, "no such class"}));
  EXPECT_EQ(requests_at("/Peer/Get").size(), 1u) << "no resend for statuses other than Invalid session";

  auto stream = client({{"x-peer-mode", "trailers-only"}, {"x-peer-status", "0"}})
                    .server_streaming<proto::NameRequest>("List", name("a"));
  ASSERT_TRUE(stream);
  auto items = stream->collect();
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

}  // namespace
}  // namespace oxa::api
