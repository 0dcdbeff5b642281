/*
 * Sends a request with its client, trace and authorization headers, and sends it a second time
 * when the transport fails or the server rejects the session. The body is wrapped in a ReplayBody
 * and copied before the first attempt, so the resend can repeat the bytes already read, as long as
 * they stayed within the replay limit. The session id is shared state: call() stores it from a
 * reply under the exclusive lock, and add_auth_header() reads it under the shared one, using user
 * and password when there is none.
 */
#include "oxa/api/common/client_service.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "oxa/api/common/trace_context.hpp"
#include "oxa/api/retry_helper.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network_helper/channel.hpp"

namespace oxa::api {
namespace {

namespace tracing = helper::tracing;
constexpr std::string_view kTarget = "oxa3_api::common";

// One fresh attempt with user and password (the resend).
std::expected<Response, nh::CallFailure> send_authenticated(const nh::Channel& channel, nh::Request request,
                                                            const std::string& user, const std::string& password,
                                                            SessionState& session) {
  // The session is cleared before the header is made, so that the rejected id is not sent again.
  // The answer goes back without another check of its status, which limits a request to two
  // attempts.
  session.clear();
  add_auth_header(request.head, user, password, session);
  if (auto ready = channel.ready(request.head.deadline); !ready) return std::unexpected(ready.error());
  nh::Call call = channel.start(std::move(request));
  auto head = call.head();
  if (!head) return std::unexpected(head.error());
  return Response{std::move(call), std::move(*head)};
}

// The failure to report when a resend is needed but the body can no longer be replayed.
nh::CallFailure not_replayable(const nh::CallFailure& original) {
  // The kind of the original failure is kept, and a status keeps its code; only the text grows.
  // "Invalid session" becomes "Invalid session (the request was not sent again: its body passed
  // the 5000000-byte replay limit)".
  std::string why = fmt::format("the request was not sent again: its body passed the {}-byte replay limit",
                                kReplayLimitBytes);
  if (original.is_transport()) return nh::CallFailure::transport(original.status_value().message + " (" + why + ")");
  nh::Status status = original.status_value();
  status.message += " (" + why + ")";
  return nh::CallFailure::status(std::move(status));
}

}  // namespace

void add_auth_header(nh::RequestHead& head, const std::string& user, const std::string& password,
                     const SessionState& session) {
  std::string value;
  {
    std::shared_lock lock(session.mutex_);
    if (session.session_id_) {
      tracing::emit(tracing::Level::Debug, kTarget, "Use a session id for authentication");
      value = "Session " + *session.session_id_;
    } else {
      tracing::emit(tracing::Level::Debug, kTarget, "Use user/password for authentication");
      value = nh::basic_auth_value(user, password);
    }
  }
  // Session ids are checked before they are stored and Basic credentials are base64 text, so a
  // value that fails here points to a broken rule inside the program, not to bad input.
  if (!nh::is_visible_header_value(value)) throw std::logic_error("Valid header value");
  head.headers.set("authorization", std::move(value));
}

// The head is copied, so one head can serve both attempts while each gets its own body.
nh::Request rebuild_request(const nh::RequestHead& head, nh::BodyPtr body) {
  return nh::Request{head, std::move(body)};
}

ClientService::ClientService(nh::Channel channel, std::string user, std::string password,
                             std::shared_ptr<SessionState> session, std::string client_name, std::string client_version)
    : channel_(std::move(channel)), user_(std::move(user)), password_(std::move(password)), session_(std::move(session)),
      client_name_(std::move(client_name)), client_version_(std::move(client_version)) {
  // Both strings go into the headers of every call, so they are checked once here and call() can
  // set them unchecked.
  if (!nh::is_visible_header_value(client_name_) || !nh::is_visible_header_value(client_version_))
    throw std::logic_error("That's a valid header value");
}

std::expected<void, nh::CallFailure> ClientService::ready(std::optional<nh::Deadline> deadline) const {
  return channel_.ready(deadline);
}

std::expected<Response, nh::CallFailure> ClientService::call(nh::Request request) const {
  // These headers are set before the head is duplicated, so both attempts carry the same ones. The
  // authorization header is added to each attempt separately because the resend must not reuse the
  // first one's.
  request = inject_trace_context(std::move(request));
  request.head.headers.set("oxa-client", client_name_);
  request.head.headers.set("oxa-client-version", client_version_);

  auto wrapped = ReplayBody::try_new(std::move(request.body), kReplayLimitBytes);
  // try_new() refuses only a body whose size hint announces more than the limit, and callers must
  // not pass one. A body that passes the limit without announcing it gets through, which is why
  // can_replay() is asked before each resend.
  if (!wrapped) throw std::logic_error("This request is smaller than the buffer size");
  std::unique_ptr<ReplayBody> replay = (*wrapped)->copy();
  // The copy is about to be moved into `resend`, which then owns it. This pointer stays usable
  // only until `resend` itself is handed on, so it is read before that.
  const ReplayBody* replay_view = replay.get();
  nh::Request resend = rebuild_request(request.head, std::move(replay));
  nh::Request first = rebuild_request(request.head, std::move(*wrapped));

  // First attempt.
  add_auth_header(first.head, user_, password_, *session_);
  nh::Call call = channel_.start(std::move(first));
  auto head = call.head();
  if (!head) {
    if (!head.error().is_transport()) return std::unexpected(head.error());
    tracing::emit(tracing::Level::Info, kTarget, "Transport error, retry request", {{"error", debug(head.error())}});
    // The failed call has released its body: the copy sees whether a replay is possible.
    call = nh::Call();
    if (!replay_view->can_replay()) return std::unexpected(not_replayable(head.error()));
    return send_authenticated(channel_, std::move(resend), user_, password_, *session_);
  }

  // This sees only a status carried in the reply's head. Just the exact pair of Unauthenticated
  // and "Invalid session" leads to a resend; any other status goes back inside the Response for
  // the caller to read.
  if (auto status = nh::status_from_headers(head->headers)) {
    tracing::emit(tracing::Level::Info, kTarget, "got an error?", {{"status", nh::display(*status)}});
    if (status->code == nh::StatusCode::Unauthenticated && status->message == "Invalid session") {
      tracing::emit(tracing::Level::Debug, kTarget, "Retry request due do invalid session");
      // A status in a head that did not end the stream leaves the first attempt
      // running: end it and wait, so its body is released before the copy is read.
      call.cancel();
      (void)call.finish();
      call = nh::Call();
      if (!replay_view->can_replay()) return std::unexpected(not_replayable(nh::CallFailure::status(*status)));
      return send_authenticated(channel_, std::move(resend), user_, password_, *session_);
    }
    return Response{std::move(call), std::move(*head)};
  }

  if (const std::string* id = head->headers.find("session_id")) {
    tracing::emit(tracing::Level::Debug, kTarget, "Got a session_id");
    std::unique_lock lock(session_->mutex_);
    // An id that could not be sent as a header value removes the stored one, so the next call logs
    // in with user and password instead of throwing in add_auth_header().
    if (nh::is_visible_header_value(*id)) session_->session_id_ = *id;
    else session_->session_id_.reset();
  }
  return Response{std::move(call), std::move(*head)};
}

}  // namespace oxa::api
