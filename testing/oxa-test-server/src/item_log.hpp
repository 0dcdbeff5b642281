#pragma once
// What the server keeps of an upload's items: their bytes as they arrived,
// decoded only when a test reads the store. Arriving items are copied once,
// into blocks that never move. Fresh memory costs more to fault in than all
// the rest of taking an item: the next two blocks of megabytes are mapped
// and faulted in on threads of their own while the current one fills.
#include <cstddef>
#include <deque>
#include <future>
#include <span>
#include <string_view>
#include <vector>

namespace oxa::test_server {

class ItemLog {
 public:
  ItemLog() = default;
  ~ItemLog();
  ItemLog(const ItemLog&) = delete;
  ItemLog& operator=(const ItemLog&) = delete;

  // `size` bytes at the end of the log for the caller to fill; they stay
  // where they are for the life of the log. std::bad_alloc when the memory
  // cannot be had.
  std::span<char> extend(std::size_t size);
  // Once the log is complete: gives back the blocks made ahead (those still
  // being made, when the log goes).
  void seal();

 private:
  struct Block {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
  };
  static Block make(std::size_t size);
  static void release(const Block& block);

  std::vector<Block> blocks_;
  std::deque<std::future<Block>> ahead_;  // in the order they are taken
  std::size_t ahead_size_ = 0;  // of the last block made ahead
};

// The data items of one upload: per geometry, in the order of their
// headers, the bytes of each of its items in the log, in arrival order.
struct KeptItems {
  ItemLog log;
  std::vector<std::vector<std::string_view>> geometries;
};

}  // namespace oxa::test_server
