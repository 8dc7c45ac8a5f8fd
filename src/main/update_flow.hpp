// The application's update flow: a background check a minute after start and
// then once a day, an interactive check from the "update" menu item, and every
// dialog and notification either shows.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "shell/dialogs.hpp"

namespace zorva {

namespace shell {
class Application;
}

// When the background checks run: the first after `first`, each next one
// `interval` after the previous check ended.
struct UpdateSchedule {
  std::chrono::duration<double> first{60};
  std::chrono::duration<double> interval{86400};
};

// A plain sleep of the calling thread; the background task runs on the blocking
// pool, where waiting is what its threads are for.
void sleep_seconds(std::chrono::duration<double> seconds);

// One check. Every outcome ends in a dialog, a notification or silence; it
// never fails. A background check (`interactive` false) is silent about its
// failures and about finding no release.
void check_for_update(shell::Application& app, bool interactive);

// The interactive check of the "update" menu and tray item, as a task.
void spawn_update_check(shell::Application& app);

// The background task, started once by the set-up hook; it never ends.
void spawn_periodic_update_check(shell::Application& app, UpdateSchedule schedule = {});
[[noreturn]] void periodic_update_check(shell::Application& app, UpdateSchedule schedule);

// Waits without limit for the question dialog's answer; false when the
// dialog went away without giving one.
bool wait_update_answer(std::future<bool> answer);

// An information dialog with `text`, shown without waiting for it.
void show_update_message(shell::Application& app, const std::string& text);

// Every dialog of the flow carries the title "ZORVA".
void dialog_title_zorva(shell::MessageDialog& dialog);

}  // namespace zorva
