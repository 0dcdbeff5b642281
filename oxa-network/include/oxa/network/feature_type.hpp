#pragma once
// The feature types and lock states of the protocol, without its messages:
// the readers name a feature class's geometry kind through them.
#include <cstdint>

namespace oxa::network {

// The protocol's feature types plus Unknown for any other wire number.
enum class FeatureType : std::uint8_t {
  PointSet = 0,
  Tin = 1,
  MultiLine = 2,
  Tetrahedral = 3,
  Voxet = 4,
  SubdividedGeometry = 5,
  SGrid = 6,
  Profile = 7,
  ElevationGrid = 8,
  Segy2d = 9,
  Segy3d = 10,
  Unknown = 11,
};

// The server's three lock states carry no names; they go by number.
enum class FeatureLockState : std::uint8_t {
  State0 = 0,
  State1 = 1,
  State2 = 2,
  Unknown = 3,
};

// Unknown numbers give Unknown after a warning event carrying the number.
FeatureType feature_type_from_proto(std::int32_t wire);
FeatureLockState feature_lock_state_from_proto(std::int32_t wire);

}  // namespace oxa::network
