/*
 * Prepares the environment of a reader server and starts it with posix_spawn. reader_environment
 * copies the program's own variables and adds the malloc setting, startup_environment reduces such
 * a list to a text that can be compared, and spawn_server launches the process with the control
 * socket on its fixed descriptor.
 */
#include "spawning.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>

#include "serving.hpp"

extern char** environ;

namespace oxa::parsers::confined::program_side {
namespace {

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
    // Without these flags posix_spawn ignores both signal sets.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

}  // namespace

// Takes over the descriptor: a low one is closed once it is duplicated to 10 or above. A negative
// one passes through unchanged.
int high_descriptor(int fd) {
  if (fd > 3 || fd < 0) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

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

std::string startup_environment(const std::vector<std::string>& environment) {
  std::string out;
  for (const auto& e : environment)
    if (e.starts_with("GLIBC_TUNABLES=") || e.starts_with("LD_") || e.starts_with("MALLOC_") ||
        e.starts_with("HDF5_") || e.starts_with("NETCDF") || e.starts_with("NCRC")) {
      out += e;
      // The terminator keeps neighbouring entries apart. Order counts too: the same entries in
      // another order make a different text.
      out += '\0';
    }
  return out;
}

// The environment is a copy, so the LD_BIND_NOW added below does not reach the caller's list, from
// which the startup text is made.
int spawn_server(const std::filesystem::path& program, std::vector<std::string> environment, int control, pid_t& pid) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  // The duplicate loses close-on-exec, so descriptor 3 survives the exec while the original
  // closes.
  posix_spawn_file_actions_adddup2(actions.get(), control, serving::kControlDescriptor);
  std::string program_text = program.string();
  std::string serve = "serve";
  char* argv[] = {program_text.data(), serve.data(), nullptr};
  // The server binds every symbol of its libraries once, so that its
  // children do not each look them up and write them on their first calls.
  if (std::ranges::none_of(environment, [](const std::string& e) { return e.starts_with("LD_BIND_NOW="); }))
    environment.emplace_back("LD_BIND_NOW=1");
  // Collected only after the last insertion, because growing the vector would move the strings and
  // leave these pointers dangling.
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  SpawnAttributes attributes;
  return ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, env.data());
}

}  // namespace oxa::parsers::confined::program_side
