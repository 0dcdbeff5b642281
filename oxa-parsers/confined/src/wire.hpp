#pragma once
// The pipe between the confined reader and the program: every sink call of
// the reader as one record (an operation byte and its fields, bulk runs as
// their raw bytes after one count), replayed in the program into the real
// sink. The program trusts nothing of what arrives: counts are read in
// bounded batches and strings have a ceiling.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::confined::wire {

enum class Op : std::uint8_t {
  Start = 1,
  SetName = 10,
  Create = 11,
  PropertyValue = 20,
  PropertyRun = 21,
  PropertyText = 22,
  Point = 23,
  Points = 24,
  Reserve = 25,
  Primitive = 26,
  Primitives = 27,
  Elevation = 28,
  RegionFlags = 29,
  NodeFlags = 30,
  FindSplitFace = 31,
  SplitFace = 32,
  SplitNode = 33,
  EndOk = 40,
  EndError = 41,
  EndHeader = 42,
};

// What each end holds between system calls. Left unfilled: in the reader
// process every page first touched is a fault, and a small file touches one.
inline constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// Buffered writes to the pipe; a failed write sticks and later writes are dropped.
class Writer {
 public:
  explicit Writer(int fd);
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

// The reader's sink in the confined process. Answers every call at once from
// what it has counted, as the in-memory form would.
std::unique_ptr<GeometrySink> make_writing_sink(Writer& writer);

void write_error(Writer& writer, const helper::Report& report);
void write_header(Writer& writer, const std::vector<FileHeaderEntry>& entries);

// How a replay ended.
struct Finished {};                   // the reader's parse succeeded and every call was replayed
struct ReaderFailed { helper::Report report; };  // the reader's own error
struct SinkFailed { helper::Report report; };    // the program's sink refused a call
struct StreamEnded {};                // see Reader::end()
using ReplayEnd = std::variant<Finished, ReaderFailed, SinkFailed, StreamEnded>;

ReplayEnd replay(Reader& reader, GeometrySink& sink);

using HeaderEnd = std::variant<std::vector<FileHeaderEntry>, ReaderFailed, StreamEnded>;
HeaderEnd read_header(Reader& reader);

}  // namespace oxa::parsers::confined::wire
