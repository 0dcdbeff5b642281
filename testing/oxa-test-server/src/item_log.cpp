#include "item_log.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <new>

namespace oxa::test_server {
namespace {

// Blocks from this size on are mapped on their own and faulted in ahead.
constexpr std::size_t kMapped = std::size_t{2} << 20;
// A small upload takes little; a large one grows by doubling up to blocks
// of 32 MiB, which a gigabyte needs some thirty of.
constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
constexpr std::size_t kLargestBlock = std::size_t{32} << 20;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

bool mapped(std::size_t size) { return size >= kMapped; }

char* map(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

// Faults the pages in now, in one call where the kernel has it (measured
// here at about 2 GB/s in small pages, where huge pages of memory that
// others keep busy took 0.3 to 1.7 GB/s to be found); else page by page.
void populate(char* data, std::size_t size) {
  if (::madvise(data, size, kPopulateWrite) == 0) return;
  for (std::size_t at = 0; at < size; at += 4096) static_cast<volatile char*>(data)[at] = 0;
}

std::size_t rounded(std::size_t size) { return mapped(size) ? (size + 4095) / 4096 * 4096 : size; }

}  // namespace

ItemLog::Block ItemLog::make(std::size_t size) {
  return {mapped(size) ? map(size) : static_cast<char*>(::operator new(size)), size, 0};
}

void ItemLog::release(const Block& block) {
  if (mapped(block.size)) ::munmap(block.data, block.size);
  else ::operator delete(block.data);
}

ItemLog::~ItemLog() {
  for (auto& f : ahead_) release(f.get());
  for (const Block& b : blocks_) release(b);
}

void ItemLog::seal() {
  // A block still being faulted in goes with the log: waiting for it here
  // would hold up the answer to the upload.
  std::erase_if(ahead_, [](std::future<Block>& f) {
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    release(f.get());
    return true;
  });
}

std::span<char> ItemLog::extend(std::size_t size) {
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < size) {
    const std::size_t next = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
    const std::size_t wanted = rounded(std::max(next, size));
    blocks_.reserve(blocks_.size() + 1);
    Block block;
    if (!ahead_.empty()) {
      block = ahead_.front().get();
      ahead_.pop_front();
      if (block.size < wanted) {
        release(block);
        block = make(wanted);
      }
    } else {
      block = make(wanted);
    }
    blocks_.push_back(block);
    // Two blocks ahead, each twice the one before up to the largest.
    if (ahead_.empty()) ahead_size_ = wanted;
    while (ahead_.size() < 2) {
      const std::size_t after = rounded(std::min(ahead_size_ * 2, kLargestBlock));
      if (!mapped(after)) break;
      ahead_size_ = after;
      ahead_.push_back(std::async(std::launch::async, [after] {
        Block b = make(after);
        populate(b.data, b.size);
        return b;
      }));
    }
  }
  Block& b = blocks_.back();
  const std::span<char> out(b.data + b.used, size);
  b.used += size;
  return out;
}

}  // namespace oxa::test_server
