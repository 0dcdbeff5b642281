#include "nubo/segy/byte_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cores.hpp"
#include "nubo/segy/mapping_guard.hpp"

namespace nubo::segy {
namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }

// Below this, pages mapped as they are read cost too little to matter.
constexpr std::size_t kAheadAtLeast = std::size_t{16} << 20;
// The threads look at their stop flag this often.
constexpr std::size_t kAheadStep = std::size_t{8} << 20;
constexpr std::size_t kPage = 4096;

// Tearing down the page tables of a mapping that was read through takes
// about a tenth of a second per gigabyte; a large one is unmapped on a thread
// of its own, so that whoever lets the source go does not wait for it.
constexpr std::size_t kUnmapAside = std::size_t{64} << 20;

}  // namespace

std::uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    try {
      return std::stoull(line.substr(13)) * 1024;
    } catch (const std::exception&) {
      break;
    }
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

struct ByteSource::Ahead {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  ~Ahead() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

// The threads reading ahead are stopped before the pages go.
void ByteSource::unmap(void* p, std::size_t length, std::unique_ptr<Ahead> ahead) noexcept {
  if (length >= kUnmapAside) {
    try {
      std::thread([p, length, ahead = std::move(ahead)]() mutable {
        ahead.reset();
        ::munmap(p, length);
      }).detach();
      return;
    } catch (...) {
      // No thread to be had: the readers stopped with the lambda that held
      // them, and the pages go here.
    }
  }
  ahead.reset();
  ::munmap(p, length);
}

ByteSource ByteSource::from_memory(std::span<const std::byte> bytes) {
  ByteSource s;
  s.bytes_ = bytes;
  return s;
}

std::expected<ByteSource, SegyReadError> ByteSource::map_fd(int fd) {
  ByteSource s;
  s.fd_ = fd;  // closed by `s` from here on, also on every failure below
  if (fd < 0) return std::unexpected(SegyReadError::map_file(std::make_error_code(std::errc::bad_file_descriptor)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SegyReadError::map_file(last_error()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(SegyReadError::map_file(std::make_error_code(std::errc::invalid_argument)));
  if (st.st_size == 0) return s;
  const auto length = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return std::unexpected(SegyReadError::map_file(last_error()));
  // Traces are walked front to back; read-ahead pays, keeping old pages does not.
  ::madvise(p, length, MADV_SEQUENTIAL);
  s.map_ = p;
  s.map_length_ = length;
  s.bytes_ = {static_cast<const std::byte*>(p), length};
  return s;
}

std::expected<ByteSource, SegyReadError> ByteSource::map_path(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SegyReadError::map_file(last_error()));
  return map_fd(fd);
}

ByteSource::ByteSource(ByteSource&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})),
      map_(std::exchange(other.map_, nullptr)),
      map_length_(std::exchange(other.map_length_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      ahead_(std::move(other.ahead_)) {}

ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, {});
    map_ = std::exchange(other.map_, nullptr);
    map_length_ = std::exchange(other.map_length_, 0);
    fd_ = std::exchange(other.fd_, -1);
    ahead_ = std::move(other.ahead_);
  }
  return *this;
}

ByteSource::~ByteSource() { release(); }

void ByteSource::map_pages_ahead() {
  if (!map_ || ahead_ || map_length_ < kAheadAtLeast) return;
  // A file larger than half the memory would push its own first pages out,
  // or other work's memory.
  if (map_length_ > available_memory() / 2) return;
  // Mapping a page on its first touch costs more than reading it, several
  // times more on a virtual machine, so as many threads as this process has
  // cores to run on (six at most) map while the index reads the headers: on
  // such a machine the first reads wait mostly on the hypervisor, not on
  // the cores, and the index still gets its share. Counted on the machine's
  // cores, a pinned process started more of them than it has cores.
  const auto count = static_cast<unsigned>(std::clamp<std::uint64_t>(detail::usable_cores(), 1, 6));
  auto ahead = std::make_unique<Ahead>();
  const auto* base = static_cast<const volatile std::uint8_t*>(map_);
  const std::size_t length = map_length_;
  for (unsigned i = 0; i < count; ++i) {
    // Each thread takes one stretch of the file, front to back.
    const std::size_t from = length / count * i / kPage * kPage;
    const std::size_t to = i + 1 == count ? length : length / count * (i + 1) / kPage * kPage;
    try {
      ahead->threads.emplace_back([base, from, to, stop = &ahead->stop] {
        bool populate = true;
        for (std::size_t at = from; at < to && !stop->load(std::memory_order_relaxed); at += kAheadStep) {
          const std::size_t end = std::min(to, at + kAheadStep);
          // The kernel maps a whole range at a time many times faster than
          // faults do a page each; a kernel without it has the pages touched.
          // Under a hypervisor that keeps page tables of its own, a page the
          // kernel mapped still costs a few microseconds on its first read
          // from this process, so the pages are read once mapped as well:
          // otherwise the first pass over the traces pays for every page of
          // the file before it yields a value.
          if (populate) {
            if (::madvise(const_cast<std::uint8_t*>(base + at), end - at, MADV_POPULATE_READ) != 0) {
              // A file cut short since it was mapped: its reader meets that itself.
              if (errno != EINVAL) return;
              populate = false;
            }
          }
          // A file cut short meanwhile faults past the cut; its reader meets that itself.
          const auto* first = reinterpret_cast<const std::byte*>(const_cast<const std::uint8_t*>(base + at));
          const bool read = detail::guarded_read(first, first + (end - at), [base, at, end] {
            for (std::size_t p = at; p < end; p += kPage) (void)base[p];
          });
          if (!read) return;
        }
      });
    } catch (...) {
      break;  // fewer threads: the rest is mapped as it is read
    }
  }
  ahead_ = std::move(ahead);
}

void ByteSource::release_pages(std::size_t from, std::size_t to) const noexcept {
  if (!map_ || from >= to || from >= map_length_) return;
  const std::size_t first = from / kPage * kPage;
  const std::size_t last = std::min(map_length_, (to + kPage - 1) / kPage * kPage);
  // A read-only mapping of a file holds no pages of its own: only the
  // entries go, and the next touch finds the page in the page cache.
  ::madvise(static_cast<std::uint8_t*>(map_) + first, last - first, MADV_DONTNEED);
}

void ByteSource::release() noexcept {
  if (map_) unmap(map_, map_length_, std::move(ahead_));
  ahead_.reset();
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  map_length_ = 0;
  fd_ = -1;
  bytes_ = {};
}

}  // namespace nubo::segy
