#pragma once
// The reader program's own side, linked from oxa_parsers_confined_host.
#include <filesystem>

namespace oxa::parsers::confined {

// The reader program's main: `serve`, the control socket on descriptor 3
// (how the program starts it; see serving.hpp). Each request (request.hpp)
// is read and answered in a process of its own, the pipe on descriptor 3;
// the reader's spans and events that the request's tracing filter lets
// through come back to the program. `after_confinement` runs once the
// process is confined, before the reader (tests make the reader misbehave
// there).
int run_reader_host(int argc, char** argv, void (*after_confinement)(const std::filesystem::path& root) = nullptr);

}  // namespace oxa::parsers::confined
