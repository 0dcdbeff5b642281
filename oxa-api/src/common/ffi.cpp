/*
 * Prepares error reporting and telemetry once per process and renders reports for the terminal.
 * ensure_reporting() reaches run_setup() through a once flag; the setup picks the theme, installs
 * the terminate handler, sets up telemetry and then marks the shared cell as filled. The theme and
 * the filled mark are atomics, so they can be read without a lock.
 */
#include "oxa/api/common/ffi.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "oxa/api/common/telemetry.hpp"
#include "telemetry_internal.hpp"

namespace oxa::api {
namespace {

namespace tracing = helper::tracing;

// Accepts every event, records nothing.
class InactiveSink final : public tracing::Sink {
 public:
  void on_event(const tracing::Event&) override {}
};

struct OnceCell {
  // If the setup throws, std::call_once leaves the flag unset and a later call tries again.
  std::once_flag once;
  std::atomic<bool> filled{false};
  std::unique_ptr<TelemetryExecutor> runtime;  // kept until the process ends
};

OnceCell& cell() {
  // Never destroyed: the runtime's thread keeps running until the process ends.
  static OnceCell* c = new OnceCell;
  return *c;
}

std::atomic<ReportTheme> theme{ReportTheme::Coloured};

std::string style(const char* code, const std::string& text) {
  if (report_theme() == ReportTheme::Plain) return text;
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

// Unexpected internal errors end the process after one report in the theme.
[[noreturn]] void report_unexpected() {
  std::string what = "unknown failure";
  // std::terminate can also run with no exception in flight, for example when a joinable
  // std::thread is destroyed; the default text then stays.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s %s\n", style("1;31", "The application stopped on an internal error:").c_str(),
               style("31", what).c_str());
  std::abort();
}

void run_setup() {
  std::optional<std::string> opentelemetry = unicode_env("OPENTELEMETRY");
  std::unique_ptr<TelemetryExecutor> runtime;
  if (opentelemetry) {
    try {
      runtime = std::make_unique<TelemetryExecutor>();
    } catch (const std::system_error&) {
      // Tracing is still set up, without a thread for export.
    }
  }
  theme = unicode_env("NO_COLOR") ? ReportTheme::Plain : ReportTheme::Coloured;
  std::set_terminate(report_unexpected);

  // The executor is made current only while the telemetry is set up; afterwards the previous one
  // is put back.
  TelemetryExecutor* previous = current_telemetry_executor;
  if (runtime) current_telemetry_executor = runtime.get();
  setup_telemetry("LOGGING", opentelemetry, "OXA-CLIENT", std::make_shared<InactiveSink>());
  current_telemetry_executor = previous;

  // The runtime is stored before `filled` is set, so that telemetry_thread_running(), which tests
  // `filled` first, does not read the pointer while it is being written.
  cell().runtime = std::move(runtime);
  cell().filled = true;
}

}  // namespace

ReportTheme report_theme() { return theme.load(); }

std::string render_report(const helper::Report& report) {
  auto chain = report.chain();
  std::string out = style("1;31", chain.empty() ? std::string() : chain.front());
  if (chain.size() > 1) {
    out += "\n\n" + style("1", "Caused by:");
    // The first message is the headline and the causes are numbered from 0: a chain of A, B, C
    // prints A, then "0: B" and "1: C".
    for (std::size_t i = 1; i < chain.size(); ++i)
      out += fmt::format("\n   {}: {}", i - 1, style("31", chain[i]));
  }
  const auto& where = report.location();
  out += "\n\n" + style("2", "Location:") + "\n   " +
         style("35", fmt::format("{}:{}", where.file_name(), where.line()));
  return out;
}

void init_reporting_once() { std::call_once(cell().once, run_setup); }

bool reporting_initialised() { return cell().filled.load(); }

void ensure_reporting() {
  if (reporting_initialised()) return;
  // A failed setup is printed and swallowed, so the caller carries on without reporting.
  try {
    init_reporting_once();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to initialize logging due to panic: Panic: '%s'\n", e.what());
  } catch (...) {
    std::fputs("Failed to initialize logging due to panic: Panic: ''\n", stderr);
  }
}

bool telemetry_thread_running() { return cell().filled && cell().runtime != nullptr; }

}  // namespace oxa::api
