#pragma once
// What a confined process exits with when it ends on its own before its
// stream says why, beside the request format it answers (serving.hpp).
namespace oxa::parsers::confined::exit_status {

// An allocation failed under the memory ceiling.
inline constexpr int kMemory = 86;
// The process could not set itself up: it has written its cause (a
// CannotConfine report) on its stream when it could, and the program
// gives that cause rather than the number.
inline constexpr int kSetup = 87;

}  // namespace oxa::parsers::confined::exit_status
