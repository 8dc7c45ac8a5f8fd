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

// A page may call as fast as it likes; each notification is a thread waiting on
// the bus for up to 5 s. Past these bounds a notification is not sent (and says
// so on standard output) instead of piling up threads or memory.
constexpr int kMaxInFlight = 32;
constexpr std::size_t kMaxTextBytes = 64 * 1024;
std::atomic<int> g_in_flight{0};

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
  const std::string line = notification_failure_line(detail);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Why the bus cannot carry a text whole, if it cannot: its strings are UTF-8
// without NUL characters. A text is sent whole or not at all.
std::optional<std::string> unsendable(const std::string& text) {
  if (text.size() > kMaxTextBytes) {
    return "el texto pasa de " + std::to_string(kMaxTextBytes) + " bytes";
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

void send_desktop_notification(const std::string& title, const std::string& body) {
  auto bus = platform::session_bus();
  if (!bus) return;
  for (const std::string* text : {&title, &body}) {
    if (auto why = unsendable(*text)) return print_failure(*why);
  }
  const std::string icon = notification_icon();

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("ZORVA"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", "ZORVA", guint32{0}, icon.c_str(),
                                 title.c_str(), body.c_str(), nullptr, &hints, gint32{-1});

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kService, kObjectPath, kInterface,
                                                "Notify", args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kNotifyTimeoutMs, nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  print_failure(error ? error->message : "");
  g_clear_error(&error);
}

void notify_desktop(const std::string& title, const std::string& body) {
  if (g_in_flight.fetch_add(1) >= kMaxInFlight) {
    g_in_flight.fetch_sub(1);
    print_failure("hay demasiados avisos en camino");
    return;
  }
  try {
    std::thread([title, body] {
      try {
        send_desktop_notification(title, body);
      } catch (const std::exception& e) {
        try {
          print_failure(e.what());
        } catch (...) {
          // Out of memory even for the line: nothing more to say.
        }
      } catch (...) {
      }
      g_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "ZORVA app: internal fault: cannot start a notification thread: %s\n",
                 e.what());
    std::abort();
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

// Permission questions asked while a probe runs share its answer: a page that
// asks in a loop holds one thread of the blocking pool, not one per question.
constexpr std::size_t kMaxProbeWaiters = 1024;
std::mutex g_probe_mutex;
std::vector<std::shared_ptr<shell::Responder>> g_probe_waiters;
bool g_probe_running = false;

}  // namespace

void zorva_notify_permission(shell::Application&, shell::Invoke& call) {
  {
    std::lock_guard lock(g_probe_mutex);
    if (g_probe_waiters.size() >= kMaxProbeWaiters) {
      return call.responder->reject("too many notification permission questions are waiting");
    }
    g_probe_waiters.push_back(call.responder);
    if (g_probe_running) return;
    g_probe_running = true;
  }
  // The probe waits on the bus: it runs on the blocking pool, which answers.
  platform::TaskRuntime::global().spawn_blocking([] {
    std::string answer = "denied";
    try {
      answer = probe_notification_server();
    } catch (...) {
      // A failed probe task is a denial like any other.
    }
    std::vector<std::shared_ptr<shell::Responder>> waiting;
    {
      std::lock_guard lock(g_probe_mutex);
      waiting.swap(g_probe_waiters);
      g_probe_running = false;
    }
    for (auto& responder : waiting) responder->resolve(answer);
  });
}

void zorva_notify_request(shell::Application& app, shell::Invoke& call) {
  // Nobody is asked: the answer is the same as the permission's.
  zorva_notify_permission(app, call);
}

}  // namespace zorva
