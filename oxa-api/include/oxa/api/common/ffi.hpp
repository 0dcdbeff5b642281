#pragma once
// The one-time set-up of error reports and telemetry that the connect
// operation runs when its settings ask for it.
#include <string>

#include "oxa/helper/report.hpp"

namespace oxa::api {

enum class ReportTheme { Coloured, Plain };

// The theme reports are printed in: plain once the set-up saw NO_COLOR
// (whatever its value), coloured otherwise and before the set-up.
ReportTheme report_theme();
// A report as the installed handler prints it: the chain of messages, then
// the place it was raised, in the theme's styles.
std::string render_report(const helper::Report& report);

// Runs once per process: reads OPENTELEMETRY, then NO_COLOR; installs the
// report theme and a handler for unexpected internal errors; starts the
// telemetry thread when OPENTELEMETRY is set; calls setup_telemetry with
// "LOGGING", the setting, "OXA-CLIENT" and a sink that records nothing.
// Concurrent callers wait for the first; later calls return at once.
void init_reporting_once();
// Whether the set-up has completed.
bool reporting_initialised();
// The guard the connect operation uses: runs the set-up unless it has run,
// and turns an unexpected failure into one line on standard error
// ("Failed to initialize logging due to panic: Panic: '<message>'").
void ensure_reporting();
// Whether the telemetry thread exists (OPENTELEMETRY was set at the set-up).
bool telemetry_thread_running();

}  // namespace oxa::api
