// The replay of the stream in the program, the stream's ends and the
// reader's spans and events forwarded; the records are in wire_records*.hpp.
#include <array>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "wire_records.hpp"
#include "wire_records_geometry.hpp"
#include "wire_records_grids.hpp"
#include "wire_records_stored.hpp"
#include "wire_records_values.hpp"

namespace oxa::parsers::confined::wire {
namespace {

// ==== the replay's lists ====

// Each record's replay by its number; nothing for a number that is none of
// `Records`.
template <class State, class... Records>
struct ReplayTable {
  using Fn = helper::Result<void> (*)(State&);
  // There is a slot for each of the 256 values of a byte, so `find` can index the table with
  // whatever number arrives. Slots that no record in the list fills stay null, and callers test
  // for that.
  static constexpr std::array<Fn, 256> kByOp = [] {
    std::array<Fn, 256> table{};
    ((table[static_cast<std::uint8_t>(Records::op)] = &Records::replay), ...);
    return table;
  }();
  static Fn find(Op op) { return kByOp[static_cast<std::uint8_t>(op)]; }
};

using GeometryRecords =
    ReplayTable<Replaying, StartRecord, SetNameRecord, CreateRecord, PropertyValueRecord, PropertyRunRecord,
                SharedPropertyRunRecord, ZFastestBlockRecord, ZFastestPieceRecord, PropertyTextRecord, PointRecord,
                PointsRecord, SharedPointsRecord, ReserveRecord, PrimitiveRecord, PrimitivesRecord,
                SharedPrimitivesRecord, StoredFileRecord, StoredValuesRecord, StoredPointsRecord, ConstantPointsRecord,
                StoredPrimitivesRecord, ElevationRecord, RegionFlagsRecord, NodeFlagsRecord, FindSplitFaceRecord,
                SplitFaceRecord, SplitNodeRecord>;
using TraceRecords = ReplayTable<TraceReplay, EventRecord, SpanEnterRecord, SpanExitRecord>;

// Whether `op` is a trace record; it has been read then, unless the stream
// turned out damaged.
bool take_trace(TraceReplay& trace, Op op) {
  // A null entry means the byte belongs to some other record; nothing more has been read then, so
  // the caller can still look `op` up elsewhere.
  const auto replay = TraceRecords::find(op);
  if (!replay) return false;
  // The result can be dropped because the trace replays report trouble only by marking the reader
  // damaged, which the callers check next.
  static_cast<void>(replay(trace));
  return true;
}

// ==== the replay in the program ====

ReplayEnd run_replay(Reader& r, GeometrySink& sink, char* ring, const RunPlace* place) {
  Replaying state(r, sink, ring, place);
  TraceReplay trace;
  trace.attach(r);
  while (true) {
    const auto op = static_cast<Op>(r.u8());
    // A failed read yields a zero byte, so `op` means nothing until the reader is known to be ok.
    if (!r.ok()) return StreamEnded{};
    // Trace records are taken before the check on an open block, so the reader's events may arrive
    // between two pieces of it.
    if (take_trace(trace, op)) {
      if (!r.ok()) return StreamEnded{};
      continue;
    }
    helper::Result<void> done;
    // A block given z fastest is whole before anything else is pushed.
    if (state.z_block && op != Op::ZFastestPiece) {
      r.damaged("a block of values left unfinished");
      return StreamEnded{};
    }
    if (const auto replay = GeometryRecords::find(op)) {
      done = replay(state);
    } else if (op == Op::EndOk) {
      return Finished{};
    } else if (op == Op::EndError) {
      auto report = get_report(r);
      if (!r.ok()) return StreamEnded{};
      return ReaderFailed{std::move(report)};
    } else {
      r.damaged(fmt::format("an unknown record {}", static_cast<int>(op)));
    }
    // The order matters: a replay that finds damage returns success, so the reader's state is
    // asked first, then the sink's refusal, then a failed read of a stored run.
    if (!r.ok()) return StreamEnded{};
    if (!done) return SinkFailed{std::move(done.error())};
    if (state.run_failed) return RunFailed{std::move(*state.run_failed)};
  }
}

}  // namespace

// ==== the stream's ends ====

void write_end(Writer& w) { put_op(w, Op::EndOk); }

// Both `run_replay` and `read_header` accept this record as an end. It may sit in the writer's
// buffer until the next flush.
void write_error(Writer& w, const helper::Report& report) {
  put_op(w, Op::EndError);
  put_report(w, report);
}

void write_header(Writer& w, const std::vector<FileHeaderEntry>& entries) {
  put_op(w, Op::EndHeader);
  put_header_entries(w, entries);
}

HeaderEnd read_header(Reader& r) {
  TraceReplay trace;
  trace.attach(r);
  // Trace records may precede the header's end. The loop stops at the first other record, whose
  // number is then left in `op`, or as soon as the reader is no longer ok.
  auto op = static_cast<Op>(r.u8());
  while (r.ok() && take_trace(trace, op) && r.ok()) op = static_cast<Op>(r.u8());
  if (!r.ok()) return StreamEnded{};
  if (op == Op::EndError) {
    auto report = get_report(r);
    if (!r.ok()) return StreamEnded{};
    return ReaderFailed{std::move(report)};
  }
  if (op != Op::EndHeader) {
    r.damaged(fmt::format("an unknown record {}", static_cast<int>(op)));
    return StreamEnded{};
  }
  auto entries = get_header_entries(r);
  if (!r.ok()) return StreamEnded{};
  return entries;
}

ReplayEnd replay(Reader& reader, GeometrySink& sink, char* ring, const RunPlace* place) {
  return run_replay(reader, sink, ring, place);
}

// ==== the reader's spans and events, forwarded ====

std::shared_ptr<TraceForward> TraceForward::install(Writer& writer, tracing::Filter filter) {
  // With tracing off nothing is installed and the caller gets a null pointer.
  if (filter.max_level() == tracing::Level::Off) return nullptr;
  auto forward = std::make_shared<TraceForward>(writer);
  tracing::set_span_observer(forward);
  tracing::install(forward, std::move(filter));
  return forward;
}

// The constructing thread is remembered as the reader's, so `install` has to be called on the
// thread that writes the stream.
TraceForward::TraceForward(Writer& writer) : w_(writer), reader_(std::this_thread::get_id()) {}

bool TraceForward::on_reader_thread() const { return std::this_thread::get_id() == reader_; }

void TraceForward::on_event(const tracing::Event& event) {
  // The writer has no lock, so other threads only queue their events here; the reader's thread
  // writes them out before its next event or span record.
  if (!on_reader_thread()) {
    const std::lock_guard lock(mutex_);
    pending_.push_back(event);
    return;
  }
  flush();
  EventRecord::write(w_, event);
}

// Spans nest per thread: only the reader's thread's are its stream's.
void TraceForward::on_enter(const tracing::Span& span) {
  if (!on_reader_thread()) return;
  flush();
  SpanEnterRecord::write(w_, span);
}

void TraceForward::on_exit(const tracing::Span&) {
  if (!on_reader_thread()) return;
  flush();
  SpanExitRecord::write(w_);
}

void TraceForward::flush() {
  // The queue is swapped out under the lock and written after it is released, so a write that
  // blocks on a full pipe does not hold up threads queuing events.
  std::vector<tracing::Event> pending;
  {
    const std::lock_guard lock(mutex_);
    pending.swap(pending_);
  }
  for (const auto& event : pending) EventRecord::write(w_, event);
}

}  // namespace oxa::parsers::confined::wire
