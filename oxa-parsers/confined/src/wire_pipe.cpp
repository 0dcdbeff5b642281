/*
 * Carries the records' bytes from the confined process to the program, through a buffered pipe and
 * a ring of shared memory. The writer reserves room in the ring, fills it and commits it, while
 * the announcing record travels on the pipe; the program takes the run at the place it computes
 * itself and then releases it. Both sides advance their own head with `ring_place`, so they agree
 * only while runs are taken in the order they were committed. Failures stick at both ends: a
 * failed writer drops later data, and an ended reader hands out zeros.
 */
#include "wire_pipe.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace oxa::parsers::confined::wire {

// ---- the pipe, written ----

Writer::Writer(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {}

void Writer::put(const void* data, std::size_t size) {
  // An empty run may come with no buffer at all.
  if (failed_ || size == 0) return;
  const char* bytes = static_cast<const char*>(data);
  // From 256 KiB on, data skips the buffer; what is already buffered must go out first to keep the
  // bytes in order.
  if (size >= kBufferSize / 4) {
    if (!flush()) return;
    if (!write_all(bytes, size)) failed_ = true;
    return;
  }
  if (used_ + size > kBufferSize && !flush()) return;
  std::memcpy(buffer_.get() + used_, bytes, size);
  used_ += size;
}

// The ring's pages are mapped into this process ahead of the runs, a
// megabyte per call, rather than by a fault of each page on its first write.
void Writer::map_ring_room(std::size_t end) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  if (end <= mapped_) return;
  // Rounded up to whole steps but never past the data. With `kRingData` at one megabyte, the first
  // run already maps all of it.
  const std::size_t upto = std::min(kRingData, (end + kStep - 1) / kStep * kStep);
  // A kernel without it leaves the faults to come.
  static_cast<void>(::madvise(ring_ + kRingHeader + mapped_, upto - mapped_, MADV_POPULATE_WRITE));
  mapped_ = upto;
}

char* Writer::reserve_shared(std::size_t size, std::uint64_t& offset) {
  auto* header = reinterpret_cast<RingHeader*>(ring_);
  const RingPlace place = ring_place(head_, size);
  map_ring_room(place.offset + size);
  // Heads count bytes ever placed, including a tail skipped at the wrap. With runs of 200000
  // bytes, the sixth starts from head 1000000, does not fit before 1048576 and goes to offset 0
  // with `next_head` 1248576; it must wait until 200000 bytes, the first run, are released.
  auto fits = [&] { return place.next_head - header->released.load() <= kRingData; };
  while (!fits()) {
    // The program must see the runs it is to release.
    if (!flush()) return nullptr;
    header->waiting.store(1);
    // The counter is read before the second check. A release after that read changes `wake`, so
    // the futex call returns at once instead of sleeping through it.
    const std::uint32_t seen = header->wake.load();
    if (!fits()) {
      // After at most a second the loop flushes and checks again, even if no wake came.
      const timespec limit{1, 0};
      static_cast<void>(::syscall(SYS_futex, &header->wake, FUTEX_WAIT, seen, &limit, nullptr, 0));
    }
    header->waiting.store(0);
  }
  offset = place.offset;
  return ring_ + kRingHeader + place.offset;
}

bool Writer::flush() {
  if (failed_) return false;
  if (used_ > 0 && !write_all(buffer_.get(), used_)) failed_ = true;
  used_ = 0;
  return !failed_;
}

bool Writer::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// ---- the pipe, read ----

Reader::Reader(int fd, std::chrono::milliseconds quiet_limit)
    : fd_(fd), quiet_limit_(quiet_limit), buffer_(new char[kBufferSize]) {}

bool Reader::fill() {
  if (end_ != ReadEnd::None) return false;
  pollfd p{fd_, POLLIN, 0};
  while (true) {
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(quiet_limit_.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      end_ = ReadEnd::Quiet;
      return false;
    }
    break;
  }
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.get(), kBufferSize);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file; any read error but an interruption ends the stream the same
    // way.
    if (n <= 0) {
      end_ = ReadEnd::Closed;
      return false;
    }
    begin_ = 0;
    end_bytes_ = static_cast<std::size_t>(n);
    return true;
  }
}

bool Reader::get(void* out, std::size_t size) {
  char* dst = static_cast<char*>(out);
  while (size > 0) {
    if (end_ != ReadEnd::None) {
      // The rest of the output is zeroed, so callers that check `ok` only after several fields
      // never see uninitialized values.
      std::memset(dst, 0, size);
      return false;
    }
    if (begin_ == end_bytes_ && !fill()) continue;
    const std::size_t take = std::min(size, end_bytes_ - begin_);
    std::memcpy(dst, buffer_.get() + begin_, take);
    begin_ += take;
    dst += take;
    size -= take;
  }
  return true;
}

std::string Reader::str() {
  const std::uint64_t n = u64();
  if (!ok()) return {};
  if (n > kMaxString) {
    damaged("a text too long");
    return {};
  }
  std::string out;
  std::uint64_t left = n;
  while (left > 0 && ok()) {
    // The text grows by at most one buffer per step, so a length that is announced but never
    // delivered does not claim its full memory up front.
    const std::size_t take = std::min<std::uint64_t>(left, kBufferSize);
    const std::size_t at = out.size();
    out.resize(at + take);
    get(out.data() + at, take);
    left -= take;
  }
  return out;
}

std::uint64_t Reader::count(std::size_t item_size) {
  const std::uint64_t n = u64();
  if (!ok()) return 0;
  // Dividing the 2^40 byte limit avoids an overflow of `n * item_size`. An item size of 17 allows
  // 64677154575 items; a size of 0 sets no limit.
  if (item_size > 0 && n > (std::uint64_t{1} << 40) / item_size) {
    damaged("a count too large");
    return 0;
  }
  return n;
}

void Reader::damaged(std::string what) {
  // The first reason for the end is kept; later damage is often only its consequence.
  if (end_ != ReadEnd::None) return;
  end_ = ReadEnd::Damaged;
  damage_ = std::move(what);
}

// ---- the ring, the program's side ----

const char* RingView::take(Reader& r, std::uint64_t offset, std::uint64_t n, std::uint64_t per) {
  if (!ring_) {
    r.damaged("a shared run without a ring");
    return nullptr;
  }
  // `per` must not be zero. Items of 8 bytes allow up to 32768 in a run.
  if (n == 0 || n > kMaxSharedRun / per) {
    r.damaged("a shared run too long");
    return nullptr;
  }
  const RingPlace place = ring_place(head_, n * per);
  // The announced offset is only compared, never used as an address.
  if (offset != place.offset) {
    r.damaged("a shared run out of its place");
    return nullptr;
  }
  head_ = place.next_head;
  return ring_ + kRingHeader + place.offset;
}

void RingView::release() {
  auto* header = reinterpret_cast<RingHeader*>(ring_);
  // Everything taken so far is given back, so pointers from `take` must no longer be read. The
  // store comes before the bump of `wake`, so a woken writer sees the new room.
  header->released.store(head_);
  header->wake.fetch_add(1);
  if (header->waiting.load() != 0)
    static_cast<void>(::syscall(SYS_futex, &header->wake, FUTEX_WAKE, 1, nullptr, nullptr, 0));
}

}  // namespace oxa::parsers::confined::wire
