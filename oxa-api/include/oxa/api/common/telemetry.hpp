#pragma once
// Installing the process's tracing output and its trace export.
//
// Export forms of the OpenTelemetry setting:
//   none          no export;
//   "file://DIR"  finished spans in Jaeger JSON trace files in DIR, one file
//                 per batch named "<service in lower case>-<unix seconds>.json",
//                 and the W3C trace context on every request made inside an
//                 exported span;
//   "otlp://..."  announced with "SETUP OTLP"; finished spans go to the
//                 collector at the same address with "http://" in place of
//                 "otlp://", one OTLP/gRPC Export call per batch over
//                 cleartext HTTP/2, and the W3C trace context on every
//                 request made inside an exported span. An address that does
//                 not parse is named on standard error and nothing is
//                 exported; a collector that fails changes nothing else;
//   anything else "Incompatible opentelemetry setup: <setting>", no export.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oxa/helper/tracing.hpp"

namespace oxa::api {

struct ParsedDirectives {
  helper::tracing::Filter filter;
  // One "ignoring `<directive>`: <reason>" line per directive left out.
  std::string notes;
};

// The filter from a variable's value: the whole value lower-cased, each
// directive that does not parse left out with a note, the rest applied.
ParsedDirectives parse_filter_directives(std::string_view value);

// Where the OTLP export sends: host and port of an "http://host[:port][/...]"
// address (IPv6 hosts in brackets; no port means 80).
struct CollectorAddress {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const CollectorAddress&, const CollectorAddress&) = default;
};
// The address, or why it cannot be used.
std::expected<CollectorAddress, std::string> collector_address(std::string_view endpoint);

// Installs the process-wide tracing sink, once per process: the filter from
// the directives in the variable `filter_variable` ("off" when it is unset or
// not UTF-8; notes on skipped directives go to standard error), one line per
// event on standard output (colours off when NO_COLOR is set and not empty),
// plus `extra_sink`, and the export chosen by `opentelemetry`. Returns false
// when a sink was installed already (nothing changes then).
bool setup_telemetry(const std::string& filter_variable, const std::optional<std::string>& opentelemetry,
                     const std::string& service_name, std::shared_ptr<helper::tracing::Sink> extra_sink = nullptr);

// Where the "file://" export writes, when it is on (for tests).
std::optional<std::filesystem::path> span_export_directory();

}  // namespace oxa::api
