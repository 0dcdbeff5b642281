#pragma once
#include <cstddef>
#include <cstdint>

#include "nubo/segy/settings.hpp"

namespace nubo::segy::detail {

float ibm_word_to_f32(std::uint32_t word);
// `n` values of a decodable format from `in` to `out`.
void decode_values(SampleFormatCode format, bool le, const std::byte* in, std::size_t n, float* out);

}  // namespace nubo::segy::detail
