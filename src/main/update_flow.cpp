#include "main/update_flow.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "main/bundle_type.hpp"
#include "main/notifications.hpp"
#include "platform/task_runtime.hpp"
#include "shell/application.hpp"
#include "shell/updater.hpp"

namespace zorva {

namespace {

std::string fill(std::string text, std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    auto at = text.find("{}");
    if (at == std::string::npos) break;
    text.replace(at, 2, v);
  }
  return text;
}

// The kind of package this copy was installed from; a build run from its tree
// (no package recorded) asks for what the packaged build is, a Debian package.
std::string update_bundle_type() {
  return std::string(bundle_type_name(installed_bundle_type().value_or(BundleType::Deb)));
}

Result<shell::Updater> build_updater(shell::Application& app) {
  const auto& ctx = app.context();
  auto it = ctx.config.plugins.find("updater");
  nlohmann::json settings = it == ctx.config.plugins.end() ? nlohmann::json() : it->second;
  shell::UpdateTarget target;
  target.arch = shell::updater_arch();
  target.bundle_type = update_bundle_type();
  if (const char* image = std::getenv("APPIMAGE"); image && *image) target.appimage_path = image;
  return shell::Updater::build(settings, ctx.package.version, std::move(target));
}

}  // namespace

void sleep_seconds(std::chrono::duration<double> seconds) {
  std::this_thread::sleep_for(seconds);
}

void dialog_title_zorva(shell::MessageDialog& dialog) {
  dialog.title = "ZORVA";
}

void show_update_message(shell::Application& app, const std::string& text) {
  shell::MessageDialog d;
  dialog_title_zorva(d);
  d.text = text;
  d.kind = shell::DialogKind::Info;
  shell::post_message_dialog(app, std::move(d));
}

bool wait_update_answer(std::future<bool> answer) {
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return false;  // the dialog went away without an answer
  }
}

void check_for_update(shell::Application& app, bool interactive) {
  // One check at a time: the menu, the tray and the daily task never ask twice
  // (two questions, two downloads, two installs). The one running goes on.
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
  struct Done {
    ~Done() { running = false; }
  } finished;
  auto updater = build_updater(app);
  if (!updater) {
    if (interactive) show_update_message(app, "No pude buscar actualizaciones: " + updater.error());
    return;
  }
  auto found = updater->check();
  if (!found) {
    if (interactive) show_update_message(app, "No pude buscar actualizaciones: " + found.error());
    return;
  }
  if (!*found) {
    if (interactive) {
      show_update_message(app, fill("Ya tienes la versión más nueva de ZORVA: la {}.",
                                    {updater->current_version().to_string()}));
    }
    return;
  }
  const shell::UpdateDescription& update = **found;
  if (!interactive) {
    notify_desktop("Hay una versión nueva de ZORVA",
                   fill("La {} está lista para instalar. Tienes la {}.",
                        {update.version, update.current_version}));
  }

  // The answer channel: the dialog's callback holds the only sending end, so a
  // dialog that goes away unanswered reads as "no".
  auto sender = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = sender->get_future();
  shell::MessageDialog question;
  dialog_title_zorva(question);
  question.kind = shell::DialogKind::Info;
  question.buttons = shell::DialogButtons{"Instalar ahora", "Después"};
  question.text = fill("Hay una versión nueva de ZORVA: la {}. Tienes la {}.",
                       {update.version, update.current_version}) +
                  "\n\nSi la instalas ahora, ZORVA se cierra y se vuelve a abrir; tus proyectos y "
                  "tus chats se quedan.";
  shell::post_message_dialog(app, std::move(question),
                             [sender = std::move(sender)](bool accepted) mutable {
                               sender->set_value(accepted);
                               sender.reset();
                             });

  // The check already runs on the blocking pool, so it waits for the user here.
  if (!wait_update_answer(std::move(answer))) return;

  if (auto done = updater->download_and_install(update); !done) {
    show_update_message(app, "La versión nueva no se pudo instalar: " + done.error());
    return;
  }
  // The ordinary exit runs (sessions closed, companion server stopped) and the
  // program starts again; nothing of this check runs after it.
  app.restart();
}

// Checks wait on the network and on the user, so they run on the blocking pool
// rather than hold one of the few command workers.
void spawn_update_check(shell::Application& app) {
  platform::TaskRuntime::global().spawn_blocking([&app] {
    try {
      check_for_update(app, true);
    } catch (...) {
      // Out of memory for a package, say: the check ends, the application goes on.
    }
  });
}

void periodic_update_check(shell::Application& app, UpdateSchedule schedule) {
  sleep_seconds(schedule.first);
  for (;;) {
    try {
      check_for_update(app, false);
    } catch (...) {
      // As for the interactive check: this one ends, the next comes tomorrow.
    }
    // The day counts from the end of the check, which may have waited on the user.
    sleep_seconds(schedule.interval);
  }
}

void spawn_periodic_update_check(shell::Application& app, UpdateSchedule schedule) {
  platform::TaskRuntime::global().spawn_blocking(
      [&app, schedule] { periodic_update_check(app, schedule); });
}

}  // namespace zorva
