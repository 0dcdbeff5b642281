/*
 * Turns the way a stream and its process ended into one error, or none, testing the likeliest root
 * cause before its symptoms: a process out of memory may also leave a damaged stream, and is then
 * reported as out of memory.
 */
#include "classify.hpp"

#include <signal.h>
#include <sys/wait.h>

#include "serving.hpp"
#include "stop.hpp"

namespace oxa::parsers::confined::program_side {

std::optional<helper::Report> classify(Child& child, wire::ReadEnd end, const std::string& damage,
                                       const ConfinementSettings& settings, const MemoryCeiling& ceiling,
                                       bool stream_finished, const helper::Report* own) {
  if (end == wire::ReadEnd::Quiet) {
    child.kill();
    child.wait(settings.time_limit);
    return stop(confined_error::TimeLimit{settings.time_limit});
  }
  if (end == wire::ReadEnd::Damaged) child.kill();
  const int status = child.wait(settings.time_limit);
  // After damage, SIGKILL is the expected result of the kill above and says nothing of the cause;
  // another signal, such as SIGSEGV, explains the damage and is reported instead.
  if (WIFSIGNALED(status) && !(end == wire::ReadEnd::Damaged && WTERMSIG(status) == SIGKILL))
    return stop(confined_error::Signal{WTERMSIG(status)});
  if (WIFEXITED(status) && WEXITSTATUS(status) == exit_status::kMemory)
    return stop(confined_error::MemoryLimit{ceiling.bytes, ceiling.source});
  if (end == wire::ReadEnd::Damaged) return stop(confined_error::DamagedOutput{damage});
  if (WIFEXITED(status) && WEXITSTATUS(status) == exit_status::kSetup && own) return *own;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return stop(confined_error::ExitStatus{WEXITSTATUS(status)});
  if (!stream_finished) return stop(confined_error::DamagedOutput{"it ended before its last record"});
  return std::nullopt;
}

}  // namespace oxa::parsers::confined::program_side
