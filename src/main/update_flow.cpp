#include "main/update_flow.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "main/app_window.hpp"
#include "main/bundle_type.hpp"
#include "main/notifications.hpp"
#include "platform/task_runtime.hpp"
#include "shell/application.hpp"
#include "shell/update_install.hpp"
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
// The image counted here is the one that is replaced: both come from
// shell::running_appimage().
Result<shell::Updater> build_updater(shell::Application& app) {
  const auto& ctx = app.context();
  auto it = ctx.config.plugins.find("updater");
  nlohmann::json settings = it == ctx.config.plugins.end() ? nlohmann::json() : it->second;
  shell::UpdateTarget target;
  target.arch = shell::updater_arch();
  target.appimage_path = shell::running_appimage();
  target.bundle_type = std::string(
      bundle_type_name(target.appimage_path ? BundleType::AppImage
                                            : packaged_bundle_type().value_or(BundleType::Deb)));
  return shell::Updater::build(settings, ctx.package.version, std::move(target));
}

// Errors may quote what the update host sent (an address, a server's words):
// shown on one line, short.
std::string shown_error(const std::string& text) {
  return shell::quoted_for_error(text, 300);
}

constexpr const char* kInstalling =
    "Ya se está instalando una versión nueva de ZORVA; cuando termine, ZORVA se cierra y se "
    "vuelve a abrir.";

// What every check of this process shares: at most one question open and at
// most one installation running. A check the user asks for while either is
// under way is never dropped: it brings the open question to the front, or
// says that the update is being installed.
class UpdateGate {
 public:
  enum class Busy { No, Asking, Installing };

  Busy busy(shell::DialogId* question) {
    std::lock_guard lock(mutex_);
    if (installing_) return Busy::Installing;
    if (question_) {
      *question = *question_;
      return Busy::Asking;
    }
    return Busy::No;
  }

  // Posts the question when nothing is under way; the answer callback frees the
  // slot (and takes the installation when the answer is yes) on the main
  // thread, before the dialog is gone.
  std::optional<shell::DialogId> ask(shell::Application& app, shell::MessageDialog question,
                                     std::function<void(bool)> send) {
    std::lock_guard lock(mutex_);
    if (installing_ || question_) return std::nullopt;
    // Posting only queues it for the main thread, which is not waited for here.
    question_ = shell::post_message_dialog(app, std::move(question),
                                           [this, send = std::move(send)](bool accepted) {
                                             {
                                               std::lock_guard inner(mutex_);
                                               question_.reset();
                                               if (accepted) installing_ = true;
                                             }
                                             send(accepted);
                                           });
    return question_;
  }

  // A question that never showed (the application is ending) frees its slot.
  void question_gone(shell::DialogId id) {
    std::lock_guard lock(mutex_);
    if (question_ == id) question_.reset();
  }

  void installation_failed() {
    std::lock_guard lock(mutex_);
    installing_ = false;
  }

 private:
  std::mutex mutex_;
  std::optional<shell::DialogId> question_;
  bool installing_ = false;
};

UpdateGate& update_gate() {
  static UpdateGate gate;
  return gate;
}

// The dialogs of the flow belong to the window the user works in.
std::optional<std::string> dialog_parent(shell::Application& app) {
  if (auto w = active_window(app)) return w->label();
  return std::nullopt;
}

// An interactive check that finds a question open or an installation running
// answers that way; true when it did. The question may just be closing: then
// the gate is looked at again.
bool answer_while_busy(shell::Application& app) {
  for (int look = 0; look < 3; ++look) {
    shell::DialogId question = 0;
    switch (update_gate().busy(&question)) {
      case UpdateGate::Busy::No:
        return false;
      case UpdateGate::Busy::Installing:
        show_update_message(app, kInstalling);
        return true;
      case UpdateGate::Busy::Asking:
        if (shell::present_message_dialog(app, question)) return true;
        break;
    }
  }
  return false;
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
  d.parent = dialog_parent(app);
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
  // Never two questions nor two installs; the user's own check still answers.
  if (interactive) {
    if (answer_while_busy(app)) return;
  } else {
    shell::DialogId ignored = 0;
    if (update_gate().busy(&ignored) != UpdateGate::Busy::No) return;
  }
  auto updater = build_updater(app);
  if (!updater) {
    if (interactive) {
      show_update_message(app, "No pude buscar actualizaciones: " + shown_error(updater.error()));
    }
    return;
  }
  auto found = updater->check();
  if (!found) {
    if (interactive) {
      show_update_message(app, "No pude buscar actualizaciones: " + shown_error(found.error()));
    }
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
  question.parent = dialog_parent(app);
  auto asked = update_gate().ask(app, std::move(question),
                                 [sender = std::move(sender)](bool accepted) mutable {
                                   sender->set_value(accepted);
                                   sender.reset();
                                 });
  if (!asked) {
    // Another check asked meanwhile (or is installing): the user's check
    // answers through that one; a background one ends.
    if (interactive) answer_while_busy(app);
    return;
  }
  if (!interactive) {
    notify_desktop("Hay una versión nueva de ZORVA",
                   fill("La {} está lista para instalar. Tienes la {}.",
                        {update.version, update.current_version}));
  }

  // The check already runs on the blocking pool, so it waits for the user here.
  if (!wait_update_answer(std::move(answer))) {
    update_gate().question_gone(*asked);
    return;
  }
  // The answer took the installation for this check (the gate's callback). It
  // is given back on every way out but the restart, an exception included, so
  // that the next check asks again.
  struct Installation {
    bool restarting = false;
    ~Installation() {
      if (!restarting) update_gate().installation_failed();
    }
  } installation;
  if (auto done = updater->download_and_install(update); !done) {
    update_gate().installation_failed();
    show_update_message(app, "La versión nueva no se pudo instalar: " + shown_error(done.error()));
    return;
  }
  // The ordinary exit runs (sessions closed, companion server stopped) and the
  // program starts again; nothing of this check runs after it.
  installation.restarting = true;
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
  // What an install that was killed left beside our image goes at start; a
  // running install (another instance's) keeps its file locked.
  if (auto image = shell::running_appimage()) shell::remove_stale_update_files(*image);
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
