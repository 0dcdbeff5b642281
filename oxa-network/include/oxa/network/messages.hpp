#pragma once
// The generated protocol messages (namespace oxa::network::proto).
#include "oxa_feature_creation.pb.h"  // IWYU pragma: export
#include "oxa_records.pb.h"           // IWYU pragma: export
