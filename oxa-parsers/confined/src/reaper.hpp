#pragma once
// Children whose stream ended complete, on their way out: what they sent
// is all there is, so the read returns while the process ends. Each gives
// its ring back once the server has seen it end; one still running when
// kKept others follow is ended, and its ring not used again.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "children.hpp"

namespace oxa::parsers::confined::program_side {

class Reaper {
 public:
  void add(std::unique_ptr<Child> child);
  // Those that have ended leave, their rings to the free ones.
  void collect();
  void clear();

 private:
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Child>> children_;
};

Reaper& reaper();

}  // namespace oxa::parsers::confined::program_side
