#pragma once
// Reading a file's mapping without dying when the file shrinks: pages past a
// cut raise SIGBUS on touch, which would end the process. A guarded read
// turns such a fault inside its own range into a false return instead.
#include <signal.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nubo::segy::detail {

struct GuardedRange {
  const std::byte* begin = nullptr;
  const std::byte* end = nullptr;
  sigjmp_buf jump;
  sigset_t mask;  // the thread's signal mask when the fault came
};

// Whether the handler is installed (installing it on the first call). Where
// it could not be, a mapping is read through the descriptor instead.
bool guard_ready() noexcept;

// Used by `guarded_read` only.
GuardedRange* guard_enter(const std::byte* begin, const std::byte* end) noexcept;
void guard_leave() noexcept;
void guard_after_jump() noexcept;

// Runs `read()` with SIGBUS at [begin, end) of a mapping answered by a jump
// back here; false when that happened. `read` must own nothing a jump out of
// it would leak or leave locked (no allocation, no locks, no destructors):
// raw-pointer loops over the bytes into memory already held. A fault
// anywhere else goes to whoever handled SIGBUS before. Not nested.
template <class Read>
bool guarded_read(const std::byte* begin, const std::byte* end, Read&& read) noexcept {
  GuardedRange* range = guard_enter(begin, end);
  // Saving the signal mask here would cost a system call every time; the
  // handler keeps the one the fault came under, put back after the jump.
  if (sigsetjmp(range->jump, 0) != 0) {
    guard_after_jump();
    return false;
  }
  read();
  guard_leave();
  return true;
}

std::uint64_t page_size() noexcept;
// Whether the file of `fd` still reaches byte `end`.
bool file_reaches(int fd, std::uint64_t end) noexcept;

// `read()` over bytes at .. end of `mapping`, the mapping of `fd`, guarded;
// false when the file no longer holds them all. Bytes past a cut on the
// page the cut falls in read as zeros rather than fault, so the page after
// `end` is touched too, and where that faults or the mapping has none the
// file's length decides.
template <class Read>
bool read_mapped(int fd, std::span<const std::byte> mapping, std::uint64_t at, std::uint64_t end,
                 Read&& read) noexcept {
  const std::byte* base = mapping.data();
  if (!guarded_read(base + at, base + end, read)) return false;
  if (end <= at) return true;
  const std::uint64_t next = ((end - 1) / page_size() + 1) * page_size();
  if (next < mapping.size()) {
    const std::byte* p = base + next;
    if (guarded_read(p, p + 1, [p] { (void)*reinterpret_cast<const volatile unsigned char*>(p); })) return true;
  }
  return file_reaches(fd, end);
}

}  // namespace nubo::segy::detail
