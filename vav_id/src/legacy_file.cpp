#include "vav_id/legacy_file.hpp"

#include "vav_id/parser/legacy.hpp"

namespace vav_id {

std::expected<model::VtkDocument, VtkError> parse_legacy_file(ByteSource source) {
  const ByteSource held = std::move(source);
  auto document = parser::parse_legacy_bytes(held.bytes());
  if (!document) return std::unexpected(VtkError(VtkError::Parse{document.error()}));
  return std::move(*document);
}

std::expected<HeldLegacyFile, VtkError> parse_legacy_file_holding(ByteSource source) {
  auto parsed = parser::parse_legacy_bytes_holding(source.bytes());
  if (!parsed) return std::unexpected(VtkError(VtkError::Parse{parsed.error()}));
  // The held lists point into the mapping or the owned bytes, neither of
  // which moves with the source.
  return HeldLegacyFile{std::move(source), std::move(*parsed)};
}

std::expected<model::VtkDocument, VtkError> read_legacy_file(const std::filesystem::path& path) {
  auto source = ByteSource::open(path);
  if (!source) return std::unexpected(VtkError(VtkError::IO{std::move(source.error())}));
  return parse_legacy_file(std::move(*source));
}

}  // namespace vav_id
