// The reader program with one misbehaviour, chosen by OXA_READER_FAULT and
// made once the process is confined: "abort", "segv", "hang", "partial" (a
// point set started and two points sent, then abort), "garbage" (bytes that
// are no record, then a clean exit), "memory"
// (C++ allocations until refused), "malloc" (one C allocation refused, then
// the reader runs), "open:<path>", "create:<path>", "socket", "tunables:<text>"
// (GLIBC_TUNABLES is exactly the text), "pids" (a geometry named after the
// parent's and the process's own pid, then a clean end), "ring-place" and
// "ring-length" (a point set whose points are announced in the shared ring
// away from where the last run ended, or longer than a run may be),
// "ring-mesh" (triangles announced in the ring into a point set), "setup" (the
// report and the exit of a process that could not set itself up), "tracing"
// (a geometry named after the tracing filter the process was given),
// "span-unentered" and "event-level" (a span left that was never entered, an
// event of a level that does not exist), "stored-..." (points said to lie
// in a file they cannot be read from, see below), "block-..." (a grid's
// block of values given z fastest that no reader sends, see below). A probe exits
// with 41 when the process could do what it tried and 42 when it was refused.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "oxa/geometry/collection.hpp"
#include "oxa/parsers/confined/request.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/confined/confined_error.hpp"
#include "oxa/parsers/confined/reader_program.hpp"
#include "wire.hpp"

namespace {

[[noreturn]] void probe(bool allowed) { ::_exit(allowed ? 41 : 42); }

void misbehave(const std::filesystem::path& root) {
  const char* fault = std::getenv("OXA_READER_FAULT");
  if (!fault) return;
  const std::string f(fault);
  if (f == "abort") std::abort();
  if (f == "segv") {
    std::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (f == "hang")
    while (true) ::pause();
  if (f == "partial") {
    namespace wire = oxa::parsers::confined::wire;
    wire::Writer out(3);
    auto sink = wire::make_writing_sink(out);
    auto collection = sink->start_geometry(oxa::geometry::GeometryDescription{"partial", {}, {}}, {});
    auto points = (*collection)->create_pointset({}, std::nullopt);
    static_cast<void>((*points)->push_point({1, 2, 3}));
    static_cast<void>((*points)->push_point({4, 5, 6}));
    out.flush();
    std::abort();
  }
  if (f == "pids") {
    namespace wire = oxa::parsers::confined::wire;
    wire::Writer out(3);
    auto sink = wire::make_writing_sink(out);
    const std::string name = std::to_string(::getppid()) + " " + std::to_string(::getpid());
    auto collection = sink->start_geometry(oxa::geometry::GeometryDescription{name, {}, {}}, {});
    auto points = (*collection)->create_pointset({}, std::nullopt);
    static_cast<void>((*points)->push_point({1, 2, 3}));
    out.u8(static_cast<std::uint8_t>(wire::Op::EndOk));
    ::_exit(out.flush() ? 0 : 3);
  }
  if (f == "tracing") {
    namespace wire = oxa::parsers::confined::wire;
    wire::Writer out(3);
    auto sink = wire::make_writing_sink(out);
    const std::string name = oxa::helper::tracing::installed_filter().to_string();
    auto collection = sink->start_geometry(oxa::geometry::GeometryDescription{name, {}, {}}, {});
    auto points = (*collection)->create_pointset({}, std::nullopt);
    static_cast<void>((*points)->push_point({1, 2, 3}));
    out.u8(static_cast<std::uint8_t>(wire::Op::EndOk));
    ::_exit(out.flush() ? 0 : 3);
  }
  if (f == "span-unentered" || f == "event-level") {
    namespace wire = oxa::parsers::confined::wire;
    wire::Writer out(3);
    if (f == "span-unentered") {
      out.u8(static_cast<std::uint8_t>(wire::Op::SpanExit));
    } else {
      out.u8(static_cast<std::uint8_t>(wire::Op::Event));
      out.u8(9);
      out.str("oxa_parsers::netcdf");
      out.str("loud");
      out.u64(0);
    }
    out.u8(static_cast<std::uint8_t>(wire::Op::EndOk));
    ::_exit(out.flush() ? 0 : 3);
  }
  if (f == "ring-mesh") {
    namespace wire = oxa::parsers::confined::wire;
    wire::Writer out(3);
    auto sink = wire::make_writing_sink(out);
    auto collection = sink->start_geometry(oxa::geometry::GeometryDescription{"ring", {}, {}}, {});
    static_cast<void>((*collection)->create_pointset({}, std::nullopt));
    out.u8(static_cast<std::uint8_t>(wire::Op::SharedPrimitives));
    out.u64(1);
    out.u64(0);
    out.u8(static_cast<std::uint8_t>(wire::Op::EndOk));
    ::_exit(out.flush() ? 0 : 3);
  }
  if (f == "ring-place" || f == "ring-length") {
    namespace wire = oxa::parsers::confined::wire;
    wire::Writer out(3);
    auto sink = wire::make_writing_sink(out);
    auto collection = sink->start_geometry(oxa::geometry::GeometryDescription{"ring", {}, {}}, {});
    static_cast<void>((*collection)->create_pointset({}, std::nullopt));
    out.u8(static_cast<std::uint8_t>(wire::Op::SharedPoints));
    out.u64(f == "ring-place" ? 1 : wire::kMaxSharedRun);
    out.u64(f == "ring-place" ? wire::kRingAlign : 0);
    out.u8(static_cast<std::uint8_t>(wire::Op::EndOk));
    ::_exit(out.flush() ? 0 : 3);
  }
  if (f.starts_with("block-")) {
    // A voxet's block of 64 x 64 x 16 floats given z fastest: "block-place"
    // (its first piece announced past x = 0), "block-unfinished" (the read
    // ends before its pieces), "block-extent" (larger than the program
    // holds), "block-outside" (into a point set).
    namespace wire = oxa::parsers::confined::wire;
    namespace g = oxa::geometry;
    wire::Writer out(3);
    auto sink = wire::make_writing_sink(out);
    auto collection = sink->start_geometry(g::GridDescription{"block", {}, {}, false}, {});
    if (f == "block-outside") {
      static_cast<void>((*collection)->create_pointset({}, std::nullopt));
    } else {
      const auto orientation = g::GridOrientation::create({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
      static_cast<void>(
          (*collection)->create_voxet({{0, 0, 0}, {64, 64, 16}}, *orientation, std::nullopt, std::nullopt, {}, {}));
    }
    out.u8(static_cast<std::uint8_t>(wire::Op::ZFastestBlock));
    out.u64(0);
    out.u8(static_cast<std::uint8_t>(g::PropertyType::Float32));
    out.u8(0);
    out.u64(f == "block-extent" ? std::uint64_t{1} << 20 : 64);
    out.u64(64);
    out.u64(16);
    out.u8(0);
    out.u8(0);
    if (f == "block-place") {
      out.u8(static_cast<std::uint8_t>(wire::Op::ZFastestPiece));
      for (const std::uint64_t field : {1, 63, 0, 1, 0}) out.u64(field);
    }
    out.u8(static_cast<std::uint8_t>(wire::Op::EndOk));
    ::_exit(out.flush() ? 0 : 3);
  }
  if (f.starts_with("stored-")) {
    // A point set whose points are said to lie in a file: "stored-outside"
    // ("../grid.nc"), "stored-absolute" ("/etc/hostname"), "stored-replaced"
    // (grid.nc with another inode), "stored-past-end" (a run past the end of
    // grid.nc), "stored-unnamed" (a run in a file not named), "stored-ints"
    // (points of integers), "stored-constant" (more points of one constant
    // than a file may declare).
    namespace wire = oxa::parsers::confined::wire;
    wire::Writer out(3);
    auto sink = wire::make_writing_sink(out);
    auto collection = sink->start_geometry(oxa::geometry::GeometryDescription{"stored", {}, {}}, {});
    static_cast<void>((*collection)->create_pointset({}, std::nullopt));
    if (f == "stored-constant") {
      out.u8(static_cast<std::uint8_t>(wire::Op::ConstantPoints));
      for (int k = 0; k < 3; ++k) out.f64(1.0);
      out.u64(oxa::geometry::kMaxConstantPoints + 1);
      out.u8(static_cast<std::uint8_t>(wire::Op::EndOk));
      ::_exit(out.flush() ? 0 : 3);
    }
    struct stat st {};
    static_cast<void>(::stat((root / "grid.nc").c_str(), &st));
    const std::string name = f == "stored-outside"    ? "../grid.nc"
                             : f == "stored-absolute" ? "/etc/hostname"
                                                      : "grid.nc";
    if (f != "stored-unnamed") {
      out.u8(static_cast<std::uint8_t>(wire::Op::StoredFile));
      out.str(name);
      out.u64(st.st_dev);
      out.u64(f == "stored-replaced" ? st.st_ino + 1 : st.st_ino);
    }
    out.u8(static_cast<std::uint8_t>(wire::Op::StoredPoints));
    out.u32(0);
    out.u8(static_cast<std::uint8_t>(f == "stored-ints" ? oxa::helper::StoredNumber::Int32
                                                        : oxa::helper::StoredNumber::Float64));
    out.u8(0);
    out.u64(f == "stored-past-end" ? static_cast<std::uint64_t>(st.st_size) - 16 : 0);
    out.u64(1);
    out.u8(0);
    out.u8(static_cast<std::uint8_t>(wire::Op::EndOk));
    ::_exit(out.flush() ? 0 : 3);
  }
  if (f == "setup") {
    namespace confined = oxa::parsers::confined;
    confined::wire::Writer out(3);
    confined::wire::write_error(out, oxa::helper::Report::from(confined::ConfinedError(
                                         confined::confined_error::CannotConfine{"the test refused its set-up"})));
    out.flush();
    ::_exit(confined::exit_status::kSetup);
  }
  if (f == "garbage") {
    const char bytes[] = "\xee\x01\x02";
    static_cast<void>(::write(3, bytes, sizeof bytes));
    ::_exit(0);
  }
  if (f == "memory") {
    std::vector<char*> held;
    while (true) {
      char* block = new char[std::size_t{64} << 20];
      std::memset(block, 1, 4096);
      held.push_back(block);
    }
  }
  if (f == "malloc") {
    void* p = std::malloc(std::size_t{3} << 30);
    if (p) std::free(p);
    return;
  }
  if (f.starts_with("open:")) {
    const int fd = ::open(f.c_str() + 5, O_RDONLY | O_CLOEXEC);
    probe(fd >= 0);
  }
  if (f.starts_with("create:")) {
    const int fd = ::open(f.c_str() + 7, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    probe(fd >= 0);
  }
  if (f.starts_with("tunables:")) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    probe(tunables && f.substr(9) == tunables);
  }
  if (f == "socket") {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    probe(fd >= 0);
  }
}

}  // namespace

int main(int argc, char** argv) { return oxa::parsers::confined::run_reader_host(argc, argv, misbehave); }
