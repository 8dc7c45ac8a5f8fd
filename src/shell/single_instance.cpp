#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace zorva::shell {

namespace {

constexpr const char* kObjectPath = "/app/zorva/SingleInstance";
constexpr const char* kInterface = "app.zorva.SingleInstance";
constexpr const char* kIntrospection =
    "<node><interface name='app.zorva.SingleInstance'>"
    "<method name='ExecuteCallback'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

std::string own_cwd() {
  gchar* cwd = g_get_current_dir();
  std::string out = cwd ? cwd : "";
  g_free(cwd);
  return out;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* cb = static_cast<SingleInstance::Callback*>(data);
  if (g_strcmp0(method, "ExecuteCallback") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method");
    return;
  }
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(params, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* a = nullptr;
  while (g_variant_iter_loop(iter, "&s", &a)) args.emplace_back(a);
  g_variant_iter_free(iter);
  std::string folder = cwd ? cwd : "";
  g_dbus_method_invocation_return_value(invocation, nullptr);
  (*cb)(std::move(args), std::move(folder));
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

// How often a launch claims the name again after its holder went away.
constexpr int kClaimAttempts = 5;

// Whether a failed hand-over means that nobody holds the name any more: it had no
// owner by the time the call arrived, or its owner left the bus without answering.
// A timeout is not one of them: a running instance that does not answer still runs.
bool owner_went_away(const GError* err) {
  return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

}  // namespace

std::string SingleInstance::bus_name_for(const std::string& identifier) {
  std::string name;
  for (char c : identifier) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    name += ok ? c : '_';
  }
  return name + ".SingleInstance";
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& identifier, Callback cb,
                                                      bool& handed_over) {
  handed_over = false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr,
                 "ZORVA app: no session bus, running without the single-instance lock: %s\n",
                 err ? err->message : "");
    if (err) g_error_free(err);
    return std::unique_ptr<SingleInstance>(new SingleInstance());
  }
  std::string name = bus_name_for(identifier);

  auto self = std::unique_ptr<SingleInstance>(new SingleInstance());
  self->bus_ = bus;
  self->cb_ = std::move(cb);

  // The object is there before the name, so a second launch that sees the name
  // always finds someone to talk to.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  self->registration_ = g_dbus_connection_register_object(bus, kObjectPath, info->interfaces[0],
                                                          &kVTable, &self->cb_, nullptr, nullptr);
  g_dbus_node_info_unref(info);

  // A launch made while the running instance is ending may still find the name held
  // by a connection that is going away; the hand-over then fails without an answer
  // and the name is free again. It is claimed anew rather than the launch being lost.
  for (int attempt = 1;; ++attempt) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) {
      std::fprintf(stderr, "ZORVA app: could not claim %s, running without the lock: %s\n",
                   name.c_str(), err ? err->message : "");
      if (err) g_error_free(err);
      return self;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result == 1 /* PRIMARY_OWNER */ || result == 4 /* ALREADY_OWNER */) return self;

    // Someone else runs: hand over our arguments and folder.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& a : own_arguments()) g_variant_builder_add(&b, "s", a.c_str());
    std::string cwd = own_cwd();
    GVariant* r =
        g_dbus_connection_call_sync(bus, name.c_str(), kObjectPath, kInterface, "ExecuteCallback",
                                    g_variant_new("(ass)", &b, cwd.c_str()), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (r) g_variant_unref(r);
    if (err && owner_went_away(err) && attempt < kClaimAttempts) {
      g_clear_error(&err);
      continue;
    }
    if (err) {
      std::fprintf(stderr, "ZORVA app: the running instance did not answer: %s\n", err->message);
      g_error_free(err);
    }
    handed_over = true;
    return nullptr;
  }
}

SingleInstance::~SingleInstance() {
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    g_object_unref(bus_);
  }
}

}  // namespace zorva::shell
