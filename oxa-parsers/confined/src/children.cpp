/*
 * Sends one read request to a reader server and follows the process that serves it. ask() opens a
 * pipe for the output and a socket pair for status records, puts the request body in a sealed
 * memfd, and passes the server its ends over the control socket. Once the server answers Started,
 * a Child holds the program's ends: records and the pipe come in, Kill goes out. wait() and
 * ended_now() store the first end they learn of, and that also decides whether the ring may serve
 * another parse.
 */
#include "children.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stop.hpp"

namespace oxa::parsers::confined::program_side {
namespace {

// The request in a memfd sealed against every change.
helper::Fd request_file(const std::string& body) {
  helper::Fd fd(::memfd_create("oxa-reader-request", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return fd;
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd.get(), body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return helper::Fd();
    done += static_cast<std::size_t>(n);
  }
  // Seals go on after the writing, since F_SEAL_WRITE would refuse the writes too; F_SEAL_SEAL
  // then fixes the set. The file offset stays at the body's end and is shared with whoever
  // receives the descriptor.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) return helper::Fd();
  return fd;
}

}  // namespace

Child::~Child() {
  // A child still running ends when its status socket closes.
  read_end_.reset();
  status_.reset();
  // Only a ring whose reader is known to have ended serves again.
  if (ring_ && ended_from_server_) rings().give(std::move(ring_));
}

// Asks the server, without blocking, and ignores a failed send; the end itself is still learned
// through wait().
void Child::kill() {
  const serving::StatusRecord record{serving::Status::Kill, 0};
  static_cast<void>(::send(status_.get(), &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT));
}

bool Child::ended_now() {
  if (ended_) return true;
  bool timed_out = false;
  const auto record = receive_status(status_.get(), std::chrono::milliseconds{0}, timed_out);
  if (timed_out) return false;
  if (record && record->kind == serving::Status::Ended) {
    ended_ = record->value;
    ended_from_server_ = true;
  } else {
    // A closed socket or an unexpected record counts as killed, but ended_from_server_ stays
    // false, so the ring is not reused.
    ended_ = SIGKILL;
  }
  return true;
}

// The limit holds per attempt: with 30 s, a silent child is sent Kill after 30 s and given up
// after 60 s.
int Child::wait(std::chrono::milliseconds limit) {
  if (ended_) return *ended_;
  for (int attempt = 0; attempt < 2 && !ended_; ++attempt) {
    bool timed_out = false;
    const auto record = receive_status(status_.get(), limit, timed_out);
    if (record && record->kind == serving::Status::Ended) {
      ended_ = record->value;
      ended_from_server_ = true;
    }
    else if (timed_out && attempt == 0) kill();
    else if (!record) break;
  }
  if (!ended_) ended_ = SIGKILL;
  return *ended_;
}

// The ring is consumed whatever the outcome, so a retry must bring a new one.
helper::Result<std::unique_ptr<Child>> ask(const std::shared_ptr<Server>& server, const std::string& body,
                                           std::unique_ptr<Ring> ring, std::chrono::milliseconds limit,
                                           bool& server_gone) {
  server_gone = false;
  const std::string program = server->program().string();
  auto failed = [&](int error) { return std::unexpected(stop(confined_error::NotStarted{program, strerror(error)})); };
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return failed(errno);
  helper::Fd read_end(pipe_ends[0]);
  helper::Fd write_end(pipe_ends[1]);
  // Larger batches per wake-up; the default is fine where this is refused.
  static_cast<void>(::fcntl(write_end.get(), F_SETPIPE_SZ, 1 << 20));
  int status_ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, status_ends) != 0) return failed(errno);
  helper::Fd status(status_ends[0]);
  helper::Fd server_status(status_ends[1]);
  helper::Fd request = request_file(body);
  if (request.get() < 0) return failed(errno);

  if (ring) ring->reset();
  const int passed[serving::kRequestDescriptors + 1] = {write_end.get(), server_status.get(), request.get(),
                                                        ring ? ring->fd() : -1};
  // The ring is last so that a request without one sends a shorter array; the kernel refuses a -1
  // among passed descriptors.
  const std::size_t passed_size = sizeof(int) * (ring ? serving::kRequestDescriptors + 1 : serving::kRequestDescriptors);
  char version = serving::kRequestVersion;
  iovec part{&version, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof passed)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(passed_size);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // The unpadded length, because the kernel counts descriptors from it: three ints are 12 bytes,
  // and the 16 that CMSG_SPACE gives on a 64-bit machine would count as four.
  c->cmsg_len = CMSG_LEN(passed_size);
  std::memcpy(CMSG_DATA(c), passed, passed_size);
  ssize_t sent = -1;
  do sent = ::sendmsg(server->control(), &message, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EPIPE || errno == ECONNRESET || errno == ECONNREFUSED || errno == ENOTCONN) {
      server_gone = true;
      return nullptr;
    }
    return failed(errno);
  }
  // The server holds its own copies now; the pipe must end with the child.
  write_end.reset();
  // Were this copy kept open, a server that died would look merely silent, and the wait below
  // would run to its limit.
  server_status.reset();
  request.reset();

  bool timed_out = false;
  const auto answer = receive_status(status.get(), limit, timed_out);
  if (!answer) {
    if (timed_out) return std::unexpected(stop(confined_error::NotStarted{program, "the reader server did not answer"}));
    server_gone = true;
    return nullptr;
  }
  if (answer->kind == serving::Status::Failed) return failed(answer->value);
  if (answer->kind != serving::Status::Started)
    return std::unexpected(stop(confined_error::NotStarted{program, "the reader server's answer cannot be read"}));
  return std::make_unique<Child>(server, std::move(read_end), std::move(status), std::move(ring));
}

}  // namespace oxa::parsers::confined::program_side
