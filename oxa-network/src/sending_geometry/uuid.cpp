/*
 * Draws random version 4 UUIDs from the kernel and formats ids as lowercase hex text.
 */
#include "oxa/network/sending_geometry/uuid.hpp"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {

helper::Result<GeometryId> new_uuid_v4() {
  GeometryId id{};
  std::size_t have = 0;
  while (have < id.size()) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on behind those it has; an
    // interrupted call is simply repeated.
    const ssize_t n = ::getrandom(id.data() + have, id.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(helper::Report::from(UploadError::random_source_failed(std::strerror(errno))));
    }
    have += static_cast<std::size_t>(n);
  }
  // Only the high nibble is replaced: 0xAB becomes 0x4B.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::string uuid_text(const GeometryId& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0F]);
  }
  return out;
}

}  // namespace oxa::network::sending_geometry
