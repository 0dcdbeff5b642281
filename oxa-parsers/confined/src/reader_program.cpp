// The reader program's side (oxa-tarnwell-reader, reader_program.hpp): the
// server the program starts, and the confined process it forks per request,
// limits, Landlock and the socket filter first, then the one reader the
// request names (reader_table.hpp), its sink calls written to descriptor 3.
// The program's side of the same read is program_side.cpp.
#include <fcntl.h>
#include <malloc.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <netcdf.h>

#include "oxa/helper/netcdf.hpp"
#include "oxa/helper/page_memory.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/confined/confined_error.hpp"
#include "oxa/parsers/confined/reader_program.hpp"
#include "oxa/parsers/confined/reader_table.hpp"
#include "oxa/parsers/confined/request.hpp"
#include "oxa/parsers/parser.hpp"
#include "chunk_bound.hpp"
#include "serving.hpp"
#include "wire.hpp"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OXA_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OXA_HOST_SANITIZED 1
#endif
#endif

// Rights of later Landlock versions, for headers older than the kernel.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif

namespace {

using oxa::parsers::confined::exit_status::kMemory;
using oxa::parsers::confined::exit_status::kSetup;

std::atomic<bool> allocation_failed{false};

}  // namespace

#ifndef OXA_HOST_SANITIZED
// Every allocation of the process, the C libraries' included, passes here, so
// that one refused by the address-space ceiling is known as such even when
// the library that asked reports it as some other failure.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

namespace bound = oxa::parsers::confined::chunk_bound;

// A block refused by the bound of a compressed chunk is no failure of the
// memory ceiling: the read reports it.
void* malloc(size_t size) {
  if (!bound::allows(size)) return nullptr;
  void* p = __libc_malloc(size);
  if (!p && size) allocation_failed.store(true, std::memory_order_relaxed);
  return p;
}
void* calloc(size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) return __libc_calloc(n, size);
  if (!bound::allows(n * size)) return nullptr;
  void* p = __libc_calloc(n, size);
  if (!p && n && size) allocation_failed.store(true, std::memory_order_relaxed);
  return p;
}
void* realloc(void* old, size_t size) {
  if (!bound::allows(size)) return nullptr;
  void* p = __libc_realloc(old, size);
  if (!p && size) allocation_failed.store(true, std::memory_order_relaxed);
  return p;
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (!bound::allows(size)) return ENOMEM;
  void* p = __libc_memalign(alignment, size);
  if (!p && size) {
    allocation_failed.store(true, std::memory_order_relaxed);
    return ENOMEM;
  }
  *out = p;
  return 0;
}
void* aligned_alloc(size_t alignment, size_t size) {
  if (!bound::allows(size)) return nullptr;
  void* p = __libc_memalign(alignment, size);
  if (!p && size) allocation_failed.store(true, std::memory_order_relaxed);
  return p;
}
}
#endif

namespace oxa::parsers::confined {
namespace {

[[noreturn]] void out_of_memory() { ::_exit(kMemory); }



struct LandlockRules {
  // struct landlock_ruleset_attr of Landlock 6, whose prefix every version reads.
  struct Attr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
  };
};

std::uint64_t fs_rights(long abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

bool allow_beneath(int ruleset, const char* path, std::uint64_t rights) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return true;  // a place this machine lacks needs no rule
  struct landlock_path_beneath_attr rule {};
  rule.parent_fd = fd;
  rule.allowed_access = rights;
  const long added = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  ::close(fd);
  return added == 0;
}

// Read-only beneath the root; the libraries a reader may still load (HDF5's
// filter plugins and what they link) read and run; nothing else, nothing
// written, no TCP and, from Landlock 6 on, no signals or abstract sockets
// beyond the process. Fails only where Landlock exists and refuses.
std::optional<std::string> confine_folder(const std::filesystem::path& root) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return std::nullopt;  // the program has said so once
  LandlockRules::Attr attr{fs_rights(abi), 0, 0};
  std::size_t size = sizeof(std::uint64_t);
  if (abi >= 4) {
    attr.handled_access_net = (1ULL << 0) | (1ULL << 1);  // bind and connect TCP
    size = 2 * sizeof(std::uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = (1ULL << 0) | (1ULL << 1);  // abstract UNIX sockets, signals
    size = sizeof attr;
  }
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (ruleset < 0) return fmt::format("the rule set was refused ({})", strerror(errno));
  const std::uint64_t read_file = LANDLOCK_ACCESS_FS_READ_FILE;
  const std::uint64_t read_dir = LANDLOCK_ACCESS_FS_READ_DIR;
  const std::uint64_t execute = LANDLOCK_ACCESS_FS_EXECUTE;
  bool ok = allow_beneath(ruleset, root.c_str(), read_file | read_dir);
  for (const char* libraries : {"/usr/lib", "/lib", "/lib64", "/usr/lib64", "/usr/local/lib"})
    ok = ok && allow_beneath(ruleset, libraries, read_file | read_dir | execute);
  ok = ok && allow_beneath(ruleset, "/etc/ld.so.cache", read_file);
  if (const char* plugins = std::getenv("HDF5_PLUGIN_PATH")) {
    std::string_view list(plugins);
    while (ok && !list.empty()) {
      const auto colon = list.find(':');
      const std::string entry(list.substr(0, colon));
      if (!entry.empty()) ok = allow_beneath(ruleset, entry.c_str(), read_file | read_dir | execute);
      list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    }
  }
  if (!ok) {
    ::close(ruleset);
    return fmt::format("a rule was refused ({})", strerror(errno));
  }
  const long restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
  ::close(ruleset);
  if (restricted != 0) return fmt::format("the process could not be restricted ({})", strerror(errno));
  return std::nullopt;
}

// No socket of any family: Landlock covers TCP only.
bool refuse_sockets() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return true;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#if defined(__x86_64__)
      // x32 calls carry this bit; none is needed here.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 2, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0xFFFFFFFF, 2, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program {};
  program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
  program.filter = filter;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#endif
}

[[noreturn]] void setup_failed(wire::Writer& out, const std::string& what) {
  wire::write_error(out, helper::Report::from(ConfinedError(confined_error::CannotConfine{what})));
  out.flush();
  ::_exit(kSetup);
}

using Hook = void (*)(const std::filesystem::path& root);

// One request, in a process of its own: `parent` is the process it must
// not outlive. The pipe is descriptor 3.
[[noreturn]] void confine_and_read(const Request& request, pid_t parent, Hook after_confinement, void* ring) {
  wire::Writer out(3);
  if (ring) out.attach_ring(ring);
  const std::filesystem::path& root = request.folder;
  const std::string& file = request.file;

  // Nothing the program or the server holds open leaks in, and the reader
  // dies with its parent.
  ::close_range(4, ~0U, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kSetup);
  std::signal(SIGPIPE, SIG_DFL);

#ifndef OXA_HOST_SANITIZED
  // The sanitizers reserve terabytes of address space for their shadow.
  // The program has lowered the ceiling to its own hard limit; this
  // process's can only be lower still, and is never raised.
  rlimit inherited{RLIM_INFINITY, RLIM_INFINITY};
  ::getrlimit(RLIMIT_AS, &inherited);
  const rlim_t ceiling = std::min<rlim_t>(request.memory_limit, inherited.rlim_max);
  const rlimit limit{ceiling, ceiling};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) setup_failed(out, "the memory limit was refused");
#endif
  std::set_new_handler(out_of_memory);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) setup_failed(out, "no_new_privs was refused");
  if (auto refused = confine_folder(root)) setup_failed(out, *refused);
  if (!refuse_sockets()) setup_failed(out, "the socket filter was refused");
  // Only what the program would record crosses; with its tracing off, nothing.
  const auto tracing = wire::TraceForward::install(out, request.tracing);
  // The program's spans around the read are not here; what they let through is.
  const helper::tracing::InheritedScope around(request.tracing_scope);
  if (after_confinement) after_confinement(root);

  if (request.task == Task::Header) {
    auto entries = holding_memory(file, [&] { return list_header(request.reader, root, file); });
    if (!entries && allocation_failed.load()) ::_exit(kMemory);
    if (!entries)
      if (auto refused = chunk_bound::take_refusal()) entries = std::unexpected(std::move(*refused));
    if (tracing) tracing->flush();
    if (entries) wire::write_header(out, *entries);
    else wire::write_error(out, entries.error());
  } else {
    auto reader = build_reader(request.reader);
    helper::Result<void> parsed;
    if (!reader) {
      parsed = std::unexpected(std::move(reader.error()));
    } else {
      auto sink = wire::make_writing_sink(out);
      parsed = holding_memory(file, [&] { return (*reader)->parse(root, file, *sink); });
    }
    if (!parsed && allocation_failed.load()) ::_exit(kMemory);
    // The reader's own text for a failed read is HDF5's or netCDF-C's,
    // which cannot say that a chunk was refused, nor which.
    if (!parsed)
      if (auto refused = chunk_bound::take_refusal()) parsed = std::unexpected(std::move(*refused));
    if (tracing) tracing->flush();
    if (parsed) wire::write_end(out);
    else wire::write_error(out, parsed.error());
  }
  // The libraries' exit work has nothing left to do for the program.
  ::_exit(out.flush() ? 0 : 3);
}

// ---- the server ----

void send_status(int socket, serving::Status kind, std::int32_t value) {
  if (socket < 0) return;
  const serving::StatusRecord record{kind, value};
  static_cast<void>(::send(socket, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT));
}

// A child of the server, before its request is read: the pipe becomes
// descriptor 3 (in place of the control socket) and the request's
// environment the process's own.
[[noreturn]] void start_request(int pipe, int request, int ring, pid_t server, Hook after_confinement) {
  if (::dup2(pipe, 3) != 3) ::_exit(kSetup);
  // The ring stays mapped once its descriptor is closed with the others.
  void* ring_mapping = nullptr;
  struct stat ring_info {};
  if (ring >= 0 && ::fstat(ring, &ring_info) == 0 && static_cast<std::uint64_t>(ring_info.st_size) == wire::kRingSize) {
    ring_mapping = ::mmap(nullptr, wire::kRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, ring, 0);
    if (ring_mapping == MAP_FAILED) ring_mapping = nullptr;
  }
  struct stat info {};
  std::string bytes;
  if (::fstat(request, &info) == 0 && info.st_size >= 0 &&
      static_cast<std::uint64_t>(info.st_size) <= serving::kMaxRequest) {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    if (::pread(request, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.clear();
  }
  auto decoded = decode_request(bytes);
  if (!decoded) {
    wire::Writer out(3);
    setup_failed(out, "the program's request cannot be read");
  }
  // Kept for the life of the process, as an environment is.
  auto* kept = new Request(std::move(*decoded));
  auto* entries = new std::vector<char*>;
  for (auto& e : kept->environment) entries->push_back(e.data());
  entries->push_back(nullptr);
  environ = entries->data();
  confine_and_read(*kept, server, after_confinement, ring_mapping);
}

struct Running {
  pid_t pid = -1;
  int pidfd = -1;
  int status = -1;  // the request's status socket; -1 once the program hung up
  bool ended = false;
};

void end_child(Running& r) { ::kill(r.pid, SIGKILL); }

// The program's end of the control socket closed: the children go with it.
[[noreturn]] void stop_serving(std::vector<Running>& running) {
  for (auto& r : running) end_child(r);
  for (auto& r : running) {
    int status = 0;
    while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::_exit(0);
}

// One message of the control socket; false when the program has gone.
bool take_request(std::vector<Running>& running, Hook after_confinement) {
  char version = 0;
  iovec part{&version, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (serving::kRequestDescriptors + 1))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(serving::kControlDescriptor, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (got == 0) return false;
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if (fds.size() < serving::kRequestDescriptors || fds.size() > serving::kRequestDescriptors + 1 ||
      version != serving::kRequestVersion ||
      (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    if (fds.size() >= 2) send_status(fds[1], serving::Status::Failed, EPROTO);
    for (int fd : fds) ::close(fd);
    return true;
  }
  const int pipe = fds[0], status = fds[1], request = fds[2];
  const int ring = fds.size() > serving::kRequestDescriptors ? fds[3] : -1;
  const pid_t server = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) start_request(pipe, request, ring, server, after_confinement);
  const int fork_error = errno;
  ::close(pipe);
  ::close(request);
  if (ring >= 0) ::close(ring);
  if (pid < 0) {
    send_status(status, serving::Status::Failed, fork_error);
    ::close(status);
    return true;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    send_status(status, serving::Status::Failed, error);
    ::close(status);
    return true;
  }
  send_status(status, serving::Status::Started, pid);
  running.push_back({pid, pidfd, status, false});
  return true;
}

// A kill record or the program hanging up ends the child.
void take_status_input(Running& r) {
  serving::StatusRecord record{};
  const ssize_t got = ::recv(r.status, &record, sizeof record, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got == static_cast<ssize_t>(sizeof record) && record.kind == serving::Status::Kill) {
    end_child(r);
    return;
  }
  if (got > 0) return;  // nothing else is asked of the server
  end_child(r);
  ::close(r.status);
  r.status = -1;
}

void reap(Running& r) {
  int status = 0;
  while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
  }
  send_status(r.status, serving::Status::Ended, status);
  ::close(r.pidfd);
  if (r.status >= 0) ::close(r.status);
  r.ended = true;
}

// HDF5's and netCDF's global start-up (netCDF's takes curl's, OpenSSL's and
// libssh2's with it), done once here so that each child inherits it instead of
// paying for it on its first open. netCDF then reads nothing from the user's
// home, neither its rc files nor cloud credentials, which a confined child
// could not have reached: its home is a place that holds no file.
void start_libraries() {
  const helper::netcdf::Lock lock;
  const char* home = std::getenv("HOME");
  const std::optional<std::string> kept = home ? std::optional<std::string>(home) : std::nullopt;
  ::setenv("NCRCENV_IGNORE", "1", 1);
  ::setenv("NCRCENV_HOME", "/dev/null", 1);
  ::setenv("HOME", "/dev/null", 1);
  static_cast<void>(nc_initialize());
  ::unsetenv("NCRCENV_IGNORE");
  ::unsetenv("NCRCENV_HOME");
  if (kept) ::setenv("HOME", kept->c_str(), 1);
  else ::unsetenv("HOME");
}

// A child's first touch of each fresh page of its heap is a fault of its
// own, which costs many microseconds on a virtual machine. Room left at the
// top of the heap, marked for huge pages, is taken 2 MiB a fault instead;
// blocks of up to kRoom come from there (as in a program that once freed
// such a block) rather than from mappings of their own.
void leave_heap_room() {
  constexpr std::size_t kRoom = std::size_t{8} << 20;
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  // Freed as a mapping of its own, it raises malloc's threshold for those.
  void* volatile mapped = std::malloc(kRoom);
  std::free(mapped);
  void* block = std::malloc(kRoom - (std::size_t{1} << 20));
  if (!block) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  std::free(block);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0)) & ~(kHugePage - 1);
  if (end > begin) helper::advise_huge_pages(reinterpret_cast<const void*>(begin), end - begin);
}

[[noreturn]] void serve(Hook after_confinement) {
  ::close_range(serving::kControlDescriptor + 1, ~0U, 0);
  std::signal(SIGCHLD, SIG_DFL);
  std::signal(SIGPIPE, SIG_DFL);
  // What every child takes on anyway.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !refuse_sockets()) ::_exit(kSetup);
  start_libraries();
  leave_heap_room();
  send_status(serving::kControlDescriptor, serving::Status::Ready, 0);
  std::vector<Running> running;
  std::vector<pollfd> polled;
  while (true) {
    polled.assign(1, pollfd{serving::kControlDescriptor, POLLIN, 0});
    for (const auto& r : running) {
      polled.push_back({r.pidfd, POLLIN, 0});
      polled.push_back({r.status, POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      stop_serving(running);
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (polled[2 * i + 2].revents != 0) take_status_input(running[i]);
      if (polled[2 * i + 1].revents != 0) reap(running[i]);
    }
    std::erase_if(running, [](const Running& r) { return r.ended; });
    if (polled[0].revents != 0 && !take_request(running, after_confinement)) stop_serving(running);
  }
}

}  // namespace

int run_reader_host(int argc, char** argv, void (*after_confinement)(const std::filesystem::path& root)) {
  if (argc == 2 && std::string_view(argv[1]) == "serve") serve(after_confinement);
  std::fprintf(stderr, "%s: started by the program, not by hand\n", argc > 0 ? argv[0] : "oxa-tarnwell-reader");
  return 2;
}

}  // namespace oxa::parsers::confined
