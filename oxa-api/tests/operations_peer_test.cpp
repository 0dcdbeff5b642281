// The operations against the scriptable HTTP/2 peer, for a reply that a gRPC
// server does not make: status 0 without a message.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "oxa/api/stable_api/mod.hpp"
#include "test_support.hpp"

namespace oxa::api {
namespace {

class OperationsPeerTest : public network_helper::test::PeerFixture {};

TEST_F(OperationsPeerTest, UnaryReplyWithoutMessageFailsWithStatus13) {
  ApiClients clients = build_clients(connect(), "u", "p");
  auto& commits = clients.stable.commits.client().settings();
  commits.send_compression = nh::Compression::None;
  commits.accept_zstd = false;
  commits.headers = {{"x-peer-mode", "no-message"}};
  auto commit = create_commit(clients, "m");
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message(), "code: 'Internal error', message: \"Missing response message.\"");
  const auto* cause = commit.error().cause_as<StatusError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->status, (nh::Status{nh::StatusCode::Internal, "Missing response message."}));
}

// After the log-in no call has a deadline of its own; a server that stops
// answering altogether is given up at the idle timeout, on the first attempt
// and on its resend, and what the user is shown names the server.
TEST_F(OperationsPeerTest, ServerThatStopsAnsweringIsNamedAfterTheIdleTimeout) {
  nh::ChannelOptions options;
  options.idle_timeout = std::chrono::milliseconds(400);
  ApiClients clients = build_clients(connect(options), "u", "p");
  auto& user = clients.stable.user.client().settings();
  user.send_compression = nh::Compression::None;
  user.accept_zstd = false;
  user.headers = {{"x-peer-mode", "freeze"}};
  const auto start = std::chrono::steady_clock::now();
  auto found = get_user_by_name(clients, "ann");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            fmt::format("code: 'The service is currently unavailable', message: \"transport error: the server at "
                        "localhost:{} stopped answering: no data from the peer for 400 ms\"",
                        peer_->port()));
  EXPECT_EQ(requests_at("/OxaStableUserApi/GetUserByName").size(), 2u) << "sent once and resent once";
}

}  // namespace
}  // namespace oxa::api
