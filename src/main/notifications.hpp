// Desktop notifications: what the notification page script asks of the native side,
// and the one way the application shows a notification on the Linux desktop, which
// the update flow uses too. "Permission" means only that a notification service
// answers on the session bus; the desktop's own settings turn notifications on and off.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"

namespace zorva {

// Shows a notification: copies the texts into the queue of notifications and
// returns at once, so the caller never waits for the desktop. They go out in the
// order they came, at most 32 on their way at once, each one Notify call on the
// session bus of up to 5 s. No bus: nothing happens. A call that fails, a text
// the bus cannot carry and a notification that finds the queue full (1,024 or
// 8 MiB waiting) each leave one line on standard output:
// "ZORVA app: el escritorio no mostró el aviso: <why>".
void notify_desktop(const std::string& title, const std::string& body);

// The longest title or body that is sent (in bytes); a longer one is not shown
// and leaves that line.
inline constexpr std::size_t kMaxNotificationTextBytes = 64 * 1024;

// The standard-output line for a notification the desktop did not take.
std::string notification_failure_line(std::string_view detail);

// The icon of our notifications: inside an application image (APPDIR as bytes,
// when set) the first regular file (links followed) of zorva-app.png, ZORVA.png
// and .DirIcon in that folder, as a path; otherwise the theme icon name "zorva-app".
std::string notification_icon_for(const std::optional<std::string>& appdir);
std::string notification_icon();

// "granted" when a notification service answers GetServerInformation on the
// session bus within 3 s, else "denied". Blocks: run it on the blocking pool.
std::string probe_notification_server();

// The desktop settings programs that open the notification settings, in the order
// they are looked for, with their arguments.
struct SettingsProgram {
  std::string_view program;
  std::span<const std::string_view> args;
};
std::span<const SettingsProgram> notification_settings_programs();

// The first settings program found on `path` (PATH as bytes; unset or not UTF-8
// counts as empty, which searches the current folder only).
std::optional<SettingsProgram> find_settings_program_in(const std::optional<std::string>& path);

// Page commands. zorva_notify and zorva_notify_settings run at once on the main
// thread; the two permission commands are tasks that wait for the probe.
void zorva_notify(shell::Application& app, shell::Invoke& call);
void zorva_notify_settings(shell::Application& app, shell::Invoke& call);
void zorva_notify_permission(shell::Application& app, shell::Invoke& call);
void zorva_notify_request(shell::Application& app, shell::Invoke& call);

}  // namespace zorva
