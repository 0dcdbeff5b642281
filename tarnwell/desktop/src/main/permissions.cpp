/*
 * Decides whether a calling window, webview and origin may run a command: names without the
 * component prefix need no grant, others need a matching one. An empty result means permitted;
 * otherwise it holds the refusal text.
 */
#include "tarnwell/main/permissions.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwell {

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool matches(const std::vector<CommandGrant>& grants, const CallOrigin& from) {
  return std::any_of(grants.begin(), grants.end(), [&](const CommandGrant& g) {
    // An empty windows or webviews list matches nothing, while an empty origins list matches every
    // origin.
    return listed(g.windows, from.window) && listed(g.webviews, from.webview) &&
           (g.origins.empty() || listed(g.origins, from.origin));
  });
}

}  // namespace

std::optional<std::string> check_access(const AccessAuthority& authority, std::string_view command,
                                        const CallOrigin& from) {
  if (!command.starts_with(kComponentPrefix)) return std::nullopt;
  const auto refused = [&] { return fmt::format("Command {} not allowed by ACL", command); };
  // Denials are looked up first, so a matching one wins over any grant.
  if (const auto denied = authority.denied_commands.find(command);
      denied != authority.denied_commands.end() && matches(denied->second, from)) {
    return refused();
  }
  const auto allowed = authority.allowed_commands.find(command);
  if (allowed == authority.allowed_commands.end() || !matches(allowed->second, from)) return refused();
  return std::nullopt;
}

}  // namespace tarnwell
