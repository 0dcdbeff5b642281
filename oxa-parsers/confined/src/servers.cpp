/*
 * Starts reader processes over a socket pair, reuses them by program path and ends them.
 * Servers::get finds or starts a process but does not wait for its Ready, which wait_until_serving
 * receives. Leaving the map does not end a server: that happens when the last shared reference
 * goes, and the destructor then kills and reaps the process.
 */
#include "servers.hpp"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "spawning.hpp"
#include "stop.hpp"

namespace oxa::parsers::confined::program_side {
namespace {

void wait_for(pid_t pid) {
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

helper::Result<std::shared_ptr<Server>> start_server(const std::filesystem::path& program,
                                                     const std::vector<std::string>& environment) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(stop(confined_error::NotStarted{program.string(), strerror(errno)}));
  helper::Fd control(high_descriptor(ends[0]));
  helper::Fd server_end(high_descriptor(ends[1]));
  pid_t pid = -1;
  const int failed = spawn_server(program, environment, server_end.get(), pid);
  // The program's copy of this end has to go, or the control socket would never report that the
  // server closed its own.
  server_end.reset();
  if (failed != 0)
    return std::unexpected(stop(confined_error::NotStarted{program.string(), strerror(failed)}));
  helper::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return std::make_shared<Server>(program, startup_environment(environment), pid, std::move(pidfd), std::move(control));
}

}  // namespace

std::optional<serving::StatusRecord> receive_status(int socket, std::chrono::milliseconds limit, bool& timed_out) {
  timed_out = false;
  pollfd p{socket, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is computed anew each round, so signals do not stretch the limit. A deadline
    // already passed becomes 0, a check without blocking, where a negative number would make poll
    // wait forever.
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      return std::nullopt;
    }
    if (ready < 0) return std::nullopt;
    serving::StatusRecord record{};
    const ssize_t got = ::recv(socket, &record, sizeof record, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes mean that the other end closed; that and a short message both return nothing with
    // timed_out still false.
    if (got != static_cast<ssize_t>(sizeof record)) return std::nullopt;
    return record;
  }
}

// The kill goes through the pidfd; where none could be opened, closing the control socket is what
// tells the server to end. The wait comes last, so that no zombie stays behind.
Server::~Server() {
  control_.reset();
  if (pidfd_.get() >= 0) static_cast<void>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0));
  wait_for(pid_);
}

Server::Start Server::wait_until_serving(std::chrono::milliseconds limit) {
  // Held during the whole wait: Ready is sent once, so a second caller must find serving_ set
  // rather than wait for another record.
  const std::lock_guard lock(ready_mutex_);
  if (serving_) return Start::Serving;
  bool timed_out = false;
  const auto record = receive_status(control_.get(), limit, timed_out);
  if (!record) return timed_out ? Start::Silent : Start::Ended;
  serving_ = record->kind == serving::Status::Ready;
  return serving_ ? Start::Serving : Start::Ended;
}

std::string Server::how_it_ended() const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  if (pidfd_.get() < 0 || ::poll(&p, 1, 100) != 1) return "it stopped answering";
  siginfo_t info{};
  // WNOWAIT leaves the process to be reaped by the destructor's waitpid.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) return "it stopped answering";
  if (info.si_code == CLD_EXITED) return fmt::format("it ended with exit status {}", info.si_status);
  const char* name = sigabbrev_np(info.si_status);
  return fmt::format("it ended by signal SIG{}", name ? name : std::to_string(info.si_status).c_str());
}

helper::Result<std::shared_ptr<Server>> Servers::get(const std::filesystem::path& program,
                                                     const std::vector<std::string>& environment) {
  // A server replaced ends once the lock is given up.
  std::shared_ptr<Server> replaced;
  const std::lock_guard lock(mutex_);
  auto& slot = by_program_[program.string()];
  if (slot && slot->startup() == startup_environment(environment)) return slot;
  auto started = start_server(program, environment);
  // After a failed start the slot keeps the server it had.
  if (!started) return std::unexpected(std::move(started.error()));
  replaced = std::exchange(slot, *started);
  return slot;
}

void Servers::stop_all() {
  std::map<std::string, std::shared_ptr<Server>> ending;
  {
    const std::lock_guard lock(mutex_);
    // Swapped out under the lock but destroyed after it, since a Server's destructor waits for its
    // process.
    ending.swap(by_program_);
  }
}

void Servers::forget(const std::shared_ptr<Server>& server) {
  const std::lock_guard lock(mutex_);
  auto at = by_program_.find(server->program().string());
  // Another thread may have put a new server under the same path, so the entry goes only if it is
  // still this one.
  if (at != by_program_.end() && at->second == server) by_program_.erase(at);
}

Servers& servers() {
  static auto* all = new Servers;
  return *all;
}

}  // namespace oxa::parsers::confined::program_side
