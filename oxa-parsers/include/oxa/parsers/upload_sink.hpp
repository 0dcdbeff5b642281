#pragma once
// The upload form of the reader sink: the start opens the feature-creation
// call through the import's upload sink, and every part a reader adds goes
// to the matching sender of the upload collection.
#include <memory>

#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/network/sending_geometry/sink.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers {

class UploadGeometrySink final : public GeometrySink {
 public:
  explicit UploadGeometrySink(network::sending_geometry::UploadSink sink);
  ~UploadGeometrySink() override;
  UploadGeometrySink(const UploadGeometrySink&) = delete;
  UploadGeometrySink& operator=(const UploadGeometrySink&) = delete;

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

  bool started() const { return collection_ != nullptr; }
  // The started collection, for the import to send.
  helper::Result<network::sending_geometry::UploadCollection> take() &&;

  class Collection;

 private:
  template <class Start>
  helper::Result<geometry::GeometryCollection*> begin(Start start);

  network::sending_geometry::UploadSink sink_;
  std::unique_ptr<Collection> collection_;
};

// The upload declarations of in-memory property columns: same kinds, names
// and types, in order.
network::sending_geometry::PropertyDeclarations upload_declarations(const geometry::GeometryProperties& properties);

}  // namespace oxa::parsers
