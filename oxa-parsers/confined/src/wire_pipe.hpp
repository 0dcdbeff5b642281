#pragma once
// The pipe and the ring between the confined reader and the program: the
// buffered writes and reads of the records' bytes, and the ring of shared
// memory that large runs cross instead (their record still on the pipe).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace oxa::parsers::confined::wire {

// What each end holds between system calls. Left unfilled: in the reader
// process every page first touched is a fault, and a small file touches one.
inline constexpr std::size_t kBufferSize = std::size_t{1} << 20;
// The longest text the program takes.
inline constexpr std::uint64_t kMaxString = std::uint64_t{1} << 30;

// The ring: a header page the program writes (what it has released) and
// the reader waits on, then the data. Runs are placed one after the other,
// each at a multiple of kRingAlign, and a run that would pass the end
// starts again at the beginning; the reader writes a run only where the
// program has released the ring. The data is small: each reader process
// pays a fault for every page of it that it first touches, which costs more
// than waiting now and then for the program to release a run.
inline constexpr std::size_t kRingHeader = 4096;
inline constexpr std::size_t kRingData = std::size_t{1} << 20;
inline constexpr std::size_t kRingSize = kRingHeader + kRingData;
inline constexpr std::size_t kRingAlign = 64;
// Bytes of one shared run at most, and the fewest worth the ring.
inline constexpr std::size_t kMaxSharedRun = kRingData / 4;
inline constexpr std::size_t kMinSharedRun = std::size_t{64} << 10;
// Bytes of a block of a grid's values given z fastest at most, which the
// program holds whole to reorder it; the readers' blocks are smaller.
inline constexpr std::uint64_t kMaxZFastestBlock = std::uint64_t{64} << 20;

struct RingHeader {
  std::atomic<std::uint64_t> released;  // ring bytes the program is done with
  std::atomic<std::uint32_t> wake;      // bumped on each release; the reader waits on it
  std::atomic<std::uint32_t> waiting;   // the reader waits
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && sizeof(RingHeader) <= kRingHeader);

// Where a run of `size` bytes goes after `head` bytes of runs: its offset in
// the data and the head after it. The same on both sides.
struct RingPlace {
  std::uint64_t offset;
  std::uint64_t next_head;
};
inline RingPlace ring_place(std::uint64_t head, std::size_t size) {
  const std::uint64_t length = (size + kRingAlign - 1) / kRingAlign * kRingAlign;
  std::uint64_t offset = head % kRingData;
  if (offset + length > kRingData) {
    head += kRingData - offset;
    offset = 0;
  }
  return {offset, head + length};
}

// Buffered writes to the pipe; a failed write sticks and later writes are dropped.
class Writer {
 public:
  explicit Writer(int fd);
  // The ring, kRingSize bytes mapped shared with the program; without one
  // every run goes through the pipe.
  void attach_ring(void* mapping) { ring_ = static_cast<char*>(mapping); }
  bool has_ring() const { return ring_ != nullptr; }
  // Room for a run of `size` bytes (at most kMaxSharedRun), once the program
  // has released it; nothing when the pipe failed. `commit_shared` then
  // takes the room.
  char* reserve_shared(std::size_t size, std::uint64_t& offset);
  void commit_shared(std::size_t size) { head_ = ring_place(head_, size).next_head; }
  void u8(std::uint8_t v) { put(&v, 1); }
  void u32(std::uint32_t v) { put(&v, sizeof v); }
  void u64(std::uint64_t v) { put(&v, sizeof v); }
  void i64(std::int64_t v) { put(&v, sizeof v); }
  void f32(float v) { put(&v, sizeof v); }
  void f64(double v) { put(&v, sizeof v); }
  void str(std::string_view s) {
    u64(s.size());
    put(s.data(), s.size());
  }
  void put(const void* data, std::size_t size);
  bool flush();
  bool failed() const { return failed_; }

 private:
  bool write_all(const char* data, std::size_t size);
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
  void map_ring_room(std::size_t end);
  char* ring_ = nullptr;
  std::uint64_t head_ = 0;
  std::size_t mapped_ = 0;  // bytes of the ring's data this process has mapped
};

// Why the stream ended early.
enum class ReadEnd : std::uint8_t { None, Closed, Quiet, Damaged };

// Buffered reads from the pipe, each wait for data bounded by the quiet limit.
class Reader {
 public:
  Reader(int fd, std::chrono::milliseconds quiet_limit);
  bool get(void* out, std::size_t size);
  std::uint8_t u8() { return value<std::uint8_t>(); }
  std::uint32_t u32() { return value<std::uint32_t>(); }
  std::uint64_t u64() { return value<std::uint64_t>(); }
  std::int64_t i64() { return value<std::int64_t>(); }
  float f32() { return value<float>(); }
  double f64() { return value<double>(); }
  std::string str();
  // A count of items of `item_size` bytes no larger than what one record
  // may carry.
  std::uint64_t count(std::size_t item_size);
  void damaged(std::string what);

  bool ok() const { return end_ == ReadEnd::None; }
  ReadEnd end() const { return end_; }
  const std::string& damage() const { return damage_; }

 private:
  template <class T>
  T value() {
    T v{};
    get(&v, sizeof v);
    return v;
  }
  bool fill();
  int fd_;
  std::chrono::milliseconds quiet_limit_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_bytes_ = 0;
  ReadEnd end_ = ReadEnd::None;
  std::string damage_;
};

// The program's side of the ring: each run is taken where the last one
// ended, and released once the sink is done with it.
class RingView {
 public:
  // `ring`: the program's mapping (kRingSize bytes), or nothing when the
  // reader has none.
  explicit RingView(char* ring) : ring_(ring) {}
  // The bytes of a run of `n` items of `per` bytes announced at `offset`;
  // nothing, the stream damaged, when there is no ring or the run is too
  // long or out of its place.
  const char* take(Reader& r, std::uint64_t offset, std::uint64_t n, std::uint64_t per);
  // What was taken goes back to the reader.
  void release();

 private:
  char* ring_;
  std::uint64_t head_ = 0;
};

}  // namespace oxa::parsers::confined::wire
