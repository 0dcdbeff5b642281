#pragma once
// Installing the process's tracing output and its trace export.
//
// Export forms of the OpenTelemetry setting:
//   none          no export;
//   "file://DIR"  one small JSON file per client request span in DIR, and
//                 the W3C trace context on every request made inside a span;
//   "otlp://..."  announced with "SETUP OTLP" but not exported: this build
//                 has no OTLP exporter, which it says on standard error;
//   anything else "Incompatible opentelemetry setup: <setting>", no export.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "oxa/helper/tracing.hpp"

namespace oxa::api {

// Installs the process-wide tracing sink, once per process: the filter from
// the directives in the variable `filter_variable` ("off" when it is unset,
// not UTF-8 or not valid), events on standard error (colours off when
// NO_COLOR is set and not empty), plus `extra_sink`, and the export chosen by
// `opentelemetry`. Returns false when a sink was installed already (nothing
// changes then).
bool setup_telemetry(const std::string& filter_variable, const std::optional<std::string>& opentelemetry,
                     const std::string& service_name, std::shared_ptr<helper::tracing::Sink> extra_sink = nullptr);

// Where the "file://" export writes, when it is on (for tests).
std::optional<std::filesystem::path> span_export_directory();

}  // namespace oxa::api
