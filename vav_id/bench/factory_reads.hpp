#pragma once
// The later reads of a grid file that a VTK library benchmark wrote, by the
// parser factory's VTK reader, as the application reads it; and the sides of
// the first read in a new process.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/testing/bench/factory_reader.hpp"
#include "vav_id/vtk_file.hpp"

namespace vav_id::bench {

// `threads`: what the label says of the reader's threads.
inline void read_with_factory(benchmark::State& state, const std::filesystem::path& file, std::string_view threads) {
  const oxa::testing::bench::FactoryReader reader(oxa::parsers::FileFormat::VTK);
  oxa::testing::bench::read_each_pass(state, reader, file.parent_path(), file.filename().string());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(file)));
  state.SetLabel("the parser factory's VTK reader (in process) on the grid as a file into a discarding sink, "
                 "warm cache (the file read before), " +
                 std::string(threads));
}

// The fresh-process sides of a VTK library benchmark: the library's own
// import of the file (`how`: what it does and on how many threads) and the
// parser factory's VTK reader.
inline std::vector<oxa::testing::bench::FreshSide> fresh_sides(std::string how) {
  namespace fresh = oxa::testing::bench;
  return {{"ours", std::move(how),
           [](const fresh::FreshCase& c) { return vav_id::import_vtk_file(c.file).has_value(); }, {}, {}},
          fresh::factory_side("construct_buffered_parser's VTK reader (in process) into a discarding sink, the same "
                              "threads",
                              [](const fresh::FreshCase&) {
                                return fresh::FactoryRequest{oxa::parsers::FileFormat::VTK};
                              })};
}

}  // namespace vav_id::bench
