/*
 * Runs a ClientService against a test peer and checks both what the peer received and what the
 * caller got back. Headers named x-peer-* in a request script the peer's behaviour, such as
 * dropping the connection, freezing or answering with a given status. call() sends the request and
 * gathers the reply into an Outcome, after which the tests read the peer's record of requests,
 * chiefly their authorization values. Login state lives in a SessionState that the test creates
 * and hands to the service, so it can be preset and inspected. The record grows during a test, so
 * loops pick out their own requests by key or by an earlier count.
 */
#include "oxa/api/common/client_service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "oxa/api/common/trace_context.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network_helper/channel.hpp"
#include "test_support.hpp"

namespace oxa::api {
namespace {

using namespace std::chrono_literals;
using nh::test::Outcome;
using nh::test::QueueSender;

// Walks the text as unsigned char so that a byte such as 0xC3 gives "c3"; a signed char would be
// formatted as a negative number. "abc" gives "616263".
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

class ClientServiceTest : public nh::test::PeerFixture {
 protected:
  void SetUp() override {
    PeerFixture::SetUp();
    channel_ = connect();
  }
  // The provider is set through a free function and not kept in the fixture, so one installed by a
  // test would stay in force for the tests after it in the same process.
  void TearDown() override { set_span_context_provider({}); }

  // The session comes from the test, which keeps its own pointer to preset a session id or to read
  // the one stored by a reply.
  ClientService service(std::shared_ptr<SessionState> session, std::string password = "pw") {
    return ClientService(channel_, "alice", std::move(password), std::move(session), "oxa-stable-client", "3.18.1");
  }

  // Sends through the service and reads the reply to its end.
  static Outcome call(const ClientService& s, nh::Request request) {
    auto response = s.call(std::move(request));
    Outcome out;
    // No reply to read: the error is kept whole for tests that ask whether it was a transport
    // failure, and as a status for those that compare codes. messages stays empty.
    if (!response) {
      out.failure = response.error();
      out.status = response.error().to_status();
      return out;
    }
    out = nh::test::run_call(std::move(response->call));
    return out;
  }

  static nh::Request req(nh::Metadata headers, std::vector<std::string> messages = {"m"}) {
    return request("/Peer/Call", std::move(headers), messages);
  }

  // The authorization values the peer saw, in order.
  std::vector<std::string> auth_seen() const {
    std::vector<std::string> out;
    for (auto& r : requests_at("/Peer/Call")) out.push_back(r["headers"].value("authorization", "<none>"));
    return out;
  }

  nh::Channel channel_;
};

// Matches the default credentials of service(). Any "Session ..." value differs from it, so
// comparing with it shows which way a request authenticated.
const std::string kBasic = nh::basic_auth_value("alice", "pw");

TEST_F(ClientServiceTest, FirstRequestUsesBasicThenTheSessionIdOfTheReply) {
  auto stable = std::make_shared<SessionState>();
  auto internal = std::make_shared<SessionState>();
  ClientService s = service(stable);
  EXPECT_TRUE(call(s, req({{"x-peer-session-id-hex", hex("abc-123")}})).status.ok());
  EXPECT_TRUE(call(s, req({})).status.ok());
  // A service with its own SessionState starts from user and password, although another service on
  // the same channel already holds a session id.
  EXPECT_TRUE(call(service(internal), req({})).status.ok());
  EXPECT_EQ(auth_seen(), (std::vector<std::string>{kBasic, "Session abc-123", kBasic}));
  EXPECT_EQ(stable->session_id(), std::optional<std::string>("abc-123"));
}

// The colon separates user and password in Basic authentication, so it has to be encoded even when
// nothing follows it.
TEST_F(ClientServiceTest, EmptyPasswordStillSendsUserAndColon) {
  EXPECT_TRUE(call(service(std::make_shared<SessionState>(), ""), req({})).status.ok());
  EXPECT_EQ(auth_seen(), std::vector<std::string>{"Basic " + nh::base64_encode(nh::test::bytes_of("alice:"))});
}

// An empty id counts as a stored id and yields "Session " with nothing after it, which differs
// from having no id at all. A value with bytes outside ASCII removes the stored id, so the next
// request falls back to user and password.
TEST_F(ClientServiceTest, SessionIdValues) {
  struct Case {
    std::string value;
    std::string next_auth;
  } cases[] = {
      {"", "Session "},
      {"a\tb c", "Session a\tb c"},
      {"caf\xC3\xA9", kBasic},  // bytes of 127 and more clear the session id
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<SessionState>();
    // The preset id makes clearing visible: if the unusable value were merely ignored, the next
    // request would carry "Session old" instead of kBasic.
    session->set("old");
    ClientService s = service(session);
    ASSERT_TRUE(call(s, req({{"x-peer-session-id-hex", hex(c.value)}})).status.ok());
    ASSERT_TRUE(call(s, req({})).status.ok());
    EXPECT_EQ(auth_seen().back(), c.next_auth) << hex(c.value);
  }
}

// A reply that consists of a status alone must not log the client in, even if it carries a session
// id. Status 5 is also final here: one request reaches the peer.
TEST_F(ClientServiceTest, StatusInTheFirstHeaderBlockIsReturnedAndItsSessionIdIgnored) {
  auto session = std::make_shared<SessionState>();
  ClientService s = service(session);
  Outcome out = call(s, req({{"x-peer-mode", "trailers-only"},
                             {"x-peer-status", "5"},
                             {"x-peer-message", "no such class"},
                             {"x-peer-session-id-hex", hex("ignored")}}));
  EXPECT_EQ(out.status, (nh::Status{nh::StatusCode::NotFound, "no such class"}));
  EXPECT_FALSE(session->session_id());
  EXPECT_EQ(requests_at("/Peer/Call").size(), 1u);
}

TEST_F(ClientServiceTest, InvalidSessionIsResentOnceWithUserAndPassword) {
  // Trailers-only, and a head carrying the status while the stream stays open.
  for (const char* mode : {"invalid-session", "invalid-session-open"}) {
    auto session = std::make_shared<SessionState>();
    session->set("s1");
    ClientService s = service(session);
    // Requests of the previous mode are still in the record, so this count marks where those of
    // the current mode begin.
    std::size_t before = auth_seen().size();
    // Held in an optional so that reset() can end the capture before the follow-up call further
    // down, which is not part of the expected events.
    std::optional<helper::tracing::ScopedCapture> capture(std::in_place);
    Outcome out = call(s, req({{"x-peer-first", mode}, {"x-peer-key", mode}, {"x-peer-session-id-hex", hex("s2")}},
                              {"payload"}));
    // The layer's events, in order, at their levels; no credential in any of them.
    std::vector<std::string> events;
    for (const auto& e : capture->events()) {
      if (e.target == "oxa3_api::common") {
        std::string line = fmt::format("{} {}", e.level == helper::tracing::Level::Info ? "info" : "debug", e.message);
        for (const auto& f : e.fields) line += fmt::format(" {}={}", f.name, f.value);
        events.push_back(line);
      }
      // This check covers events of every target, not just this layer's. substr(6) drops "Basic "
      // so that the encoded credentials are found even where the scheme is not written with them.
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find(kBasic.substr(6)), std::string::npos) << f.value;
    }
    capture.reset();
    EXPECT_EQ(events, (std::vector<std::string>{
                          "debug Use a session id for authentication",
                          "info got an error? status=status: Unauthenticated, message: \"Invalid session\"",
                          "debug Retry request due do invalid session",
                          "debug Use user/password for authentication",
                      }))
        << mode;
    EXPECT_TRUE(out.status.ok()) << mode << ": " << display(out.status);
    EXPECT_EQ(out.messages, std::vector<std::string>{"payload"}) << mode;  // the body was replayed
    // The resend's SESSION_ID is not stored: the next request authenticates again.
    EXPECT_TRUE(call(s, req({})).status.ok());
    std::vector<std::string> seen = auth_seen();
    seen.erase(seen.begin(), seen.begin() + std::ptrdiff_t(before));
    EXPECT_EQ(seen, (std::vector<std::string>{"Session s1", kBasic, kBasic})) << mode;
  }
}

// Both the code and the text must match to trigger a resend. The first two cases have the right
// code with a different text, the last two the right text with a different code.
TEST_F(ClientServiceTest, OnlyTheExactInvalidSessionStatusIsResent) {
  struct Case {
    const char* code;
    const char* message;
  } cases[] = {{"16", "invalid session"}, {"16", "Invalid session."}, {"14", "Invalid session"}, {"7", "Invalid session"}};
  for (const auto& c : cases) {
    ClientService s = service(std::make_shared<SessionState>());
    std::size_t before = requests_at("/Peer/Call").size();
    Outcome out = call(s, req({{"x-peer-mode", "trailers-only"}, {"x-peer-status", c.code}, {"x-peer-message", c.message}}));
    EXPECT_EQ(int(out.status.code), std::stoi(c.code));
    EXPECT_EQ(out.status.message, c.message);
    EXPECT_EQ(requests_at("/Peer/Call").size(), before + 1) << c.code << " " << c.message;
  }
}

// With one failure the resend succeeds; with two the second failure goes to the caller and there
// is no third attempt. The resend authenticates with user and password even though the session id
// was never refused.
TEST_F(ClientServiceTest, TransportErrorIsResentOnceWithoutPause) {
  struct Case {
    const char* failures;
    bool ok;
  } cases[] = {{"1", true}, {"2", false}};
  for (const auto& c : cases) {
    auto session = std::make_shared<SessionState>();
    session->set("sid");
    ClientService s = service(session);
    std::string key = fmt::format("drop-{}", c.failures);
    Outcome out = call(s, req({{"x-peer-first", "drop"}, {"x-peer-first-count", c.failures}, {"x-peer-key", key}}, {"once"}));
    std::vector<std::string> auths;
    for (auto& r : requests_at("/Peer/Call"))
      if (r["headers"]["x-peer-key"] == key) auths.push_back(r["headers"]["authorization"]);
    EXPECT_EQ(auths, (std::vector<std::string>{"Session sid", kBasic})) << c.failures;
    EXPECT_EQ(out.status.ok(), c.ok);
    if (c.ok) EXPECT_EQ(out.messages, std::vector<std::string>{"once"});
    else EXPECT_TRUE(out.failure && out.failure->is_transport());
  }
}

// One deadline for both attempts: a first attempt that meets it is not sent
// again, and a resend after a transport error ends at the same deadline,
// not at the idle timeout of its new connection.
TEST_F(ClientServiceTest, DeadlineHoldsForTheFirstAttemptAndTheResendTogether) {
  struct Case {
    const char* key;
    nh::Metadata behaviour;
    std::vector<std::string> modes;  // what the peer did with each attempt
  } cases[] = {
      {"silent-first", {{"x-peer-mode", "freeze"}}, {"freeze"}},
      {"dropped-then-silent", {{"x-peer-first", "drop"}, {"x-peer-mode", "freeze"}}, {"drop", "freeze"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A channel of its own: a frozen connection stays frozen.
    ClientService s(connect(), "alice", "pw", std::make_shared<SessionState>(), "oxa-stable-client", "3.18.1");
    c.behaviour.add("x-peer-key", c.key);
    nh::Request r = req(c.behaviour);
    const auto start = std::chrono::steady_clock::now();
    // The deadline is a point in time, not a duration per attempt, and is counted from the same
    // start as waited, so the two can be compared directly.
    r.head.deadline = start + 800ms;
    Outcome out = call(s, std::move(r));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.status.code, nh::StatusCode::DeadlineExceeded) << nh::display(out.status);
    // The lower bound shows that the call did not give up early; the wide upper bound tolerates a
    // slow machine yet still excludes the idle timeout.
    EXPECT_GE(waited, 800ms);
    EXPECT_LT(waited, 10s);  // the idle timeout is 60 s
    std::vector<std::string> modes;
    for (auto& seen : requests_at("/Peer/Call"))
      if (seen["headers"].value("x-peer-key", "") == c.key) modes.push_back(seen["mode"]);
    EXPECT_EQ(modes, c.modes);
  }
}

// Framing adds 5 bytes to a message, so 999,995 becomes 1,000,000. Four of these plus a last
// payload of 999,995 make exactly 5,000,000 bytes, which are resent; one byte more makes 5,000,001
// and the first failure stands.
TEST_F(ClientServiceTest, BodyIsReplayedUpToFiveMillionBytes) {
  struct Case {
    std::size_t last_payload;  // four messages of 1,000,000 framed bytes, then this one
    bool resent;
  } cases[] = {{999'995, true}, {999'996, false}};
  for (const auto& c : cases) {
    std::vector<std::string> messages(4, std::string(999'995, 'a'));
    messages.push_back(std::string(c.last_payload, 'b'));
    std::string key = fmt::format("limit-{}", c.last_payload);
    ClientService s = service(std::make_shared<SessionState>());
    Outcome out = call(s, req({{"x-peer-first", "drop-after-body"}, {"x-peer-mode", "summary"}, {"x-peer-key", key}}, messages));
    std::vector<nlohmann::json> seen;
    for (auto& r : requests_at("/Peer/Call"))
      if (r["headers"]["x-peer-key"] == key) seen.push_back(r);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0]["raw_bytes"], 4'000'000 + c.last_payload + 5);
    if (c.resent) {
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1]["raw_bytes"], 5'000'000);
      EXPECT_TRUE(out.status.ok()) << display(out.status);
      // The peer counts payload without framing: 5 times 999,995 is 4,999,975.
      EXPECT_EQ(out.messages, std::vector<std::string>{"count=5 bytes=4999975"});
    } else {
      // Not resent: the original transport failure, not a misleading buffer error.
      EXPECT_EQ(seen.size(), 1u);
      ASSERT_TRUE(out.failure);
      EXPECT_TRUE(out.failure->is_transport());
      EXPECT_NE(debug(*out.failure).find("replay limit"), std::string::npos) << debug(*out.failure);
      EXPECT_EQ(debug(*out.failure).find("Buffer contains too many items"), std::string::npos);
    }
  }
}

// The first attempt is dropped while the body is still being produced. The resend has to start
// with the frames already taken from the queue and go on with those that arrive later: 6 messages
// of 5 bytes give 30.
TEST_F(ClientServiceTest, ResendAfterAPartlyReadBodySendsTheWholeBody) {
  ClientService s = service(std::make_shared<SessionState>());
  QueueSender sender;
  nh::MessageEncoder encoder(nh::Compression::None);
  nh::Request r = req({{"x-peer-first", "drop"}, {"x-peer-mode", "summary"}}, {});
  r.body = sender.body();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.push(encoder.frame(nh::test::bytes_of("early"))));
  // The late frames come from a second thread because call() blocks this one. The thread has its
  // own encoder, so none is shared between threads.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    nh::MessageEncoder enc(nh::Compression::None);
    for (int i = 0; i < 3; ++i) sender.push(enc.frame(nh::test::bytes_of("late!")));
    // Ends the body; without it the peer would go on waiting for messages and the call could not
    // finish.
    sender.close();
  });
  Outcome out = call(s, std::move(r));
  producer.join();
  EXPECT_TRUE(out.status.ok()) << display(out.status);
  EXPECT_EQ(out.messages, std::vector<std::string>{"count=6 bytes=30"});
}

// Values the caller set for these headers must be replaced, not sent alongside, and the resend has
// to be built with the same care as the first attempt.
TEST_F(ClientServiceTest, ClientAndTraceHeadersReplaceTheCallersOnBothAttempts) {
  set_span_context_provider([] {
    SpanContext c;
    c.trace_id.fill(0x11);
    c.span_id.fill(0x22);
    c.sampled = true;
    return std::optional(c);
  });
  ClientService s = service(std::make_shared<SessionState>());
  Outcome out = call(s, req({{"oxa-client", "mine"}, {"authorization", "mine"}, {"traceparent", "mine"},
                             {"x-peer-first", "invalid-session"}}));
  EXPECT_TRUE(out.status.ok());
  auto seen = requests_at("/Peer/Call");
  ASSERT_EQ(seen.size(), 2u);
  for (auto& r : seen) {
    EXPECT_EQ(r["headers"]["oxa-client"], "oxa-stable-client");
    EXPECT_EQ(r["headers"]["oxa-client-version"], "3.18.1");
    EXPECT_EQ(r["headers"]["authorization"], kBasic);
    // The parts are the version, 16 trace id bytes of 0x11 as 32 digits, 8 span id bytes of 0x22
    // as 16 digits, and 01 for sampled.
    EXPECT_EQ(r["headers"]["traceparent"], "00-11111111111111111111111111111111-2222222222222222-01");
    EXPECT_EQ(r["headers"]["tracestate"], "");
  }
}

}  // namespace
}  // namespace oxa::api
