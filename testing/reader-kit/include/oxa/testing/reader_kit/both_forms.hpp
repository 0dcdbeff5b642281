#pragma once
// The check every reader passes: one file read through the buffered form and
// through the upload form (into a recording call) gives the same feature,
// part by part and value by value.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/geometry/subdivided_geometry.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/parser.hpp"
#include "oxa/testing/reader_kit/decoded.hpp"

namespace oxa::testing::reader_kit {

struct BothForms {
  geometry::SubdividedGeometry buffered;
  std::vector<network::proto::CreateFeatureItem> items;  // the upload form's stream
  DecodedFeature from_memory;
  DecodedFeature from_upload;
};

// The upload form alone, into a recording call: the stream's items, or the
// form's error.
helper::Result<std::vector<network::proto::CreateFeatureItem>> run_upload_form(const parsers::UploadParser& reader,
                                                                               const std::filesystem::path& root,
                                                                               const std::string& file_name,
                                                                               std::string feature_name = "feature");

// Runs both forms; fails with the first form's error. The upload form gets a
// property id for every declaration (so every column travels) and a header
// context named as the buffered geometry, so names compare too.
helper::Result<BothForms> run_both_forms(const parsers::SinkReader& reader, const std::filesystem::path& root,
                                         const std::string& file_name);

// For EXPECT_TRUE / ASSERT_TRUE: both forms read the file and agree.
::testing::AssertionResult equal_in_both_forms(const parsers::SinkReader& reader, const std::filesystem::path& root,
                                               const std::string& file_name);

}  // namespace oxa::testing::reader_kit
