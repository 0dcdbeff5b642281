#pragma once
// A TCP relay on 127.0.0.1 in front of a server, for connection faults: it
// forwards bytes both ways untouched (TLS stays end to end), and a test can
// cut every connection through it or send new connections elsewhere.
#include <cstdint>
#include <memory>

namespace oxa::test_server {

class Relay {
 public:
  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:target_port.
  // Throws std::runtime_error when it cannot listen.
  explicit Relay(std::uint16_t target_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const;
  // Resets both sides of every open connection; new connections still pass.
  void cut_all();
  // Connections made from now on go to 127.0.0.1:target_port.
  void retarget(std::uint16_t target_port);
  // Connections accepted so far.
  std::uint64_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxa::test_server
