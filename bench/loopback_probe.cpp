// Probe: how fast can a page read terminal output through a loopback HTTP stream
// (fetch + body reader, read by WebKit's network process, off the UI main thread)?
// n pseudo-terminals run `cat` of 200 MiB / n in all; for each, a thread of this
// program reads the terminal 8 KiB at a time and writes what it read straight to the
// socket of one long-lived response on 127.0.0.1, which a page (4 web views, the
// streams spread over them) reads with `fetch(url).body.getReader()` and a
// TextDecoder, counting characters. Against n raw read loops of the same kind of
// terminal in the same run, alternating. The bare transport: no session, no UTF-8
// check, no scrollback, no bound on what waits; an upper bound for a delivery built
// on it.
//
// Settings (environment): RUNS (3), SIDES (1,4,16), PLAIN=1 (a response read to its
// end instead of a chunked one), ONEPORT=1 (every stream on one listening port
// instead of one port each), BIGBUF=1 (TCP_NODELAY and a 4 MiB send buffer), NORAW=1
// (leave out the raw loops, for profiling), ACCEPTLOG=1 (print when each stream's
// connection was accepted: shows the connections the network process holds back).
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/pty.hpp"

namespace platform = zorva::platform;
using Clock = std::chrono::steady_clock;

namespace {
std::string g_dir;
std::uint64_t g_total = 200ull << 20;

std::string file_for(int n) {
  return g_dir + "/f" + std::to_string(n);
}

void make_file(int n) {
  std::ofstream out(file_for(n), std::ios::binary);
  std::string line =
      "00000000 drwxr-xr-x  u  4096  src/terminal/sesión_1.cpp  compilado ✓ 0,42 s · ñandú café "
      "🚀 abcdefghijklmnopqrstuvwxyz\n";
  std::uint64_t size = g_total / n, done = 0;
  std::string block;
  while (done + line.size() <= size) {
    block += line;
    done += line.size();
    if (block.size() > (1 << 20)) {
      out << block;
      block.clear();
    }
  }
  block.append(size - done, 'x');
  out << block;
}

struct Pty {
  platform::PtyChild child;
  platform::Fd reader;
  platform::PtyMaster master;
};

Pty start(int n) {
  auto pair = platform::open_pty(40, 120);
  platform::PtyCommand cmd("/bin/cat");
  cmd.args({"cat", file_for(n)});
  auto child = platform::spawn_on_pty(cmd, pair->slave);
  pair->slave.reset();
  auto reader = pair->master.clone_reader();
  return Pty{std::move(child).value(), std::move(reader).value(), std::move(pair->master)};
}

double run_raw(int n) {
  std::vector<Pty> ptys;
  for (int i = 0; i < n; ++i) ptys.push_back(start(n));
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i)
    ts.emplace_back([&, i] {
      std::vector<char> buf(8192);
      for (;;) {
        auto r = platform::pty_read(ptys[i].reader, std::span<char>(buf.data(), buf.size()));
        if (!r || *r == 0) break;
      }
    });
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int g_listen = -1;
int g_port = 0;
std::atomic<int> g_done{0};
Clock::time_point g_t0;

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

// Accepts n connections; each gets a terminal whose output it streams.
std::vector<int> g_socks;
std::vector<int> g_ports;
int listen_one() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 4);
  socklen_t al = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
  g_socks.push_back(l);
  return ntohs(a.sin_port);
}
void serve(int n) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    int c = accept(std::getenv("ONEPORT") ? g_listen : g_socks[i], nullptr, nullptr);
    if (std::getenv("ACCEPTLOG"))
      std::printf("accept %d at %.2f s\n", i,
                  std::chrono::duration<double>(Clock::now() - g_t0).count());
    if (std::getenv("BIGBUF")) {
      int one = 1, big = 4 << 20;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(c, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    ts.emplace_back([c, n] {
      char req[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = recv(c, req, sizeof req, 0);
        if (r <= 0) return;
        got.append(req, r);
      }
      const char* chunked = std::getenv("PLAIN") ? nullptr : "1";
      std::string head =
          std::string(
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
              "Cache-Control: no-store\r\nAccess-Control-Allow-Origin: "
              "http://127.0.0.1:1\r\n") +
          (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n");
      write_all(c, head.data(), head.size());
      Pty p = start(n);
      std::vector<char> buf(8192 + 32);
      for (;;) {
        auto r = platform::pty_read(p.reader, std::span<char>(buf.data() + 16, 8192));
        if (!r || *r == 0) break;
        if (chunked) {
          char h[20];
          int hl = std::snprintf(h, sizeof h, "%zx\r\n", *r);
          std::memcpy(buf.data() + 16 - hl, h, hl);
          buf[16 + *r] = '\r';
          buf[17 + *r] = '\n';
          if (!write_all(c, buf.data() + 16 - hl, hl + *r + 2)) break;
        } else if (!write_all(c, buf.data() + 16, *r)) {
          break;
        }
      }
      if (chunked) write_all(c, "0\r\n\r\n", 5);
      shutdown(c, SHUT_WR);
      usleep(100000);
      close(c);
    });
  }
  for (auto& t : ts) t.join();
}

const char* kPage = R"(<!doctype html><html><body><script>
window.startStreams = function (port, ids) {
  for (const id of ids) {
    fetch("http://127.0.0.1:" + (port === 0 ? id : port) + "/s/" + id, {cache: "no-store"}).then(async (r) => {
      const reader = r.body.getReader();
      const dec = new TextDecoder();
      let units = 0, msgs = 0;
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        msgs++;
        units += dec.decode(value, {stream: true}).length;
      }
      window.webkit.messageHandlers.done.postMessage(JSON.stringify({id, units, msgs}));
    }).catch((e) => window.webkit.messageHandlers.done.postMessage("error " + e));
  }
};
</script></body></html>)";

std::vector<WebKitWebView*> g_views;
std::uint64_t g_msgs = 0;

void on_done(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  char* s = jsc_value_to_string(v);
  if (std::strncmp(s, "error", 5) == 0) std::fprintf(stderr, "%s\n", s);
  if (const char* m = std::strstr(s, "\"msgs\":")) g_msgs += std::strtoull(m + 7, nullptr, 10);
  g_free(s);
  ++g_done;
}

double run_stream(int n) {
  g_done = 0;
  g_msgs = 0;
  for (int l : g_socks) close(l);
  g_socks.clear();
  g_ports.clear();
  for (int i = 0; i < n; ++i) g_ports.push_back(listen_one());
  std::thread server(serve, n);
  g_t0 = Clock::now();
  for (int w = 0; w < 4; ++w) {
    std::string ids = "[";
    for (int i = w; i < n; i += 4)
      ids += std::to_string(std::getenv("ONEPORT") ? i : g_ports[i]) + ",";
    if (ids.size() == 1) continue;
    ids.back() = ']';
    std::string js =
        "startStreams(" + std::to_string(std::getenv("ONEPORT") ? g_port : 0) + "," + ids + ")";
    webkit_web_view_evaluate_javascript(g_views[w], js.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  while (g_done.load() < n) g_main_context_iteration(nullptr, TRUE);
  double secs = std::chrono::duration<double>(Clock::now() - g_t0).count();
  server.join();
  return secs;
}
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  char tmpl[] = "/tmp/loopprobeXXXXXX";
  g_dir = mkdtemp(tmpl);
  for (int n : {1, 4, 16, 24}) make_file(n);
  g_listen = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(g_listen, 64);
  socklen_t al = sizeof a;
  getsockname(g_listen, reinterpret_cast<sockaddr*>(&a), &al);
  g_port = ntohs(a.sin_port);

  for (int w = 0; w < 4; ++w) {
    auto* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::done", G_CALLBACK(on_done), nullptr);
    webkit_user_content_manager_register_script_message_handler(ucm, "done");
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
    auto* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show_all(win);
    webkit_web_view_load_html(view, kPage, "http://127.0.0.1:1/");
    g_views.push_back(view);
  }
  for (int i = 0; i < 200; ++i) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    usleep(10000);
  }
  int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 3;
  std::vector<int> sides;
  for (const char* c = std::getenv("SIDES") ? std::getenv("SIDES") : "1,4,16"; *c;) {
    sides.push_back(std::atoi(c));
    while (*c && *c != ',') ++c;
    if (*c) ++c;
  }
  for (int n : sides) {
    run_stream(n);  // warm-up
    std::vector<double> raw, st;
    for (int r = 0; r < runs; ++r) {
      raw.push_back(std::getenv("NORAW") ? 1.0 : run_raw(n));
      st.push_back(run_stream(n));
      std::printf("n=%d run %d: raw %.0f MB/s, stream %.0f MB/s, ratio %.2f (%llu reads)\n", n, r,
                  g_total / 1e6 / raw.back(), g_total / 1e6 / st.back(), raw.back() / st.back(),
                  (unsigned long long)g_msgs);
      std::fflush(stdout);
    }
    std::sort(raw.begin(), raw.end());
    std::sort(st.begin(), st.end());
    std::printf("n=%d median: raw %.0f MB/s, stream %.0f MB/s, ratio %.2f\n", n,
                g_total / 1e6 / raw[runs / 2], g_total / 1e6 / st[runs / 2],
                raw[runs / 2] / st[runs / 2]);
  }
  std::string rm = "rm -rf " + g_dir;
  (void)std::system(rm.c_str());
  return 0;
}
