/*
 * Creates the memfd-backed shared mappings and keeps a few idle ones for reuse. A ring comes out
 * of take, either the one returned last or a new one, and goes back through give. Neither writes
 * the header, so a reused ring still holds the counters of its last parse until reset runs.
 */
#include "rings.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "wire_pipe.hpp"

namespace oxa::parsers::confined::program_side {

std::unique_ptr<Ring> Ring::make() {
  helper::Fd fd(::memfd_create("oxa-reader-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return nullptr;
  void* mapping = MAP_FAILED;
  // The size is set before the seals, because F_SEAL_GROW would make this ftruncate fail.
  if (::ftruncate(fd.get(), wire::kRingSize) == 0 &&
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW) == 0)
    mapping = ::mmap(nullptr, wire::kRingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) return nullptr;
  return std::unique_ptr<Ring>(new Ring(std::move(fd), static_cast<char*>(mapping)));
}

Ring::~Ring() { ::munmap(mapping_, wire::kRingSize); }

void Ring::reset() { new (mapping_) wire::RingHeader{0, 0, 0}; }

std::unique_ptr<Ring> Rings::take() {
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

void Rings::give(std::unique_ptr<Ring> ring) {
  const std::lock_guard lock(mutex_);
  if (free_.size() < kKept) free_.push_back(std::move(ring));
}

Rings& rings() {
  static auto* all = new Rings;
  return *all;
}

}  // namespace oxa::parsers::confined::program_side
