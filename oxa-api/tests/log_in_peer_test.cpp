// The log-in against peers that complete the TLS handshake with ALPN h2 and
// then answer nothing: it ends at its one deadline with a text naming the
// server, instead of an idle timeout for each call and each resend.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "oxa/api/common/api_clients.hpp"
#include "test_support.hpp"

namespace oxa::api {
namespace {

using namespace std::chrono_literals;
using oxa::testing::AfterHandshake;

class QuietServerLogIn : public nh::test::PeerFixture, public ::testing::WithParamInterface<AfterHandshake> {
 protected:
  void SetUp() override {
    peer_after_handshake_ = GetParam();
    PeerFixture::SetUp();
  }
};

TEST_P(QuietServerLogIn, EndsAtItsDeadlineNamingTheServer) {
  ConnectionSettings s;
  s.proxy = nh::Direct{};
  s.host = "localhost";
  s.port = peer_->port();
  s.cert_path = pki_.ca_pem.string();
  s.user = "u";
  s.password = "p";
  s.answer_timeout = 1500ms;  // the channel's idle timeout stays at 60 s
  const auto start = std::chrono::steady_clock::now();
  auto clients = oxa::api::connect(s);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(clients);
  EXPECT_EQ(clients.error().message(),
            fmt::format("the server at localhost:{} accepted the connection but did not answer within 1500 ms",
                        peer_->port()));
  const auto* cause = clients.error().cause_as<nh::Status>();
  ASSERT_NE(cause, nullptr) << clients.error().format();
  EXPECT_EQ(cause->code, nh::StatusCode::DeadlineExceeded);
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 10s);

  // One connection, which got the requests; nothing was sent again on
  // another once the deadline had passed.
  const auto log = oxa::testing::wait_for_log(peer_->log_file(),
                                              [](const auto& rec) { return rec["event"] == "silent-connection"; });
  const auto connections =
      std::ranges::count_if(log, [](const auto& rec) { return rec["event"] == "silent-connection"; });
  EXPECT_EQ(connections, 1);
  for (const auto& rec : log) {
    if (rec["event"] == "silent-connection") {
      EXPECT_GT(rec["received_bytes"].template get<int>(), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, QuietServerLogIn, ::testing::Values(AfterHandshake::Silent, AfterHandshake::Settings),
                         [](const ::testing::TestParamInfo<AfterHandshake>& p) {
                           return p.param == AfterHandshake::Silent ? "NothingAfterTheHandshake" : "OnlyItsSettings";
                         });

}  // namespace
}  // namespace oxa::api
