#pragma once
// The reader servers the program starts, one per reader program, and the
// status records they answer with.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "oxa/helper/fd.hpp"
#include "oxa/helper/report.hpp"
#include "serving.hpp"

namespace oxa::parsers::confined::program_side {

// The longest a reader server may take to answer a request, its start included.
inline constexpr std::chrono::milliseconds kServerAnswerLimit{60'000};

// A record of a status socket within `limit`; nothing when the other end
// closed (`timed_out` false) or nothing came in time (`timed_out` true).
std::optional<serving::StatusRecord> receive_status(int socket, std::chrono::milliseconds limit, bool& timed_out);

// A started server: its control socket, and its pidfd, so that ending it
// can never reach another process.
class Server {
 public:
  Server(std::filesystem::path program, std::string startup, pid_t pid, helper::Fd pidfd, helper::Fd control)
      : program_(std::move(program)),
        startup_(std::move(startup)),
        pid_(pid),
        pidfd_(std::move(pidfd)),
        control_(std::move(control)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::filesystem::path& program() const { return program_; }
  const std::string& startup() const { return startup_; }
  int control() const { return control_.get(); }

  // Waits for the server's Ready, once: Serving, or Ended when the server
  // ended first, or Silent when nothing came within `limit`.
  enum class Start { Serving, Ended, Silent };
  Start wait_until_serving(std::chrono::milliseconds limit);

  // How a server that stopped answering ended, for the error.
  std::string how_it_ended() const;

 private:
  std::filesystem::path program_;
  std::string startup_;
  pid_t pid_;
  helper::Fd pidfd_;
  helper::Fd control_;
  std::mutex ready_mutex_;
  bool serving_ = false;
};

// The running servers, one per reader program; each started on first use.
class Servers {
 public:
  helper::Result<std::shared_ptr<Server>> get(const std::filesystem::path& program,
                                              const std::vector<std::string>& environment);
  // Every server leaves the list; each ends with its last request.
  void stop_all();
  // A server found ended: the next request starts another.
  void forget(const std::shared_ptr<Server>& server);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Server>> by_program_;
};

// Kept to the program's end: its servers end when the program does.
Servers& servers();

}  // namespace oxa::parsers::confined::program_side
