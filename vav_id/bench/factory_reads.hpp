#pragma once
// The later reads of a grid file that a VTK library benchmark wrote, by the
// parser factory's VTK reader, as the application reads it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "oxa/testing/bench/factory_reader.hpp"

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

}  // namespace vav_id::bench
