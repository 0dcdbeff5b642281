#pragma once
// The import of one file as one new feature: attribute mapping, commit, SRS,
// the reader from the parser factory streaming into the upload sink, the
// created feature's record and an optional texture.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/api/srs_api/mod.hpp"
#include "oxa/geometry/attributes.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/feature_description.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::api {

inline constexpr std::int64_t kNoCommit = -1;
inline constexpr const char* kAutoCommitMessage = "auto-created commit";

struct FeatureUploadRequest {
  parsers::FileParsingOptions options;
  std::string base_path;
  // Feature property ids for the declared properties, in declaration order.
  std::vector<std::optional<std::int64_t>> sink_entries;
  // Attribute values of the new feature by the id of the class attribute they set.
  std::vector<std::pair<geometry::FeatureAttributeValue, std::int64_t>> attribute_values;
  // Joined to base_path; an absolute path replaces it.
  std::string file_path;
  std::string name;
  SrsSelection srs_selection;
  // The server's id of a listed SRS; when set it is sent in place of
  // `srs_selection`, which is then not read.
  std::optional<std::int32_t> srs_id;
  // Sent as the SRS's axis mapping: false traditional GIS order, true the authority's.
  std::optional<bool> srs_flag;
  std::optional<std::vector<parsers::AttributeMap>> user_mapping;
  std::optional<std::string> texture_path;
  std::int64_t feature_class_id = 0;
  std::int64_t commit_id = kNoCommit;
  // 1 spatial, 2 temporal z axis; anything else is refused.
  std::int32_t z_axis_code = 1;
  parsers::FileFormat file_format = parsers::FileFormat::COMPOSITE_PROFILE_PARSER;
};

// The created feature. When its texture could not be uploaded the feature
// exists all the same: it comes back with the texture's error, so that the
// caller neither loses its id nor creates it a second time.
struct ImportedFeature {
  network::FeatureDescription feature;
  std::optional<helper::Report> texture_error;
};

// The entry: `create_feature` in the span "create_feature2".
helper::Result<ImportedFeature> create_feature2(const ApiClients& clients, const FeatureUploadRequest& request,
                                                const ParserTable& table = ParserTable::standard());
// `upload_file_as_feature` in the span "create_feature".
helper::Result<ImportedFeature> create_feature(const ApiClients& clients, const FeatureUploadRequest& request,
                                               const ParserTable& table = ParserTable::standard());
// The import. A commit it created stays when a later step fails; a parse that
// fails resets the feature-creation call, so no truncated feature is left,
// and so does a parse that gives no geometry ("The file holds no geometry:
// no feature was created"). A reply refused after the server created the
// feature (no description, a description without its box) leaves that
// feature on the server.
helper::Result<ImportedFeature> upload_file_as_feature(const ApiClients& clients, const FeatureUploadRequest& request,
                                                       const ParserTable& table = ParserTable::standard());

}  // namespace oxa::api
