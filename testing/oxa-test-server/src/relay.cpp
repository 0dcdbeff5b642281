/*
 * Joins each client that connects to a loopback port with a second connection to the target port,
 * so that a test can break connections on demand. One thread accepts, and each joined pair has its
 * own thread copying bytes both ways. Cutting only shuts sockets down: the pairs stay listed,
 * their descriptors open, until the destructor has joined the threads, so no thread can meet a
 * descriptor number that was reused. The mutex guards the list, while the target, the counter and
 * the stop flag are atomics.
 */
#include "oxa/test_server/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace oxa::test_server {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Resets rather than closes: the peer sees a broken connection, not an end.
void reset(int fd) {
  // The descriptor stays open here. The shutdown wakes a thread blocked on the socket, and closing
  // is left to the caller.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd, SHUT_RDWR);
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // A send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, a peer that is
    // gone would raise SIGPIPE and by default end the whole test process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= std::size_t(w);
  }
  return true;
}

}  // namespace

struct Relay::Impl {
  struct Link {
    int client = -1;
    int server = -1;
    std::thread pump;
  };

  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<std::uint16_t> target{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::list<Link> links;
  std::thread acceptor;

  void accept_loop() {
    for (;;) {
      int client = ::accept(listener, nullptr, nullptr);
      // Checked before the result: a client accepted just as the destructor began is in no list
      // yet, so it must be closed here.
      if (stopping) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Counted before the target is tried, so a client whose onward connection fails counts too.
      ++accepted;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to = loopback(target.load());
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (server >= 0) ::close(server);
        reset(client);
        ::close(client);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held until the link is filled in, or cut_all could find one whose descriptors are still
      // -1.
      std::lock_guard lock(mutex);
      Link& link = links.emplace_back();
      link.client = client;
      link.server = server;
      link.pump = std::thread([client, server] { pump(client, server); });
    }
  }

  // Forwards until either side ends or fails, then ends both.
  static void pump(int client, int server) {
    char buffer[64 * 1024];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (bool open = true; open;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2 && open; ++i) {
        // A hang-up or an error also sets revents, unasked, and the recv below then reports it.
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Index 1 - i is the other side: bytes from the client (0) go to the server (1), and back.
        open = n > 0 && send_all(fds[1 - i].fd, buffer, std::size_t(n));
      }
    }
    reset(client);
    reset(server);
  }

  void cut_all() {
    std::lock_guard lock(mutex);
    for (auto& link : links) {
      reset(link.client);
      reset(link.server);
    }
  }
};

Relay::Relay(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl_->listener, 64) != 0 || ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (impl_->listener >= 0) ::close(impl_->listener);
    // The destructor does not run when the constructor throws, hence the close above.
    throw std::runtime_error("the relay cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

Relay::~Relay() {
  // Order matters: the flag is set before the accept wakes, and the acceptor is joined before the
  // cut, so that no link can appear after it. The pumps never take the mutex, so joining them
  // under it cannot deadlock.
  impl_->stopping = true;
  ::shutdown(impl_->listener, SHUT_RDWR);  // wakes the accept
  impl_->acceptor.join();
  ::close(impl_->listener);
  impl_->cut_all();
  std::lock_guard lock(impl_->mutex);
  for (auto& link : impl_->links) {
    link.pump.join();
    ::close(link.client);
    ::close(link.server);
  }
}

std::uint16_t Relay::port() const { return impl_->port; }
void Relay::cut_all() { impl_->cut_all(); }
// Links already made keep their server; the next accepted client goes to the new port.
void Relay::retarget(std::uint16_t target_port) { impl_->target = target_port; }
std::uint64_t Relay::connections() const { return impl_->accepted; }

}  // namespace oxa::test_server
