/*
 * Tests for startup: when dmabuf gets switched off, the settings built into the app context, and
 * how the single-instance bus name is formed. The last test checks that a second launch claims
 * that name when the current holder closes its connection instead of answering. DepartingOwner
 * plays that holder on its own thread, with its own main context and its own bus connection. The
 * order is fixed: construct it, wait for holding(), then call SingleInstance::claim, and destroy
 * it only after the checks.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "main/app_context.hpp"
#include "main/app_main.hpp"
#include "shell/single_instance.hpp"

namespace {

// Only a set marker with the variable unset gives true; any value at all, even "0" or an empty
// string, keeps dmabuf on.
TEST(DmabufSwitch, OnlyWithTheMarkerAndAnAbsentVariable) {
  struct Case {
    bool marker;
    const char* value;
    bool expected;
  } cases[] = {
      {false, nullptr, false}, {false, "0", false}, {false, "", false},
      {true, nullptr, true},   {true, "0", false},  {true, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorva::should_disable_dmabuf(c.marker, c.value), c.expected)
        << "marker=" << c.marker << " value=" << (c.value ? c.value : "(unset)");
  }
}

TEST(AppContext, CarriesTheBuildTimeSettings) {
  auto ctx = zorva::build_app_context(zorva::embedded_pages());
  EXPECT_EQ(ctx.config.product_name, "ZORVA");
  EXPECT_EQ(ctx.config.version, "1.1.5");
  EXPECT_EQ(ctx.package.version.to_string(), "1.1.5");
  EXPECT_EQ(ctx.package.name, "ZORVA");
  EXPECT_EQ(ctx.package.package_name, "zorva-app");
  EXPECT_EQ(ctx.package.description,
            "ZORVA as an app: a native window around the ZORVA you already use");
  EXPECT_FALSE(ctx.config.gtk_app_id);
  EXPECT_TRUE(ctx.config.page_api);
  EXPECT_TRUE(ctx.config.windows.empty());
  EXPECT_FALSE(ctx.config.csp);

  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  const auto& updater = ctx.config.plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/app/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  // The updater object must list "endpoints" before "pubkey" when iterated.
  EXPECT_EQ(updater.begin().key(), "endpoints");

  ASSERT_EQ(ctx.window_icon.size(), 4096u);
  // Transparent margin, near-black body.
  EXPECT_EQ(ctx.window_icon[3], 0);
  // 4096 bytes is a 32 by 32 RGBA image at 4 bytes per pixel. Row 16, column 5 gives (16*32+5)*4 =
  // 2068, and +3 is that pixel's alpha. Index 3 is the alpha of the corner pixel.
  size_t centre_left = (16 * 32 + 5) * 4;
  EXPECT_EQ(ctx.window_icon[centre_left + 3], 255);
  EXPECT_LT(ctx.window_icon[centre_left], 0x20);
}

TEST(SingleInstance, BusNameComesFromTheIdentifier) {
  using zorva::shell::SingleInstance;
  EXPECT_EQ(SingleInstance::bus_name_for("app.zorva.desktop"), "app.zorva.desktop.SingleInstance");
  // The hyphen in the identifier must become an underscore in the bus name.
  EXPECT_EQ(SingleInstance::bus_name_for("app.zorva-x.desktop"),
            "app.zorva_x.desktop.SingleInstance");
}

// Holds a bus name on a connection of its own, on a thread of its own, and leaves
// the bus without answering when a hand-over arrives: a running instance caught in
// its exit at the moment a second launch talks to it.
class DepartingOwner {
 public:
  explicit DepartingOwner(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set before the wakeup so the blocking iteration returns and the loop sees it on its
  // next check; join then waits for the connection to be released.
  ~DepartingOwner() {
    stop_ = true;
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }
  // Whether it holds the name; false when there is no bus.
  bool holding() { return held_.get_future().get(); }

 private:
  // Closes the connection instead of replying; the invocation is unreferenced because no return
  // call takes it over.
  static void on_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                      const gchar*, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    // Gone without a word: the bus tells the caller that nobody will answer.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(invocation);
  }

  void run() {
    context_ = g_main_context_new();
    // Made the thread default, so the registered object's method calls are dispatched on this
    // thread's loop.
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A private connection rather than the shared session bus, so closing it in on_call drops only
    // this owner. The flags make it authenticate and register with the bus daemon.
    GDBusConnection* connection =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, nullptr)
                : nullptr;
    g_free(address);
    bool owned = false;
    if (connection) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
          "<node><interface name='app.zorva.SingleInstance'><method name='ExecuteCallback'>"
          "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
          "</interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/app/zorva/SingleInstance",
                                        info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // The flag 4 is DO_NOT_QUEUE, so the request fails rather than waits if the name is taken; a
      // reply of 1 means primary owner.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        owned = result == 1;
      }
    }
    // Fulfilled before the loop starts, also with false when there is no bus or the request
    // failed, so holding() never blocks forever.
    held_.set_value(owned);
    while (!stop_) g_main_context_iteration(context_, TRUE);
    if (connection) g_object_unref(connection);
    g_main_context_pop_thread_default(context_);
  }

  std::string name_;
  std::promise<bool> held_;
  std::atomic<bool> stop_{false};
  GMainContext* context_ = nullptr;
  std::thread thread_;
};

TEST(SingleInstance, ALaunchWhileTheRunningInstanceLeavesClaimsTheName) {
  using zorva::shell::SingleInstance;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "no session bus";
  // The process id keeps the name apart from other test runs on the same bus.
  const std::string id = "app.zorva.leaving" + std::to_string(::getpid());
  const std::string name = SingleInstance::bus_name_for(id);
  {
    DepartingOwner owner(name);
    ASSERT_TRUE(owner.holding());
    // Starts true so the check below sees that claim really cleared it.
    bool handed_over = true;
    auto claimed = SingleInstance::claim(
        id, [](std::vector<std::string>, std::string) {}, handed_over);
    EXPECT_FALSE(handed_over) << "the launch was handed to an instance that had left";
    ASSERT_NE(claimed, nullptr);
    GVariant* owner_reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    ASSERT_NE(owner_reply, nullptr);
    const gchar* holder = nullptr;
    g_variant_get(owner_reply, "(&s)", &holder);
    // The test expects the name to be held now by the shared session connection that claim used.
    EXPECT_STREQ(holder, g_dbus_connection_get_unique_name(bus));
    g_variant_unref(owner_reply);
  }
  // Released only after the owner's scope, so its thread is joined first.
  g_object_unref(bus);
}

}  // namespace
