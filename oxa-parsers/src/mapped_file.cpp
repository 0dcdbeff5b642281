#include "oxa/parsers/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "oxa/parsers/error.hpp"

namespace oxa::parsers {
namespace {

// The mappings whose reads past a cut become zeros. A slot is claimed
// through `used`; the handler matches only once `begin` is set, which is
// set last and cleared first.
struct Guarded {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
};
constexpr std::size_t kGuarded = 256;
std::array<Guarded, kGuarded> g_guarded;
struct sigaction g_before {};
std::uintptr_t g_page = 4096;

// A fault inside a guarded mapping maps zeros over the rest of it and lets
// the read go on; any other goes where it went before.
void on_bus_error(int signal, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Guarded& g : g_guarded) {
    const std::uintptr_t begin = g.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = g.end.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= end) continue;
    const std::uintptr_t page = at & ~(g_page - 1);
    // The system call itself: the library's wrapper is not one a signal
    // handler may call.
    const long mapped =
        ::syscall(SYS_mmap, page, end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (mapped == static_cast<long>(page)) {
      g.cut.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  if ((g_before.sa_flags & SA_SIGINFO) && g_before.sa_sigaction) {
    g_before.sa_sigaction(signal, info, context);
    return;
  }
  if (g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN && g_before.sa_handler) {
    g_before.sa_handler(signal);
    return;
  }
  // The faulting read runs again and now ends the program, as it would have.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(SIGBUS, &plain, nullptr);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction ours {};
    ours.sa_sigaction = on_bus_error;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ::sigemptyset(&ours.sa_mask);
    ::sigaction(SIGBUS, &ours, &g_before);
  });
}

int guard(void* data, std::size_t size) {
  install_handler();
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  for (std::size_t k = 0; k < kGuarded; ++k) {
    bool free = false;
    if (!g_guarded[k].used.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    g_guarded[k].cut.store(false, std::memory_order_relaxed);
    g_guarded[k].end.store((begin + size + g_page - 1) & ~(g_page - 1), std::memory_order_release);
    g_guarded[k].begin.store(begin, std::memory_order_release);
    return static_cast<int>(k);
  }
  return -1;  // read unguarded, as before
}

void unguard(int slot) {
  if (slot < 0) return;
  Guarded& g = g_guarded[static_cast<std::size_t>(slot)];
  g.begin.store(0, std::memory_order_release);
  g.end.store(0, std::memory_order_release);
  g.used.store(false, std::memory_order_release);
}

}  // namespace

MappedFile::MappedFile(void* base, std::size_t mapped, std::size_t skip, std::size_t size, std::uint64_t end, int fd)
    : base_(base),
      mapped_(mapped),
      data_(base ? static_cast<const char*>(base) + skip : nullptr),
      size_(size),
      end_(end),
      guard_(base ? guard(base, mapped) : -1),
      fd_(fd) {}

bool MappedFile::intact() const {
  if (guard_ >= 0 && g_guarded[static_cast<std::size_t>(guard_)].cut.load(std::memory_order_acquire)) return false;
  struct stat st {};
  return fd_ < 0 || ::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) >= end_;
}

std::unexpected<helper::Report> MappedFile::incomplete() { return fail(parser_error::IncompleteFile{}); }

helper::Result<MappedFile> MappedFile::map(const InputFile& file) { return map(file.fd(), path_text(file.path())); }

helper::Result<MappedFile> MappedFile::map(int fd) { return map(fd, fmt::format("/proc/self/fd/{}", fd)); }

helper::Result<MappedFile> MappedFile::map(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(helper::Report::from(IoError{std::error_code(errno, std::generic_category())}));
  }
  // A FIFO or device reports no size of its own; mapping it as empty would
  // read as an empty file.
  if (!S_ISREG(st.st_mode)) return fail(parser_error::InvalidFile{std::string(name)});
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return MappedFile(nullptr, 0, 0, 0, 0, -1);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) {
    return std::unexpected(helper::Report::from(IoError{std::error_code(errno, std::generic_category())}));
  }
  // Only advice: the mapping works without it.
  (void)::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(data, size, 0, size, size, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

helper::Result<MappedFile> MappedFile::map_window(int fd, std::uint64_t offset, std::size_t length) {
  if (length == 0) return MappedFile(nullptr, 0, 0, 0, offset, -1);
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t from = offset / page * page;
  const auto skip = static_cast<std::size_t>(offset - from);
  if (length > SIZE_MAX - skip || offset > UINT64_MAX - length) {
    return std::unexpected(helper::Report::from(IoError{std::make_error_code(std::errc::value_too_large)}));
  }
  void* data = ::mmap(nullptr, skip + length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(from));
  if (data == MAP_FAILED) {
    return std::unexpected(helper::Report::from(IoError{std::error_code(errno, std::generic_category())}));
  }
  return MappedFile(data, skip + length, skip, length, offset + length, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      end_(std::exchange(other.end_, 0)),
      guard_(std::exchange(other.guard_, -1)),
      fd_(std::exchange(other.fd_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  std::swap(base_, other.base_);
  std::swap(mapped_, other.mapped_);
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(end_, other.end_);
  std::swap(guard_, other.guard_);
  std::swap(fd_, other.fd_);
  return *this;
}

MappedFile::~MappedFile() {
  // Unguarded first: the address range may be mapped again at once.
  unguard(guard_);
  if (base_) ::munmap(base_, mapped_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace oxa::parsers
