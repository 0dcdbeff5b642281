/*
 * Sends the current span's identity along with outgoing requests as the W3C traceparent and
 * tracestate headers, read from one process-wide provider callback that a mutex guards.
 */
#include "oxa/api/common/trace_context.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace oxa::api {
namespace {

std::mutex provider_mutex;
SpanContextProvider provider;

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  std::string out;
  out.reserve(N * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

bool SpanContext::is_valid() const {
  auto nonzero = [](const auto& a) { return std::ranges::any_of(a, [](std::uint8_t b) { return b != 0; }); };
  return nonzero(trace_id) && nonzero(span_id);
}

void set_span_context_provider(SpanContextProvider p) {
  std::lock_guard lock(provider_mutex);
  provider = std::move(p);
}

void inject_span_context(const SpanContext& context, network_helper::Metadata& headers) {
  // A trace id or span id of all zero bytes counts as invalid, and the headers then stay
  // untouched.
  if (!context.is_valid()) return;
  headers.set("traceparent",
              fmt::format("00-{}-{}-{}", hex(context.trace_id), hex(context.span_id), context.sampled ? "01" : "00"));
  std::string state;
  for (const auto& [key, value] : context.trace_state) {
    if (!state.empty()) state += ',';
    state += key;
    state += '=';
    state += value;
  }
  // The header is set even for an empty state list, with an empty value; entries a=1 and b=2 give
  // "a=1,b=2".
  headers.set("tracestate", std::move(state));
}

network_helper::Request inject_trace_context(network_helper::Request request) {
  SpanContextProvider p;
  {
    // Copying under the lock lets the callback run after it is released, so a provider that calls
    // set_span_context_provider does not deadlock.
    std::lock_guard lock(provider_mutex);
    p = provider;
  }
  if (!p) return request;
  if (auto context = p()) inject_span_context(*context, request.head.headers);
  return request;
}

}  // namespace oxa::api
