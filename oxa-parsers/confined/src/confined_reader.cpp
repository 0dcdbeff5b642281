#include "oxa/parsers/confined/confined_reader.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "wire.hpp"

extern char** environ;

namespace oxa::parsers::confined {
namespace {

constexpr std::string_view kProgramName = "oxa-tarnwell-reader";
// What the reader program exits with when an allocation failed under its ceiling.
constexpr int kMemoryExit = 86;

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

// A pipe end kept away from descriptors 0 to 3, which the child's set-up uses.
int high_descriptor(int fd) {
  if (fd > 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

struct Child {
  pid_t pid = -1;
  int read_end = -1;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// The reader starts with no signal blocked and SIGPIPE at its default,
// whatever the calling thread had, so that it dies when the program goes.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &pipe);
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

helper::Result<Child> spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(stop(confined_error::NotStarted{program.string(), strerror(errno)}));
  const int read_end = high_descriptor(fds[0]);
  const int write_end = high_descriptor(fds[1]);
  // Larger batches per wake-up; the default is fine where this is refused.
  static_cast<void>(::fcntl(write_end, F_SETPIPE_SZ, 1 << 20));
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), write_end, 3);
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = reader_environment();
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), env.data());
  ::close(write_end);
  if (failed != 0) {
    ::close(read_end);
    return std::unexpected(stop(confined_error::NotStarted{program.string(), strerror(failed)}));
  }
  return Child{pid, read_end};
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The end of the child, after its stream: the cause when it did not end well.
std::optional<helper::Report> classify(const Child& child, wire::ReadEnd end, const std::string& damage,
                                       const ConfinementSettings& settings, bool stream_finished) {
  if (end == wire::ReadEnd::Quiet) {
    ::kill(child.pid, SIGKILL);
    wait_for(child.pid);
    return stop(confined_error::TimeLimit{settings.time_limit});
  }
  if (end == wire::ReadEnd::Damaged) ::kill(child.pid, SIGKILL);
  const int status = wait_for(child.pid);
  if (WIFSIGNALED(status) && !(end == wire::ReadEnd::Damaged && WTERMSIG(status) == SIGKILL))
    return stop(confined_error::Signal{WTERMSIG(status)});
  if (WIFEXITED(status) && WEXITSTATUS(status) == kMemoryExit)
    return stop(confined_error::MemoryLimit{settings.memory_limit});
  if (end == wire::ReadEnd::Damaged) return stop(confined_error::DamagedOutput{damage});
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return stop(confined_error::ExitStatus{WEXITSTATUS(status)});
  if (!stream_finished) return stop(confined_error::DamagedOutput{"it ended before its last record"});
  return std::nullopt;
}

std::string file_context(const std::string& file_name) {
  return fmt::format("Failed to read \"{}\" in the confined reader", file_name);
}

helper::Result<Child> start(const std::string& mode, FileFormat format, const std::filesystem::path& root,
                            const std::string& file_name, const std::vector<std::string>& extra,
                            const ConfinementSettings& settings) {
  auto program = find_reader_program(settings);
  if (!program) return std::unexpected(std::move(program.error()));
  folder_confinement_available();
  std::vector<std::string> arguments{mode, std::to_string(static_cast<int>(format)), root.string(), file_name,
                                     std::to_string(settings.memory_limit)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return spawn(*program, arguments);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string ConfinedError::to_string() const {
  namespace e = confined_error;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, e::MemoryLimit>)
          return fmt::format("The reader stopped: the memory limit of {} was reached", describe_bytes(v.bytes));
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
  auto child = start("parse", request_.format, root, file_name, request_.arguments, settings_);
  if (!child) return std::unexpected(std::move(child.error().context(file_context(file_name))));
  Descriptor closing(child->read_end);
  wire::Reader reader(child->read_end, settings_.time_limit);
  auto end = wire::replay(reader, sink);
  if (auto* refused = std::get_if<wire::SinkFailed>(&end)) {
    ::kill(child->pid, SIGKILL);
    wait_for(child->pid);
    return std::unexpected(std::move(refused->report));
  }
  const bool finished = !std::holds_alternative<wire::StreamEnded>(end);
  if (auto cause = classify(*child, reader.end(), reader.damage(), settings_, finished))
    return std::unexpected(std::move(cause->context(file_context(file_name))));
  if (auto* failed = std::get_if<wire::ReaderFailed>(&end)) return std::unexpected(std::move(failed->report));
  return {};
}

helper::Result<std::vector<FileHeaderEntry>> confined_header(FileFormat format, const std::filesystem::path& root,
                                                             const std::string& file_name, GeometryType requested,
                                                             const ConfinementSettings& settings) {
  auto child = start("header", format, root, file_name, {std::to_string(static_cast<int>(requested))}, settings);
  if (!child) return std::unexpected(std::move(child.error().context(file_context(file_name))));
  Descriptor closing(child->read_end);
  wire::Reader reader(child->read_end, settings.time_limit);
  auto end = wire::read_header(reader);
  const bool finished = !std::holds_alternative<wire::StreamEnded>(end);
  if (auto cause = classify(*child, reader.end(), reader.damage(), settings, finished))
    return std::unexpected(std::move(cause->context(file_context(file_name))));
  if (auto* failed = std::get_if<wire::ReaderFailed>(&end)) return std::unexpected(std::move(failed->report));
  return std::move(std::get<std::vector<FileHeaderEntry>>(end));
}

}  // namespace oxa::parsers::confined
