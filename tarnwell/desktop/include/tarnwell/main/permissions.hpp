#pragma once
// The access check of page calls. Component commands ("plugin:<component>|<cmd>")
// run only when the grant allows them for the calling window; this program's
// grant is empty, so every one is refused. Application commands declare no
// permissions and pass to the dispatcher unchecked.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell {

// Who sent a call.
struct CallOrigin {
  std::string window;
  std::string webview;
  std::string origin;  // scheme://host[:port] of the page
};

// Where one component command is allowed or denied.
struct CommandGrant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> origins;  // empty: any origin
};

struct AccessAuthority {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_commands;
  bool app_declares_permissions = false;
};

inline constexpr std::string_view kComponentPrefix = "plugin:";

// Nothing when the call may go on, else the text the call is rejected with.
std::optional<std::string> check_access(const AccessAuthority& authority, std::string_view command,
                                        const CallOrigin& from);

}  // namespace tarnwell
