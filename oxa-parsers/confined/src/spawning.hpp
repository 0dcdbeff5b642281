#pragma once
// How the program starts a reader server: the environment it gives it and
// the process's start itself.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace oxa::parsers::confined::program_side {

// A descriptor kept away from 0 to 3, which the server's set-up uses.
int high_descriptor(int fd);

// The program's environment, with glibc's malloc asked to back its large
// blocks with transparent huge pages: the reader starts with no memory of its
// own, and first touching a large grid page by page costs it several times
// the reading. A setting of the user's own is kept.
std::vector<std::string> reader_environment();

// What the dynamic loader and glibc read when a process starts, and HDF5
// and netCDF when the server starts them: a request whose environment
// differs here needs a server started with it. The rest of the environment
// travels with each request.
std::string startup_environment(const std::vector<std::string>& environment);

// Starts `program serve` with `environment`, standard input on /dev/null and
// `control` as its control socket; posix_spawn's error, else 0.
int spawn_server(const std::filesystem::path& program, std::vector<std::string> environment, int control, pid_t& pid);

}  // namespace oxa::parsers::confined::program_side
