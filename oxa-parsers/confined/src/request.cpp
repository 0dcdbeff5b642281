/*
 * Checks the options of a read and carries the whole request between processes as one flat string
 * of bytes. from_options turns the caller's options into a ReaderRequest, or an error where a
 * format's required id is absent. encode_request then writes the request through Out, and
 * decode_request takes it apart through In, in the same order. The bytes hold no field names or
 * tags, so a change to one function needs the same change in the other. Decoding yields a complete
 * request or nothing.
 */
#include "oxa/parsers/confined/request.hpp"

#include <cstring>

#include "oxa/parsers/resqml/uuid.hpp"

namespace oxa::parsers::confined {
namespace {

helper::Report refused(std::string text) { return helper::Report::msg(std::move(text)); }

}  // namespace

helper::Result<ReaderRequest> ReaderRequest::from_options(FileFormat format, const FileParsingOptions& options) {
  ReaderRequest out{format, {}};
  out.options.geometry = geometry_type_from_feature_type(options.fc_geometry_type);
  switch (format) {
    case FileFormat::RESQML: {
      if (!options.subfeature_id) return std::unexpected(refused("Uuid is obligatory for RESQML parser."));
      auto uuid = resqml::parse_uuid(*options.subfeature_id);
      if (!uuid) return std::unexpected(refused(uuid.error()));
      // Stored in the form to_string gives rather than as the caller typed it; the RESQML row of
      // the reader table parses this text again.
      out.options.subfeature_id = uuid->to_string();
      return out;
    }
    case FileFormat::GEOH5:
      if (!options.subfeature_id) return std::unexpected(refused("No object selected for parsing of Geoh5 archive."));
      // Passed on as given: only a missing id is refused here.
      out.options.subfeature_id = *options.subfeature_id;
      return out;
    case FileFormat::NETCDF: return out;
    default: break;
  }
  return std::unexpected(refused("The reader program was asked for a reader it does not hold."));
}

// ---- the request's bytes ----
//
// The task, the format and the geometry type (a byte each), then the
// subfeature id, the folder, the file, the memory limit, the tracing filter,
// the environment and the level the filter's span directives let through
// around the read (a byte); a text is its length (8 bytes) and its bytes, a
// list its length and its texts. Nothing follows.

namespace {

class Out {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  // The number goes out in the machine's own byte order and In::u64 copies it back the same way,
  // so both ends must share that order.
  void u64(std::uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void str(std::string_view s) {
    u64(s.size());
    bytes_.append(s);
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// Reads from the front of a view it does not own, so the bytes must outlive it. Each successful
// read drops what it took. A failed str may already have consumed its length, so decoding cannot
// resume after a failure.
class In {
 public:
  explicit In(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::uint8_t> u8() {
    if (bytes_.empty()) return std::nullopt;
    const auto v = static_cast<std::uint8_t>(bytes_[0]);
    bytes_.remove_prefix(1);
    return v;
  }
  std::optional<std::uint64_t> u64() {
    std::uint64_t v = 0;
    if (bytes_.size() < sizeof v) return std::nullopt;
    std::memcpy(&v, bytes_.data(), sizeof v);
    bytes_.remove_prefix(sizeof v);
    return v;
  }
  // A text the C libraries read as it is: no NUL byte within.
  std::optional<std::string> str() {
    const auto n = u64();
    // Tested against what is left before anything is copied: a length of 10 with 4 bytes remaining
    // gives nullopt, where remove_prefix would run past the end. An empty text is valid and takes
    // just its 8 length bytes.
    if (!n || *n > bytes_.size()) return std::nullopt;
    std::string out(bytes_.substr(0, *n));
    bytes_.remove_prefix(*n);
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
  }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

}  // namespace

std::string encode_request(const Request& r) {
  Out out;
  out.u8(static_cast<std::uint8_t>(r.task));
  out.u8(static_cast<std::uint8_t>(r.reader.format));
  out.u8(static_cast<std::uint8_t>(r.reader.options.geometry));
  out.str(r.reader.options.subfeature_id);
  out.str(r.folder.native());
  out.str(r.file);
  out.u64(r.memory_limit);
  out.str(r.tracing.to_string());
  out.u64(r.environment.size());
  for (const auto& e : r.environment) out.str(e);
  out.u8(static_cast<std::uint8_t>(r.tracing_scope));
  return out.take();
}

std::optional<Request> decode_request(std::string_view bytes) {
  In in(bytes);
  Request r;
  const auto task = in.u8();
  const auto format = in.u8();
  const auto geometry = in.u8();
  if (!task || !format || !geometry) return std::nullopt;
  // Numbers are checked before they are cast, so that no unknown task reaches the code that
  // branches on it.
  if (*task != static_cast<std::uint8_t>(Task::Parse) && *task != static_cast<std::uint8_t>(Task::Header))
    return std::nullopt;
  r.task = static_cast<Task>(*task);
  const auto known = file_format_from_number(*format);
  // The geometry type has only an upper bound, so one numbered above Segy3D would be refused until
  // this test is changed.
  if (!known || *geometry > static_cast<std::uint8_t>(GeometryType::Segy3D)) return std::nullopt;
  r.reader.format = *known;
  r.reader.options.geometry = static_cast<GeometryType>(*geometry);
  auto subfeature = in.str();
  auto folder = in.str();
  auto file = in.str();
  const auto memory_limit = in.u64();
  const auto filter_text = in.str();
  const auto entries = in.u64();
  // One test serves all six reads: those after a failed one may return nonsense, but none of it is
  // used.
  if (!subfeature || !folder || !file || !memory_limit || !filter_text || !entries) return std::nullopt;
  auto filter = helper::tracing::Filter::parse(*filter_text);
  if (!filter) return std::nullopt;
  r.reader.options.subfeature_id = std::move(*subfeature);
  r.folder = std::move(*folder);
  r.file = std::move(*file);
  r.memory_limit = *memory_limit;
  r.tracing = std::move(*filter);
  // The count is not trusted for reserving memory. Each entry needs at least 8 bytes, so a count
  // larger than the data ends at the first entry that cannot be read.
  for (std::uint64_t n = 0; n < *entries; ++n) {
    auto entry = in.str();
    if (!entry) return std::nullopt;
    r.environment.push_back(std::move(*entry));
  }
  const auto scope = in.u8();
  if (!scope || *scope > static_cast<std::uint8_t>(helper::tracing::Level::Trace)) return std::nullopt;
  r.tracing_scope = static_cast<helper::tracing::Level>(*scope);
  // Left-over bytes mean the two sides disagree on the layout, so the request is refused even
  // though each field could be read.
  if (!in.empty()) return std::nullopt;
  return r;
}

}  // namespace oxa::parsers::confined
