#include "main/notifications.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "main/notification_queue.hpp"
#include "main/stdout_lines.hpp"
#include "platform/child_env.hpp"
#include "platform/child_process.hpp"
#include "platform/program_search.hpp"
#include "platform/session_bus.hpp"
#include "platform/task_runtime.hpp"
#include "platform/utf8.hpp"
#include "shell/args.hpp"

namespace zorva {

namespace fs = std::filesystem;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kNotifyTimeoutMs = 5000;
constexpr int kProbeTimeoutMs = 3000;

// A page may call as fast as it likes, and a service may take up to 5 s over each
// notification. They wait in a queue, in order, and at most kMaxInFlight are on
// their way to the service at once; only past the queue's bounds is one dropped
// (and said so on standard output) instead of piling up memory.
constexpr std::size_t kMaxInFlight = 32;
constexpr std::size_t kMaxWaiting = 1024;
constexpr std::size_t kMaxWaitingBytes = 8u << 20;

constexpr std::string_view kGnomeArgs[] = {"notifications"};
constexpr std::string_view kKdeArgs[] = {"kcm_notifications"};
constexpr SettingsProgram kSettingsPrograms[] = {
    {"gnome-control-center", kGnomeArgs},
    {"systemsettings", kKdeArgs},
    {"xfce4-notifyd-config", {}},
};

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void print_failure(std::string_view detail) {
  stdout_lines().write(notification_failure_line(detail));
}

// Why the bus cannot carry a text whole, if it cannot: its strings are UTF-8
// without NUL characters. A text is sent whole or not at all.
std::optional<std::string> unsendable(const std::string& text) {
  if (text.size() > kMaxNotificationTextBytes) {
    return "el texto pasa de " + std::to_string(kMaxNotificationTextBytes) + " bytes";
  }
  if (text.find('\0') != std::string::npos) return "el texto lleva un carácter NUL";
  if (!platform::is_valid_utf8(text)) return "el texto no es UTF-8 válido";
  return std::nullopt;
}

}  // namespace

std::string notification_failure_line(std::string_view detail) {
  std::string line = "ZORVA app: el escritorio no mostró el aviso: ";
  line += detail;
  line += '\n';
  return line;
}

std::string notification_icon_for(const std::optional<std::string>& appdir) {
  if (appdir && platform::is_valid_utf8(*appdir)) {
    for (const char* name : {"zorva-app.png", "ZORVA.png", ".DirIcon"}) {
      std::string path = *appdir;
      if (!path.empty() && path.back() != '/') path += '/';
      path += name;
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) return platform::utf8_lossy(path);
    }
  }
  return "zorva-app";
}

std::string notification_icon() {
  return notification_icon_for(env_value("APPDIR"));
}

namespace {

GVariant* notify_arguments(const std::string& title, const std::string& body) {
  const std::string icon = notification_icon();
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("ZORVA"));
  return g_variant_new("(susssasa{sv}i)", "ZORVA", guint32{0}, icon.c_str(), title.c_str(),
                       body.c_str(), nullptr, &hints, gint32{-1});
}

// Sends what the queue lets go, from one thread with a main context of its own: every
// Notify call starts there, in the queue's order (so the service gets them in the
// order the pages made them), and every answer comes back there and lets the next
// one go. No call waits in a thread of its own.
class NotificationSender {
 public:
  static NotificationSender& get() {
    static NotificationSender* sender = new NotificationSender();  // lives to the end
    return *sender;
  }

  bool send(QueuedNotification n) {
    if (!queue_.push(std::move(n))) return false;
    g_main_context_invoke(context_, &NotificationSender::pump_source, this);
    return true;
  }

 private:
  NotificationSender() : context_(g_main_context_new()) {
    try {
      std::thread([this] {
        g_main_context_push_thread_default(context_);
        GMainLoop* loop = g_main_loop_new(context_, FALSE);
        g_main_loop_run(loop);
      }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "ZORVA app: internal fault: cannot start the notification sender: %s\n",
                   e.what());
      std::abort();
    }
  }

  static gboolean pump_source(gpointer self) {
    static_cast<NotificationSender*>(self)->pump();
    return G_SOURCE_REMOVE;
  }

  // Sender thread. Starts every notification the queue lets go.
  void pump() {
    while (auto n = queue_.next()) {
      try {
        auto bus = platform::session_bus();
        if (!bus) {
          queue_.finished();  // no bus: not shown, without a word
          continue;
        }
        g_dbus_connection_call(bus.get(), kService, kObjectPath, kInterface, "Notify",
                               notify_arguments(n->title, n->body), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               kNotifyTimeoutMs, nullptr, &NotificationSender::on_reply, this);
      } catch (...) {
        // Out of memory for this one: the next may still go.
        queue_.finished();
      }
    }
  }

  static void on_reply(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<NotificationSender*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
      g_variant_unref(reply);  // the notification's number, which nothing needs
    } else {
      try {
        print_failure(error ? error->message : "");
      } catch (...) {
        // Out of memory even for the line: nothing more to say.
      }
    }
    g_clear_error(&error);
    self->queue_.finished();
    self->pump();
  }

  NotificationQueue queue_{kMaxInFlight, kMaxWaiting, kMaxWaitingBytes};
  GMainContext* context_;
};

}  // namespace

void notify_desktop(const std::string& title, const std::string& body) {
  for (const std::string* text : {&title, &body}) {
    if (auto why = unsendable(*text)) return print_failure(*why);
  }
  if (!NotificationSender::get().send({title, body})) {
    print_failure("hay demasiados avisos en espera");
  }
}

std::string probe_notification_server() {
  auto bus = platform::session_bus();
  if (!bus) return "denied";
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kService, kObjectPath, kInterface, "GetServerInformation", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  if (!reply) return "denied";
  g_variant_unref(reply);
  return "granted";
}

std::span<const SettingsProgram> notification_settings_programs() {
  return kSettingsPrograms;
}

std::optional<SettingsProgram> find_settings_program_in(const std::optional<std::string>& path) {
  const std::string_view usable =
      path && platform::is_valid_utf8(*path) ? std::string_view(*path) : std::string_view();
  static const std::vector<std::string_view> programs = [] {
    std::vector<std::string_view> names;
    for (const auto& row : kSettingsPrograms) names.push_back(row.program);
    return names;
  }();
  const auto found = platform::first_program_on_path(usable, programs);
  if (!found) return std::nullopt;
  return kSettingsPrograms[*found];
}

void zorva_notify(shell::Application&, shell::Invoke& call) {
  auto title = shell::read_text(call, "title");
  if (!title) return call.responder->reject(title.error());
  auto body = shell::read_text(call, "body");
  if (!body) return call.responder->reject(body.error());
  notify_desktop(*title, *body);
  call.responder->resolve(nullptr);
}

void zorva_notify_settings(shell::Application&, shell::Invoke& call) {
  // One settings program at a time: a page that asks in a loop starts no more
  // programs (nor threads waiting on them) while the first one is open.
  static std::atomic<bool> open{false};
  if (auto found = find_settings_program_in(env_value("PATH")); found && !open.exchange(true)) {
    // By its bare name: the start looks it up on the child's own search path.
    platform::Command cmd{std::string(found->program)};
    for (auto arg : found->args) cmd.arg(std::string(arg));
    platform::apply_env_cleanup(cmd);
    if (auto child = cmd.spawn()) {
      auto box = std::make_shared<platform::Child>(std::move(child).value());
      platform::TaskRuntime::global().spawn_blocking([box] {
        (void)box->wait();
        open = false;
      });
    } else {
      open = false;
    }
  }
  call.responder->resolve(nullptr);
}

namespace {

// 16,384 questions cost well under a MiB while they wait; past them the answer
// "denied" is given at once.
constexpr std::size_t kMaxProbeWaiters = 16384;

PermissionQuestions& permission_questions() {
  static PermissionQuestions* q = new PermissionQuestions(kMaxProbeWaiters);  // lives to the end
  return *q;
}

}  // namespace

void zorva_notify_permission(shell::Application&, shell::Invoke& call) {
  auto& questions = permission_questions();
  auto joined =
      questions.join([responder = call.responder](const std::string& a) { responder->resolve(a); });
  if (joined == PermissionQuestions::Joined::Full) return call.responder->resolve("denied");
  if (joined == PermissionQuestions::Joined::Waiting) return;
  // The probe waits on the bus: it runs on the blocking pool, which answers.
  try {
    platform::TaskRuntime::global().spawn_blocking([&questions] {
      std::string answer = "denied";
      try {
        answer = probe_notification_server();
      } catch (...) {
        // A failed probe task is a denial like any other.
      }
      questions.answer_all(answer);
    });
  } catch (...) {
    questions.answer_all("denied");
  }
}

void zorva_notify_request(shell::Application& app, shell::Invoke& call) {
  // Nobody is asked: the answer is the same as the permission's.
  zorva_notify_permission(app, call);
}

}  // namespace zorva
