#pragma once
// A confined read's failure as a report.
#include <utility>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/confined/confined_error.hpp"

namespace oxa::parsers::confined::program_side {

inline helper::Report stop(ConfinedError e) { return helper::Report::from(std::move(e)); }

}  // namespace oxa::parsers::confined::program_side
