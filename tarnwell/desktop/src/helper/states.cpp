/*
 * Checks the order in which a thread takes the state locks, converts attribute types, and resets
 * the state that depends on the chosen feature class. The lock check rests on a per-thread bit
 * mask, which acquire_rank fills and release_rank clears.
 */
#include "tarnwell/helper/states.hpp"

#include <array>
#include <stdexcept>

namespace tarnwell {
namespace detail {
namespace {
// One bit per rank this thread holds.
thread_local std::uint32_t held_ranks = 0;
}  // namespace

void acquire_rank(LockRank rank) {
  // The mask is compared as a number. With ranks 0 and 2 held it is 5, so rank 3 (8) passes, while
  // rank 1 (2) and rank 2 again (4) throw. The throw comes before the bit is set, so a refused
  // rank is not recorded.
  const auto bit = 1u << static_cast<unsigned>(rank);
  // Every rank held must be lower than the one asked for.
  if (held_ranks >= bit) throw std::logic_error("application state locks taken out of order");
  held_ranks |= bit;
}

void release_rank(LockRank rank) { held_ranks &= ~(1u << static_cast<unsigned>(rank)); }

}  // namespace detail

namespace {
// Indexed by the numeric value of AttributeType, so the order here must follow that enum.
constexpr std::array<std::string_view, 8> kAttributeTypeNames = {"Int",   "Float",       "Bool",      "String",
                                                                 "Color", "Constrained", "TimeStamp", "Unknown"};
}  // namespace

std::string_view attribute_type_name(AttributeType type) { return kAttributeTypeNames.at(static_cast<std::size_t>(type)); }

std::optional<AttributeType> attribute_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAttributeTypeNames.size(); ++i) {
    if (kAttributeTypeNames[i] == name) return static_cast<AttributeType>(i);
  }
  return std::nullopt;
}

oxa::api::AttributeDataType attribute_data_type(AttributeType type) {
  // The number is carried over as it is, so both enums must give a type the same value.
  return static_cast<oxa::api::AttributeDataType>(static_cast<std::uint8_t>(type));
}

std::vector<std::string> FileDataStateData::found_profile_names() const {
  std::vector<std::string> names;
  names.reserve(found_profiles.size());
  for (const auto& p : found_profiles) names.push_back(p.name);
  return names;
}

void select_feature_class(UserDataState& user_data, UserMaskState& user_mask, FileDataState& file_data,
                          oxa::api::FeatureClass description) {
  auto users = user_data.lock();
  auto masks = user_mask.lock();
  // All three locks stay held until the return, so kinds and masks change together for anyone who
  // takes them.
  auto files = file_data.lock();
  files->kind_files.clear();
  for (const auto& sub : description.subfeatures) files->kind_files.push_back({sub.name, {}});
  files->found_profiles.clear();
  masks->masks.assign(description.subfeatures.size(), FileNameMask{});
  // The move comes last because the loops above still read description. Without user data the
  // description is dropped, though files and masks have been reset.
  if (users->user_data) users->user_data->fc_description = std::move(description);
}

}  // namespace tarnwell
