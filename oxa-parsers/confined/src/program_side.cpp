// The program's side of a confined read (confined_reader.hpp): a request
// handed to a reader server and its stream replayed into the caller's sink.
// The reader program's side is reader_program.cpp.
#include "oxa/parsers/confined/confined_reader.hpp"

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "children.hpp"
#include "classify.hpp"
#include "reaper.hpp"
#include "rings.hpp"
#include "servers.hpp"
#include "spawning.hpp"
#include "stop.hpp"
#include "wire.hpp"

namespace oxa::parsers::confined {
namespace {

using namespace program_side;

std::string file_context(const std::string& file_name) {
  return fmt::format("Failed to read \"{}\" in the confined reader", file_name);
}

// Gets a server, waits until it serves and asks it for a child to do the request. There are at
// most two attempts: a server that ended on attempt 0 is forgotten and another is got, and one
// that ends on attempt 1 gives NotStarted with how it ended. A silent server fails at once, as
// another attempt could wait the whole limit again.
helper::Result<std::unique_ptr<Child>> start(Task task, const ReaderRequest& reader,
                                             const std::filesystem::path& root, const std::string& file_name,
                                             const ConfinementSettings& settings, const MemoryCeiling& ceiling) {
  auto program = find_reader_program(settings);
  if (!program) return std::unexpected(std::move(program.error()));
  // Called for its one-time warning. The result is not used, so a kernel without Landlock does not
  // stop the read.
  folder_confinement_available();
  Request request{task, reader, root, file_name, ceiling.bytes, helper::tracing::installed_filter(),
                  reader_environment(), helper::tracing::scope_level()};
  reaper().collect();
  // Encoded once, before the loop, so a second attempt sends the same bytes.
  const std::string body = encode_request(request);
  // A server found ended is replaced once; a new one that ends before it
  // answers is named with how it ended.
  for (int attempt = 0;; ++attempt) {
    auto server = servers().get(*program, request.environment);
    if (!server) return std::unexpected(std::move(server.error()));
    bool gone = false;
    // A server that starts on a busy machine may take longer than a reader
    // may go without progress; its answer is not the reader's progress.
    const auto answer_limit = std::max<std::chrono::milliseconds>(settings.time_limit, kServerAnswerLimit);
    // The larger limit applies: a short time_limit does not cut off a server that is still
    // starting, and a long one extends the wait.
    const auto started = (*server)->wait_until_serving(answer_limit);
    if (started == Server::Start::Silent)
      return std::unexpected(stop(confined_error::NotStarted{program->string(), "the reader server did not answer"}));
    if (started == Server::Start::Serving) {
      // A header listing sends no runs.
      auto child = ask(*server, body, task == Task::Parse ? rings().take() : nullptr, answer_limit, gone);
      // With gone still false the outcome of ask is final. With gone true it is dropped and the
      // server is treated as ended.
      if (!gone) return child;
    }
    servers().forget(*server);
    if (attempt > 0)
      return std::unexpected(stop(confined_error::NotStarted{program->string(), (*server)->how_it_ended()}));
  }
}

}  // namespace

// Clears the reaper, which holds the children of completed reads, before it stops the servers.
void stop_reader_servers() {
  reaper().clear();
  servers().stop_all();
}

// Gets a server ahead of the first read, with the same program and environment that start uses.
// Unlike start it makes one attempt only.
helper::Result<void> start_reader_servers(const ConfinementSettings& settings, bool until_serving) {
  auto program = find_reader_program(settings);
  if (!program) return std::unexpected(std::move(program.error()));
  auto server = servers().get(*program, reader_environment());
  if (!server) return std::unexpected(std::move(server.error()));
  // Success here means only that a server was got. Whether it serves is found out by the wait in
  // start.
  if (!until_serving) return {};
  switch ((*server)->wait_until_serving(std::max<std::chrono::milliseconds>(settings.time_limit, kServerAnswerLimit))) {
    case Server::Start::Serving: return {};
    case Server::Start::Silent:
      return std::unexpected(stop(confined_error::NotStarted{program->string(), "the reader server did not answer"}));
    case Server::Start::Ended: break;
  }
  // An ended server is dropped from servers() before the error is returned; the local handle is
  // still needed to tell how it ended.
  servers().forget(*server);
  return std::unexpected(stop(confined_error::NotStarted{program->string(), (*server)->how_it_ended()}));
}

// The static local is set once per process, so later calls repeat neither the system call nor the
// warning, and concurrent first calls wait for one result.
bool folder_confinement_available() {
  static const bool available = [] {
    // With a null attribute, size 0 and the version flag, the call creates no ruleset and returns
    // the highest ABI version supported. A result of 1 or more means available; -1, as on a kernel
    // without Landlock, leads to the warning.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
      const std::string text =
          ConfinedError(confined_error::CannotConfine{
                            "this kernel offers no Landlock; the reader runs under its memory and time limits only"})
              .to_string();
      std::fprintf(stderr, "%s\n", text.c_str());
      helper::tracing::emit(helper::tracing::Level::Warn, "oxa_parsers::confined", text, {});
    }
    return abi >= 1;
  }();
  return available;
}

// Replays the child's stream into the sink as it arrives, so the sink may already have received
// part of the geometry when an error is returned.
helper::Result<void> ConfinedReader::parse(const std::filesystem::path& root, const std::string& file_name,
                                           GeometrySink& sink) const {
  // Worked out once, so that classify judges the child's end by the same ceiling the request
  // carried.
  const MemoryCeiling ceiling = memory_ceiling(settings_);
  auto child = start(Task::Parse, request_, root, file_name, settings_, ceiling);
  if (!child) return std::unexpected(std::move(child.error().context(file_context(file_name))));
  wire::Reader reader((*child)->read_end(), settings_.time_limit);
  // The runs the reader names lie in the file asked for or beside it.
  const wire::RunPlace place{root, file_name};
  auto end = wire::replay(reader, sink, (*child)->ring(), &place);
  if (std::holds_alternative<wire::Finished>(end)) {
    // After Finished the result is complete, so the child goes to the reaper and the caller does
    // not wait for it to exit.
    reaper().add(std::move(*child));
    return {};
  }
  // The reader, which does not know, would read on.
  helper::Report* ended_here = nullptr;
  // ended_here points into end, so end must stay alive and unchanged until the report is moved
  // out.
  if (auto* refused = std::get_if<wire::SinkFailed>(&end)) ended_here = &refused->report;
  if (auto* failed_run = std::get_if<wire::RunFailed>(&end)) ended_here = &failed_run->report;
  if (ended_here) {
    (*child)->kill();
    (*child)->wait(settings_.time_limit);
    return std::unexpected(std::move(*ended_here));
  }
  // Only StreamEnded and ReaderFailed are told apart here: a stream that broke off gives false, a
  // reader that reported its own failure gives true.
  const bool finished = !std::holds_alternative<wire::StreamEnded>(end);
  auto* failed = std::get_if<wire::ReaderFailed>(&end);
  // A cause found by classify takes precedence over the reader's own report, which is passed in
  // and returned only when no cause is found.
  if (auto cause = classify(**child, reader.end(), reader.damage(), settings_, ceiling, finished,
                            failed ? &failed->report : nullptr))
    return std::unexpected(std::move(cause->context(file_context(file_name))));
  if (failed) return std::unexpected(std::move(failed->report));
  return {};
}

// Takes the same path as parse up to the stream, but without a ring or a sink: read_header gathers
// the entries and they are returned together.
helper::Result<std::vector<FileHeaderEntry>> confined_header(FileFormat format, const std::filesystem::path& root,
                                                             const std::string& file_name, GeometryType requested,
                                                             const ConfinementSettings& settings) {
  const MemoryCeiling ceiling = memory_ceiling(settings);
  auto child = start(Task::Header, {format, {{}, requested}}, root, file_name, settings, ceiling);
  if (!child) return std::unexpected(std::move(child.error().context(file_context(file_name))));
  wire::Reader reader((*child)->read_end(), settings.time_limit);
  auto end = wire::read_header(reader);
  if (auto* entries = std::get_if<std::vector<FileHeaderEntry>>(&end)) {
    auto listed = std::move(*entries);
    // As in parse, a complete answer leaves the child to the reaper.
    reaper().add(std::move(*child));
    return listed;
  }
  const bool finished = !std::holds_alternative<wire::StreamEnded>(end);
  auto* failed = std::get_if<wire::ReaderFailed>(&end);
  // The same precedence as in parse: the cause from classify, with the file named, comes before
  // the reader's own report.
  if (auto cause = classify(**child, reader.end(), reader.damage(), settings, ceiling, finished,
                            failed ? &failed->report : nullptr))
    return std::unexpected(std::move(cause->context(file_context(file_name))));
  if (failed) return std::unexpected(std::move(failed->report));
  return std::move(std::get<std::vector<FileHeaderEntry>>(end));
}

}  // namespace oxa::parsers::confined

