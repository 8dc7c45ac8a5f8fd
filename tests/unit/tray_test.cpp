// The tray's pieces that need no window: the library probe, the menu, the icon and
// the host check, which runs against real GDBus connections: a private bus daemon,
// and a peer on a socket pair that answers the check as each case needs.
#include "main/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each case lists candidate names in the order they are tried. The expected result is the first
// name that loads, or nullopt when none does, including for an empty list. For example, with
// "libzorva-not-there.so.1" first and "libm.so.6" second, the probe passes over the first and
// returns "libm.so.6".
TEST(TrayLibraryProbe, TakesTheFirstFileThatLoads) {
  struct Case {
    std::vector<const char*> names;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{"libzorva-not-there.so.1"}, std::nullopt},
      {{"libzorva-not-there.so.1", "libm.so.6"}, "libm.so.6"},
      {{"libm.so.6", "libzorva-not-there.so.1"}, "libm.so.6"},
      // A path that names no file does not load.
      {{"/nonexistent/libm.so.6", "libc.so.6"}, "libc.so.6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorva::shell::load_first_library(c.names), c.expected) << c.names.size();
  }
}

// This test relies on the machine having an indicator library installed. The exact name it expects
// is whichever entry of kIndicatorLibraries loads first there.
TEST(TrayLibraryProbe, FindsAnIndicatorLibraryWhereOneIsInstalled) {
  // The build machine has the library (dev/setup.sh installs it).
  auto found = zorva::shell::load_first_library(zorva::kIndicatorLibraries);
  ASSERT_TRUE(found) << "no indicator library: run dev/setup.sh";
  EXPECT_EQ(*found, "libayatana-appindicator3.so.1");
}

// The separator row has an empty id and label. Checking all three fields for every row therefore
// fixes both the order of the entries and which row is the separator.
TEST(TrayMenu, FourEntriesInOrder) {
  auto menu = zorva::tray_menu();
  ASSERT_EQ(menu.size(), 4u);
  struct Want {
    const char* id;
    const char* label;
    bool separator;
  } want[] = {{"open", "Abrir ZORVA", false},
              {"update", "Buscar actualizaciones…", false},
              {"", "", true},
              {"quit", "Salir de ZORVA", false}};
  for (std::size_t i = 0; i < menu.size(); ++i) {
    EXPECT_EQ(menu[i].id, want[i].id) << i;
    EXPECT_EQ(menu[i].label, want[i].label) << i;
    EXPECT_EQ(menu[i].separator, want[i].separator) << i;
  }
}

// The icon must decode through the gdk-pixbuf PNG loader and come out 64 by 64 with four 8-bit
// channels including alpha. The size check first requires more than the 8-byte PNG signature.
TEST(TrayIcon, IsA64By64RgbaPng) {
  auto png = zorva::tray_icon_png();
  ASSERT_GT(png.size(), 8u);
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
  ASSERT_TRUE(loader);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &err));
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  EXPECT_EQ(gdk_pixbuf_get_width(pix), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(pix), 64);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pix));
  EXPECT_EQ(gdk_pixbuf_get_n_channels(pix), 4);
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pix), 8);
  // Unreffing the loader also releases the pixbuf, because gdk_pixbuf_loader_get_pixbuf hands it
  // back without giving the caller a reference.
  g_object_unref(loader);
}

// An unreadable file yields "(missing)" rather than an empty string, so a failed comparison with
// the icon bytes prints a telling value.
std::string read_file(const std::string& path) {
  gchar* contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &size, nullptr)) return "(missing)";
  std::string out(contents, size);
  g_free(contents);
  return out;
}

// The test takes the writer through a first write, a second call that must leave the file in
// place, and a call after foreign bytes that must restore the icon. Last, it checks that input
// which is not a PNG is refused.
TEST(TrayIcon, WrittenOnceAsItsOwnBytesAndReplacedWhenItDiffers) {
  // A tray id of the test's own: the file lands in this user's run-time folder.
  const std::string id = "zorva-unit-" + std::to_string(::getpid());
  auto png = zorva::tray_icon_png();
  const std::string bytes(reinterpret_cast<const char*>(png.data()), png.size());
  auto file = zorva::shell::write_tray_icon(png, id);
  ASSERT_TRUE(file) << file.error();
  const std::string path = file->folder + "/" + file->name + ".png";
  EXPECT_EQ(file->name, id + "-icon");
  EXPECT_EQ(read_file(path), bytes);

  // The next start finds it in place and leaves it alone.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(zorva::shell::write_tray_icon(png, id));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // An unchanged inode shows the second call did not put a new file in place of the old one.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Anything else there is replaced whole.
  ASSERT_TRUE(g_file_set_contents(path.c_str(), "not the image", -1, nullptr));
  ASSERT_TRUE(zorva::shell::write_tray_icon(png, id));
  EXPECT_EQ(read_file(path), bytes);

  // What is no RGBA PNG is refused before anything is written.
  const unsigned char not_png[] = {'n', 'o', 'p', 'e'};
  // A different id keeps this refused write apart from the file checked above.
  auto refused = zorva::shell::write_tray_icon(not_png, id + "-bad");
  EXPECT_FALSE(refused);

  ::unlink(path.c_str());
  ::rmdir(file->folder.c_str());
}

// ---------------------------------------------------------------- a peer that answers

enum class Answer { True, False, NotBoolean, Error, Nothing };

// A GDBus connection on one end of a socket pair for the check, and on the other a
// peer whose filter answers NameHasOwner as told and records what it was asked.
class Peer {
 public:
  // The two ends of the socket pair are wrapped at the same time, one on a helper thread. Each
  // connection's synchronous set-up exchanges messages with the other end, so building them one
  // after another on a single thread would block.
  explicit Peer(Answer answer) : answer_(answer) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Both ends at once: each connection's set-up talks to the other.
    std::thread server([&] { peer_ = connect(fds[1]); });
    client_ = connect(fds[0]);
    server.join();
    // The filter is added before message processing starts. Both connections were made with
    // delayed processing, so no call can reach the peer before it is in place.
    g_dbus_connection_add_filter(peer_, &Peer::filter, this, nullptr);
    g_dbus_connection_start_message_processing(peer_);
    g_dbus_connection_start_message_processing(client_);
  }
  ~Peer() {
    close_peer();
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
  }
  GDBusConnection* client() { return client_; }
  void close_peer() {
    if (!peer_) return;
    g_dbus_connection_close_sync(peer_, nullptr, nullptr);
    g_object_unref(peer_);
    peer_ = nullptr;
  }
  std::string asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  // The local GSocket and stream references are dropped once the connection is made, since the
  // connection holds its own. A failure is reported through gtest, and null is returned.
  static GDBusConnection* connect(int fd) {
    GSocket* sock = g_socket_new_from_fd(fd, nullptr);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(sock);
    g_object_unref(sock);
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_sync(
        G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING, nullptr,
        nullptr, &err);
    g_object_unref(stream);
    EXPECT_TRUE(c) << (err ? err->message : "");
    if (err) g_error_free(err);
    return c;
  }

  // Only incoming method calls are answered; anything else is handed back unchanged. Each call is
  // recorded as "destination path interface member args" under the mutex, because the filter runs
  // on the GDBus worker thread while the test reads asked() from its own thread.
  static GDBusMessage* filter(GDBusConnection* conn, GDBusMessage* msg, gboolean incoming,
                              gpointer data) {
    auto* self = static_cast<Peer*>(data);
    if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return msg;
    {
      std::lock_guard lock(self->mutex_);
      GVariant* body = g_dbus_message_get_body(msg);
      gchar* args = body ? g_variant_print(body, FALSE) : g_strdup("");
      auto text = [](const char* s) { return std::string(s ? s : ""); };
      self->asked_ = text(g_dbus_message_get_destination(msg)) + " " +
                     text(g_dbus_message_get_path(msg)) + " " +
                     text(g_dbus_message_get_interface(msg)) + " " +
                     text(g_dbus_message_get_member(msg)) + " " + args;
      g_free(args);
    }
    // The reply is chosen by answer_. With Answer::Nothing no reply is sent, so the caller waits
    // until its timeout runs out.
    GDBusMessage* reply = nullptr;
    switch (self->answer_) {
      case Answer::True:
      case Answer::False:
        reply = g_dbus_message_new_method_reply(msg);
        g_dbus_message_set_body(reply, g_variant_new("(b)", self->answer_ == Answer::True));
        break;
      case Answer::NotBoolean:
        reply = g_dbus_message_new_method_reply(msg);
        // A string where a boolean is expected, so the check has to treat a well-formed but
        // non-boolean answer as no host.
        g_dbus_message_set_body(reply, g_variant_new("(s)", "yes"));
        break;
      case Answer::Error:
        reply = g_dbus_message_new_method_error(msg, "org.freedesktop.DBus.Error.Failed", "no");
        break;
      case Answer::Nothing:
        break;
    }
    if (reply) {
      g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    }
    // The filter owns msg. Unreffing it and returning nullptr drops the call, so nothing else on
    // the peer connection handles it.
    g_object_unref(msg);
    return nullptr;
  }

  Answer answer_;
  GDBusConnection* client_ = nullptr;
  GDBusConnection* peer_ = nullptr;
  std::mutex mutex_;
  std::string asked_;
};

// Each case builds a fresh peer. The recorded call shows the check asks the bus object's
// NameHasOwner with the watcher name as its only argument.
TEST(TrayHostCheck, ReadsTheFirstValueOfTheAnswerAsABoolean) {
  struct Case {
    Answer answer;
    bool expected;
  } cases[] = {
      {Answer::True, true},
      {Answer::False, false},
      {Answer::NotBoolean, false},
      {Answer::Error, false},
  };
  for (const auto& c : cases) {
    Peer peer(c.answer);
    EXPECT_EQ(zorva::tray_host_present(peer.client()), c.expected) << int(c.answer);
    EXPECT_EQ(peer.asked(),
              "org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner "
              "('org.kde.StatusNotifierWatcher',)");
  }
}

// The timeout is passed as 300 ms instead of the default 2000. A non-empty asked() shows the call
// did reach the peer, so the false result comes from waiting out the timeout and not from a failed
// send.
TEST(TrayHostCheck, AnUnansweredCheckCountsAsNoHostOnceItsTimeIsUp) {
  EXPECT_EQ(zorva::kTrayHostCheckTimeoutMs, 2000);
  Peer peer(Answer::Nothing);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(zorva::tray_host_present(peer.client(), 300));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 290ms);
  EXPECT_FALSE(peer.asked().empty());
}

// With the peer end closed, the call cannot get a true answer, and the check reports no host.
TEST(TrayHostCheck, AClosedConnectionCountsAsNoHost) {
  Peer peer(Answer::True);
  peer.close_peer();
  EXPECT_FALSE(zorva::tray_host_present(peer.client()));
}

// ---------------------------------------------------------------- a real bus daemon

class PrivateBus {
 public:
  // The daemon runs in the foreground and prints its address as the first line of stdout, which
  // connect() later uses. If the daemon cannot start, a failure is recorded and proc_ stays null,
  // so the destructor does nothing.
  PrivateBus() {
    GError* err = nullptr;
    proc_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err, "dbus-daemon", "--session",
                             "--nofork", "--print-address=1", nullptr);
    if (!proc_) {
      ADD_FAILURE() << "dbus-daemon is needed and could not start: " << (err ? err->message : "")
                    << " (run dev/setup.sh)";
      if (err) g_error_free(err);
      return;
    }
    GDataInputStream* in = g_data_input_stream_new(g_subprocess_get_stdout_pipe(proc_));
    gchar* line = g_data_input_stream_read_line(in, nullptr, nullptr, nullptr);
    address_ = line ? line : "";
    g_free(line);
    g_object_unref(in);
  }
  ~PrivateBus() {
    if (!proc_) return;
    // Waiting after the forced exit reaps the daemon before its handle is released.
    g_subprocess_force_exit(proc_);
    g_subprocess_wait(proc_, nullptr, nullptr);
    g_object_unref(proc_);
  }
  // These flags make GDBus authenticate as a client and register with the bus. Registration gives
  // the connection a unique name, which RequestName and ReleaseName need.
  GDBusConnection* connect() {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    EXPECT_TRUE(c) << (err ? err->message : "");
    if (err) g_error_free(err);
    return c;
  }

 private:
  GSubprocess* proc_ = nullptr;
  std::string address_;
};

// RequestName takes a name and a flags word, while the other calls take only the name. A failed
// call returns 0, which is not the 1 the test expects from either call.
guint32 call_u(GDBusConnection* c, const char* method, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      std::string(method) == "RequestName" ? g_variant_new("(su)", name, 4u)
                                           : g_variant_new("(s)", name),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  guint32 v = 0;
  if (r) {
    g_variant_get(r, "(u)", &v);
    g_variant_unref(r);
  }
  return v;
}

// A second connection takes names on the same bus. The check must turn true only while the watcher
// name itself has an owner, and turn false again once it is released.
TEST(TrayHostCheck, SeesWhetherTheHostsNameHasAnOwnerOnARealBus) {
  PrivateBus bus;
  GDBusConnection* app = bus.connect();
  GDBusConnection* host = bus.connect();
  ASSERT_TRUE(app && host);
  EXPECT_FALSE(zorva::tray_host_present(app));
  // Another name is no tray host.
  EXPECT_EQ(call_u(host, "RequestName", "org.kde.StatusNotifierHost-1"), 1u);
  EXPECT_FALSE(zorva::tray_host_present(app));
  EXPECT_EQ(call_u(host, "RequestName", "org.kde.StatusNotifierWatcher"), 1u);
  EXPECT_TRUE(zorva::tray_host_present(app));
  EXPECT_EQ(call_u(host, "ReleaseName", "org.kde.StatusNotifierWatcher"), 1u);
  EXPECT_FALSE(zorva::tray_host_present(app));
  g_object_unref(host);
  g_object_unref(app);
}

}  // namespace
