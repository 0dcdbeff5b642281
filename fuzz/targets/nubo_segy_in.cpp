// The SEG-Y file library on its own: open, index and read every trace.
#include <vector>

#include "fuzz_target.hpp"
#include "nubo/segy/byte_source.hpp"
#include "nubo/segy/memory_map.hpp"
#include "nubo/segy/read_data.hpp"

OXA_FUZZ_TARGET(nubo_segy_in) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(input.data()), input.size());
  auto file = nubo::segy::SegyFile::open(nubo::segy::ByteSource::from_memory(bytes), nubo::segy::SegySettings{});
  if (!file) return;
  std::vector<float> samples;
  for (const auto& trace : file->traces) (void)nubo::segy::read_trace_data_into(*file, trace, samples);
}
