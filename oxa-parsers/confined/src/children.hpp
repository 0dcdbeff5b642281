#pragma once
// One request's confined process, seen from the program through its server.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "oxa/helper/fd.hpp"
#include "oxa/helper/report.hpp"
#include "rings.hpp"
#include "servers.hpp"

namespace oxa::parsers::confined::program_side {

class Child {
 public:
  Child(std::shared_ptr<Server> server, helper::Fd read_end, helper::Fd status, std::unique_ptr<Ring> ring)
      : server_(std::move(server)), read_end_(std::move(read_end)), status_(std::move(status)), ring_(std::move(ring)) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  char* ring() const { return ring_ ? ring_->mapping() : nullptr; }
  int read_end() const { return read_end_.get(); }

  void kill();
  // Whether the server has reported the child's end, without waiting.
  bool ended_now();
  // The child's wait status. A server gone ended its children with SIGKILL.
  int wait(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<Server> server_;
  helper::Fd read_end_;
  helper::Fd status_;
  std::unique_ptr<Ring> ring_;
  std::optional<int> ended_;
  bool ended_from_server_ = false;
};

// One request to a server. Nothing (and no error) when the server had
// ended before it took the request, so that another may take it.
helper::Result<std::unique_ptr<Child>> ask(const std::shared_ptr<Server>& server, const std::string& body,
                                           std::unique_ptr<Ring> ring, std::chrono::milliseconds limit,
                                           bool& server_gone);

}  // namespace oxa::parsers::confined::program_side
