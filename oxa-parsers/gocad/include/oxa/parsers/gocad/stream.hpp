#pragma once
// Reading one GOCAD object from a file in bounded buffers: the object's
// byte window, refills that carry the unparsed rest forward, the start line,
// and the record batches of the header and the body.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/gocad/syntax.hpp"

namespace oxa::parsers::gocad {

inline constexpr std::size_t kMiB = 1048576;
// A refill asks for at most this many MiB.
inline constexpr std::size_t kMaxSizeFactor = 100;

// A byte source over a stream, limited to `limit` bytes when one is given.
class ObjectReader {
 public:
  ObjectReader(std::istream& in, std::optional<std::uint64_t> limit) : in_(in), remaining_(limit) {}
  // Up to `size` bytes; 0 at the end of the object.
  helper::Result<std::size_t> read(char* into, std::size_t size);
  bool exhausted() const { return exhausted_; }
  // Bytes left in the object, when its end is known.
  std::optional<std::uint64_t> remaining() const { return remaining_; }

 private:
  std::istream& in_;
  std::optional<std::uint64_t> remaining_;
  bool exhausted_ = false;
};

// The unparsed bytes of an object. Its storage is kept across refills, so a
// long object is read without fresh allocations.
class ObjectBuffer {
 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  // Where view() starts in the object: the bytes parsed and let go so far.
  std::uint64_t position() const { return consumed_; }
  // Marks everything before `rest` (a suffix of view()) as parsed.
  void consume_to(std::string_view rest) {
    consumed_ += (end_ - rest.size()) - begin_;
    begin_ = end_ - rest.size();
  }
  // For tests: the buffer holding exactly `bytes`.
  void assign(std::string_view bytes);

  // Moves the unparsed bytes to the front and makes one read behind them
  // into a block of max(unparsed, size_factor MiB) bytes, or less when the
  // object holds less (one byte beyond, to see its end). Yields the number
  // of bytes read. A size factor above kMaxSizeFactor fails with
  // "Ran out of memory".
  helper::Result<std::size_t> refill(ObjectReader& reader, std::size_t size_factor);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;
};

// A block ("HEADER {" and its entries) that runs past the end of the
// buffer. Parsing it again after every refill costs the square of its
// length; instead the bytes each refill brings are searched once for a line
// that starts with "}", and the block is parsed again only when one came in.
class OpenBlockScan {
 public:
  // `pending` is the offset in buffer.view() of the record that needs more
  // input. When that record opens a block that no line in the buffer may
  // close, refills (growing the buffer) until one may, and returns true;
  // false when the record opens no block or a closing line is already
  // there. Fails naming the block when the object ends before such a line,
  // or when the block outgrows the largest buffer.
  helper::Result<bool> refill_past(ObjectReader& reader, ObjectBuffer& buffer, std::size_t pending,
                                   std::size_t& size_factor);

 private:
  std::uint64_t block_ = UINT64_MAX;  // where the watched block starts in the object
  std::uint64_t scanned_ = 0;         // searched for a closing line up to here
};

// The ParserError of a failed or incomplete parse.
ParserError to_parser_error(const SyntaxFailure& failure);

// Reads the object start line, refilling until it is complete; the buffer
// then starts after it. A start line the object cannot complete is an
// IncompleteFile error.
helper::Result<GocadObjectType> read_streaming_records(ObjectReader& reader, ObjectBuffer& buffer);

struct BatchEnd {
  std::string_view rest;
  // An END line was consumed, or (header mode) the header is over.
  bool ended = false;
  bool stopped = false;
};

// Mesh records from the start of `input` into `out` (cleared first). Body
// mode stops after a part marker or at END; header mode also stops before
// the first vertex or element record. Blank entries are dropped.
std::expected<BatchEnd, SyntaxFailure> parse_record_batch(std::string_view input, bool header_mode,
                                                          std::vector<GocadRecord>& out);

// The header listing's batch: keeps only what describes the object;
// `ended` says the header is complete.
std::expected<BatchEnd, SyntaxFailure> parse_header_records(std::string_view input, std::vector<GocadRecord>& out);

// Records of an SGrid header by the SGrid rules: split nodes, face sets,
// keyword lines and the HEADER block are kept.
std::expected<BatchEnd, SyntaxFailure> parse_sgrid_header_records(std::string_view input,
                                                                  std::vector<GocadRecord>& out);

}  // namespace oxa::parsers::gocad
