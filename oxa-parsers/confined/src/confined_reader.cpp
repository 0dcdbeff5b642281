#include "oxa/parsers/confined/confined_reader.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "oxa/helper/fd.hpp"
#include "oxa/helper/tracing.hpp"
#include "serving.hpp"
#include "wire.hpp"

extern char** environ;

namespace oxa::parsers::confined {
namespace {

constexpr std::string_view kProgramName = "oxa-tarnwell-reader";
// The longest a reader server may take to answer a request, its start included.
constexpr std::chrono::milliseconds kServerAnswerLimit{60'000};
helper::Report stop(ConfinedError e) { return helper::Report::from(std::move(e)); }

std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  std::string_view unit(end, text.data() + text.size() - end);
  if (unit.ends_with("iB")) unit.remove_suffix(2);
  else if (unit.ends_with("B") && unit.size() == 2) unit.remove_suffix(1);
  int shift = 0;
  if (unit.empty()) shift = 0;
  else if (unit == "K") shift = 10;
  else if (unit == "M") shift = 20;
  else if (unit == "G") shift = 30;
  else if (unit == "T") shift = 40;
  else return std::nullopt;
  if (value == 0 || value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return value << shift;
}

// A descriptor kept away from 0 to 3, which the server's set-up uses.
int high_descriptor(int fd) {
  if (fd > 3 || fd < 0) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// The server starts with no signal blocked and SIGPIPE and SIGCHLD at their
// defaults, whatever the calling thread had, so that its children die when
// the program goes and it can wait for them.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

// The program's environment, with glibc's malloc asked to back its large
// blocks with transparent huge pages: the reader starts with no memory of its
// own, and first touching a large grid page by page costs it several times
// the reading. A setting of the user's own is kept.
std::vector<std::string> reader_environment() {
  constexpr std::string_view kTunables = "GLIBC_TUNABLES=";
  constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";
  std::vector<std::string> out;
  bool tuned = false;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (entry.starts_with(kTunables)) {
      tuned = true;
      if (entry.find("glibc.malloc.hugetlb=") == std::string::npos)
        entry += (entry.size() > kTunables.size() ? ":" : "") + std::string(kHugePages);
    }
    out.push_back(std::move(entry));
  }
  if (!tuned) out.push_back(std::string(kTunables) + std::string(kHugePages));
  return out;
}

// What the dynamic loader and glibc read when a process starts, and HDF5
// and netCDF when the server starts them: a request whose environment
// differs here needs a server started with it. The rest of the environment
// travels with each request.
std::string startup_environment(const std::vector<std::string>& environment) {
  std::string out;
  for (const auto& e : environment)
    if (e.starts_with("GLIBC_TUNABLES=") || e.starts_with("LD_") || e.starts_with("MALLOC_") ||
        e.starts_with("HDF5_") || e.starts_with("NETCDF") || e.starts_with("NCRC")) {
      out += e;
      out += '\0';
    }
  return out;
}

void wait_for(pid_t pid, int* status = nullptr) {
  int ignored = 0;
  while (::waitpid(pid, status ? status : &ignored, 0) < 0 && errno == EINTR) {
  }
}

// A record of a status socket within `limit`; nothing when the other end
// closed (`timed_out` false) or nothing came in time (`timed_out` true).
std::optional<serving::StatusRecord> receive_status(int socket, std::chrono::milliseconds limit, bool& timed_out) {
  timed_out = false;
  pollfd p{socket, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
    if (got != static_cast<ssize_t>(sizeof record)) return std::nullopt;
    return record;
  }
}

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
  ~Server() {
    control_.reset();
    if (pidfd_.get() >= 0) static_cast<void>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0));
    wait_for(pid_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::filesystem::path& program() const { return program_; }
  const std::string& startup() const { return startup_; }
  int control() const { return control_.get(); }

  // Waits for the server's Ready, once: Serving, or Ended when the server
  // ended first, or Silent when nothing came within `limit`.
  enum class Start { Serving, Ended, Silent };
  Start wait_until_serving(std::chrono::milliseconds limit) {
    const std::lock_guard lock(ready_mutex_);
    if (serving_) return Start::Serving;
    bool timed_out = false;
    const auto record = receive_status(control_.get(), limit, timed_out);
    if (!record) return timed_out ? Start::Silent : Start::Ended;
    serving_ = record->kind == serving::Status::Ready;
    return serving_ ? Start::Serving : Start::Ended;
  }

  // How a server that stopped answering ended, for the error.
  std::string how_it_ended() const {
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (pidfd_.get() < 0 || ::poll(&p, 1, 100) != 1) return "it stopped answering";
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) return "it stopped answering";
    if (info.si_code == CLD_EXITED) return fmt::format("it ended with exit status {}", info.si_status);
    const char* name = sigabbrev_np(info.si_status);
    return fmt::format("it ended by signal SIG{}", name ? name : std::to_string(info.si_status).c_str());
  }

 private:
  std::filesystem::path program_;
  std::string startup_;
  pid_t pid_;
  helper::Fd pidfd_;
  helper::Fd control_;
  std::mutex ready_mutex_;
  bool serving_ = false;
};

helper::Result<std::shared_ptr<Server>> start_server(const std::filesystem::path& program,
                                                     const std::vector<std::string>& environment) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(stop(confined_error::NotStarted{program.string(), strerror(errno)}));
  helper::Fd control(high_descriptor(ends[0]));
  helper::Fd server_end(high_descriptor(ends[1]));
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), server_end.get(), serving::kControlDescriptor);
  std::string program_text = program.string();
  std::string serve = "serve";
  char* argv[] = {program_text.data(), serve.data(), nullptr};
  std::vector<std::string> env_text = environment;
  // The server binds every symbol of its libraries once, so that its
  // children do not each look them up and write them on their first calls.
  if (std::ranges::none_of(env_text, [](const std::string& e) { return e.starts_with("LD_BIND_NOW="); }))
    env_text.emplace_back("LD_BIND_NOW=1");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, env.data());
  server_end.reset();
  if (failed != 0)
    return std::unexpected(stop(confined_error::NotStarted{program.string(), strerror(failed)}));
  helper::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return std::make_shared<Server>(program, startup_environment(environment), pid, std::move(pidfd), std::move(control));
}

// The running servers, one per reader program; each started on first use.
class Servers {
 public:
  helper::Result<std::shared_ptr<Server>> get(const std::filesystem::path& program,
                                              const std::vector<std::string>& environment) {
    std::shared_ptr<Server> replaced;
    const std::lock_guard lock(mutex_);
    auto& slot = by_program_[program.string()];
    if (slot && slot->startup() == startup_environment(environment)) return slot;
    auto started = start_server(program, environment);
    if (!started) return std::unexpected(std::move(started.error()));
    replaced = std::exchange(slot, *started);
    return slot;
  }

  // Every server leaves the list; each ends with its last request.
  void stop_all() {
    std::map<std::string, std::shared_ptr<Server>> ending;
    {
      const std::lock_guard lock(mutex_);
      ending.swap(by_program_);
    }
  }

  // A server found ended: the next request starts another.
  void forget(const std::shared_ptr<Server>& server) {
    const std::lock_guard lock(mutex_);
    auto at = by_program_.find(server->program().string());
    if (at != by_program_.end() && at->second == server) by_program_.erase(at);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Server>> by_program_;
};

// Kept to the program's end: its servers end when the program does.
Servers& servers() {
  static auto* all = new Servers;
  return *all;
}

// The ring a parse's large runs cross (see wire.hpp): a memfd sealed at its
// size, so that the reader cannot shrink it under the program's mapping.
class Ring {
 public:
  static std::unique_ptr<Ring> make() {
    helper::Fd fd(::memfd_create("oxa-reader-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0) return nullptr;
    void* mapping = MAP_FAILED;
    if (::ftruncate(fd.get(), wire::kRingSize) == 0 &&
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW) == 0)
      mapping = ::mmap(nullptr, wire::kRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapping == MAP_FAILED) return nullptr;
    return std::unique_ptr<Ring>(new Ring(std::move(fd), static_cast<char*>(mapping)));
  }
  ~Ring() { ::munmap(mapping_, wire::kRingSize); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  int fd() const { return fd_.get(); }
  char* mapping() const { return mapping_; }
  // Before each parse: nothing released yet.
  void reset() { new (mapping_) wire::RingHeader{0, 0, 0}; }

 private:
  Ring(helper::Fd fd, char* mapping) : fd_(std::move(fd)), mapping_(mapping) {}
  helper::Fd fd_;
  char* mapping_;
};

// Rings of parses whose reader has ended, kept for the next ones: their
// pages are already there.
class Rings {
 public:
  std::unique_ptr<Ring> take() {
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto ring = std::move(free_.back());
        free_.pop_back();
        return ring;
      }
    }
    return Ring::make();
  }
  void give(std::unique_ptr<Ring> ring) {
    const std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(ring));
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Ring>> free_;
};

Rings& rings() {
  static auto* all = new Rings;
  return *all;
}

// One request's confined process, seen through its server.
class Child {
 public:
  Child(std::shared_ptr<Server> server, helper::Fd read_end, helper::Fd status, std::unique_ptr<Ring> ring)
      : server_(std::move(server)), read_end_(std::move(read_end)), status_(std::move(status)), ring_(std::move(ring)) {}
  ~Child() {
    // A child still running ends when its status socket closes.
    read_end_.reset();
    status_.reset();
    // Only a ring whose reader is known to have ended serves again.
    if (ring_ && ended_from_server_) rings().give(std::move(ring_));
  }

  char* ring() const { return ring_ ? ring_->mapping() : nullptr; }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int read_end() const { return read_end_.get(); }

  void kill() {
    const serving::StatusRecord record{serving::Status::Kill, 0};
    static_cast<void>(::send(status_.get(), &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT));
  }

  // Whether the server has reported the child's end, without waiting.
  bool ended_now() {
    if (ended_) return true;
    bool timed_out = false;
    const auto record = receive_status(status_.get(), std::chrono::milliseconds{0}, timed_out);
    if (timed_out) return false;
    if (record && record->kind == serving::Status::Ended) {
      ended_ = record->value;
      ended_from_server_ = true;
    } else {
      ended_ = SIGKILL;
    }
    return true;
  }

  // The child's wait status. A server gone ended its children with SIGKILL.
  int wait(std::chrono::milliseconds limit) {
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

 private:
  std::shared_ptr<Server> server_;
  helper::Fd read_end_;
  helper::Fd status_;
  std::unique_ptr<Ring> ring_;
  std::optional<int> ended_;
  bool ended_from_server_ = false;
};

// Children whose stream ended complete, on their way out: what they sent
// is all there is, so the read returns while the process ends. Each gives
// its ring back once the server has seen it end; one still running when
// kKept others follow is ended, and its ring not used again.
class Ending {
 public:
  void add(std::unique_ptr<Child> child) {
    std::unique_ptr<Child> oldest;
    const std::lock_guard lock(mutex_);
    children_.push_back(std::move(child));
    if (children_.size() > kKept) {
      oldest = std::move(children_.front());
      children_.erase(children_.begin());
    }
  }
  // Those that have ended leave, their rings to the free ones.
  void collect() {
    std::vector<std::unique_ptr<Child>> ended;
    const std::lock_guard lock(mutex_);
    for (auto& c : children_)
      if (c->ended_now()) ended.push_back(std::move(c));
    std::erase(children_, nullptr);
  }
  void clear() {
    std::vector<std::unique_ptr<Child>> all;
    const std::lock_guard lock(mutex_);
    all.swap(children_);
  }

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Child>> children_;
};

Ending& ending() {
  static auto* all = new Ending;
  return *all;
}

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
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) return helper::Fd();
  return fd;
}

// One request to a server. Nothing (and no error) when the server had
// ended before it took the request, so that another may take it.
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

// The end of the child, after its stream: the cause when it did not end well.
// `own` is the child's own report, when its stream carried one whole: a
// child that could not set itself up says why there.
std::optional<helper::Report> classify(Child& child, wire::ReadEnd end, const std::string& damage,
                                       const ConfinementSettings& settings, const MemoryCeiling& ceiling,
                                       bool stream_finished, const helper::Report* own) {
  if (end == wire::ReadEnd::Quiet) {
    child.kill();
    child.wait(settings.time_limit);
    return stop(confined_error::TimeLimit{settings.time_limit});
  }
  if (end == wire::ReadEnd::Damaged) child.kill();
  const int status = child.wait(settings.time_limit);
  if (WIFSIGNALED(status) && !(end == wire::ReadEnd::Damaged && WTERMSIG(status) == SIGKILL))
    return stop(confined_error::Signal{WTERMSIG(status)});
  if (WIFEXITED(status) && WEXITSTATUS(status) == exit_status::kMemory)
    return stop(confined_error::MemoryLimit{ceiling.bytes, ceiling.source});
  if (end == wire::ReadEnd::Damaged) return stop(confined_error::DamagedOutput{damage});
  if (WIFEXITED(status) && WEXITSTATUS(status) == exit_status::kSetup && own) return *own;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return stop(confined_error::ExitStatus{WEXITSTATUS(status)});
  if (!stream_finished) return stop(confined_error::DamagedOutput{"it ended before its last record"});
  return std::nullopt;
}

std::string file_context(const std::string& file_name) {
  return fmt::format("Failed to read \"{}\" in the confined reader", file_name);
}

helper::Result<std::unique_ptr<Child>> start(Task task, const ReaderRequest& reader,
                                             const std::filesystem::path& root, const std::string& file_name,
                                             const ConfinementSettings& settings, const MemoryCeiling& ceiling) {
  auto program = find_reader_program(settings);
  if (!program) return std::unexpected(std::move(program.error()));
  folder_confinement_available();
  Request request{task, reader, root, file_name, ceiling.bytes, helper::tracing::installed_filter(),
                  reader_environment(), helper::tracing::scope_level()};
  ending().collect();
  const std::string body = encode_request(request);
  // A server found ended is replaced once; a new one that ends before it
  // answers is named with how it ended.
  for (int attempt = 0;; ++attempt) {
    auto server = servers().get(*program, request.environment);
    if (!server) return std::unexpected(std::move(server.error()));
    bool gone = false;
    // A server that starts on a busy machine may take longer than a reader
    // may go without progress; its answer is not the reader's progress.
    const auto answer_limit = std::max<std::chrono::milliseconds>(settings.time_limit, kServerAnswerLimit);
    const auto started = (*server)->wait_until_serving(answer_limit);
    if (started == Server::Start::Silent)
      return std::unexpected(stop(confined_error::NotStarted{program->string(), "the reader server did not answer"}));
    if (started == Server::Start::Serving) {
      // A header listing sends no runs.
      auto child = ask(*server, body, task == Task::Parse ? rings().take() : nullptr, answer_limit, gone);
      if (!gone) return child;
    }
    servers().forget(*server);
    if (attempt > 0)
      return std::unexpected(stop(confined_error::NotStarted{program->string(), (*server)->how_it_ended()}));
  }
}

}  // namespace

std::string ConfinedError::to_string() const {
  namespace e = confined_error;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, e::MemoryLimit>) {
          switch (v.source) {
            case MemorySource::Machine:
              return fmt::format("The reader stopped: the memory limit of {}, the machine's memory, was reached",
                                 describe_bytes(v.bytes));
            case MemorySource::Inherited:
              return fmt::format(
                  "The reader stopped: the memory limit of {}, the address-space limit the program inherited, was "
                  "reached",
                  describe_bytes(v.bytes));
            case MemorySource::Setting: break;
          }
          return fmt::format("The reader stopped: the memory limit of {} was reached", describe_bytes(v.bytes));
        }
        else if constexpr (std::is_same_v<V, e::TimeLimit>)
          return fmt::format("The reader stopped: the time limit of {} without progress was reached",
                             describe_duration(v.limit));
        else if constexpr (std::is_same_v<V, e::Signal>) {
          const char* name = sigabbrev_np(v.number);
          const char* text = sigdescr_np(v.number);
          return fmt::format("The reader stopped: signal SIG{} ({})", name ? name : std::to_string(v.number).c_str(),
                             text ? text : "unknown");
        } else if constexpr (std::is_same_v<V, e::ExitStatus>)
          return fmt::format("The reader stopped with exit status {}", v.status);
        else if constexpr (std::is_same_v<V, e::DamagedOutput>)
          return fmt::format("The reader's output is damaged: {}", v.what);
        else if constexpr (std::is_same_v<V, e::NotStarted>)
          return fmt::format("The reader program \"{}\" could not be started: {}", v.program, v.reason);
        else if constexpr (std::is_same_v<V, e::ProgramNotFound>)
          return "The reader program oxa-tarnwell-reader was found neither beside the program nor in the build tree";
        else if constexpr (std::is_same_v<V, e::CannotConfine>)
          return fmt::format("The reader cannot confine its folder: {}", v.reason);
        else if constexpr (std::is_same_v<V, e::FileChanged>)
          return fmt::format("The file \"{}\" changed while it was read", v.file);
        else
          return fmt::format("The setting {} cannot be read: \"{}\"", v.name, v.value);
      },
      value_);
}

std::string describe_bytes(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 5> units{"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (unit + 1 < units.size() && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{} {}", bytes, units[unit]);
}

std::string describe_duration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 60000 == 0) return fmt::format("{} min", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

MemoryCeiling choose_memory_ceiling(std::optional<std::uint64_t> setting, std::uint64_t machine_memory,
                                    std::uint64_t inherited_hard_limit) {
  MemoryCeiling out{setting.value_or(kDefaultMemoryLimit), MemorySource::Setting};
  // A reader let past the machine's memory pushes the desktop into swap
  // before it reaches its ceiling; a setting of the user's own is kept.
  if (!setting && machine_memory != 0 && machine_memory < out.bytes) out = {machine_memory, MemorySource::Machine};
  if (inherited_hard_limit < out.bytes) out = {inherited_hard_limit, MemorySource::Inherited};
  return out;
}

MemoryCeiling memory_ceiling(const ConfinementSettings& settings) {
  rlimit inherited{};
  std::uint64_t hard = RLIM_INFINITY;
  if (::getrlimit(RLIMIT_AS, &inherited) == 0) hard = inherited.rlim_max;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // In whole MiB, as the text gives it.
  const std::uint64_t machine =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / kMiB * kMiB : 0;
  return choose_memory_ceiling(settings.memory_limit, machine, hard);
}

helper::Result<ConfinementSettings> ConfinementSettings::from_environment() {
  ConfinementSettings s;
  if (const char* v = std::getenv("OXA_READER_MEMORY_LIMIT"); v && *v) {
    auto bytes = parse_bytes(v);
    if (!bytes) return std::unexpected(stop(confined_error::BadSetting{"OXA_READER_MEMORY_LIMIT", v}));
    s.memory_limit = *bytes;
  }
  if (const char* v = std::getenv("OXA_READER_TIME_LIMIT"); v && *v) {
    std::uint32_t seconds = 0;
    const std::string_view text(v);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || end != text.data() + text.size() || seconds == 0 || seconds > 24 * 3600)
      return std::unexpected(stop(confined_error::BadSetting{"OXA_READER_TIME_LIMIT", v}));
    s.time_limit = std::chrono::seconds(seconds);
  }
  if (const char* v = std::getenv("OXA_READER_PROGRAM"); v && *v) s.program = v;
  return s;
}

helper::Result<std::filesystem::path> find_reader_program(const ConfinementSettings& settings) {
  if (!settings.program.empty()) return settings.program;
  std::vector<std::filesystem::path> places;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    places.push_back(self.parent_path() / kProgramName);
    places.push_back(self.parent_path().parent_path() / "libexec" / "oxa-tarnwell" / kProgramName);
  }
#ifdef OXA_READER_BUILD_PATH
  places.emplace_back(OXA_READER_BUILD_PATH);
#endif
  for (const auto& p : places)
    if (::access(p.c_str(), X_OK) == 0) return p;
  return std::unexpected(stop(confined_error::ProgramNotFound{}));
}

void stop_reader_servers() {
  ending().clear();
  servers().stop_all();
}

helper::Result<void> start_reader_servers(const ConfinementSettings& settings, bool until_serving) {
  auto program = find_reader_program(settings);
  if (!program) return std::unexpected(std::move(program.error()));
  auto server = servers().get(*program, reader_environment());
  if (!server) return std::unexpected(std::move(server.error()));
  if (!until_serving) return {};
  switch ((*server)->wait_until_serving(std::max<std::chrono::milliseconds>(settings.time_limit, kServerAnswerLimit))) {
    case Server::Start::Serving: return {};
    case Server::Start::Silent:
      return std::unexpected(stop(confined_error::NotStarted{program->string(), "the reader server did not answer"}));
    case Server::Start::Ended: break;
  }
  servers().forget(*server);
  return std::unexpected(stop(confined_error::NotStarted{program->string(), (*server)->how_it_ended()}));
}

bool folder_confinement_available() {
  static const bool available = [] {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
      const std::string text =
          ConfinedError(confined_error::CannotConfine{
                            "this kernel offers no Landlock; the reader runs under its memory and time limits only"})
              .to_string();
      std::fprintf(stderr, "%s\n", text.c_str());
      helper::tracing::emit(helper::tracing::Level::Warn, "oxa_parsers::confined", text, {});
    }
    return abi >= 1;
  }();
  return available;
}

helper::Result<void> ConfinedReader::parse(const std::filesystem::path& root, const std::string& file_name,
                                           GeometrySink& sink) const {
  const MemoryCeiling ceiling = memory_ceiling(settings_);
  auto child = start(Task::Parse, request_, root, file_name, settings_, ceiling);
  if (!child) return std::unexpected(std::move(child.error().context(file_context(file_name))));
  wire::Reader reader((*child)->read_end(), settings_.time_limit);
  // The runs the reader names lie in the file asked for or beside it.
  const wire::RunPlace place{root, file_name};
  auto end = wire::replay(reader, sink, (*child)->ring(), &place);
  if (std::holds_alternative<wire::Finished>(end)) {
    ending().add(std::move(*child));
    return {};
  }
  // The reader, which does not know, would read on.
  helper::Report* ended_here = nullptr;
  if (auto* refused = std::get_if<wire::SinkFailed>(&end)) ended_here = &refused->report;
  if (auto* failed_run = std::get_if<wire::RunFailed>(&end)) ended_here = &failed_run->report;
  if (ended_here) {
    (*child)->kill();
    (*child)->wait(settings_.time_limit);
    return std::unexpected(std::move(*ended_here));
  }
  const bool finished = !std::holds_alternative<wire::StreamEnded>(end);
  auto* failed = std::get_if<wire::ReaderFailed>(&end);
  if (auto cause = classify(**child, reader.end(), reader.damage(), settings_, ceiling, finished,
                            failed ? &failed->report : nullptr))
    return std::unexpected(std::move(cause->context(file_context(file_name))));
  if (failed) return std::unexpected(std::move(failed->report));
  return {};
}

helper::Result<std::vector<FileHeaderEntry>> confined_header(FileFormat format, const std::filesystem::path& root,
                                                             const std::string& file_name, GeometryType requested,
                                                             const ConfinementSettings& settings) {
  const MemoryCeiling ceiling = memory_ceiling(settings);
  auto child = start(Task::Header, {format, {{}, requested}}, root, file_name, settings, ceiling);
  if (!child) return std::unexpected(std::move(child.error().context(file_context(file_name))));
  wire::Reader reader((*child)->read_end(), settings.time_limit);
  auto end = wire::read_header(reader);
  if (auto* entries = std::get_if<std::vector<FileHeaderEntry>>(&end)) {
    auto listed = std::move(*entries);
    ending().add(std::move(*child));
    return listed;
  }
  const bool finished = !std::holds_alternative<wire::StreamEnded>(end);
  auto* failed = std::get_if<wire::ReaderFailed>(&end);
  if (auto cause = classify(**child, reader.end(), reader.damage(), settings, ceiling, finished,
                            failed ? &failed->report : nullptr))
    return std::unexpected(std::move(cause->context(file_context(file_name))));
  if (failed) return std::unexpected(std::move(failed->report));
  return std::move(std::get<std::vector<FileHeaderEntry>>(end));
}

}  // namespace oxa::parsers::confined
