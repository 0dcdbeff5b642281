/*
 * Holds one process-wide hook pointer; whoever loads it also sees writes made before it was
 * stored.
 */
#include "vav_id/trace.hpp"

#include <atomic>

namespace vav_id {

namespace {
std::atomic<const TraceHook*> g_hook{nullptr};
}  // namespace

void set_trace_hook(const TraceHook* hook) { g_hook.store(hook, std::memory_order_release); }

const TraceHook* trace_hook() { return g_hook.load(std::memory_order_acquire); }

}  // namespace vav_id
