/*
 * Gives read access to a run of bytes that may be a mapped file, an owned vector or memory held by
 * the caller, with view_ covering the bytes in each case. open passes its descriptor to
 * from_descriptor, which tries mmap first and falls back to read_all and from_bytes. A source
 * frees the mapping or vector it holds, while borrowed bytes must outlive it.
 */
#include "vav_id/byte_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "fd.hpp"

namespace vav_id {
namespace {

std::expected<std::vector<std::uint8_t>, IoError> read_all(int fd) {
  std::vector<std::uint8_t> bytes;
  std::size_t used = 0;
  for (;;) {
    try {
      // Keeps at least 64 KiB free, so read is never asked for zero bytes and a result of 0 means
      // end of input. With 1048576 bytes allocated and 1000000 used, 48576 are free and the buffer
      // grows to 2097152.
      if (bytes.size() - used < 65536) bytes.resize(bytes.size() + 1 * 1024 * 1024);
    } catch (const std::bad_alloc&) {
      return std::unexpected(IoError::from_errno(ENOMEM));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::expected<ByteSource, IoError> ByteSource::open(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(IoError::from_errno(errno));
  const Fd fd(raw);
  return from_descriptor(fd.get());
}

std::expected<ByteSource, IoError> ByteSource::from_descriptor(int descriptor) {
  struct Borrowed {
    int get() const { return fd; }
    int fd;
  } fd{descriptor};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));

  // mmap rejects a zero length, so empty files go to read_all, as do pipes and failed mappings.
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    // A mapping does not need the descriptor to stay open, so the source can outlive it.
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapping != MAP_FAILED) {
      ::madvise(mapping, size, MADV_SEQUENTIAL);
      ByteSource source;
      source.mapping_ = mapping;
      source.mapping_size_ = size;
      source.view_ = {static_cast<const std::uint8_t*>(mapping), size};
      return source;
    }
  }
  auto bytes = read_all(fd.get());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return from_bytes(std::move(*bytes));
}

ByteSource ByteSource::from_bytes(std::vector<std::uint8_t> bytes) {
  ByteSource source;
  source.owned_ = std::move(bytes);
  source.view_ = source.owned_;
  return source;
}

ByteSource ByteSource::borrow(std::span<const std::uint8_t> bytes) {
  ByteSource source;
  source.view_ = bytes;
  return source;
}

ByteSource::ByteSource(ByteSource&& other) noexcept { *this = std::move(other); }

ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
  if (this == &other) return *this;
  release();
  // Decided before the move below takes other.owned_ away. A view of the vector is rebuilt on the
  // new owned_; a mapped or borrowed view carries over as it is.
  const bool owns = other.view_.data() == other.owned_.data() && !other.owned_.empty();
  owned_ = std::move(other.owned_);
  mapping_ = std::exchange(other.mapping_, nullptr);
  mapping_size_ = std::exchange(other.mapping_size_, 0);
  view_ = owns ? std::span<const std::uint8_t>(owned_) : other.view_;
  other.view_ = {};
  return *this;
}

ByteSource::~ByteSource() { release(); }

void ByteSource::release() noexcept {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
  mapping_size_ = 0;
  owned_.clear();
  view_ = {};
}

}  // namespace vav_id
