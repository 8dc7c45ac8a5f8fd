// The baseline of the real-start benchmark: the least GTK + WebKitGTK program that
// starts the companion server the way the application does and shows its page.
//
//   realstart_baseline probe|no-probe SOURCE_FOLDER
//
// One window of 1360 x 880 with one web view, shown at once. A thread of its own
// (the application's launcher does the same off the main thread):
//   probe:    runs the login shell once, as the application does ($SHELL, else
//             /bin/bash, with -ilc and the same printf, in a session of its own,
//             standard input and error on /dev/null), reads its output to the end,
//             collects it and takes the search path between the two markers;
//   no-probe: takes PATH from its own environment;
// then finds node on that path, starts SOURCE_FOLDER/bin/zorva.mjs lobby --no-open
// in HOME with standard input and output piped, copies each output line to its own
// standard output, and at the first line holding http://127.0.0.1:<port>/ loads that
// address in the web view. SIGTERM, SIGINT and SIGHUP end it and the server.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kMarker = "__ZORVA_PATH__";
constexpr const char* kProbeScript = "printf '__ZORVA_PATH__%s__ZORVA_PATH__' \"$PATH\"";

WebKitWebView* g_view = nullptr;
std::atomic<pid_t> g_server{0};

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

std::string probe_path() {
  const char* env_shell = std::getenv("SHELL");
  const std::string shell = env_shell && *env_shell ? env_shell : "/bin/bash";
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::execl(shell.c_str(), shell.c_str(), "-ilc", kProbeScript, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return {};
  }
  const std::string text = read_all(out[0]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto first = text.find(kMarker);
  if (first == std::string::npos) return {};
  const auto from = first + std::strlen(kMarker);
  const auto second = text.find(kMarker, from);
  if (second == std::string::npos) return {};
  return text.substr(from, second - from);
}

std::string find_node(const std::string& path) {
  std::stringstream entries(path);
  for (std::string entry; std::getline(entries, entry, ':');) {
    const std::string candidate = (entry.empty() ? std::string(".") : entry) + "/node";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return {};
}

gboolean load_address(gpointer data) {
  auto* address = static_cast<std::string*>(data);
  webkit_web_view_load_uri(g_view, address->c_str());
  delete address;
  return G_SOURCE_REMOVE;
}

void launch(bool probe, std::string source) {
  std::string path;
  if (probe) path = probe_path();
  if (path.empty()) {
    const char* own = std::getenv("PATH");
    path = own ? own : "";
  }
  const std::string node = find_node(path);
  if (node.empty()) {
    std::fprintf(stderr, "realstart_baseline: no node on %s\n", path.c_str());
    return;
  }
  const std::string script = source + "/bin/zorva.mjs";
  const char* home = std::getenv("HOME");
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (::chdir(home ? home : "/") != 0) ::_exit(126);
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("ZORVA_APP", "1", 1);
    ::setenv("GLEVA_UPDATE_CHECK", "0", 1);
    ::execl(node.c_str(), node.c_str(), script.c_str(), "lobby", "--no-open",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) return;
  g_server = pid;
  // The write end of its input stays open for the life of this process, as the
  // application keeps it: end of stream tells the server it is alone.
  const std::regex address(R"(http://127\.0\.0\.1:\d+/\S*)");
  bool found = false;
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      std::smatch m;
      if (!found && std::regex_search(line, m, address)) {
        found = true;
        g_idle_add(load_address, new std::string(m.str()));
      }
    }
  }
}

gboolean on_exit_signal(gpointer) {
  if (const pid_t pid = g_server.load(); pid > 0) ::kill(pid, SIGTERM);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool probe = std::strcmp(argv[1], "probe") == 0;
  gtk_init(&argc, &argv);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_exit_signal, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "ZORVA");
  gtk_window_set_default_size(GTK_WINDOW(win), 1360, 880);
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_view));
  g_signal_connect(win, "destroy", G_CALLBACK(on_exit_signal), nullptr);
  gtk_widget_show_all(win);
  std::thread(launch, probe, std::string(argv[2])).detach();
  gtk_main();
  return 0;
}
