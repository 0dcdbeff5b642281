#pragma once
// The SFS and SFSPLUS readers: a geometry file of simple 3D features read in
// chunks, with the values of its companion property file, into one
// multi-part geometry.
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxa/geometry/geometry_header.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::sfs {

// What one run of the stream loop reads.
enum class SfsPassMode : std::uint8_t {
  Sfs = 0,         // a geometry file; nets are refused
  SfsPlus = 1,     // a geometry file; nets are allowed
  Properties = 2,  // the values section of a property file
};

// Plain SFS files: no "trianglenet" or "tetrahedronnet".
class SfsParser final : public SinkReader {
 public:
  std::vector<CrossParseRequest> crossparse_properties;

  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

// SFSPLUS files: the index-based nets as well.
class SfsPlusParser final : public SinkReader {
 public:
  std::vector<CrossParseRequest> crossparse_properties;

  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

// The routine both readers run; `mode` is Sfs or SfsPlus.
helper::Result<void> parse_file(std::span<const CrossParseRequest> crossparse, const std::filesystem::path& root,
                                const std::string& file_name, SfsPassMode mode, GeometrySink& sink);

// Where the stream loop puts what it reads: the started geometry and the
// property columns its parts were declared with.
struct StreamTarget {
  geometry::GeometryCollection* geometry = nullptr;
  std::vector<geometry::PropertyType> column_types;
  std::string file_name;  // names the file in messages
};

// The stream loop over one file. The geometry modes add one part per main
// geometry; the property mode fills the columns of the last part added by
// an earlier geometry run over the same `state`.
class SfsStream {
 public:
  explicit SfsStream(StreamTarget target);
  ~SfsStream();
  SfsStream(const SfsStream&) = delete;
  SfsStream& operator=(const SfsStream&) = delete;

  helper::Result<void> parse_sfs_stream(std::istream& in, SfsPassMode mode);

  // Vertices and primitives pushed by the geometry runs so far.
  std::uint64_t vertex_total() const;
  std::uint64_t element_total() const;

 // The loop's own state, shared with the geometry factory inside it.
  struct SfsParseState;

 private:
  std::unique_ptr<SfsParseState> state_;
};

// The header of a file: its name (".SFSP" and ".SFS" removed), the kind its
// first keyword announces and, for SFSPLUS, the properties of its property
// file. Nothing when the kind does not fit `requested`.
helper::Result<std::optional<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                            const std::string& file_name, bool is_sfsplus,
                                                            GeometryType requested);

}  // namespace oxa::parsers::sfs
