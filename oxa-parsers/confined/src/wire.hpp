#pragma once
// The pipe between the confined reader and the program: every sink call of
// the reader as one record (an operation byte and its fields, bulk runs as
// their raw bytes after one count), replayed in the program into the real
// sink. The program trusts nothing of what arrives: counts are read in
// bounded batches and strings have a ceiling. Large runs of values and
// points travel through a ring of shared memory instead, the pipe carrying
// only their record: the program hands the sink the values where they lie,
// checks that each run lies where the last one ended, and copies whatever
// the sink checks (absent flags, a mesh's vertex indices) before it looks at
// them. A block of a grid's values that the file holds z fastest crosses
// the ring as the file holds it, and the program puts it in the grid's
// order where it lands. The reader's spans and events that the program's
// filter lets through travel as records of their own, where they happened
// among the sink's calls (see TraceForward). Runs that the file stores as
// they are do not cross at all: the reader names where they lie and the
// program reads them from the file itself (stored_reads.hpp).
//
// The pipe and the ring are in wire_pipe.hpp, the records' fields in
// wire_fields.hpp; each record's writing and replay lie side by side in
// wire_records*.hpp, the writing sink in writing_sink.cpp and the replay
// in wire_operations.cpp.
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"
#include "stored_reads.hpp"
#include "wire_pipe.hpp"

namespace oxa::parsers::confined::wire {

// The records' numbers.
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
  SharedPropertyRun = 34,
  SharedPoints = 35,
  SharedPrimitives = 36,
  StoredFile = 37,
  StoredValues = 38,
  StoredPoints = 39,
  EndOk = 40,
  EndError = 41,
  EndHeader = 42,
  StoredPrimitives = 43,
  ConstantPoints = 44,
  ZFastestBlock = 45,
  ZFastestPiece = 46,
  Event = 50,
  SpanEnter = 51,
  SpanExit = 52,
};

// The reader's sink in the confined process. Answers every call at once from
// what it has counted, as the in-memory form would.
std::unique_ptr<GeometrySink> make_writing_sink(Writer& writer);

// The stream's last record: the reader's parse succeeded, the reader's own
// error, or the header listing.
void write_end(Writer& writer);
void write_error(Writer& writer, const helper::Report& report);
void write_header(Writer& writer, const std::vector<FileHeaderEntry>& entries);

// The reader's spans and events, in the confined process: those of the
// reader's thread become records of the stream where they happen among the
// sink's calls, and are entered and emitted again in the program at that
// point of the replay, inside the program's spans of the moment (see
// `replay` and `read_header`). Events of other threads wait for the
// reader's thread's next record or for `flush`.
class TraceForward final : public helper::tracing::Sink, public helper::tracing::SpanObserver {
 public:
  // Installs itself as the process's tracing with the program's filter;
  // nothing, and nothing installed, for a filter that lets nothing through.
  static std::shared_ptr<TraceForward> install(Writer& writer, helper::tracing::Filter filter);
  explicit TraceForward(Writer& writer);

  void on_event(const helper::tracing::Event& event) override;
  void on_enter(const helper::tracing::Span& span) override;
  void on_exit(const helper::tracing::Span& span) override;
  // Before the stream's last record.
  void flush();

 private:
  bool on_reader_thread() const;
  Writer& w_;
  const std::thread::id reader_;
  std::mutex mutex_;
  std::vector<helper::tracing::Event> pending_;
};

// How a replay ended.
struct Finished {};                   // the reader's parse succeeded and every call was replayed
struct ReaderFailed { helper::Report report; };  // the reader's own error
struct SinkFailed { helper::Report report; };    // the program's sink refused a call
// A stored run failed as the read would have failed in the reader (a
// primitive past its vertices), or its file changed; the reader runs on.
struct RunFailed { helper::Report report; };
struct StreamEnded {};                // see Reader::end()
using ReplayEnd = std::variant<Finished, ReaderFailed, SinkFailed, RunFailed, StreamEnded>;

// `ring`: the program's mapping of the ring (kRingSize bytes), or nothing
// when the reader has none. `place`: where the reader's stored runs may
// lie; nothing when it may name none.
ReplayEnd replay(Reader& reader, GeometrySink& sink, char* ring = nullptr, const RunPlace* place = nullptr);

using HeaderEnd = std::variant<std::vector<FileHeaderEntry>, ReaderFailed, StreamEnded>;
HeaderEnd read_header(Reader& reader);

}  // namespace oxa::parsers::confined::wire
