#include "nubo/segy/byte_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nubo::segy {
namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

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
      fd_(std::exchange(other.fd_, -1)) {}

ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, {});
    map_ = std::exchange(other.map_, nullptr);
    map_length_ = std::exchange(other.map_length_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ByteSource::~ByteSource() { release(); }

void ByteSource::release() noexcept {
  if (map_) ::munmap(map_, map_length_);
  if (fd_ >= 0) ::close(fd_);
  map_ = nullptr;
  map_length_ = 0;
  fd_ = -1;
  bytes_ = {};
}

}  // namespace nubo::segy
