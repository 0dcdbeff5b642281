// Commands whose bodies are still to come; each answers that it is missing.
#include "tarnwell/helper/attribute_survey.hpp"
#include "tarnwell/helper/upload.hpp"

namespace tarnwell {

nlohmann::ordered_json to_json_value(const UpdateMainView&) { return nullptr; }
UpdateMainView update_main_view(UserDataState&, FileDataState&, AttributeState&) { return {}; }

nlohmann::ordered_json to_json_value(const UploadResult&) { return nullptr; }
CommandResult<UploadResult> upload_profiles(const UploadArguments&, AppState&, UserDataState&, FileDataState&,
                                            ServerConnector&, std::ostream&) {
  return command_error("upload_profiles is not built yet");
}

}  // namespace tarnwell
