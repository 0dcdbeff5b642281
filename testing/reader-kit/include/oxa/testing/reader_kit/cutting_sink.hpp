#pragma once
// A sink that cuts its file short when the reader starts a geometry, as
// another program writing the file at that moment would; everything else
// goes to a discarding sink.
#include <filesystem>
#include <utility>

#include "oxa/testing/reader_kit/changing_sink.hpp"

namespace oxa::testing::reader_kit {

class CuttingSink final : public ChangingSink {
 public:
  CuttingSink(std::filesystem::path file, std::uintmax_t keep)
      : ChangingSink([file = std::move(file), keep] { std::filesystem::resize_file(file, keep); }) {}
};

}  // namespace oxa::testing::reader_kit
