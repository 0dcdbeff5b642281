#include "oxa/api/feature_api/import.hpp"

#include <filesystem>

#include "oxa/api/feature_api/attribute_mapping.hpp"
#include "oxa/api/feature_api/upload.hpp"
#include "oxa/api/stable_api/mod.hpp"
#include "oxa/api/utils.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/network/convert_helper.hpp"
#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::api {
namespace {

namespace sg = network::sending_geometry;
namespace fs = std::filesystem;

constexpr std::string_view kFeatureApiTarget = "oxa3_api::feature_api";
constexpr std::string_view kInnerTarget = "oxa3_api::feature_api::inner";

std::unexpected<helper::Report> fail(std::string text) { return std::unexpected(helper::Report::msg(std::move(text))); }

proto::FeatureAttribute attribute_message(const geometry::FeatureAttributeValue& value, std::int64_t id) {
  auto out = network::feature_attributes_to_messages(
      std::nullopt, geometry::FeatureAttribute{geometry::feature_attribute_key::Custom{""}, value});
  out.set_name("");
  out.set_id(id);
  return out;
}

// The parent folder and the file name of a joined path, component-wise: "."
// components and trailing separators do not count, a path that is only a
// root (or empty) has no parent, and a last component ".." is no file name.
struct SplitPath {
  fs::path parent;
  std::string file_name;
};
helper::Result<SplitPath> split_path(const fs::path& joined) {
  std::vector<fs::path> parts;
  for (const auto& c : joined)
    if (!c.empty() && c != ".") parts.push_back(c);
  if (parts.empty() || (parts.size() == 1 && joined.has_root_path() && parts.front() == joined.root_path()))
    return fail("Path without parent passed");
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  const fs::path& last = parts.back();
  if (last == "..") return fail("Path without filename passed");
  std::string name = last.string();
  if (!helper::is_valid_utf8(name)) return fail("None UTF8 path passed");
  return SplitPath{std::move(parent), std::move(name)};
}

}  // namespace

helper::Result<ImportedFeature> upload_file_as_feature(const ApiClients& clients, const FeatureUploadRequest& request,
                                                       const ParserTable& table) {
  auto mapping = get_attribute_mapping(MappingTarget::of_class(request.feature_class_id), clients, request.user_mapping);
  if (!mapping) return std::unexpected(std::move(mapping.error()));

  std::int64_t commit_id = request.commit_id;
  if (commit_id == kNoCommit) {
    auto commit = create_commit(clients, kAutoCommitMessage);
    if (!commit) return std::unexpected(std::move(commit.error()));
    commit_id = commit->id;
  }

  proto::RequestSrs request_srs;
  if (request.srs_id) {
    request_srs.set_srsid(*request.srs_id);
  } else {
    auto srs = srs_params_from_selection(request.srs_selection);
    if (!srs) return std::unexpected(std::move(srs.error()));
    *request_srs.mutable_params() = std::move(*srs);
  }

  sg::HeaderContext header;
  header.name = request.name;
  header.feature_attributes.reserve(request.attribute_values.size());
  for (const auto& [value, id] : request.attribute_values) header.feature_attributes.push_back(attribute_message(value, id));
  if (request.srs_flag) request_srs.set_axis_mapping(*request.srs_flag ? proto::AuthorityCompliant : proto::TraditionalGis);
  header.srs = std::move(request_srs);
  header.feature_class_id = request.feature_class_id;
  header.commit_id = commit_id;
  header.attribute_mapping = to_upload_mapping(*mapping);
  header.coordinatesystem = request.z_axis_code;

  const fs::path joined = fs::path(request.base_path) / fs::path(request.file_path);

  // The conversion's own text gives way to the import's.
  auto z_axis = parsers::z_axis_kind_from_server(request.z_axis_code);
  if (!z_axis) return fail("Could not identify z-axis type.");

  auto split = split_path(joined);
  if (!split) return std::unexpected(std::move(split.error()));
  if (helper::tracing::enabled(helper::tracing::Level::Trace, kInnerTarget))
    helper::tracing::emit(helper::tracing::Level::Trace, kInnerTarget, "file: " + split->file_name);

  auto reader = construct_parser(request.file_format, request.options, *z_axis, table);
  if (!reader) return std::unexpected(std::move(reader.error()));
  // The reader reads in the file's own folder, which holds its companions;
  // a relative file must first lie in the folder the import was given,
  // links resolved, as the buffered form checks it. An absolute one
  // replaces that folder.
  if (fs::path(request.file_path).is_relative()) {
    const fs::path base = request.base_path.empty() ? fs::path(".") : fs::path(request.base_path);
    if (auto inside = parsers::open_file_in_root(base, request.file_path); !inside)
      return std::unexpected(std::move(inside.error()));
  }

  auto client = std::make_shared<FeatureUploadClient>(clients.internal.feature);
  const parsers::UploadParser& parser = **reader;
  auto description = sg::upload_feature(
      std::move(client), request.sink_entries, std::move(header),
      [&](sg::UploadSink sink) -> helper::Result<sg::UploadCollection> {
        auto collection = parser.parse_file(split->parent, split->file_name, std::move(sink)).wait();
        // A reader may read a file without geometry as an empty mesh; the
        // server would create a feature it cannot describe. Refused as a
        // failed parse is, so that the call is reset and nothing is created.
        if (collection && !collection->holds_geometry())
          return std::unexpected(sg::upload_error(sg::UploadError::Kind::NoGeometry));
        return collection;
      });
  reader->reset();
  if (!description) return std::unexpected(std::move(description.error()));

  auto feature = network::feature_description_from_proto(std::move(*description));
  if (!feature) return std::unexpected(std::move(feature.error()));

  ImportedFeature out{std::move(*feature), std::nullopt};
  if (request.texture_path) {
    auto texture = stream_texture_for_tin2(clients.internal.feature, *request.texture_path, out.feature.id);
    if (!texture) out.texture_error = std::move(texture.error());
  }
  return out;
}

helper::Result<ImportedFeature> create_feature(const ApiClients& clients, const FeatureUploadRequest& request,
                                               const ParserTable& table) {
  OperationSpan span(kInnerTarget, "create_feature");
  return upload_file_as_feature(clients, request, table);
}

helper::Result<ImportedFeature> create_feature2(const ApiClients& clients, const FeatureUploadRequest& request,
                                                const ParserTable& table) {
  OperationSpan span(kFeatureApiTarget, "create_feature2");
  return create_feature(clients, request, table);
}

}  // namespace oxa::api
