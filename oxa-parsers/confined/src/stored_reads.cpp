/*
 * Opens the files a reader names and hands out the numbers of their runs in the wanted type. Calls
 * build on each other: add_file gives a file its number, check proves that a run fits in it, and
 * numbers or vertex_numbers then read blocks without testing the range again. Both go through
 * read, which points into the mapped window where it can and otherwise fills a buffer with pread.
 * The window and buffers are shared by all files and runs, so the next block may replace the last
 * one's numbers.
 */
#include "stored_reads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "oxa/parsers/confined/confined_error.hpp"
#include "oxa/parsers/kernels.hpp"

namespace oxa::parsers::confined::wire {
namespace {

using helper::StoredNumber;
using helper::StoredRun;

RunRefusal damaged(std::string what) { return RunRefusal{std::move(what), std::nullopt}; }

RunRefusal changed(const std::string& name) {
  return RunRefusal{std::nullopt, helper::Report::from(ConfinedError(confined_error::FileChanged{name}))};
}

template <class U>
void swap_all(U* values, std::size_t n) {
  if constexpr (sizeof(U) > 1)
    for (std::size_t i = 0; i < n; ++i) values[i] = std::byteswap(values[i]);
}

// The numbers as unsigned words of their size, swapped into this machine's
// order where the file's is the other.
template <class U>
void to_native(void* raw, std::size_t n, bool big_endian) {
  if (big_endian != (std::endian::native == std::endian::big)) swap_all(static_cast<U*>(raw), n);
}

template <class T>
constexpr bool stored_as(StoredNumber number) {
  // Types other than int64_t and double fall through to Float32, so a new T needs a branch of its
  // own here.
  if constexpr (std::is_same_v<T, std::int64_t>) return number == StoredNumber::Int64;
  else if constexpr (std::is_same_v<T, double>) return number == StoredNumber::Float64;
  else return number == StoredNumber::Float32;
}

template <class S>
void widen_from(const unsigned char* raw, std::size_t n, std::int64_t* out) {
  parsers::kernels::widen(reinterpret_cast<const S*>(raw), n, out);
}

bool in_native_order(const StoredRun& run) {
  // Single bytes have no order, so the run's big_endian flag does not matter for them.
  return helper::stored_size(run.number) == 1 || run.big_endian == (std::endian::native == std::endian::big);
}

}  // namespace

std::optional<RunRefusal> StoredReads::add_file(const std::string& name, std::uint64_t device, std::uint64_t inode) {
  if (!place_) return damaged("a stored file where none may be named");
  if (files_.size() >= kMaxRunFiles) return damaged("too many stored files");
  // The file asked for, whatever the program itself would open by that
  // name; anything else inside the folder, which is all the reader may
  // read: an absolute name (which would replace the folder) only beneath
  // it, and then by its name relative to it.
  std::string inside = name;
  if (name != place_->file) {
    const std::filesystem::path path(name);
    const std::filesystem::path relative =
        path.is_absolute() ? path.lexically_normal().lexically_relative(place_->folder.lexically_normal())
                           : path.lexically_normal();
    // With the folder /data/run, the name /data/run/a/../b.nc becomes b.nc, while /data/other.nc
    // becomes ../other.nc and is refused. Emptiness is tested first because an empty path has no
    // first component to look at.
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
      return damaged(fmt::format("a stored file outside the folder: \"{}\"", name));
    inside = relative.string();
  }
  auto input = open_file_in_root(place_->folder, inside);
  if (!input) return RunRefusal{std::nullopt, std::move(input.error().context(
                                                   ConfinedError(confined_error::FileChanged{name}).to_string()))};
  struct stat st {};
  // Asked of the open descriptor, not of the name, so the file compared is the very one that will
  // be read. A file put in place under the same name has another inode and is refused.
  if (::fstat((*input)->fd(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != device ||
      static_cast<std::uint64_t>(st.st_ino) != inode)
    return changed(name);
  files_.push_back(File{std::move(*input), name, static_cast<std::uint64_t>(st.st_size)});
  return std::nullopt;
}

std::optional<RunRefusal> StoredReads::check(std::uint32_t file, const StoredRun& run, std::uint64_t per_item) const {
  if (file >= files_.size()) return damaged("a stored run in a file not named");
  const std::size_t size = helper::stored_size(run.number);
  if (size == 0) return damaged("a stored run of an unknown number type");
  // Divides rather than multiplies, so the test itself cannot overflow: with 3 numbers of 8 bytes
  // per item, the largest count is 768614336404564650. The zero tests come first because both
  // values are divisors.
  if (per_item == 0 || run.count > std::numeric_limits<std::uint64_t>::max() / per_item / size)
    return damaged("a stored run too long");
  const std::uint64_t bytes = run.count * per_item * size;
  const File& f = files_[file];
  // The offset is compared first so that the subtraction cannot wrap. In a file of 1000 bytes, a
  // run at 900 may take 100 bytes but not 101.
  if (run.offset > f.size || f.size - run.offset < bytes) return changed(f.name);
  return std::nullopt;
}

const unsigned char* StoredReads::mapped(std::uint32_t file, std::uint64_t at, std::size_t bytes) {
  Window& w = window_;
  // The order of these tests keeps each subtraction from wrapping. A window of 4194304 bytes from
  // 0 does not serve 8 bytes at 4194300, as only 4 are left; a new window then starts at 4194300.
  if (!w.map || w.file != file || at < w.from || at - w.from > w.map->size() || w.map->size() - (at - w.from) < bytes) {
    const File& f = files_[file];
    // As much of the file as a window holds, from the numbers on; the
    // checked run lies inside the file.
    const std::size_t length = static_cast<std::size_t>(
        std::min<std::uint64_t>(f.size - at, std::max<std::uint64_t>(bytes, kRunWindowBytes)));
    // The old window goes before the new one is made, so after a failed mapping the window is
    // empty and the next call tries again. Pointers into the old window end here.
    w.map.reset();
    auto map = MappedFile::map_window(f.input->fd(), at, length);
    if (!map) return nullptr;
    w.map = std::move(*map);
    w.file = file;
    w.from = at;
  }
  return reinterpret_cast<const unsigned char*>(w.map->bytes().data()) + (at - w.from);
}

std::optional<RunRefusal> StoredReads::held() const {
  // Looks only at the window mapped now, so it must be asked before another block moves the
  // window. Blocks read with pread need no such check, because a short read is refused there.
  if (window_.map && !window_.map->intact()) return changed(files_[window_.file].name);
  return std::nullopt;
}

std::optional<RunRefusal> StoredReads::read(std::uint32_t file, const StoredRun& run, std::uint64_t first,
                                            std::size_t n, const unsigned char*& raw) {
  const File& f = files_[file];
  const std::size_t size = helper::stored_size(run.number);
  // Relies on check having passed and on the block lying within the run: then neither the product
  // nor the sum can overflow.
  const std::uint64_t at = run.offset + first * size;
  const std::size_t bytes = n * size;
  // Aligned in the file, they are aligned in its mapping.
  if (in_native_order(run) && at % size == 0) {
    // A failed mapping is no error: the numbers are then read into the buffer below.
    if (const unsigned char* there = mapped(file, at, bytes)) {
      raw = there;
      return std::nullopt;
    }
  }
  // Where the offset lies in its page, rounded down to 8 bytes so that
  // every number stays aligned whatever the offset.
  unsigned char* room = raw_.room(bytes, static_cast<std::size_t>(at % helper::kSmallPageBytes) & ~std::size_t{7});
  for (std::size_t got = 0; got < bytes;) {
    // pread may return less than asked, so the loop goes on from what it has got.
    const ssize_t done = ::pread(f.input->fd(), room + got, bytes - got, static_cast<off_t>(at + got));
    if (done < 0 && errno == EINTR) continue;
    // Short of what the file held when it was checked: it has shrunk.
    if (done <= 0) return changed(f.name);
    got += static_cast<std::size_t>(done);
  }
  // Chosen by size alone: floats are swapped as unsigned words, which moves their bytes without
  // interpreting them.
  switch (size) {
    case 2: to_native<std::uint16_t>(room, n, run.big_endian); break;
    case 4: to_native<std::uint32_t>(room, n, run.big_endian); break;
    case 8: to_native<std::uint64_t>(room, n, run.big_endian); break;
    default: break;
  }
  raw = room;
  return std::nullopt;
}

template <class T>
std::optional<RunRefusal> StoredReads::numbers(std::uint32_t file, const StoredRun& run, std::uint64_t first,
                                               std::size_t n, const T*& out) {
  const unsigned char* raw = nullptr;
  // Also yields the pointer returned directly below when no conversion is needed, so the result
  // may lie in the mapped file or in raw_.
  if (auto refused = read(file, run, first, n, raw)) return refused;
  // Stored as they are wanted: where they lie.
  if (stored_as<T>(run.number)) {
    out = reinterpret_cast<const T*>(raw);
    return std::nullopt;
  }
  // A buffer apart from raw_, since the source numbers may lie there and are still to be read.
  T* converted = reinterpret_cast<T*>(converted_.room(n * sizeof(T), 0));
  out = converted;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    switch (run.number) {
      case StoredNumber::Int8: widen_from<std::int8_t>(raw, n, converted); break;
      case StoredNumber::UInt8: widen_from<std::uint8_t>(raw, n, converted); break;
      case StoredNumber::Int16: widen_from<std::int16_t>(raw, n, converted); break;
      case StoredNumber::UInt16: widen_from<std::uint16_t>(raw, n, converted); break;
      case StoredNumber::Int32: widen_from<std::int32_t>(raw, n, converted); break;
      case StoredNumber::UInt32: widen_from<std::uint32_t>(raw, n, converted); break;
      default: return damaged("a stored run of numbers that are no integers");
    }
  } else if constexpr (std::is_same_v<T, double>) {
    // Float64 has already returned above, so Float32 is the only type left that can become a
    // double.
    if (run.number != StoredNumber::Float32) return damaged("a stored run of numbers that are no floats");
    const auto* in = reinterpret_cast<const float*>(raw);
    for (std::size_t i = 0; i < n; ++i) converted[i] = static_cast<double>(in[i]);
  } else {
    return damaged("a stored run of numbers that are no 32-bit floats");
  }
  return std::nullopt;
}

// A number that is not below the limit is no refusal: the call succeeds and the caller has to look
// at `below`. When the call is refused, `below` is left unset.
std::optional<RunRefusal> StoredReads::vertex_numbers(std::uint32_t file, const StoredRun& run, std::uint64_t first,
                                                      std::size_t n, std::uint64_t vertices,
                                                      const std::uint64_t*& out, bool& below) {
  namespace k = parsers::kernels;
  const unsigned char* raw = nullptr;
  if (auto refused = read(file, run, first, n, raw)) return refused;
  if (run.number == StoredNumber::Int64) {
    // Read as unsigned, a negative number becomes a huge one: -1 turns into 18446744073709551615,
    // which no vertex count exceeds, so one comparison covers both ends of the range.
    out = reinterpret_cast<const std::uint64_t*>(raw);
    below = k::all_below(out, n, vertices);
    return std::nullopt;
  }
  auto* widened = reinterpret_cast<std::uint64_t*>(converted_.room(n * sizeof(std::uint64_t), 0));
  out = widened;
  // The type_identity argument only carries the stored type into the lambda, so that each case
  // below can name it.
  const auto widen = [&]<class S>(std::type_identity<S>) {
    below = k::widen_vertex_numbers(reinterpret_cast<const S*>(raw), n, widened, vertices);
  };
  switch (run.number) {
    case StoredNumber::Int8: widen(std::type_identity<std::int8_t>{}); break;
    case StoredNumber::UInt8: widen(std::type_identity<std::uint8_t>{}); break;
    case StoredNumber::Int16: widen(std::type_identity<std::int16_t>{}); break;
    case StoredNumber::UInt16: widen(std::type_identity<std::uint16_t>{}); break;
    case StoredNumber::Int32: widen(std::type_identity<std::int32_t>{}); break;
    case StoredNumber::UInt32: widen(std::type_identity<std::uint32_t>{}); break;
    default: return damaged("a stored run of numbers that are no integers");
  }
  return std::nullopt;
}

// The template's body is in this source file and the header declares these three as extern, so a
// further T needs a line in both places or it will not link.
template std::optional<RunRefusal> StoredReads::numbers<std::int64_t>(std::uint32_t, const StoredRun&, std::uint64_t,
                                                                     std::size_t, const std::int64_t*&);
template std::optional<RunRefusal> StoredReads::numbers<double>(std::uint32_t, const StoredRun&, std::uint64_t,
                                                               std::size_t, const double*&);
template std::optional<RunRefusal> StoredReads::numbers<float>(std::uint32_t, const StoredRun&, std::uint64_t,
                                                              std::size_t, const float*&);

}  // namespace oxa::parsers::confined::wire
