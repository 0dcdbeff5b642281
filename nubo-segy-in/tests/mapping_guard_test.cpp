// The SIGBUS guard over a mapping whose file was cut short: a fault inside
// the calling thread's guarded range ends the read, every other fault goes
// where it went before the guard was installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nubo/segy/mapping_guard.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace nubo::segy::detail {
namespace {

constexpr std::size_t kPages = 4;

// A file of four pages of ones, mapped, then cut to `cut` bytes.
struct CutMapping {
  std::string path;
  int fd = -1;
  std::byte* base = nullptr;
  std::size_t length = 0;

  explicit CutMapping(std::size_t cut) {
    static std::atomic<int> made{0};
    path = (std::filesystem::temp_directory_path() /
            ("nubo_segy_guard_" + std::to_string(::getpid()) + "_" + std::to_string(made++)))
               .string();
    length = kPages * page_size();
    const std::vector<char> ones(length, 1);
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, ones.data(), length), static_cast<ssize_t>(length));
    void* p = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    base = static_cast<std::byte*>(p);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(cut)), 0);
  }
  ~CutMapping() {
    ::munmap(base, length);
    ::close(fd);
    std::filesystem::remove(path);
  }
  std::span<const std::byte> bytes() const { return {base, length}; }
};

unsigned char touch(const std::byte* p) { return *reinterpret_cast<const volatile unsigned char*>(p); }

// Sums bytes at .. end under the guard; -1 when it was cut off.
long guarded_sum(const CutMapping& m, std::size_t at, std::size_t end) {
  long sum = 0;
  const std::byte* base = m.base;
  long* into = &sum;
  if (!guarded_read(base + at, base + end, [=] {
        for (std::size_t i = at; i < end; ++i) *into += touch(base + i);
      }))
    return -1;
  return sum;
}

TEST(MappingGuard, FaultsInsideTheRangeEndTheRead) {
  const std::size_t page = page_size();
  struct Case {
    const char* name;
    std::size_t cut, at, end;
    long sum;  // -1: cut off
  };
  for (const Case c : {Case{"before the cut", 2 * page, 0, 2 * page, static_cast<long>(2 * page)},
                       Case{"across the cut", 2 * page, page, 3 * page, -1},
                       Case{"past the cut", page, 2 * page, 3 * page, -1},
                       Case{"nothing left", 0, 0, page, -1}}) {
    SCOPED_TRACE(c.name);
    const CutMapping m(c.cut);
    // Twice: a jump out of the handler leaves the guard usable.
    EXPECT_EQ(guarded_sum(m, c.at, c.end), c.sum);
    EXPECT_EQ(guarded_sum(m, c.at, c.end), c.sum);
    EXPECT_EQ(guarded_sum(m, 0, std::min(c.cut, page)), static_cast<long>(std::min(c.cut, page)));
  }
}

// Bytes past a cut on the page it falls in read as zeros: only the file's
// length tells them from the file's own.
TEST(MappingGuard, ReadMappedSeesCutsInsideAPage) {
  const std::size_t page = page_size();
  struct Case {
    const char* name;
    std::size_t cut, at, end;
    bool whole;
  };
  for (const Case c : {Case{"cut inside the last page read", 2 * page + 100, page, 2 * page + 200, false},
                       Case{"cut at the end of the read", 2 * page + 200, page, 2 * page + 200, true},
                       Case{"cut on the page boundary after it", 3 * page, page, 3 * page, true},
                       Case{"cut one byte short", 3 * page - 1, page, 3 * page, false},
                       Case{"last page of the mapping, cut in it", 4 * page - 1, 3 * page, 4 * page, false},
                       Case{"last page of the mapping, whole", 4 * page, 3 * page, 4 * page, true},
                       Case{"nothing to read", 0, page, page, true}}) {
    SCOPED_TRACE(c.name);
    const CutMapping m(c.cut);
    long sum = 0;
    const std::byte* base = m.base;
    const bool whole = read_mapped(m.fd, m.bytes(), c.at, c.end, [&sum, base, &c] {
      for (std::size_t i = c.at; i < c.end; ++i) sum += touch(base + i);
    });
    EXPECT_EQ(whole, c.whole);
  }
}

// The handler a test installs before the guard: it ends the process with a
// code of its own.
void exit_seven(int, siginfo_t*, void*) { ::_exit(7); }

enum class Before { OwnHandler, Default };
enum class Fault { Unguarded, OutsideTheRange, OnAnotherThread };

// The child of a death test whose fault did not end it: says how, and ends
// with a code no case expects, which the test then shows with this text.
[[noreturn]] void not_ended(const char* how) {
  std::fprintf(stderr, "the fault past the cut did not end the process: %s\n", how);
  ::_exit(3);
}

// Installs `before`, then the guard, then faults the way `fault` says.
[[noreturn]] void fault_past_a_cut(Before before, Fault fault) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (before == Before::OwnHandler) {
    action.sa_sigaction = exit_seven;
    action.sa_flags = SA_SIGINFO;
  } else {
    action.sa_handler = SIG_DFL;
  }
  ::sigaction(SIGBUS, &action, nullptr);
  const CutMapping m(page_size());
  // The guard installed by a read before the cut, which gives its byte.
  if (guarded_sum(m, 0, 1) != 1) not_ended("the read before the cut failed");
  const std::byte* past = m.base + 2 * page_size();
  switch (fault) {
    case Fault::Unguarded: (void)touch(past); break;
    case Fault::OutsideTheRange:
      not_ended(guarded_read(m.base, m.base + page_size(), [past] { (void)touch(past); })
                    ? "the read outside the guarded range went on"
                    : "the guard took a fault outside its range");
    case Fault::OnAnotherThread: {
      std::atomic<bool> guarded{false};
      std::atomic<bool> done{false};
      std::thread other([&] {
        while (!guarded.load()) std::this_thread::yield();
        (void)touch(past);
        done = true;
      });
      const bool whole = guarded_read(m.base, m.base + m.length, [&] {
        guarded = true;
        while (!done.load()) std::this_thread::yield();
      });
      other.join();
      not_ended(whole ? "the other thread's read went on" : "this thread's guard took the other thread's fault");
    }
  }
  not_ended("the unguarded read went on");
}

TEST(MappingGuardDeathTest, OtherFaultsGoWhereTheyWentBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each child maps a file of its own and ends by a fault.
  oxa::testing::TempDirForChildren children;
  for (const Fault fault : {Fault::Unguarded, Fault::OutsideTheRange, Fault::OnAnotherThread}) {
    SCOPED_TRACE(static_cast<int>(fault));
    EXPECT_EXIT(fault_past_a_cut(Before::OwnHandler, fault), ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(fault_past_a_cut(Before::Default, fault), ::testing::KilledBySignal(SIGBUS), "");
  }
}

}  // namespace
}  // namespace nubo::segy::detail
