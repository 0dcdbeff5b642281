#pragma once
// The reader interfaces and the seam under them: every reader has one parse
// routine written against `GeometrySink`; the buffered form runs it into an
// in-memory sink, the upload form into the upload sink of the feature
// import. A reader derives from `SinkReader` and writes `parse` once.
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/geometry/subdivided_geometry.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/error.hpp"

// The upload form's types stay declared only: their headers bring the
// protocol's generated messages, which a reader does not need.
namespace oxa::network::sending_geometry {
class UploadCollection;
struct UploadSink;
}  // namespace oxa::network::sending_geometry

namespace oxa::parsers {

// A parse not yet run. Nothing is read before `wait`, which runs the parse
// on the calling thread (blocking there while a full upload channel holds it
// back); dropping the operation unrun abandons the parse. The operation
// refers to its reader, which must outlive it.
template <class T>
class [[nodiscard]] ParseOperation {
 public:
  using Body = std::move_only_function<helper::Result<T>()>;

  explicit ParseOperation(Body body) : body_(std::move(body)) {}

  helper::Result<T> wait() && {
    Body body = std::move(body_);
    return body();
  }

 private:
  Body body_;
};

// Where one parse routine puts what it reads. The routine starts the file's
// one geometry through exactly one of the start operations, then adds parts
// to the returned collection; the collection stays valid until the parse
// ends. Starting twice is refused. The description chosen decides the
// header: a grid description carries the time-axis flag, a SEG-Y
// description its z-axis kind, a GOCAD part view the GOCAD header.
class GeometrySink {
 public:
  virtual ~GeometrySink() = default;

  // A multi-part geometry (the upload form announces feature type
  // SubdividedGeometry).
  virtual helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GeometryDescription description,
                                                                       geometry::GeometryProperties properties) = 0;
  virtual helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GridDescription description,
                                                                       geometry::GeometryProperties properties) = 0;
  virtual helper::Result<geometry::GeometryCollection*> start_geometry(geometry::SegyDescription description,
                                                                       geometry::GeometryProperties properties) = 0;
  virtual helper::Result<geometry::GeometryCollection*> start_geometry(const geometry::GocadPartView& part,
                                                                       geometry::GeometryProperties properties) = 0;
  // The same, announced as feature type Profile in the upload form.
  virtual helper::Result<geometry::GeometryCollection*> start_profile(geometry::GeometryDescription description,
                                                                      geometry::GeometryProperties properties) = 0;
};

// The in-memory form: the started geometry is kept until taken.
class BufferedGeometrySink final : public GeometrySink {
 public:
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GeometryDescription description,
                                                               geometry::GeometryProperties properties) override;
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GridDescription description,
                                                               geometry::GeometryProperties properties) override;
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::SegyDescription description,
                                                               geometry::GeometryProperties properties) override;
  helper::Result<geometry::GeometryCollection*> start_geometry(const geometry::GocadPartView& part,
                                                               geometry::GeometryProperties properties) override;
  helper::Result<geometry::GeometryCollection*> start_profile(geometry::GeometryDescription description,
                                                              geometry::GeometryProperties properties) override;

  bool started() const { return geometry_.has_value(); }
  // The geometry; a parse that never started one is an error of its reader.
  helper::Result<geometry::SubdividedGeometry> take() &&;

 private:
  template <class Description>
  helper::Result<geometry::GeometryCollection*> begin(Description&& description,
                                                      geometry::GeometryProperties properties);

  std::optional<geometry::SubdividedGeometry> geometry_;
};

// The buffered reader interface: `parse_file` yields everything the file
// holds as in-memory geometry. The file is `file_name` inside `root`, opened
// through open_file_in_root. Reader objects are not changed by a parse, so
// one object may serve several parses, also concurrently.
class BufferedParser {
 public:
  virtual ~BufferedParser() = default;
  virtual ParseOperation<geometry::SubdividedGeometry> parse_file(std::filesystem::path root,
                                                                  std::string file_name) const = 0;
};

// The upload reader interface: `parse_file` streams what the file holds into
// the upload sink of the feature import and yields the started collection,
// which the import then sends (`send_parts`). The operation takes the sink
// over; a parse that fails drops the collection, which abandons the stream.
class UploadParser {
 public:
  virtual ~UploadParser() = default;
  virtual ParseOperation<network::sending_geometry::UploadCollection> parse_file(
      std::filesystem::path root, std::string file_name, network::sending_geometry::UploadSink sink) const = 0;
};

// The last word on memory where a reader runs: an allocation that fails
// anywhere inside `run` (std::bad_alloc, std::length_error for a list asked
// to grow past its largest size, or a thread whose stack could not be had)
// ends in ParserError::OutOfMemory naming `file_name`, not in the end of the
// program. Readers refuse the sizes they know of earlier, saying what they
// could not hold.
inline constexpr std::string_view kRefusedAllocation = "an allocation was refused";
inline constexpr std::string_view kOverlongList = "a list was asked to grow past its largest size";
inline constexpr std::string_view kNoThread = "a thread could not be started";
template <class Run>
auto holding_memory(const std::string& file_name, Run&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    return fail(parser_error::OutOfMemory{file_name, std::string(kRefusedAllocation)});
  } catch (const std::length_error&) {
    return fail(parser_error::OutOfMemory{file_name, std::string(kOverlongList)});
  } catch (const std::system_error& e) {
    // Any other failure of the system is a fault of the program's own.
    if (e.code() != std::errc::resource_unavailable_try_again && e.code() != std::errc::not_enough_memory) throw;
    return fail(parser_error::OutOfMemory{file_name, std::string(kNoThread)});
  }
}

// A reader written once against the sink; it offers both interfaces.
class SinkReader : public BufferedParser, public UploadParser {
 public:
  // The parse routine: reads `file_name` inside `root` into `sink`.
  virtual helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                                     GeometrySink& sink) const = 0;

  ParseOperation<geometry::SubdividedGeometry> parse_file(std::filesystem::path root,
                                                          std::string file_name) const override;
  ParseOperation<network::sending_geometry::UploadCollection> parse_file(
      std::filesystem::path root, std::string file_name, network::sending_geometry::UploadSink sink) const override;
};

}  // namespace oxa::parsers
