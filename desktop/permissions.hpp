#pragma once
// Who may call which command. Plug-in commands ("plugin:<plug-in>|<command>") pass only from the
// shell's own pages in its two windows and only when granted; the application commands answer the
// shell's own pages and the origin of the daemon whose dashboard is shown, no other page.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvd::desktop {

enum class PageOrigin { Local, Remote };

// Local for pages of the shell's own scheme (corvendal://localhost/...).
PageOrigin ClassifyPage(std::string_view uri);
// http://localhost:<port> or http://127.0.0.1:<port>, followed by "/" or the end.
bool IsDaemonOrigin(std::string_view uri, uint16_t port);

// The granted plug-in command keys.
std::span<const std::string_view> GrantedPluginKeys();

// nullopt when the call may go on; otherwise the rejection text "Command <key> not allowed by ACL".
// daemonPort is the port whose dashboard is shown (0: none yet).
std::optional<std::string> AuthorizeCall(std::string_view key, std::string_view windowLabel, std::string_view pageUri,
                                         uint16_t daemonPort);

}  // namespace corvd::desktop
