/*
 * Runs a reader's parse against a sink and hands back what the sink gathered. One form of
 * parse_file collects the geometry in memory through BufferedGeometrySink, the other wraps a given
 * UploadSink in UploadGeometrySink. Both put the work in a closure held by a ParseOperation, look
 * at the parse error first and then call take on the sink. A buffered sink takes one geometry,
 * which the reader has to start before take is called.
 */
#include "oxa/parsers/parser.hpp"

#include "oxa/parsers/upload_sink.hpp"

namespace oxa::parsers {
namespace {

std::unexpected<helper::Report> started_twice() {
  return std::unexpected(helper::Report::msg("A reader started its geometry twice"));
}

}  // namespace

template <class Description>
helper::Result<geometry::GeometryCollection*> BufferedGeometrySink::begin(Description&& description,
                                                                          geometry::GeometryProperties properties) {
  // A second start is refused because the pointer from the first one refers to the object held
  // here, and replacing it would pull that object away under the reader.
  if (geometry_) return started_twice();
  geometry_.emplace(geometry::start_buffered_geometry(std::forward<Description>(description), std::move(properties)));
  // The pointer leads into the sink itself, so it is good while the sink lives and until take
  // moves the geometry out.
  return &*geometry_;
}

helper::Result<geometry::GeometryCollection*> BufferedGeometrySink::start_geometry(
    geometry::GeometryDescription description, geometry::GeometryProperties properties) {
  return begin(std::move(description), std::move(properties));
}

helper::Result<geometry::GeometryCollection*> BufferedGeometrySink::start_geometry(
    geometry::GridDescription description, geometry::GeometryProperties properties) {
  return begin(std::move(description), std::move(properties));
}

helper::Result<geometry::GeometryCollection*> BufferedGeometrySink::start_geometry(
    geometry::SegyDescription description, geometry::GeometryProperties properties) {
  return begin(std::move(description), std::move(properties));
}

helper::Result<geometry::GeometryCollection*> BufferedGeometrySink::start_geometry(
    const geometry::GocadPartView& part, geometry::GeometryProperties properties) {
  return begin(part, std::move(properties));
}

helper::Result<geometry::GeometryCollection*> BufferedGeometrySink::start_profile(
    geometry::GeometryDescription description, geometry::GeometryProperties properties) {
  // In memory a profile is a multi-part geometry like any other.
  return begin(std::move(description), std::move(properties));
}

helper::Result<geometry::SubdividedGeometry> BufferedGeometrySink::take() && {
  // A reader that succeeds without starting a geometry counts as an error, not as an empty result.
  if (!geometry_) return std::unexpected(helper::Report::msg("The reader did not start its geometry"));
  return std::move(*geometry_);
}

ParseOperation<geometry::SubdividedGeometry> SinkReader::parse_file(std::filesystem::path root,
                                                                   std::string file_name) const {
  // The closure owns the path and the file name but holds the reader by its bare `this`, so the
  // reader must outlive the run of the operation.
  return ParseOperation<geometry::SubdividedGeometry>(
      [this, root = std::move(root), file_name = std::move(file_name)]() -> helper::Result<geometry::SubdividedGeometry> {
        BufferedGeometrySink sink;
        auto done = holding_memory(file_name, [&] { return parse(root, file_name, sink); });
        if (!done) return std::unexpected(std::move(done.error()));
        return std::move(sink).take();
      });
}

ParseOperation<network::sending_geometry::UploadCollection> SinkReader::parse_file(
    std::filesystem::path root, std::string file_name, network::sending_geometry::UploadSink sink) const {
  // The closure is mutable because it moves the sink out of its own capture, so it can serve one
  // run.
  return ParseOperation<network::sending_geometry::UploadCollection>(
      [this, root = std::move(root), file_name = std::move(file_name),
       sink = std::move(sink)]() mutable -> helper::Result<network::sending_geometry::UploadCollection> {
        UploadGeometrySink out(std::move(sink));
        auto done = holding_memory(file_name, [&] { return parse(root, file_name, out); });
        if (!done) return std::unexpected(std::move(done.error()));
        return std::move(out).take();
      });
}

}  // namespace oxa::parsers
