/*
 * Runs each stored input in a forked child and turns the way that child ended into a line of text,
 * or nothing when it passed. replay_target lists the seed and regression folders, reads each file
 * and hands its bytes to run_in_child. There a pipe tells whether the target came back, while the
 * exit status, the ending signal and the peak memory come from wait4. Folder and file problems are
 * collected beside the failures of the runs. strays checks the other direction, from folder
 * entries to registered targets.
 */
#include "replay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers by macros, Clang by __has_feature. The latter is asked in a nested
// #if because a preprocessor without it could not parse the condition.
#define OXA_REPLAY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define OXA_REPLAY_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define OXA_REPLAY_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXA_REPLAY_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef OXA_REPLAY_ADDRESS_SANITIZER
// The fuzzer's -malloc_limit_mb: one allocation above it is a finding (the
// size a file only declares), not a pass that happened to have the memory.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }
#endif

namespace oxa::fuzz {

namespace fs = std::filesystem;

namespace {

struct Inputs {
  std::vector<fs::path> files;
  std::vector<std::string> problems;
};

// The files of `folder`, in order; anything else in it is a problem, as is
// a missing folder when it is `required`.
Inputs inputs_in(const fs::path& folder, bool required) {
  Inputs inputs;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link in place of an optional folder is
  // reported, while a name that does not exist is accepted.
  if (!fs::is_directory(folder, ec)) {
    if (required) inputs.problems.push_back(folder.string() + ": the folder is missing");
    else if (fs::exists(fs::symlink_status(folder, ec))) inputs.problems.push_back(folder.string() + ": no folder");
    return inputs;
  }
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code kind;
    if (entry.is_regular_file(kind)) inputs.files.push_back(entry.path());
    else inputs.problems.push_back(entry.path().string() + ": no input file");
  }
  if (ec) inputs.problems.push_back(folder.string() + ": cannot be listed: " + ec.message());
  // Directory order is unspecified; sorting keeps the order of runs and messages stable.
  std::sort(inputs.files.begin(), inputs.files.end());
  return inputs;
}

std::optional<std::vector<std::uint8_t>> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string signal_text(int signal) {
  const char* name = ::sigabbrev_np(signal);
  const char* text = ::strsignal(signal);
  return "signal " + (name ? "SIG" + std::string(name) : std::to_string(signal)) + " (" + (text ? text : "?") + ")";
}

// In the child: a runaway allocation fails there rather than take the
// machine. The sanitizers reserve terabytes of address space; the address
// sanitizer limits single allocations itself.
void limit_address_space() {
#ifndef OXA_REPLAY_SANITIZED
  // 8 << 30 is 8 GiB; the cast comes first because the shift would overflow a 32-bit int.
  const rlimit limit{rlim_t{8} << 30, rlim_t{8} << 30};
  ::setrlimit(RLIMIT_AS, &limit);
#endif
}

}  // namespace

std::optional<std::string> run_in_child(TargetFunction run, Input input, const ReplayLimits& limits) {
  // The child writes a byte once `run` came back; its end closes the pipe.
  int came_back[2];
  if (::pipe2(came_back, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  // Output still buffered at the fork would be copied into the child and printed a second time
  // when its std::exit flushes.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    // Saved first, since the close calls may overwrite errno.
    const int error = errno;
    ::close(came_back[0]);
    ::close(came_back[1]);
    return std::string("no process: ") + std::strerror(error);
  }
  if (child == 0) {
    ::close(came_back[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is only sent for a parent that ends after prctl; a changed parent pid shows
    // that it ended before.
    if (::getppid() != parent) ::_exit(125);
    limit_address_space();
    run(input);
    const char byte = 1;
    if (::write(came_back[1], &byte, 1) != 1) ::_exit(125);
    // The exit handlers run as at the end of a fuzzer, the leak check among them.
    std::exit(0);
  }
  ::close(came_back[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
  bool returned = false;
  bool late = false;
  int unwatched = 0;  // the error that ended the watch early
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd ready{came_back[0], POLLIN, 0};
    // Waits at most one second at a time, after which the time left is computed afresh.
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) {
      unwatched = errno;
      break;
    }
    if (n <= 0) continue;
    char byte = 0;
    const ssize_t got = ::read(came_back[0], &byte, 1);
    // The byte does not end the watch: reading goes on to end of file, so the exit handlers count
    // against the time limit too. End of file needs every write end closed, which is why the
    // parent closed its own.
    if (got == 1) returned = true;
    else if (got == 0) break;
    else if (errno != EINTR) {
      unwatched = errno;
      break;
    }
  }
  ::close(came_back[0]);
  // Without the kill, wait4 would block for as long as a hanging child lives.
  if (late || unwatched != 0) ::kill(child, SIGKILL);
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Left behind by a child that ended without its exit handlers.
  std::error_code ignored;
  fs::remove_all(scratch_of(child), ignored);

  if (unwatched != 0) return std::string("could not be watched: ") + std::strerror(unwatched);
  const std::string limit = std::to_string(limits.seconds) + " s";
  // Asked before the signal, since a late child was sent SIGKILL from here and would otherwise be
  // reported as ended by a signal.
  if (late)
    return returned ? "did not end within the time limit of " + limit + " after the target came back"
                    : "took longer than the time limit of " + limit;
  if (WIFSIGNALED(status)) return "ended by " + signal_text(WTERMSIG(status));
  if (!WIFEXITED(status)) return "ended with wait status " + std::to_string(status);
  if (WEXITSTATUS(status) != 0)
    return "ended with exit status " + std::to_string(WEXITSTATUS(status)) +
           (returned ? " after the target came back (a leak, or a fault at exit)"
                     : " before the target came back (a sanitizer finding, or an exit inside it)");
  if (!returned) return std::string("ended before the target came back from the input");
  // In KiB on Linux.
  if (const long mib = usage.ru_maxrss / 1024; mib > limits.memory_mib)
    return "held " + std::to_string(mib) + " MiB, more than the limit of " + std::to_string(limits.memory_mib) +
           " MiB";
  // The division drops the remainder: under the default limit 2097152 KiB gives 2048 and passes,
  // 2098176 KiB gives 2049 and fails.
  return std::nullopt;
}

Replayed replay_target(const fs::path& root, const std::string& name, TargetFunction run,
                       const ReplayLimits& limits) {
  const Inputs seeds = inputs_in(root / "corpus" / name, true);
  const Inputs regressions = inputs_in(root / "regressions" / name, false);
  Replayed replayed{seeds.files.size(), regressions.files.size(), {}};
  for (const auto* inputs : {&seeds, &regressions})
    for (const auto& problem : inputs->problems) replayed.failures.push_back(problem);
  // A missing or unlistable folder is already among the problems, so it is not also reported as
  // having no seed.
  if (seeds.problems.empty() && seeds.files.empty())
    replayed.failures.push_back((root / "corpus" / name).string() + ": no seed");
  for (const auto* inputs : {&seeds, &regressions}) {
    for (const auto& file : inputs->files) {
      const auto bytes = read_all(file);
      const auto failed = bytes ? run_in_child(run, Input(bytes->data(), bytes->size()), limits)
                                : std::optional<std::string>("cannot be read");
      if (failed) replayed.failures.push_back(file.string() + ": " + *failed);
    }
  }
  return replayed;
}

std::vector<std::string> strays(const fs::path& root, const std::map<std::string, TargetFunction>& targets) {
  std::vector<std::string> found;
  auto each = [&](const char* kind, auto&& stray) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / kind, ec))
      if (stray(entry.path())) found.push_back(entry.path().string() + " belongs to no fuzz target");
    if (ec) found.push_back((root / kind).string() + ": cannot be listed: " + ec.message());
  };
  // Input folders are matched by their full name, sources by their stem: targets/stl.cpp needs a
  // target named stl.
  const auto unknown = [&](const fs::path& path) { return !targets.contains(path.filename().string()); };
  each("corpus", unknown);
  each("regressions", unknown);
  each("targets", [&](const fs::path& path) {
    return path.extension() == ".cpp" && !targets.contains(path.stem().string());
  });
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace oxa::fuzz
