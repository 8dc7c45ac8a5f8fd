// Terminal output: throughput and memory of the product's whole session road.
//
// throughput: `cat` of a 200 MiB text file on a pseudo-terminal, read
//   raw:    by a bare loop (open_pty, spawn_on_pty, pty_read until the end), and
//   session: through zorva::open_session, the session's reader thread, its UTF-8
//           carry and scrollback, and page channels to 1 and to 4 real web views whose
//           pages made `new __zorvaBridge.Channel(...)` and called zorva_term_attach
//           through the page bridge and the product's dispatch (zorva::handle_command).
//   Each page counts the characters it receives and notes the time the end line came.
//   The child is the same small script on both sides: it waits for a go line on its
//   terminal, then execs `cat`, so the pages are attached before the first byte. The
//   clock starts when the go line is written and stops, for the session, when the end
//   line has reached the slowest page, for the raw loop, when its read gives the end.
//   (The session's opening and the attach calls come before the go line and are
//   timed apart.) A session without pages (reader, carry and scrollback only) runs as
//   well, to tell the reader's share from the pages'. Sides alternate over the runs;
//   the per-run figures, the best and the median of each are printed, with ratios to
//   the raw loop.
// memory: `yes` for 10 s in a session followed by one page that reads slowly (its
//   handler busy-waits a few ms per message); VmRSS of this process once a second and
//   VmHWM (reset first) at the end, with the web processes' resident size beside them,
//   and once more a few seconds after the session closed.
//
// Pages that may attach must belong to the session's project: they are served on
// 127.0.0.1 by a tiny HTTP server here, announced as the companion server's address,
// so every window's project folder is the home folder, where the sessions open.
//
// A measurement, not a test: exit 0 whatever the figures, 2 when something could not
// be measured (including pages that received other characters than were sent).
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "page_text.hpp"
#include "main/app_context.hpp"
#include "main/command_dispatch.hpp"
#include "main/server_url.hpp"
#include "platform/fd.hpp"
#include "platform/pty.hpp"
#include "platform/url.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "terminal/project_lookup.hpp"
#include "terminal/session_input.hpp"
#include "terminal/sessions.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace shell = zorva::shell;
namespace platform = zorva::platform;
using zorva::make_error;
using zorva::Result;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback, int least = 1) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  int n = std::atoi(v);
  return n >= least ? n : fallback;
}

const int kRuns = env_int("RUNS", 5, 0);  // timed runs per side; 0: no throughput part
const int kMib = env_int("MIB", 200);     // size of the file that cat prints
const int kMemorySeconds = env_int("MEMORY_SECONDS", 10, 0);  // 0: no memory part
const int kSlowMs = env_int("SLOW_MS", 3);  // the slow page's busy wait per message
constexpr int kIdleSeconds = 5;             // the last memory sample, after the output
constexpr auto kWatchdog = 900s;
constexpr auto kCallTimeout = 60s;
constexpr auto kRunTimeout = 300s;
constexpr std::uint16_t kCols = 120, kRows = 40;
constexpr std::size_t kReadSize = 8192;  // what the session's reader reads at a time
const std::vector<std::string> kLabels = {"main", "zorva-1", "zorva-2", "zorva-3"};

std::atomic<const char*> g_step{"start"};
std::string g_work;    // temporary folder: the file, the child script
std::string g_file;    // the file that cat prints
std::string g_script;  // the child: waits for a go line, then cat or yes

[[noreturn]] void unmeasured(const std::string& why) {
  std::fprintf(stderr, "terminal: could not measure: %s\n", why.c_str());
  std::fflush(nullptr);
  if (!g_work.empty()) {
    std::error_code ec;
    fs::remove_all(g_work, ec);  // the 200 MiB file must not outlive a failed run
  }
  _exit(2);
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ------------------------------------------------------------------ the work

// Terminal output as a build or a listing prints it: mostly ASCII, some accented
// letters and symbols, so the UTF-8 carry meets characters split across reads.
struct Payload {
  std::uint64_t bytes = 0;     // file bytes
  std::uint64_t newlines = 0;  // each becomes "\r\n" on the terminal
  std::uint64_t units = 0;     // UTF-16 code units, as a page's string length counts
};

std::uint64_t utf16_units(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;  // outside the BMP: a surrogate pair
  }
  return n;
}

Payload make_file(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) unmeasured("cannot write " + path);
  Payload p;
  std::string block;
  char line[256];
  for (std::uint64_t i = 0; p.bytes < size; ++i) {
    int n =
        std::snprintf(line, sizeof line,
                      "%08llu drwxr-xr-x  u  4096  src/terminal/sesión_%llu.cpp  "
                      "compilado ✓ 0,42 s · ñandú café 🚀 abcdefghijklmnopqrstuvwxyz\n",
                      static_cast<unsigned long long>(i), static_cast<unsigned long long>(i % 97));
    std::string_view l(line, static_cast<std::size_t>(n));
    // A short ASCII filler ends the file exactly at the size asked for.
    std::string filler;
    if (p.bytes + l.size() > size) {
      filler.assign(size - p.bytes - 1, 'x');
      filler += '\n';
      l = filler;
    }
    block.append(l);
    p.bytes += l.size();
    p.newlines += static_cast<std::uint64_t>(std::count(l.begin(), l.end(), '\n'));
    p.units += utf16_units(l);
    if (block.size() >= (1u << 20)) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  if (!out.flush()) unmeasured("cannot write " + path);
  return p;
}

// What `yes` repeats: a line as long as a log line, so the terminal's per-line work
// does not keep the output slower than a page can take it.
constexpr const char* kYesLine =
    "2024-05-01T12:00:00Z INFO  zorva::sesiones  salida de prueba \xC2\xB7 caf\xC3\xA9 "
    "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The child program on both sides. It reads one line from its terminal first, so the
// pages can attach before any output, then becomes `cat` of the file or `yes`.
void make_script() {
  g_script = g_work + "/bench-shell";
  const std::string text = std::string("#!/bin/sh\n") + "IFS= read -r what\n" +
                           "case \"$what\" in\n" + "  cat) exec cat '" + g_file + "' ;;\n" +
                           "  yes) exec yes '" + kYesLine + "' ;;\n" + "esac\n";
  std::ofstream out(g_script, std::ios::trunc);
  out << text;
  out.close();
  if (!out || ::chmod(g_script.c_str(), 0755) != 0) unmeasured("cannot write " + g_script);
}

// ------------------------------------------------------------------ project pages

// Serves one empty page for every request, on 127.0.0.1.
std::uint16_t start_page_server() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) unmeasured("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    unmeasured("the page server: " + std::string(std::strerror(errno)));
  }
  std::thread([fd] {
    const std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title>"
        "</head><body></body></html>";
    const std::string reply =
        "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (;;) {
      platform::Fd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

// ------------------------------------------------------------------ page calls

using CallPromise = zorva::testing::TextPromise;
using zorva::testing::on_called_text;

// Runs an async function body in a window's page and waits for the text it gives.
Result<std::string> call_in_page(shell::Application& app, const std::string& label,
                                 const std::string& body) {
  auto done = std::make_shared<CallPromise>();
  auto answer = done->get_future();
  app.post([&app, label, body, done] {
    auto w = app.get_window(label);
    WebKitWebView* view = w ? w->webview() : nullptr;
    if (!view) {
      done->set_value(make_error("there is no window \"" + label + "\""));
      return;
    }
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_called_text,
                                                   new std::shared_ptr<CallPromise>(done));
  });
  if (answer.wait_for(kCallTimeout) != std::future_status::ready) {
    return make_error("the page of \"" + label + "\" gave no answer within 60 s");
  }
  return answer.get();
}

Json page_json(shell::Application& app, const std::string& label, const std::string& expr) {
  auto r = call_in_page(app, label, "return JSON.stringify((" + expr + ") ?? null);");
  if (!r) unmeasured(r.error());
  auto v = Json::parse(*r, nullptr, false);
  if (v.is_discarded()) unmeasured("the page of \"" + label + "\" answered " + *r);
  return v;
}

// Makes a channel in the page, counting what it receives, and attaches it to the
// session through the bridge. `slow_ms` > 0 makes the page's handler busy-wait.
Json attach_page(shell::Application& app, const std::string& label, std::uint32_t id, int slow_ms) {
  std::string body =
      "const END = '\\r\\n\\x1b[2m[La terminal termin\\u00f3]\\x1b[0m\\r\\n';"
      "const s = window.__tb = { chars: 0, msgs: 0, biggest: 0, end: 0, last: '' };"
      "const slow = " +
      std::to_string(slow_ms) +
      ";"
      "s.channel = new __zorvaBridge.Channel(function (m) {"
      "  s.chars += m.length; s.msgs += 1; if (m.length > s.biggest) s.biggest = m.length;"
      "  if (slow > 0) { const t = performance.now(); while (performance.now() - t < slow) {} }"
      "  if (m.endsWith(END)) { s.end = Date.now(); s.last = m.slice(-200); }"
      "});"
      "const v = await __zorvaBridge.invoke('zorva_term_attach', { id: " +
      std::to_string(id) +
      ", channel: s.channel });"
      "return JSON.stringify(v);";
  auto r = call_in_page(app, label, body);
  if (!r) unmeasured("attach from \"" + label + "\": " + r.error());
  auto v = Json::parse(*r, nullptr, false);
  if (!v.is_object() || v.value("id", 0u) != id) {
    unmeasured("attach from \"" + label + "\" was answered " + *r);
  }
  return v;
}

void wait_pages(shell::Application& app) {
  auto deadline = Clock::now() + 60s;
  for (const auto& label : kLabels) {
    for (;;) {
      auto r = call_in_page(
          app, label,
          "return String(document.readyState === 'complete' && !!window.__zorvaBridge);");
      if (r && *r == "true") break;
      if (Clock::now() > deadline) {
        unmeasured("the page of \"" + label + "\" did not load with the bridge within 60 s" +
                   (r ? "" : ": " + r.error()));
      }
      std::this_thread::sleep_for(100ms);
    }
  }
}

// ------------------------------------------------------------------ sessions

std::uint32_t open_bench_session() {
  auto summary = zorva::open_session(zorva::home_or_root(), kCols, kRows);
  if (!summary) unmeasured("open_session: " + summary.error());
  return (*summary)["id"].get<std::uint32_t>();
}

// What a page would type: the go line, written as zorva_term_input writes.
void type_into(std::uint32_t id, const std::string& text) {
  std::shared_ptr<zorva::SessionInput> input;
  {
    auto s = zorva::lock_session(id);
    if (!s) unmeasured("the session is gone before the go line");
    input = (*s)->input;
  }
  auto written = std::make_shared<std::promise<Result<void>>>();
  auto outcome = written->get_future();
  auto queued = input->write(text, [written](Result<void> r) { written->set_value(std::move(r)); });
  if (!queued) unmeasured("the go line: " + queued.error());
  auto ok = outcome.get();
  if (!ok) unmeasured("the go line: " + ok.error());
}

// Takes the session out of the table and ends its shell, as zorva_term_close does.
void close_session(std::uint32_t id) {
  if (auto entry = zorva::take_session(id)) zorva::end_session(*entry->lock());
}

// ------------------------------------------------------------------ throughput

const std::string kGoCat = "cat\n";
const std::uint64_t kEcho = 5;       // the terminal echoes the go line as "cat\r\n"
const std::uint64_t kEndUnits = 33;  // the end line's UTF-16 length (34 bytes, one "ó")

// The bare loop: the same child on a terminal of the same size, read 8 KiB at a time.
double run_raw(const Payload& p) {
  auto pair = platform::open_pty(kRows, kCols);
  if (!pair) unmeasured("open_pty: " + pair.error());
  platform::PtyCommand cmd(g_script);
  auto child = platform::spawn_on_pty(cmd, pair->slave);
  if (!child) unmeasured("spawn_on_pty: " + child.error());
  pair->slave.reset();
  auto reader = pair->master.clone_reader();
  if (!reader) unmeasured("clone_reader: " + reader.error());
  auto writer = pair->master.take_writer();
  if (!writer) unmeasured("take_writer: " + writer.error());
  std::vector<char> buf(kReadSize);
  std::uint64_t got = 0;
  auto t0 = Clock::now();
  if (auto ok = writer->write_all(kGoCat); !ok) unmeasured("the go line: " + ok.error());
  for (;;) {
    auto n = platform::pty_read(*reader, std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    got += *n;
  }
  double secs = seconds_since(t0);
  (void)child->kill();
  std::uint64_t expected = kEcho + p.bytes + p.newlines;
  if (got != expected) {
    unmeasured("the raw loop read " + std::to_string(got) + " bytes, expected " +
               std::to_string(expected));
  }
  return secs;
}

// One timed run: seconds, and the first page's message count and largest message.
struct Run {
  double secs = 0;
  std::uint64_t msgs = 0;
  std::uint64_t biggest = 0;
  double open_ms = 0;  // from open_session to the go line: opening and attaching
};

// The session road with `pages` subscribers; the time to the slowest page's end line.
Run run_session(shell::Application& app, const Payload& p, std::size_t pages) {
  auto opened = Clock::now();
  std::uint32_t id = open_bench_session();
  for (std::size_t i = 0; i < pages; ++i) {
    auto summary = attach_page(app, kLabels[i], id, 0);
    if (summary.value("alive", false) != true) unmeasured("the session ended before the go line");
  }
  double t0 = epoch_ms();
  auto start = Clock::now();
  double open_ms = std::chrono::duration<double, std::milli>(start - opened).count();
  type_into(id, kGoCat);
  const std::uint64_t expected = kEcho + p.units + p.newlines + kEndUnits;
  std::vector<Json> states(pages);
  for (;;) {
    // The pages note the time themselves; asking seldom keeps the asking out of the way.
    std::this_thread::sleep_for(200ms);
    bool all = true;
    for (std::size_t i = 0; i < pages; ++i) {
      states[i] =
          page_json(app, kLabels[i],
                    "{ chars: __tb.chars, msgs: __tb.msgs, biggest: __tb.biggest, end: __tb.end }");
      if (states[i].value("end", 0.0) == 0.0) all = false;
    }
    if (all) break;
    if (Clock::now() - start > kRunTimeout) {
      unmeasured("the end line did not reach every page within 300 s (" + std::to_string(pages) +
                 " pages; first page: " + states[0].dump() + ")");
    }
  }
  double slowest = 0;
  for (std::size_t i = 0; i < pages; ++i) {
    auto chars = states[i].value("chars", std::uint64_t{0});
    if (chars != expected) {
      auto tail = page_json(app, kLabels[i], "__tb.last");
      unmeasured("the page of \"" + kLabels[i] + "\" received " + std::to_string(chars) +
                 " characters, expected " + std::to_string(expected) + " (tail: " + tail.dump() +
                 ")");
    }
    slowest = std::max(slowest, states[i].value("end", 0.0));
  }
  close_session(id);
  return {(slowest - t0) / 1000.0, states[0].value("msgs", std::uint64_t{0}),
          states[0].value("biggest", std::uint64_t{0}), open_ms};
}

// The session road with no page attached: from the go line until the end line is in
// the scrollback. The table is looked at every 2 ms, briefly, as a command would.
double run_no_page() {
  std::uint32_t id = open_bench_session();
  auto start = Clock::now();
  type_into(id, kGoCat);
  for (;;) {
    std::this_thread::sleep_for(2ms);
    {
      auto s = zorva::lock_session(id);
      if (!s) unmeasured("the session went away during its run");
      if (!(*s)->alive && (*s)->scrollback.text().ends_with(zorva::kEndLine)) break;
    }
    if (Clock::now() - start > kRunTimeout)
      unmeasured("the session without pages did not end within 300 s");
  }
  double secs = seconds_since(start);
  close_session(id);
  return secs;
}

std::string side_name(const std::string& side) {
  return side == "raw" ? "raw"
         : side == "0" ? "session without pages"
         : side == "1" ? "1 subscriber"
                       : "4 subscribers";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Which sides run: SIDES="raw,0,1,4" (the default); any subset, for profiling one side.
// "0" is the session road without pages: reader, UTF-8 carry and scrollback only.
std::vector<std::string> chosen_sides() {
  const char* v = std::getenv("SIDES");
  std::string text = v && *v ? v : "raw,0,1,4";
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    std::string side = text.substr(i, j - i);
    if (side != "raw" && side != "0" && side != "1" && side != "4")
      unmeasured("SIDES: unknown side \"" + side + "\"");
    out.push_back(side);
    i = j + 1;
  }
  return out;
}

void throughput(shell::Application& app, const Payload& p) {
  const double mb = static_cast<double>(p.bytes) / 1e6;
  const auto sides = chosen_sides();
  std::printf(
      "terminal: throughput: cat of %.1f MB (%d MiB, %llu lines) on a %ux%u terminal, "
      "%d run(s) per side, after one warm-up run each\n",
      mb, kMib, static_cast<unsigned long long>(p.newlines), kCols, kRows, kRuns);
  std::fflush(stdout);

  auto run = [&](const std::string& side) -> Run {
    if (side == "raw") return {run_raw(p), 0, 0};
    if (side == "0") return {run_no_page(), 0, 0};
    return run_session(app, p, side == "1" ? 1 : 4);
  };
  g_step = "warm-up";
  for (const auto& side : sides) (void)run(side);

  g_step = "throughput runs";
  std::map<std::string, std::vector<Run>> runs;
  for (int r = 0; r < kRuns; ++r) {
    // The order turns from run to run, so no side always follows the same one.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const auto& side = sides[(static_cast<std::size_t>(r) + k) % sides.size()];
      runs[side].push_back(run(side));
    }
  }

  std::map<std::string, double> med, best;
  for (const auto& side : sides) {
    std::vector<double> secs, open_ms;
    std::string list;
    std::uint64_t msgs = 0, biggest = 0;
    for (const auto& x : runs[side]) {
      secs.push_back(x.secs);
      char b[32];
      std::snprintf(b, sizeof b, "%s%.0f", list.empty() ? "" : " ", mb / x.secs);
      list += b;
      msgs += x.msgs;
      open_ms.push_back(x.open_ms);
      biggest = std::max(biggest, x.biggest);
    }
    med[side] = mb / median(secs);
    best[side] = mb / *std::min_element(secs.begin(), secs.end());
    std::string name = side_name(side);
    std::printf("terminal: %s: MB/s per run %s", name.c_str(), list.c_str());
    if (side == "1" || side == "4") {
      double per_run = static_cast<double>(msgs) / static_cast<double>(runs[side].size());
      std::printf(
          "; %.0f messages a run on the first page, %.0f KB on average, the biggest %.0f K "
          "characters"
          "; opening and attaching (not counted) %.0f ms",
          per_run, mb * 1e3 / per_run, static_cast<double>(biggest) / 1e3, median(open_ms));
    }
    std::printf("\n");
  }
  auto figure = [&](std::map<std::string, double>& of, const char* label, bool goal) {
    std::string line = std::string("terminal: ") + label;
    char b[160];
    for (const auto& side : sides) {
      if (side == "raw") {
        std::snprintf(b, sizeof b, "raw %.0f MB/s", of[side]);
      } else if (!of.count("raw")) {
        std::snprintf(b, sizeof b, "%s %.0f MB/s", side_name(side).c_str(), of[side]);
      } else {
        std::snprintf(b, sizeof b, "%s %.0f MB/s (ratio %.2f%s)", side_name(side).c_str(), of[side],
                      of[side] / of["raw"], goal && side == "1" ? ", goal >= 0.9" : "");
      }
      line += (line.back() == ' ' ? "" : ", ") + std::string(b);
    }
    std::printf("%s\n", line.c_str());
  };
  figure(best, "best runs: ", false);
  figure(med, "", true);
  std::fflush(stdout);
}

// ------------------------------------------------------------------ memory

std::optional<long> status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':') {
      return std::atol(line.c_str() + klen + 1);
    }
  }
  return std::nullopt;
}

// Every process under this one (the web processes, the network process, shells).
std::vector<pid_t> descendants() {
  std::map<pid_t, pid_t> parent;
  for (const auto& e :
       fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parent[std::atoi(name.c_str())] = ppid;
  }
  std::set<pid_t> mine = {::getpid()};
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [pid, pp] : parent) {
      if (mine.count(pp) && !mine.count(pid)) {
        mine.insert(pid);
        grew = true;
      }
    }
  }
  mine.erase(::getpid());
  return {mine.begin(), mine.end()};
}

// Resident sizes of the web processes under this one: their sum and the largest.
struct WebRss {
  long sum = 0;
  long largest = 0;
  int count = 0;
};

WebRss web_processes_rss() {
  WebRss w;
  for (pid_t pid : descendants()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    long kib = status_kib(pid, "VmRSS").value_or(0);
    w.sum += kib;
    w.largest = std::max(w.largest, kib);
    ++w.count;
  }
  return w;
}

std::string mib_list(const std::vector<long>& kib) {
  std::string line;
  for (long k : kib) line += (line.empty() ? "" : " ") + std::to_string(k / 1024);
  return line;
}

// Whether the last three samples stay within 10% of the one at 3 s.
std::string flatness(const std::vector<long>& kib) {
  if (kib.size() < 5) return "too few samples to tell";
  long at3 = kib[2];
  long last = *std::max_element(kib.end() - 3, kib.end());
  char b[160];
  std::snprintf(b, sizeof b, "last 3 samples at most %ld MiB against %ld MiB at 3 s: %s",
                last / 1024, at3 / 1024, last <= at3 * 11 / 10 ? "flat" : "GROWS");
  return b;
}

void memory(shell::Application& app) {
  g_step = "memory";
  // Forget the throughput runs' peak: "5" resets VmHWM to the current VmRSS.
  bool reset = false;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    reset = static_cast<bool>(clear);
  }
  long before = status_kib(::getpid(), "VmRSS").value_or(-1);
  WebRss web_before = web_processes_rss();
  std::uint32_t id = open_bench_session();
  attach_page(app, "main", id, kSlowMs);
  type_into(id, "yes\n");
  auto t0 = Clock::now();
  std::vector<long> rss, web_sum, web_largest;
  std::vector<double> got;
  for (int s = 1; s <= kMemorySeconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    rss.push_back(status_kib(::getpid(), "VmRSS").value_or(-1));
    WebRss w = web_processes_rss();
    web_sum.push_back(w.sum);
    web_largest.push_back(w.largest);
  }
  long hwm = status_kib(::getpid(), "VmHWM").value_or(-1);
  auto page =
      page_json(app, "main", "{ chars: __tb.chars, msgs: __tb.msgs, biggest: __tb.biggest }");
  std::size_t scrollback = 0, backlog = 0;
  if (auto s = zorva::lock_session(id)) {
    scrollback = (*s)->scrollback.size();
    for (const auto& sub : (*s)->subscribers) backlog += sub.channel.backlog();
  }
  close_session(id);
  // Whether what the web processes hold is garbage that goes once the output stops.
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  long rss_idle = status_kib(::getpid(), "VmRSS").value_or(-1);
  WebRss web_idle = web_processes_rss();

  std::printf("terminal: memory: yes for %d s, one page busy-waiting %d ms per message\n",
              kMemorySeconds, kSlowMs);
  std::printf("terminal: memory: VmRSS before %ld MiB; per second (MiB): %s\n", before / 1024,
              mib_list(rss).c_str());
  std::printf("terminal: memory: peak VmHWM %ld MiB%s; %s (goal: within 10%%)\n", hwm / 1024,
              reset ? " (reset before the run)" : " (not reset: includes the throughput runs)",
              flatness(rss).c_str());
  std::printf(
      "terminal: memory: the page got %.1f MB in %llu messages (biggest %llu characters); "
      "at the end: scrollback %zu bytes, waiting for the page %zu bytes\n",
      page.value("chars", 0.0) / 1e6, static_cast<unsigned long long>(page.value("msgs", 0ull)),
      static_cast<unsigned long long>(page.value("biggest", 0ull)), scrollback, backlog);
  std::printf(
      "terminal: memory: %d web processes, VmRSS before: sum %ld MiB, largest %ld MiB; "
      "per second, sum: %s; largest: %s\n",
      web_before.count, web_before.sum / 1024, web_before.largest / 1024, mib_list(web_sum).c_str(),
      mib_list(web_largest).c_str());
  std::printf("terminal: memory: largest web process: %s\n", flatness(web_largest).c_str());
  std::printf(
      "terminal: memory: %d s after the session closed: VmRSS %ld MiB; web processes: sum %ld MiB, "
      "largest %ld MiB\n",
      kIdleSeconds, rss_idle / 1024, web_idle.sum / 1024, web_idle.largest / 1024);
  std::fflush(stdout);
}

void measure(shell::Application& app) {
  g_step = "making the file";
  Payload p = make_file(g_file, static_cast<std::uint64_t>(kMib) << 20);
  g_step = "waiting for the pages";
  wait_pages(app);
  if (kRuns > 0) throughput(app, p);
  if (kMemorySeconds > 0) memory(app);
  std::error_code ec;
  fs::remove_all(g_work, ec);
  app.exit(0);
}

}  // namespace

int main() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fprintf(stderr,
                 "terminal: could not measure: DISPLAY is not set (run bench/terminal.sh, "
                 "or the program under xvfb-run)\n");
    return 2;
  }
  std::string tmpl = (fs::temp_directory_path() / "zorva-term-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) unmeasured("mkdtemp: " + std::string(std::strerror(errno)));
  g_work = tmpl;
  g_file = g_work + "/output.txt";
  make_script();
  // Sessions start $SHELL: set before any thread runs, so nobody reads it meanwhile.
  ::setenv("SHELL", g_script.c_str(), 1);

  std::thread([] {
    std::this_thread::sleep_for(kWatchdog);
    unmeasured(std::string("not done after 900 s (step: ") + g_step.load() + ")");
  }).detach();

  std::uint16_t port = start_page_server();
  auto page = platform::Url::parse("http://127.0.0.1:" + std::to_string(port) + "/");
  if (!page) unmeasured("the page address: " + page.error());
  zorva::set_server_url(*page);

  shell::AppBuilder builder;
  builder.invoke_handler(zorva::handle_command)
      .setup([&page](shell::Application& app) -> Result<void> {
        for (const auto& label : kLabels) {
          auto w = shell::WindowBuilder(label, shell::WindowAddress::external(*page))
                       .title("bench " + label)
                       .inner_size(640, 400)
                       .build(app);
          if (!w) return make_error(w.error());
        }
        return {};
      });
  auto app = builder.build(zorva::build_app_context(zorva::embedded_pages()));
  if (!app) unmeasured("the application could not be built: " + app.error());
  app.value()->run([](shell::Application& a, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Ready) std::thread(measure, std::ref(a)).detach();
  });
}
