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
#include <optional>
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

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The fields a write, a truncation or a replacement move (an unlinked file's
// change time moves too). The change time is one no program can set back,
// so a write that restores the modification time still shows. A template
// for the mapping's private record.
template <class Stamp>
Stamp stamp_of(const struct stat& st) {
  Stamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  s.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  s.changed_s = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  s.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return s;
}

}  // namespace

MappedFile::MappedFile(void* base, std::size_t mapped, std::size_t skip, std::size_t size, std::uint64_t end,
                       helper::Fd fd, Stamp stamp, std::string name)
    : base_(base),
      mapped_(mapped),
      data_(base ? static_cast<const char*>(base) + skip : nullptr),
      size_(size),
      end_(end),
      guard_(base ? guard(base, mapped) : -1),
      fd_(std::move(fd)),
      stamp_(stamp),
      name_(std::move(name)) {}

MappedFile::State MappedFile::state(int* error) const {
  if (guard_ >= 0 && g_guarded[static_cast<std::size_t>(guard_)].cut.load(std::memory_order_acquire)) return State::Cut;
  struct stat st {};
  if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0) {
    if (error) *error = fd_.get() < 0 ? EBADF : errno;
    return State::Unchecked;
  }
  const Stamp now = stamp_of<Stamp>(st);
  if (now.size < 0 || static_cast<std::uint64_t>(now.size) < end_) return State::Cut;
  return now == stamp_ ? State::Intact : State::Changed;
}

bool MappedFile::intact() const { return state() == State::Intact; }

helper::Result<void> MappedFile::whole() const {
  int error = 0;
  switch (state(&error)) {
    case State::Intact: return {};
    case State::Cut: return fail(parser_error::IncompleteFile{});
    case State::Changed: return fail(parser_error::FileChanged{name_});
    case State::Unchecked: break;
  }
  // Not vouched for: what was read is not reported as the file.
  return std::unexpected(helper::Report::from(IoError{std::error_code(error, std::generic_category())})
                             .context(fmt::format("The file \"{}\" could not be checked after it was read", name_)));
}

helper::Result<MappedFile> MappedFile::map(const InputFile& file) {
  return map(file.fd(), path_text(file.path()), path_text(file.path().filename()));
}

helper::Result<MappedFile> MappedFile::map(int fd) {
  std::string name = fmt::format("/proc/self/fd/{}", fd);
  return map(fd, name, name);
}

helper::Result<MappedFile> MappedFile::map(int fd, std::string_view name, std::string file_name) {
  return map_part(fd, name, std::move(file_name), 0, std::nullopt);
}

helper::Result<MappedFile> MappedFile::map_window(int fd, std::uint64_t offset, std::size_t length) {
  std::string name = fmt::format("/proc/self/fd/{}", fd);
  return map_part(fd, name, name, offset, length);
}

helper::Result<MappedFile> MappedFile::map_part(int fd, std::string_view name, std::string file_name,
                                                std::uint64_t offset, std::optional<std::size_t> length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(helper::Report::from(IoError{last_error()}));
  // A FIFO or device reports no size of its own; mapping it as empty would
  // read as an empty file.
  if (!S_ISREG(st.st_mode)) return fail(parser_error::InvalidFile{std::string(name)});
  // Taken before the mapping: a write between the two shows as a change.
  const Stamp stamp = stamp_of<Stamp>(st);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t available = offset < file_size ? file_size - offset : 0;
  const std::uint64_t wanted = length ? *length : available;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t from = offset / page * page;
  const auto skip = static_cast<std::size_t>(offset - from);
  if (wanted > SIZE_MAX - skip || offset > UINT64_MAX - wanted)
    return std::unexpected(helper::Report::from(IoError{std::make_error_code(std::errc::value_too_large)}));
  helper::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (own.get() < 0) return std::unexpected(helper::Report::from(IoError{last_error()}));
  const auto size = static_cast<std::size_t>(wanted);
  if (size == 0) return MappedFile(nullptr, 0, 0, 0, offset, std::move(own), stamp, std::move(file_name));
  void* data = ::mmap(nullptr, skip + size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(from));
  if (data == MAP_FAILED) return std::unexpected(helper::Report::from(IoError{last_error()}));
  // Only advice: the mapping works without it.
  if (!length) (void)::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(data, skip + size, skip, size, offset + size, std::move(own), stamp, std::move(file_name));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      end_(std::exchange(other.end_, 0)),
      guard_(std::exchange(other.guard_, -1)),
      fd_(std::move(other.fd_)),
      stamp_(other.stamp_),
      name_(std::move(other.name_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  std::swap(base_, other.base_);
  std::swap(mapped_, other.mapped_);
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(end_, other.end_);
  std::swap(guard_, other.guard_);
  std::swap(fd_, other.fd_);
  std::swap(stamp_, other.stamp_);
  std::swap(name_, other.name_);
  return *this;
}

MappedFile::~MappedFile() {
  // Unguarded first: the address range may be mapped again at once.
  unguard(guard_);
  if (base_) ::munmap(base_, mapped_);
}

}  // namespace oxa::parsers
