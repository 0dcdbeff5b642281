#include "reaper.hpp"

#include <algorithm>

namespace oxa::parsers::confined::program_side {

// Children leave the list under the lock and end after it, each declared
// before the lock.
void Reaper::add(std::unique_ptr<Child> child) {
  std::unique_ptr<Child> oldest;
  const std::lock_guard lock(mutex_);
  children_.push_back(std::move(child));
  if (children_.size() > kKept) {
    oldest = std::move(children_.front());
    children_.erase(children_.begin());
  }
}

void Reaper::collect() {
  std::vector<std::unique_ptr<Child>> ended;
  const std::lock_guard lock(mutex_);
  for (auto& c : children_)
    if (c->ended_now()) ended.push_back(std::move(c));
  std::erase(children_, nullptr);
}

void Reaper::clear() {
  std::vector<std::unique_ptr<Child>> all;
  const std::lock_guard lock(mutex_);
  all.swap(children_);
}

Reaper& reaper() {
  static auto* all = new Reaper;
  return *all;
}

}  // namespace oxa::parsers::confined::program_side
