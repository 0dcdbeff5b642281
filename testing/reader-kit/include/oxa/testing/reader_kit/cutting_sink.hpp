#pragma once
// A sink that cuts its file short when the reader starts a geometry, as
// another program writing the file at that moment would; everything else
// goes to a discarding sink.
#include <filesystem>
#include <utility>

#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace oxa::testing::reader_kit {

class CuttingSink final : public parsers::GeometrySink {
 public:
  CuttingSink(std::filesystem::path file, std::uintmax_t keep) : file_(std::move(file)), keep_(keep) {}

  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GeometryDescription d,
                                                               geometry::GeometryProperties p) override {
    cut();
    return inner_.start_geometry(std::move(d), std::move(p));
  }
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GridDescription d,
                                                               geometry::GeometryProperties p) override {
    cut();
    return inner_.start_geometry(std::move(d), std::move(p));
  }
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::SegyDescription d,
                                                               geometry::GeometryProperties p) override {
    cut();
    return inner_.start_geometry(std::move(d), std::move(p));
  }
  helper::Result<geometry::GeometryCollection*> start_geometry(const geometry::GocadPartView& part,
                                                               geometry::GeometryProperties p) override {
    cut();
    return inner_.start_geometry(part, std::move(p));
  }
  helper::Result<geometry::GeometryCollection*> start_profile(geometry::GeometryDescription d,
                                                              geometry::GeometryProperties p) override {
    cut();
    return inner_.start_profile(std::move(d), std::move(p));
  }

 private:
  void cut() { std::filesystem::resize_file(file_, keep_); }

  std::filesystem::path file_;
  std::uintmax_t keep_;
  DiscardingSink inner_;
};

}  // namespace oxa::testing::reader_kit
