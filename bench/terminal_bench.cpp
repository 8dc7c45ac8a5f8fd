// Terminal output: throughput of the product's whole session road.
//
// throughput: `cat` of text files (200 MiB in all per run) on pseudo-terminals, read
//   raw:    by bare loops (open_pty, spawn_on_pty, pty_read until the end), one per
//           terminal, each on a thread of its own, and
//   session: through zorva::open_session, the sessions' reader threads, UTF-8 carry,
//           scrollback and page channels of real web views whose pages made
//           `new __zorvaBridge.Channel(...)` and called zorva_term_attach through the
//           page bridge and the product's dispatch (zorva::handle_command).
//   Sides: one session with no page, one channel, or four channels in four windows,
//   against one raw loop; 4 and 16 sessions at once, each with one channel (spread
//   over the four windows) and a file of 1/4 or 1/16 of the size, against as many raw
//   loops at once. Each channel counts the characters it receives and notes the time
//   the end line came. The child is the same small script on both sides: it waits for
//   a go line on its terminal, then execs `cat`, so the pages are attached before the
//   first byte. The clock starts when the first go line is written and stops, for the
//   sessions, when the end line has reached the slowest channel, for the raw loops,
//   when the last read gives the end. (Opening and attaching come before the go line
//   and are timed apart.) Sides alternate over the runs; per-run rates, medians and
//   the spread of the per-run ratios are printed.
// (Memory is measured with the real panel page: bench/panel_memory.py.)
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
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "main/app_context.hpp"
#include "main/command_dispatch.hpp"
#include "page_text.hpp"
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

const int kRuns = env_int("RUNS", 5);         // timed runs per side
const int kMib = env_int("MIB", 200);         // size of the file that cat prints
const int kWarmup = env_int("WARMUP", 1, 0);  // warm-up runs per side
constexpr auto kWatchdog = 900s;
constexpr auto kCallTimeout = 60s;
constexpr auto kRunTimeout = 300s;
constexpr std::uint16_t kCols = 120, kRows = 40;
constexpr std::size_t kReadSize = 65536;  // what the session's reader reads at a time
const std::vector<std::string> kLabels = {"main", "zorva-1", "zorva-2", "zorva-3"};

std::atomic<const char*> g_step{"start"};
std::string g_work;    // temporary folder: the file, the child script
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
};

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
    if (block.size() >= (1u << 20)) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
  if (!out.flush()) unmeasured("cannot write " + path);
  return p;
}

// The file that `cat` prints for n sessions at once.
std::string file_for(int n) {
  return g_work + "/output-" + std::to_string(n) + ".txt";
}

// The child program on both sides. It reads one line from its terminal first, so the
// pages can attach before any output, then becomes `cat` of the file.
void make_script() {
  g_script = g_work + "/bench-shell";
  const std::string text = std::string("#!/bin/sh\n") + "IFS= read -r what\n" +
                           "case \"$what\" in\n" + "  cat) exec cat '" + file_for(1) + "' ;;\n" +
                           "  cat4) exec cat '" + file_for(4) + "' ;;\n" + "  cat16) exec cat '" +
                           file_for(16) + "' ;;\n" + "esac\n";
  std::ofstream out(g_script, std::ios::trunc);
  out << text;
  out.close();
  if (!out || ::chmod(g_script.c_str(), 0755) != 0) unmeasured("cannot write " + g_script);
}

// ------------------------------------------------------------------ project pages

// The page of every bench window.
constexpr const char* kPageBody =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title>"
    "</head><body></body></html>";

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
    const std::string body = kPageBody;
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
// session through the bridge. The channel takes bytes, as the product's terminal
// pages do (their emulator parses UTF-8 itself): the page counts bytes and decodes
// only the end of each message, to find the end line.
Json attach_page(shell::Application& app, const std::string& label, std::uint32_t id) {
  std::string body =
      "const END = '\\r\\n\\x1b[2m[La terminal termin\\u00f3]\\x1b[0m\\r\\n';"
      "window.__tbs = window.__tbs || {};"
      "const s = window.__tbs[" +
      std::to_string(id) +
      "] = { chars: 0, msgs: 0, biggest: 0, end: 0, tail: '' };"
      "const dec = new TextDecoder();"
      "s.channel = new __zorvaBridge.Channel(function (m) {"
      "  s.chars += m.length; s.msgs += 1; if (m.length > s.biggest) s.biggest = m.length;"
      "  s.tail = (s.tail + dec.decode(m.subarray(-64))).slice(-200);"
      "  if (s.tail.endsWith(END)) s.end = Date.now();"
      "}, { bytes: true });"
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
// Whether the session's output has ended and its end line is in the scrollback.
bool session_ended(std::uint32_t id) {
  auto s = zorva::lock_session(id);
  if (!s) unmeasured("the session went away during its run");
  return !(*s)->alive && (*s)->scrollback.text().ends_with(zorva::kEndLine);
}

void close_session(std::uint32_t id) {
  if (auto entry = zorva::take_session(id)) zorva::end_session(*entry->lock());
}

// ------------------------------------------------------------------ throughput

// The go line that starts `cat` of the file for `n` sessions at once ("cat", "cat4",
// "cat16"); the terminal echoes it with CR LF.
std::string go_line(int n) {
  return n == 1 ? "cat\n" : "cat" + std::to_string(n) + "\n";
}
std::uint64_t echo_bytes(int n) {
  return go_line(n).size() + 1;
}
const std::uint64_t kEndBytes = 34;  // the end line's UTF-8 length (one "ó")

// The files: one of MIB for a single session, and one of MIB / n for each of n
// sessions at once, so that every side moves the same total.
std::map<int, Payload> g_payloads;

// One bare loop: the same child on a terminal of the same size, read 8 KiB at a time.
struct RawLoop {
  platform::PtyChild child;
  platform::Fd reader;
  std::optional<platform::PtyWriter> writer;
  platform::PtyMaster master;
};

RawLoop start_raw() {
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
  return RawLoop{std::move(child).value(), std::move(reader).value(), std::move(writer).value(),
                 std::move(pair->master)};
}

// n bare loops at once: from the go lines until the last loop's read gives the end.
double run_raw(int n) {
  const Payload& p = g_payloads.at(n);
  std::vector<RawLoop> loops;
  for (int i = 0; i < n; ++i) loops.push_back(start_raw());
  std::vector<std::uint64_t> got(static_cast<std::size_t>(n), 0);
  std::vector<Clock::time_point> ends(static_cast<std::size_t>(n));
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto& loop = loops[static_cast<std::size_t>(i)];
      std::vector<char> buf(kReadSize);
      while (!go.load()) std::this_thread::yield();
      if (auto ok = loop.writer->write_all(go_line(n)); !ok)
        unmeasured("the go line: " + ok.error());
      for (;;) {
        auto r = platform::pty_read(loop.reader, std::span<char>(buf.data(), buf.size()));
        if (!r || *r == 0) break;
        got[static_cast<std::size_t>(i)] += *r;
      }
      ends[static_cast<std::size_t>(i)] = Clock::now();
    });
  }
  auto t0 = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  auto last = *std::max_element(ends.begin(), ends.end());
  for (auto& loop : loops) (void)loop.child.kill();
  std::uint64_t expected = echo_bytes(n) + p.bytes + p.newlines;
  for (auto g : got) {
    if (g != expected) {
      unmeasured("a raw loop read " + std::to_string(g) + " bytes, expected " +
                 std::to_string(expected));
    }
  }
  return std::chrono::duration<double>(last - t0).count();
}

// One timed run: seconds, and the first page's message count and largest message.
struct Run {
  double secs = 0;
  std::uint64_t msgs = 0;
  std::uint64_t biggest = 0;
  double open_ms = 0;  // from open_session to the go line: opening and attaching
};

// n sessions, each followed by `pages` page channels (session i's first channel in
// window i mod 4, the next ones in the windows after it); the time from the first go
// line to the end line reaching the slowest channel.
Run run_sessions(shell::Application& app, int n, std::size_t pages) {
  const Payload& p = g_payloads.at(n);
  auto opened = Clock::now();
  std::vector<std::uint32_t> ids;
  std::vector<std::pair<std::string, std::uint32_t>> channels;  // window, session
  for (int i = 0; i < n; ++i) {
    std::uint32_t id = open_bench_session();
    ids.push_back(id);
    for (std::size_t k = 0; k < pages; ++k) {
      const std::string& label = kLabels[(static_cast<std::size_t>(i) + k) % kLabels.size()];
      auto summary = attach_page(app, label, id);
      if (summary.value("alive", false) != true) unmeasured("the session ended before the go line");
      channels.emplace_back(label, id);
    }
  }
  double t0 = epoch_ms();
  auto start = Clock::now();
  double open_ms = std::chrono::duration<double, std::milli>(start - opened).count();
  for (auto id : ids) type_into(id, go_line(n));
  const std::uint64_t expected = echo_bytes(n) + p.bytes + p.newlines + kEndBytes;
  std::vector<Json> states(channels.size());
  for (;;) {
    // The pages note the time themselves; asking seldom keeps the asking out of the way.
    std::this_thread::sleep_for(200ms);
    bool all = true;
    for (std::size_t c = 0; c < channels.size(); ++c) {
      states[c] =
          page_json(app, channels[c].first,
                    "(({chars, msgs, biggest, end}) => ({chars, msgs, biggest, end}))(__tbs[" +
                        std::to_string(channels[c].second) + "])");
      if (states[c].value("end", 0.0) == 0.0) all = false;
    }
    if (all) break;
    if (Clock::now() - start > kRunTimeout) {
      unmeasured("the end line did not reach every page within 300 s (" + std::to_string(n) +
                 " sessions; first channel: " + states[0].dump() + ")");
    }
  }
  double slowest = 0;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    auto chars = states[c].value("chars", std::uint64_t{0});
    if (chars != expected) {
      auto tail = page_json(app, channels[c].first,
                            "__tbs[" + std::to_string(channels[c].second) + "].tail");
      unmeasured("a channel in \"" + channels[c].first + "\" received " + std::to_string(chars) +
                 " bytes, expected " + std::to_string(expected) + " (tail: " + tail.dump() + ")");
    }
    slowest = std::max(slowest, states[c].value("end", 0.0));
  }
  for (auto id : ids) close_session(id);
  return {(slowest - t0) / 1000.0, states[0].value("msgs", std::uint64_t{0}),
          states[0].value("biggest", std::uint64_t{0}), open_ms};
}

// The session road with no page attached, n sessions at once: from the first go line
// until every end line is in its scrollback.
double run_no_page(int n) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(open_bench_session());
  auto start = Clock::now();
  for (auto id : ids) type_into(id, go_line(n));
  for (;;) {
    std::this_thread::sleep_for(2ms);
    if (std::all_of(ids.begin(), ids.end(), [](std::uint32_t id) { return session_ended(id); }))
      break;
    if (Clock::now() - start > kRunTimeout)
      unmeasured("the sessions without pages did not end within 300 s");
  }
  double secs = seconds_since(start);
  for (auto id : ids) close_session(id);
  return secs;
}

// The sides: "raw" and "0", "1", "4" (one session: no page, one channel, four
// channels in four windows), and "raw4", "s4", "raw16", "s16" (4 or 16 sessions at
// once, each with one channel, against as many bare loops).
struct Side {
  const char* key;
  const char* name;
  const char* baseline;  // the side its ratio is taken against
  int sessions;
  int pages;  // -1: a bare loop; 0: no page
};
const std::vector<Side> kSides = {
    {"raw", "raw", "", 1, -1},
    {"0", "session without pages", "raw", 1, 0},
    {"1", "1 session, 1 channel", "raw", 1, 1},
    {"4", "1 session, 4 channels", "raw", 1, 4},
    {"raw4", "4 raw loops", "", 4, -1},
    {"n4", "4 sessions without pages", "raw4", 4, 0},
    {"s4", "4 sessions", "raw4", 4, 1},
    {"raw16", "16 raw loops", "", 16, -1},
    {"n16", "16 sessions without pages", "raw16", 16, 0},
    {"s16", "16 sessions", "raw16", 16, 1},
};

const Side& side_of(const std::string& key) {
  for (const auto& s : kSides) {
    if (key == s.key) return s;
  }
  unmeasured("SIDES: unknown side \"" + key + "\"");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Which sides run: SIDES="raw,0,1,4,raw4,n4,s4,raw16,n16,s16" (the default); any subset.
std::vector<std::string> chosen_sides() {
  const char* v = std::getenv("SIDES");
  std::string text = v && *v ? v : "raw,0,1,4,raw4,n4,s4,raw16,n16,s16";
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    out.push_back(side_of(text.substr(i, j - i)).key);
    i = j + 1;
  }
  return out;
}

void throughput(shell::Application& app) {
  const double mb = static_cast<double>(static_cast<std::uint64_t>(kMib) << 20) / 1e6;
  const auto sides = chosen_sides();
  std::printf(
      "terminal: throughput: cat of %.1f MB in all per run (%d MiB: one file, or n files of 1/n "
      "for n sessions) on %ux%u terminals, %d run(s) per side, after %d warm-up run(s) each\n",
      mb, kMib, kCols, kRows, kRuns, kWarmup);
  std::fflush(stdout);

  auto run = [&](const std::string& key) -> Run {
    const Side& side = side_of(key);
    if (side.pages < 0) return {run_raw(side.sessions), 0, 0};
    if (side.pages == 0) return {run_no_page(side.sessions), 0, 0};
    return run_sessions(app, side.sessions, static_cast<std::size_t>(side.pages));
  };
  g_step = "warm-up";
  for (int w = 0; w < kWarmup; ++w) {
    for (const auto& side : sides) (void)run(side);
  }

  g_step = "throughput runs";
  std::map<std::string, std::vector<Run>> runs;
  for (int r = 0; r < kRuns; ++r) {
    // The order turns from run to run, so no side always follows the same one.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const auto& side = sides[(static_cast<std::size_t>(r) + k) % sides.size()];
      runs[side].push_back(run(side));
    }
  }

  std::map<std::string, std::vector<double>> rates;  // MB/s per run
  for (const auto& key : sides) {
    const Side& side = side_of(key);
    std::vector<double> open_ms;
    std::string list;
    std::uint64_t msgs = 0, biggest = 0;
    for (const auto& x : runs[key]) {
      rates[key].push_back(mb / x.secs);
      char b[32];
      std::snprintf(b, sizeof b, "%s%.0f", list.empty() ? "" : " ", mb / x.secs);
      list += b;
      msgs += x.msgs;
      open_ms.push_back(x.open_ms);
      biggest = std::max(biggest, x.biggest);
    }
    std::printf("terminal: %s: MB/s per run %s", side.name, list.c_str());
    if (side.pages > 0) {
      double per_run = static_cast<double>(msgs) / static_cast<double>(runs[key].size());
      std::printf(
          "; %.0f messages a run on the first channel, the biggest %.0f KB"
          "; opening and attaching (not counted) %.0f ms",
          per_run, static_cast<double>(biggest) / 1e3, median(open_ms));
    }
    std::printf("\n");
  }
  // Ratios: the median rate against the baseline's median, and the spread of the
  // per-run ratios (run r of a side against run r of its baseline, measured next to it).
  for (const auto& key : sides) {
    const Side& side = side_of(key);
    if (!*side.baseline || !rates.count(side.baseline)) {
      std::printf("terminal: %s: median %.0f MB/s (%.0f-%.0f)\n", side.name, median(rates[key]),
                  *std::min_element(rates[key].begin(), rates[key].end()),
                  *std::max_element(rates[key].begin(), rates[key].end()));
      continue;
    }
    const auto& base = rates[side.baseline];
    std::vector<double> ratios;
    for (std::size_t r = 0; r < rates[key].size() && r < base.size(); ++r)
      ratios.push_back(rates[key][r] / base[r]);
    std::printf("terminal: %s: median %.0f MB/s, ratio %.2f to %s (per run %.2f-%.2f)\n", side.name,
                median(rates[key]), median(rates[key]) / median(base), side_of(side.baseline).name,
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
  std::fflush(stdout);
}

void measure(shell::Application& app) {
  g_step = "making the files";
  for (int n : {1, 4, 16})
    g_payloads[n] = make_file(file_for(n), (static_cast<std::uint64_t>(kMib) << 20) / n);
  g_step = "waiting for the pages";
  wait_pages(app);
  throughput(app);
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
  auto server = std::make_shared<zorva::ServerAddress>();
  server->set(*page);

  shell::AppBuilder builder;
  builder.manage(server)
      .invoke_handler(zorva::handle_command)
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
  int code = app.value()->run([](shell::Application& a, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::Ready) std::thread(measure, std::ref(a)).detach();
  });
  // The measuring thread and the application's own may still run: no static
  // destructors under their feet.
  std::fflush(nullptr);
  _exit(code);
}
