#pragma once
// Why a confined process's read failed, from how its stream and the process
// ended.
#include <optional>
#include <string>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "children.hpp"
#include "wire_pipe.hpp"

namespace oxa::parsers::confined::program_side {

// The end of the child, after its stream: the cause when it did not end well.
// `own` is the child's own report, when its stream carried one whole: a
// child that could not set itself up says why there.
std::optional<helper::Report> classify(Child& child, wire::ReadEnd end, const std::string& damage,
                                       const ConfinementSettings& settings, const MemoryCeiling& ceiling,
                                       bool stream_finished, const helper::Report* own);

}  // namespace oxa::parsers::confined::program_side
