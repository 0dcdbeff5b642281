#pragma once
// This process's memory while a benchmark runs: the resident set (VmRSS,
// which counts mapped file pages too) and the anonymous memory (RssAnon, what
// the program allocates), from /proc/self/status.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace oxa::api::bench {

struct Memory {
  std::size_t rss_kib = 0;
  std::size_t anon_kib = 0;
};

inline Memory memory_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  Memory m;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) m.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("RssAnon:")) m.anon_kib = std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  return m;
}

// Samples the memory every 5 ms from its making until `peak()`.
class MemoryPeak {
 public:
  MemoryPeak() : start_(memory_now()), rss_(start_.rss_kib), anon_(start_.anon_kib), sampler_([this] { sample(); }) {}
  ~MemoryPeak() { peak(); }
  MemoryPeak(const MemoryPeak&) = delete;
  MemoryPeak& operator=(const MemoryPeak&) = delete;

  const Memory& start() const { return start_; }
  // Stops the sampling; the highest of each seen since the start.
  Memory peak() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
    return {rss_.load(), anon_.load()};
  }

 private:
  void sample() {
    while (!done_) {
      const Memory now = memory_now();
      rss_ = std::max(rss_.load(), now.rss_kib);
      anon_ = std::max(anon_.load(), now.anon_kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Memory start_;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> rss_, anon_;
  std::thread sampler_;  // last: it reads the members above
};

}  // namespace oxa::api::bench
