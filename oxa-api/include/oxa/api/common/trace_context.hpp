#pragma once
// W3C trace-context headers for outgoing requests.
//
// The tracing facade carries no OpenTelemetry context of its own: when trace
// export is set up, it installs a provider of the current span's context;
// without one (export off, as in the desktop application) requests leave
// unchanged.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxa/network_helper/grpc.hpp"

namespace oxa::api {

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  bool sampled = false;
  std::vector<std::pair<std::string, std::string>> trace_state;  // key=value entries in order

  // Trace id and span id both non-zero.
  bool is_valid() const;
};

using SpanContextProvider = std::function<std::optional<SpanContext>()>;

// Installs (or, with an empty function, removes) the provider of the current span's context.
void set_span_context_provider(SpanContextProvider provider);

// Sets traceparent and tracestate for a valid context, replacing headers of the same names.
void inject_span_context(const SpanContext& context, network_helper::Metadata& headers);

// The request with the current span's trace context; unchanged without a valid one.
network_helper::Request inject_trace_context(network_helper::Request request);

}  // namespace oxa::api
