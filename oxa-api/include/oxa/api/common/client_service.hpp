#pragma once
// The request layer: every call of a client bundle goes through its
// ClientService, which adds the trace context and the client headers,
// authenticates (session id, else user and password), keeps the session id
// the server hands out, and resends once, at once, after a transport error or
// the status 16 "Invalid session", with the body replayed (up to 5,000,000 bytes).
//
// The calls block the calling thread; the engine's I/O thread moves the bytes.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "oxa/network_helper/grpc.hpp"

namespace oxa::api {

namespace nh = oxa::network_helper;

class SessionState;
void add_auth_header(nh::RequestHead& head, const std::string& user, const std::string& password,
                     const SessionState& session);

// A bundle's session id, shared by every copy of its ClientService.
class SessionState {
 public:
  std::optional<std::string> session_id() const {
    std::shared_lock lock(mutex_);
    return session_id_;
  }
  void set(std::string id) {
    std::unique_lock lock(mutex_);
    session_id_ = std::move(id);
  }
  void clear() {
    std::unique_lock lock(mutex_);
    session_id_.reset();
  }

 private:
  friend class ClientService;
  friend void add_auth_header(nh::RequestHead&, const std::string&, const std::string&, const SessionState&);
  mutable std::shared_mutex mutex_;
  std::optional<std::string> session_id_;
};

// A reply as the layer hands it on: the running call and its first header block.
struct Response {
  nh::Call call;
  nh::ResponseHead head;
};

class ClientService {
 public:
  ClientService(nh::Channel channel, std::string user, std::string password, std::shared_ptr<SessionState> session,
                std::string client_name, std::string client_version);

  // Ready when the channel takes requests; no connection by `deadline` is
  // the status DeadlineExceeded.
  std::expected<void, nh::CallFailure> ready(std::optional<nh::Deadline> deadline = std::nullopt) const;

  // Sends the request (after a readiness check) and waits for the reply's head;
  // at most one resend. A response whose first header block carries a gRPC
  // status other than the resent "Invalid session" is returned as it is. The
  // head's deadline holds for both attempts together; a call that meets it
  // is not sent again.
  std::expected<Response, nh::CallFailure> call(nh::Request request) const;

  const nh::Channel& channel() const { return channel_; }
  const std::shared_ptr<SessionState>& session() const { return session_; }
  const std::string& client_name() const { return client_name_; }
  const std::string& client_version() const { return client_version_; }

 private:
  nh::Channel channel_;
  std::string user_;
  std::string password_;
  std::shared_ptr<SessionState> session_;
  std::string client_name_;
  std::string client_version_;
};

// Sets the authorization header: "Session <id>" with a session id, else
// "Basic " and the base64 of user ":" password.
void add_auth_header(nh::RequestHead& head, const std::string& user, const std::string& password,
                     const SessionState& session);

// A new request from a saved head and a body.
nh::Request rebuild_request(const nh::RequestHead& head, nh::BodyPtr body);

}  // namespace oxa::api
