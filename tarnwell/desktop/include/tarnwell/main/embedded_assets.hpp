#pragma once
// The page's files as the build embedded them (defined by generated code in
// the program's asset library).
#include "tarnwell/main/assets.hpp"

namespace tarnwell {

AssetTable embedded_assets();

}  // namespace tarnwell
