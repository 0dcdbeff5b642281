#pragma once
// Trace records of the library, handed to whoever wants them. The library
// has no logging of its own: a caller installs a hook, and until one is
// installed (the default) no record is made and nothing is formatted.
#include <string_view>

namespace vav_id {

struct TraceHook {
  // Whether records of `target` are wanted now; asked before each record's
  // value is formatted.
  bool (*enabled)(std::string_view target) = nullptr;
  // One record: a fixed text and its value in decimal, such as
  // "[decompress]: Num blocks: " and "2".
  void (*record)(std::string_view target, std::string_view text, std::string_view value) = nullptr;
};

// Installs `hook` for the whole process; it must live as long as it is
// installed. nullptr removes it.
void set_trace_hook(const TraceHook* hook);
// The installed hook, or nullptr.
const TraceHook* trace_hook();

}  // namespace vav_id
