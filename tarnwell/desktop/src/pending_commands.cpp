// Commands whose bodies are still to come; each answers that it is missing.
#include "tarnwell/helper/attribute_survey.hpp"
#include "tarnwell/helper/main_view.hpp"
#include "tarnwell/helper/shapefile_headers.hpp"
#include "tarnwell/helper/upload.hpp"

namespace tarnwell {

nlohmann::ordered_json to_json_value(const SetupMainView&) { return nullptr; }
CommandResult<std::vector<LidoTreeEntry>> flatten_lido_tree(const std::vector<oxa::api::LidoLink>&,
                                                            const std::vector<oxa::api::LidoNode>&) {
  return command_error("setup_main_view is not built yet");
}
CommandResult<SetupMainView> setup_main_view(AppState&, UserDataState&, ServerConnector&) {
  return command_error("setup_main_view is not built yet");
}

CommandResult<void> get_fc_description(std::uint64_t, AppState&, UserDataState&, FileDataState&, UserMaskState&,
                                       ServerConnector&) {
  return command_error("get_fc_description is not built yet");
}

std::unique_ptr<ShapefileHeaderReader> make_gdal_shapefile_header_reader() { return nullptr; }

nlohmann::ordered_json to_json_value(const UpdateMainView&) { return nullptr; }
UpdateMainView update_main_view(UserDataState&, FileDataState&, AttributeState&) { return {}; }

nlohmann::ordered_json to_json_value(const UploadResult&) { return nullptr; }
CommandResult<UploadResult> upload_profiles(const UploadArguments&, AppState&, UserDataState&, FileDataState&,
                                            ServerConnector&, std::ostream&) {
  return command_error("upload_profiles is not built yet");
}

}  // namespace tarnwell
