#pragma once
// A sink that keeps nothing: every part and push is accepted and counted, so
// a benchmark or a fuzz target measures the reader alone.
#include <cstdint>
#include <memory>
#include <vector>

#include "oxa/parsers/parser.hpp"

namespace oxa::testing::reader_kit {

class DiscardingSink final : public parsers::GeometrySink {
 public:
  DiscardingSink();
  ~DiscardingSink() override;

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

  // What went in, summed over every part.
  struct Counts {
    std::uint64_t parts = 0;
    std::uint64_t vertices = 0;  // points, mesh vertices, grid nodes
    std::uint64_t primitives = 0;
    std::uint64_t values = 0;  // property items, elevations
    std::uint64_t bytes = 0;   // region and node flags
  };
  const Counts& counts() const { return counts_; }
  // From now on, a property push that would take the values past `values`
  // fails with "Value refused", as the upload form's pushes fail once the
  // call is gone.
  void refuse_values_after(std::uint64_t values) { value_limit_ = values; }

  class Collection;

 private:
  helper::Result<geometry::GeometryCollection*> begin(std::size_t properties);
  Counts counts_;
  std::uint64_t value_limit_ = UINT64_MAX;
  std::unique_ptr<Collection> collection_;
};

}  // namespace oxa::testing::reader_kit
