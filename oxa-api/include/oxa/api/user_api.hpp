#pragma once
// Users as the server describes them.
#include <cstdint>
#include <string>

#include "oxa/network/messages.hpp"

namespace oxa::api {

// Single bits, unlike the wire numbers (Blacklist 0, Read 1, Write 2, Admin 4).
enum class AccessLevel : std::uint8_t {
  Blacklist = 1,
  Read = 2,
  Write = 4,
  Admin = 8,
  Unknown = 9,
};

struct UserAccount {
  std::string name;
  std::int32_t id = 0;
  AccessLevel access = AccessLevel::Unknown;
  friend bool operator==(const UserAccount&, const UserAccount&) = default;
};

// Unknown numbers (3 among them) give Unknown after a warning event.
AccessLevel access_level_from_proto(std::int32_t wire);
UserAccount user_from_proto(network::proto::User user);

}  // namespace oxa::api
