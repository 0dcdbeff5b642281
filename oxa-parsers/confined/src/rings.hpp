#pragma once
// The rings of shared memory a parse's large runs cross (see wire.hpp), and
// those kept for the next parses.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "oxa/helper/fd.hpp"

namespace oxa::parsers::confined::program_side {

// A memfd sealed at its size, so that the reader cannot shrink it under the
// program's mapping.
class Ring {
 public:
  // Nothing when the system refuses the memfd or its mapping.
  static std::unique_ptr<Ring> make();
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  int fd() const { return fd_.get(); }
  char* mapping() const { return mapping_; }
  // Before each parse: nothing released yet.
  void reset();

 private:
  Ring(helper::Fd fd, char* mapping) : fd_(std::move(fd)), mapping_(mapping) {}
  helper::Fd fd_;
  char* mapping_;
};

// Rings of parses whose reader has ended, kept for the next ones: their
// pages are already there.
class Rings {
 public:
  std::unique_ptr<Ring> take();
  void give(std::unique_ptr<Ring> ring);

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Ring>> free_;
};

Rings& rings();

}  // namespace oxa::parsers::confined::program_side
