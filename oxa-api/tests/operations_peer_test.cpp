// The operations against the scriptable HTTP/2 peer, for a reply that a gRPC
// server does not make: status 0 without a message.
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

}  // namespace
}  // namespace oxa::api
