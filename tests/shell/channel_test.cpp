// Page channels against a real web view.
//
// The program builds a shell application with an invoke handler of its own: for
// `zorva_term_attach` it reads the page's channel, answers null and then sends
// numbered messages through the channel from a worker thread, noting what each
// send returned. The main thread plays the page with scripts and reads the page's
// state back, waiting on the main loop (which delivers the messages meanwhile),
// and checks:
//   - every message arrives, in order, exactly once, with its text unharmed; text
//     messages may be joined while they wait, but keep their bytes and order and are
//     never joined across another message;
//   - a load that replaces the page makes sends on the old page's channels fail at
//     once (and deliver nothing to the new page, whose channel numbers start over),
//     while the new page's channels work; moves inside the page do not kill them;
//     a channel that a task reads only after its page was replaced is dead too;
//     a message still on its way when the page is replaced (reload or another page)
//     never reaches the new page's channel of the same number;
//   - once the window is destroyed every send fails, also for a sender that was
//     streaming while it went.
//   - long texts, as terminal output sends them (shared, checked), arrive whole and in
//     order however they are gathered, cut into deliveries and carried; on a channel
//     made to take bytes, every one arrives as a Uint8Array (also a text that travels
//     as JSON), whose bytes stay as they came until the page's promise settled;
//   - the memory a channel shares with its page's process goes from ours as soon as
//     its page is replaced, before anything is sent on it again;
//   - deliveries that the page's process refuses (it cannot find the text's region)
//     end the channel, and the page's `onclose` runs exactly once however many were
//     refused; a new channel then carries texts again;
//   - a web view whose process did not take a message meant for the page extension
//     gets its texts as script calls from then on, while another web view's texts
//     still go through shared memory;
// Exit code 0 when every check passed; 1 with a line per failed check otherwise.
// A watchdog fails the run instead of letting it hang.
#include "shell/channel.hpp"

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "main_loop.hpp"
#include "page_checks.hpp"
#include "page_extension/wire.hpp"
#include "shell/access.hpp"
#include "shell/application.hpp"
#include "shell/args.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"
#include "shell/window.hpp"
#include "shell_page_bridge.hpp"
#include "shell_tests.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace shell = zorva::shell;
namespace wire = zorva::wire;
using zorva::make_error;
using zorva::Result;

constexpr auto kWatchdog = 100s;
constexpr auto kEvalTimeout = 10s;
constexpr auto kWaitTimeout = 15s;
constexpr std::uint32_t kFirstBurst = 1000;
constexpr std::uint32_t kSecondBurst = 200;
constexpr std::uint32_t kThirdBurst = 50;
constexpr std::uint32_t kTextBurst = 500;
// Texts of up to 70 KB: together they make deliveries that are gathered from many
// texts and cut at the delivery bound, some inside a text.
constexpr std::uint32_t kLongTexts = 60;
constexpr int kRaceRounds = 6;
// Messages the streaming sender must have delivered before the window goes.
constexpr std::size_t kStreamedBeforeDestroy = 20;

// Text that a careless script builder would break: quotes, backslashes, control
// characters, the line and paragraph separators, a character outside the BMP,
// a closing script tag and template-literal syntax.
const std::string kAwkward = "q\"b\\n\nt\t\u2028\u2029 \u2713 \U0001F600 </script> ${x} `tick`";

std::atomic<const char*> g_step{"start"};
bool g_page_extension = false;  // the road the run takes
int g_outcome = -1;             // the checks' exit code, once they have ended

Json message(std::uint32_t seq) {
  return Json{{"seq", seq}, {"text", kAwkward}};
}

// ------------------------------------------------------------------ native side

// One attach call: its channel and what each of the worker's sends returned.
struct Attachment {
  explicit Attachment(shell::Channel c) : channel(std::move(c)) {}
  shell::Channel channel;
  std::vector<std::string> results;  // per send: empty when it worked, else the error text
  bool done = false;
};

// The attach calls the handler has seen, in order; shared by handler, workers and
// checks under one lock. A change wakes the main loop, which the checks wait on.
class Attachments {
 public:
  std::shared_ptr<Attachment> add(shell::Channel channel) {
    auto att = std::make_shared<Attachment>(std::move(channel));
    std::lock_guard lock(mutex_);
    all_.push_back(att);
    g_main_context_wakeup(nullptr);
    return att;
  }
  void record(Attachment& att, std::string result) {
    std::lock_guard lock(mutex_);
    att.results.push_back(std::move(result));
  }
  void finish(Attachment& att) {
    std::lock_guard lock(mutex_);
    att.done = true;
    g_main_context_wakeup(nullptr);
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return all_.size();
  }
  // Whether the attachment's sender finished within the time.
  bool wait_done(const Attachment& att, std::chrono::milliseconds timeout) {
    return zorva::testing::run_until(
        [&] {
          std::lock_guard lock(mutex_);
          return att.done;
        },
        timeout);
  }
  // The attachment of that index, once the handler has made it; null when it did
  // not within the time.
  std::shared_ptr<Attachment> wait_added(std::size_t index, std::chrono::milliseconds timeout) {
    std::shared_ptr<Attachment> att;
    zorva::testing::run_until(
        [&] {
          std::lock_guard lock(mutex_);
          if (all_.size() > index) att = all_[index];
          return att != nullptr;
        },
        timeout);
    return att;
  }
  std::vector<std::string> results(const Attachment& att) {
    std::lock_guard lock(mutex_);
    return att.results;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Attachment>> all_;
};

Attachments g_attachments;

// A call whose channel is read only later, as a task of the product would read it
// after the page that made the call may have been replaced. The handler that keeps
// it runs on the main thread, as the checks do.
std::shared_ptr<shell::Invoke> g_late_call;

// Waits for the handler to keep such a call; null when none came in time.
std::shared_ptr<shell::Invoke> take_late_call(std::chrono::milliseconds limit) {
  zorva::testing::run_until([] { return g_late_call != nullptr; }, limit);
  return std::exchange(g_late_call, nullptr);
}

// How the worker sends. numbered: messages 0..count-1 as fast as it can. stream: until
// a send fails (the page is gone), one every 2 ms, then a few more, which must fail
// too. flowing: one message always on its way (the next one is sent as soon as the one
// before reached the page), until a send fails. texts: count sends of text messages,
// every tenth an object instead (the last one too).
// long: count long texts (long_text), sent as terminal output is.
enum class Mode { Numbered, Stream, Flowing, Texts, Long };

// What the texts mode sends as its message number `seq`.
Json text_message(std::uint32_t seq) {
  if (seq % 10 == 9) return message(seq);
  return Json("t" + std::to_string(seq) + "\u00e9\u2028;");
}

// What the long mode sends as its text number `seq`: valid UTF-8 of 1 to 70,000
// bytes with characters of every length, so cuts fall next to and inside them; now
// and then a NUL, which makes its delivery travel as JSON.
std::string long_text(std::uint32_t seq) {
  static const char* const kBits[] = {"a", "\r\n", "\u00e9", "\u2713", "\U0001F680", "xyz"};
  std::size_t want = (static_cast<std::size_t>(seq) * 7919 + 13) % 70000 + 1;
  std::string text;
  for (std::size_t i = 0; text.size() < want; ++i) text += kBits[(i * 5 + seq) % 6];
  if (seq % 25 == 24) text[text.size() / 2] = '\0';
  return text;
}

void send_numbered(std::shared_ptr<Attachment> att, Mode mode, std::uint32_t count) {
  int failed = 0;
  for (std::uint32_t seq = 0;; ++seq) {
    if ((mode == Mode::Numbered || mode == Mode::Texts || mode == Mode::Long) && seq >= count)
      break;
    auto sent =
        mode == Mode::Long
            ? att->channel.send_shared_text(std::make_shared<const std::string>(long_text(seq)))
        : mode == Mode::Texts ? att->channel.send(text_message(seq))
                              : att->channel.send(message(seq));
    g_attachments.record(*att, sent                   ? std::string()
                               : sent.error().empty() ? "(empty error)"
                                                      : sent.error());
    if (mode == Mode::Stream) {
      if (!sent && ++failed > 5) break;
      if (seq > 20000) break;  // the page never went: the checks report it
      std::this_thread::sleep_for(2ms);
    } else if (mode == Mode::Flowing) {
      if (!sent || seq > 200000) break;
      att->channel.wait_backlog_below(1);
    }
  }
  g_attachments.finish(*att);
}

// The page link of each web view that attached, by label (main thread only).
std::map<std::string, std::shared_ptr<shell::PageLink>> g_links;

// The channel regions mapped in this process now (their inodes).
std::set<std::string> channel_regions() {
  std::set<std::string> inodes;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("memfd:zorva-channel") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    inodes.insert(field);
  }
  return inodes;
}

bool handle_call(shell::Application&, shell::Invoke& call) {
  if (call.command != "zorva_term_attach") return false;
  if (call.page) g_links[call.webview_label] = call.page;
  const Json* body = std::get_if<Json>(&call.body);
  if (body && body->is_object() && body->value("late", false)) {
    g_late_call = std::make_shared<shell::Invoke>(std::move(call));
    return true;
  }
  auto channel = shell::read_channel(call, "channel");
  if (!channel) {
    call.responder->reject(channel.error());
    return true;
  }
  auto count = shell::read_u32(call, "count");
  if (!count) {
    call.responder->reject(count.error());
    return true;
  }
  std::string mode_name = body && body->is_object() ? body->value("mode", std::string()) : "";
  Mode mode = mode_name == "flowing" ? Mode::Flowing
              : mode_name == "texts" ? Mode::Texts
              : mode_name == "long"  ? Mode::Long
              : *count == 0          ? Mode::Stream
                                     : Mode::Numbered;
  call.responder->resolve(nullptr);
  auto att = g_attachments.add(std::move(channel).value());
  std::thread(send_numbered, att, mode, *count).detach();
  return true;
}

// ------------------------------------------------------------------ checks

using Driver = zorva::testing::PageChecks;

void step(const char* what) {
  g_step.store(what);
  std::fprintf(stderr, "channel_test: %s\n", what);
  std::fflush(stderr);
}

// A page that has loaded and carries the bridge; `extra` narrows it down to the
// page that is expected (an address, a marker that must be gone).
std::string page_ready(const std::string& extra) {
  return "document.readyState === 'complete' && !!window.__zorvaBridge && (" + extra + ")";
}

// Makes a channel in the page, collecting what it receives in window.__ct, and
// passes it to zorva_term_attach asking for `count` messages.
// A channel that takes bytes holds each text until a timer has run (as an emulator
// holds it until parsed) and only then decodes it: bytes changed before the delivery
// settled would show. What is not a Uint8Array is noted by its type.
std::string attach_script(std::uint32_t count, const std::string& mode, bool bytes = false) {
  const std::string channel =
      bytes ? "  const dec = new TextDecoder('utf-8', { ignoreBOM: true });"
              "  s.channel = new __zorvaBridge.Channel(function (m) {"
              "    return new Promise(function (done) { setTimeout(function () {"
              "      s.got.push(m instanceof Uint8Array ? dec.decode(m) : { not_bytes: typeof m });"
              "      done(); }, 0); });"
              "  }, { bytes: true });"
            : "  s.channel = new __zorvaBridge.Channel(function (m) { s.got.push(m); });";
  return "(function () {"
         "  const s = window.__ct = { got: [], attach: null, closed: 0 };" +
         channel +
         "  s.channel.onclose = function () { s.closed += 1; };"
         "  __zorvaBridge.invoke('zorva_term_attach', { id: 1, count: " +
         std::to_string(count) + ", mode: '" + mode +
         "', channel: s.channel }).then("
         "    function (v) { s.attach = { ok: v === undefined ? 'undefined' : v }; },"
         "    function (e) { s.attach = { error: String(e) }; });"
         "  return 'started';"
         "})()";
}

// Attaches from the page of "main" and waits for the answer; the attachment, or
// null after a noted failure.
std::shared_ptr<Attachment> attach(Driver& d, std::uint32_t count, const std::string& what,
                                   const std::string& mode = "", const std::string& label = "main",
                                   bool bytes = false) {
  std::size_t index = g_attachments.count();
  auto started = d.evaluate(label, attach_script(count, mode, bytes));
  if (!started) {
    d.fail(what + ": the attach script did not run: " + started.error());
    return nullptr;
  }
  if (!d.wait_until(label, "window.__ct.attach !== null", what + ": the attach call is answered")) {
    return nullptr;
  }
  auto answer = d.value(label, "window.__ct.attach");
  if (!answer || *answer != Json{{"ok", nullptr}}) {
    d.fail(what + ": the attach call was answered " + (answer ? answer->dump() : answer.error()) +
           " instead of null");
    return nullptr;
  }
  auto att = g_attachments.wait_added(index, kWaitTimeout);
  if (!att) d.fail(what + ": the handler never saw the attach call");
  return att;
}

// Waits on the main loop until nothing sent on the channel is still on its way to
// the page: whatever would arrive twice or late has arrived by then.
bool settles(Driver& d, const shell::Channel& channel, const std::string& what) {
  bool settled = zorva::testing::run_until([&] { return channel.backlog() == 0; }, kWaitTimeout);
  if (!settled) {
    d.fail(what + ": " + std::to_string(channel.backlog()) + " bytes are still on their way");
  }
  return settled;
}

// Waits for the sender of a fixed count, checks every send worked and that the page
// got exactly messages 0..count-1, once each and in order.
void check_burst(Driver& d, const Attachment& att, std::uint32_t count, const std::string& what) {
  if (!g_attachments.wait_done(att, kWaitTimeout))
    return d.fail(what + ": the sender did not finish");
  auto results = g_attachments.results(att);
  d.check(results.size() == count, what + ": " + std::to_string(results.size()) + " sends made, " +
                                       std::to_string(count) + " expected");
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i].empty()) {
      d.fail(what + ": send " + std::to_string(i) + " failed: " + results[i]);
      break;
    }
  }
  if (!d.wait_until("main", "window.__ct.got.length >= " + std::to_string(count),
                    what + ": the page received " + std::to_string(count) + " messages")) {
    return;
  }
  // Late duplicates would arrive after the count was reached.
  if (!settles(d, att.channel, what)) return;
  auto got = d.value("main", "window.__ct.got");
  if (!got || !got->is_array()) return d.fail(what + ": the page's messages cannot be read");
  d.check(got->size() == count, what + ": the page received " + std::to_string(got->size()) +
                                    " messages, " + std::to_string(count) + " expected");
  for (std::size_t i = 0; i < got->size() && i < count; ++i) {
    if ((*got)[i] != message(static_cast<std::uint32_t>(i))) {
      d.fail(what + ": message " + std::to_string(i) + " arrived as " +
             (*got)[i].dump(-1, ' ', true) + ", expected " +
             message(static_cast<std::uint32_t>(i)).dump(-1, ' ', true));
      break;
    }
  }
}

void expect_send_fails(Driver& d, const shell::Channel& channel, const std::string& what) {
  auto sent = channel.send(Json{{"old", true}});
  d.check(!sent, what + ": the send worked, expected a failure");
  d.check(!sent || !sent.error().empty(), what + ": the failure has no text");
  d.check(!channel.page_alive(), what + ": the channel still counts its page alive");
}

// Long texts sent on a new channel of the window's page arrive whole.
std::shared_ptr<Attachment> long_texts_arrive(Driver& d, const std::string& label,
                                              const std::string& what, bool bytes = false) {
  auto att = attach(d, kLongTexts, what, "long", label, bytes);
  if (!att) return nullptr;
  if (!g_attachments.wait_done(*att, kWaitTimeout)) {
    d.fail(what + ": the sender did not finish");
    return nullptr;
  }
  std::string expected;
  for (std::uint32_t seq = 0; seq < kLongTexts; ++seq) expected += long_text(seq);
  if (!d.wait_until(label,
                    "new TextEncoder().encode(window.__ct.got.join('')).length >= " +
                        std::to_string(expected.size()),
                    what + ": every byte arrives") ||
      !settles(d, att->channel, what)) {
    return nullptr;
  }
  auto got = d.value(label, "window.__ct.got.join('')");
  d.check(got && got->is_string() && got->get<std::string>() == expected,
          what + ": the page's text differs from what was sent");
  return att;
}

// Deliveries refused by the page's process end their channel, and the page learns of
// it once. The process is made to forget the regions of the page of "main" (as the
// application's own drop message does), so the next texts through the channel's
// region, whose descriptor has long been let go, cannot be read there.
void check_refused_deliveries_tell_page(Driver& d) {
  step("e) deliveries that the page's process refuses end the channel; the page is told once");
  auto att = long_texts_arrive(d, "main", "refused: before");
  if (!att) return;
  WebKitWebView* view = d.view("main");
  if (!view) return d.fail("refused: no web view of \"main\"");
  if (auto kept = d.evaluate("main", "window.__refused = window.__ct; 'kept'"); !kept) {
    return d.fail("refused: the page's state cannot be kept: " + kept.error());
  }
  // Region numbers count up from 1 in this process; far fewer than this were made.
  for (guint64 region = 1; region <= 512; ++region) {
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(wire::kDropRegion, wire::drop_region_params(region)), nullptr,
        nullptr, nullptr);
  }
  // Texts enough for four deliveries on their way at once, each refused.
  for (int i = 0; i < 8; ++i) {
    auto sent = att->channel.send_shared_text(
        std::make_shared<const std::string>(60000, static_cast<char>('a' + i)));
    if (!sent) return d.fail("refused: a send failed before any delivery was refused");
  }
  if (!d.wait_until("main", "window.__refused.closed >= 1", "refused: the page's onclose runs")) {
    return;
  }
  settles(d, att->channel, "refused");
  d.check(!att->channel.send_text("after"), "refused: the channel still takes texts");
  // A new channel carries texts again; by the time they have arrived, any further
  // notice about the old channel would have too.
  if (!long_texts_arrive(d, "main", "refused: a new channel")) return;
  auto closed = d.value("main", "window.__refused.closed");
  d.check(closed && *closed == Json(1), "refused: the page's onclose ran " +
                                            (closed ? closed->dump() : closed.error()) +
                                            " times, expected once");
  auto now = d.value("main", "window.__ct.closed");
  d.check(now && *now == Json(0), "refused: the new channel was told it was closed");
}

// One web view's process that did not take a message meant for the extension
// turns only that web view's deliveries into script calls.
void check_extension_fallback_per_view(Driver& d) {
  step("d) a web view whose process did not take the extension's message");
  if (!d.wait_until("keeper", page_ready("true"), "the keeper's page loads")) return;
  if (!long_texts_arrive(d, "keeper", "keeper before")) return;
  auto main_link = g_links.find("main");
  if (main_link == g_links.end()) return d.fail("fallback: no page link of \"main\"");
  shell::page_extension_unanswered(*main_link->second);
  auto before = channel_regions();
  if (!long_texts_arrive(d, "main", "main after its process did not answer")) return;
  d.check(channel_regions() == before,
          "fallback: \"main\" still shares memory with its process after it did not answer");
  if (!long_texts_arrive(d, "keeper", "keeper after")) return;
  auto after = channel_regions();
  bool grew = std::any_of(after.begin(), after.end(),
                          [&](const std::string& inode) { return !before.contains(inode); });
  d.check(grew, "fallback: the keeper's new channel no longer shares memory with its process");
}

void run_checks(shell::Application& app, Driver& d) {
  // (a) every message arrives, in order, exactly once.
  step("waiting for the page of \"main\"");
  if (!d.wait_until("main", page_ready("location.href === 'zorva://localhost/index.html'"),
                    "the splash page loads in \"main\" with the page bridge")) {
    return;
  }
  step("a) a burst of messages through one channel");
  auto first = attach(d, kFirstBurst, "first page");
  if (!first) return;
  check_burst(d, *first, kFirstBurst, "first page");

  step("a) a text that is not a channel reference is refused");
  {
    auto r = d.evaluate(
        "main",
        "(function () { window.__bad = null;"
        " __zorvaBridge.invoke('zorva_term_attach', { id: 1, count: 1, channel: 'nonsense' })"
        "  .then(function (v) { window.__bad = { ok: v }; }, function (e) { window.__bad = { "
        "error: String(e) }; });"
        " return 'started'; })()");
    if (!r) {
      d.fail("bad channel: the script did not run: " + r.error());
    } else if (d.wait_until("main", "window.__bad !== null", "bad channel: the call is answered")) {
      auto bad = d.value("main", "window.__bad");
      Json expected = {{"error",
                        "invalid channel value `nonsense`, expected a string in the "
                        "`__ZORVA_CHANNEL__:ID` format"}};
      d.check(bad && *bad == expected, "bad channel: answered " +
                                           (bad ? bad->dump() : bad.error()) + ", expected " +
                                           expected.dump());
    }
    d.check(g_attachments.count() == 1, "bad channel: the handler made an attachment of it");
  }

  step("a) text messages keep their bytes and order, objects stay apart");
  {
    auto texts = attach(d, kTextBurst, "texts", "texts");
    if (!texts) return;
    if (!g_attachments.wait_done(*texts, kWaitTimeout))
      return d.fail("texts: the sender did not finish");
    // Texts that wait together may reach the page as one message; what is checked is
    // that nothing is lost, doubled, reordered or joined across an object.
    std::vector<Json> expected;
    for (std::uint32_t seq = 0; seq < kTextBurst; ++seq) {
      Json m = text_message(seq);
      if (m.is_string() && !expected.empty() && expected.back().is_string()) {
        expected.back() = expected.back().get<std::string>() + m.get<std::string>();
      } else {
        expected.push_back(std::move(m));
      }
    }
    // The last message sent is an object: once every object is in, all is.
    std::size_t objects = kTextBurst / 10;
    if (d.wait_until(
            "main",
            "window.__ct.got.filter(function (m) { return typeof m !== 'string'; }).length >= " +
                std::to_string(objects),
            "texts: the messages arrive") &&
        settles(d, texts->channel, "texts")) {
      auto got = d.value("main", "window.__ct.got");
      std::vector<Json> folded;
      if (got && got->is_array()) {
        for (const auto& m : *got) {
          if (m.is_string() && !folded.empty() && folded.back().is_string()) {
            folded.back() = folded.back().get<std::string>() + m.get<std::string>();
          } else {
            folded.push_back(m);
          }
        }
      }
      if (got && got->is_array()) {
        std::fprintf(stderr, "channel_test: texts: %u sends arrived as %zu messages\n", kTextBurst,
                     got->size());
      }
      d.check(folded == expected,
              "texts: the page received " + (got ? got->dump(-1, ' ', true) : got.error()) +
                  ", which does not make " + Json(expected).dump(-1, ' ', true));
    }
  }

  step("a) long texts arrive whole and in order");
  {
    auto texts = attach(d, kLongTexts, "long texts", "long");
    if (!texts) return;
    if (!g_attachments.wait_done(*texts, kWaitTimeout))
      return d.fail("long texts: the sender did not finish");
    std::string expected;
    for (std::uint32_t seq = 0; seq < kLongTexts; ++seq) expected += long_text(seq);
    for (const auto& r : g_attachments.results(*texts)) {
      if (!r.empty()) return d.fail("long texts: a send failed: " + r);
    }
    if (d.wait_until("main",
                     "window.__ct.got.every(function (m) { return typeof m === 'string'; }) && "
                     "new TextEncoder().encode(window.__ct.got.join('')).length >= " +
                         std::to_string(expected.size()),
                     "long texts: every byte arrives") &&
        settles(d, texts->channel, "long texts")) {
      auto got = d.value("main", "window.__ct.got.join('')");
      d.check(got && got->is_string() && got->get<std::string>() == expected,
              "long texts: the page's text differs from the " + std::to_string(expected.size()) +
                  " bytes sent" +
                  (got && got->is_string()
                       ? " (" + std::to_string(got->get<std::string>().size()) + " bytes)"
                       : std::string()));
    }
  }

  // On the extension's road the long texts went through shared memory.
  if (g_page_extension) {
    d.check(!channel_regions().empty(), "long texts: no region was shared with the page");
  }

  // (b) a load of another page kills the old page's channels.
  step("a) long texts arrive whole and in order as bytes on a channel that asks for them");
  long_texts_arrive(d, "main", "long texts as bytes", true);
  if (auto got = d.value("main",
                         "window.__ct.got.filter(function (m) {"
                         " return typeof m !== 'string'; })");
      got && got->is_array()) {
    d.check(got->empty(),
            "long texts as bytes: messages that were no Uint8Array: " + got->dump().substr(0, 200));
  }

  step("b) another page replaces the first");
  WebKitWebView* view = d.view("main");
  if (!view) return d.fail("the window \"main\" is gone before the second load");
  webkit_web_view_load_uri(view, "zorva://localhost/index.html?page=2");
  if (!d.wait_until("main",
                    page_ready("location.search === '?page=2' && window.__ct === undefined"),
                    "the second page loads")) {
    return;
  }
  expect_send_fails(d, first->channel, "old channel after another page loaded");
  // The old page's channels still exist here (the checks keep them), but nothing of
  // theirs stays shared: that went when the page did, not at their next send.
  if (auto left = channel_regions(); !left.empty()) {
    d.fail("another page: the old page's channels still hold " + std::to_string(left.size()) +
           " shared regions");
  }
  auto second = attach(d, kSecondBurst, "second page");
  if (!second) return;
  // The new page's first channel has the same number as the old one had: a send on
  // the old channel must not reach it.
  expect_send_fails(d, first->channel, "old channel beside the new page's channel");
  check_burst(d, *second, kSecondBurst, "second page");
  {
    auto direct = second->channel.send(message(kSecondBurst));
    d.check(static_cast<bool>(direct), "second page: a send from the main thread failed: " +
                                           (direct ? std::string() : direct.error()));
    if (d.wait_until("main", "window.__ct.got.length >= " + std::to_string(kSecondBurst + 1),
                     "second page: a send from the main thread arrives")) {
      auto last = d.value("main", "window.__ct.got[" + std::to_string(kSecondBurst) + "]");
      d.check(last && *last == message(kSecondBurst),
              "second page: the main thread's message arrived as " +
                  (last ? last->dump() : last.error()));
    }
  }

  step("b) moves inside the page keep its channels");
  {
    auto moved = d.evaluate(
        "main", "location.hash = 'moved'; history.pushState({}, '', '?page=2b'); 'moved'");
    d.check(static_cast<bool>(moved), "moves inside the page: the script did not run");
    // The window has seen the moves once its web view shows the last address.
    const std::string moved_to = "zorva://localhost/index.html?page=2b";
    auto window_saw_moves = [&] {
      bool seen = zorva::testing::run_until(
          [&] {
            WebKitWebView* v = d.view("main");
            const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
            return uri && moved_to == uri;
          },
          kWaitTimeout);
      d.check(seen, "moves inside the page: the web view never showed " + moved_to);
      return seen;
    };
    if (d.wait_until("main", "location.hash === '' && location.search === '?page=2b'",
                     "moves inside the page: the address changed") &&
        window_saw_moves()) {
      auto kept = second->channel.send(message(kSecondBurst + 1));
      d.check(static_cast<bool>(kept),
              "moves inside the page: the send failed: " + (kept ? std::string() : kept.error()));
      d.wait_until("main", "window.__ct.got.length >= " + std::to_string(kSecondBurst + 2),
                   "moves inside the page: the message arrives");
    }
  }

  step("b) a reload replaces the second page");
  {
    auto marked = d.evaluate("main", "window.__before_reload = true; 'marked'");
    d.check(static_cast<bool>(marked), "reload: the page could not be marked");
    WebKitWebView* shown = d.view("main");
    if (!shown) return d.fail("the window \"main\" is gone before the reload");
    webkit_web_view_reload(shown);
    if (!d.wait_until("main", page_ready("window.__before_reload === undefined"),
                      "reload: the page loads anew")) {
      return;
    }
    expect_send_fails(d, second->channel, "second page's channel after the reload");
    auto third = attach(d, kThirdBurst, "reloaded page");
    if (!third) return;
    expect_send_fails(d, second->channel, "second page's channel beside the reloaded page's");
    check_burst(d, *third, kThirdBurst, "reloaded page");
  }

  step("b) a channel read after its page was replaced is dead from the start");
  {
    auto called = d.evaluate(
        "main",
        "(function () { window.__late = new __zorvaBridge.Channel(function () { window.__late_got "
        "= true; });"
        " __zorvaBridge.invoke('zorva_term_attach', { id: 1, count: 1, late: true, channel: "
        "window.__late })"
        "  .catch(function () {}); window.__before_reload = true; return 'started'; })()");
    if (!called) return d.fail("late read: the script did not run: " + called.error());
    std::shared_ptr<shell::Invoke> late = take_late_call(kWaitTimeout);
    if (!late) return d.fail("late read: the handler never kept the call");
    WebKitWebView* shown = d.view("main");
    if (!shown) return d.fail("the window \"main\" is gone before the reload");
    webkit_web_view_reload(shown);
    if (!d.wait_until("main", page_ready("window.__before_reload === undefined"),
                      "late read: the page loads anew")) {
      return;
    }
    auto channel = shell::read_channel(*late, "channel");
    if (!channel) {
      d.fail("late read: the channel could not be read: " + channel.error());
    } else {
      expect_send_fails(d, *channel, "channel read after its page was replaced");
    }
    // The answer goes to a page that is gone: it must be let go quietly.
    late->responder->resolve(nullptr);
    late.reset();
    auto alive = d.value("main", "document.readyState");
    d.check(alive && *alive == "complete",
            "late read: the page does not answer after the late reply");
  }

  // Every page makes a channel as it starts (the window's page script), so the new
  // page has a channel of the same number as the old page's while a message of the
  // old one may still be on its way.
  step("b) a message on its way when the page is replaced does not reach the new page");
  for (int round = 0; round < kRaceRounds; ++round) {
    std::string what =
        "replacement " + std::to_string(round + 1) + " of " + std::to_string(kRaceRounds);
    if (!d.wait_until("main", page_ready("window.__early && !window.__flowing"),
                      what + ": the page is ready")) {
      return;
    }
    std::size_t index = g_attachments.count();
    auto started = d.evaluate("main",
                              "window.__flowing = true;"
                              "__zorvaBridge.invoke('zorva_term_attach', { id: 1, count: 0, mode: "
                              "'flowing', channel: window.__early })"
                              "  .catch(function () {}); 'started'");
    if (!started) return d.fail(what + ": the script did not run: " + started.error());
    auto flowing = g_attachments.wait_added(index, kWaitTimeout);
    if (!flowing) return d.fail(what + ": the handler never saw the attach call");
    if (!d.wait_until("main", "window.__early_got.length > 20", what + ": messages flow")) return;
    bool reload = round % 2 == 0;
    WebKitWebView* shown = d.view("main");
    if (!shown) return d.fail(what + ": the window \"main\" is gone");
    if (reload) {
      webkit_web_view_reload(shown);
    } else {
      std::string uri = "zorva://localhost/index.html?round=" + std::to_string(round);
      webkit_web_view_load_uri(shown, uri.c_str());
    }
    if (!d.wait_until("main", page_ready("window.__early && !window.__flowing"),
                      what + ": the new page loads")) {
      return;
    }
    if (!g_attachments.wait_done(*flowing, kWaitTimeout)) {
      return d.fail(what + ": the sender did not stop after its page was replaced");
    }
    if (!settles(d, flowing->channel, what + ": the old page's channel")) return;
    // A marker sent now on the new page's channel reaches the page after anything
    // still on its way there: WebKit keeps calls to one page in order.
    std::size_t marker_index = g_attachments.count();
    auto marking = d.evaluate("main",
                              "__zorvaBridge.invoke('zorva_term_attach', { id: 1, count: 1, "
                              "channel: window.__early }).catch(function () {}); 'started'");
    if (!marking) return d.fail(what + ": the marker's script did not run: " + marking.error());
    auto marker = g_attachments.wait_added(marker_index, kWaitTimeout);
    if (!marker) return d.fail(what + ": the handler never saw the marker's attach call");
    if (!d.wait_until("main", "window.__early_got.length >= 1", what + ": the marker arrives") ||
        !settles(d, marker->channel, what + ": the marker")) {
      return;
    }
    auto leaked = d.value("main", "window.__early_got");
    if (!leaked || *leaked != Json::array({message(0)})) {
      d.fail(what + " (" + (reload ? "reload" : "another page") +
             "): the new page's channel of the same number received " +
             (leaked ? leaked->dump(-1, ' ', true).substr(0, 200) : leaked.error()) +
             " besides the marker, sent on the old page's channel");
    }
  }

  if (g_page_extension) {
    check_refused_deliveries_tell_page(d);
    check_extension_fallback_per_view(d);
  }

  // (c) a destroyed window takes every channel with it, also one in use.
  step("c) the window is destroyed while a sender streams");
  auto stream = attach(d, 0, "streaming");
  if (!stream) return;
  if (!d.wait_until("main", "window.__ct.got.length >= " + std::to_string(kStreamedBeforeDestroy),
                    "streaming: messages arrive")) {
    return;
  }
  auto main_window = app.get_window("main");
  if (!main_window || !main_window->destroy()) {
    return d.fail("the window \"main\" could not be destroyed");
  }
  d.check(!app.get_window("main").has_value(), "the destroyed window is still listed");
  expect_send_fails(d, stream->channel, "streaming channel after the window was destroyed");
  expect_send_fails(d, first->channel, "first page's channel after the window was destroyed");
  if (!g_attachments.wait_done(*stream, kWaitTimeout)) {
    return d.fail("streaming: the sender did not stop after the window was destroyed");
  }
  auto results = g_attachments.results(*stream);
  std::size_t worked = 0;
  while (worked < results.size() && results[worked].empty()) ++worked;
  d.check(worked >= kStreamedBeforeDestroy,
          "streaming: only " + std::to_string(worked) + " sends worked before the first failure");
  d.check(worked < results.size(), "streaming: no send failed after the window was destroyed");
  for (std::size_t i = worked; i < results.size(); ++i) {
    if (results[i].empty()) {
      d.fail("streaming: send " + std::to_string(i) + " worked after send " +
             std::to_string(worked) + " had failed");
      break;
    }
  }
}

// ------------------------------------------------------------------ the application

// A page of this program's own, served for every address of the own scheme.
constexpr std::string_view kPage =
    "<!doctype html><meta charset=\"utf-8\"><title>channels</title><body></body>";

// The least the shell needs here: that page (as a Brotli stream, the way the own
// scheme keeps its pages), the page bridge, and an access table that admits the
// one command this program answers, from the own pages of "main".
shell::AppContext channel_context() {
  static const std::vector<unsigned char> page = [] {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(kPage.size()));
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               kPage.size(), reinterpret_cast<const std::uint8_t*>(kPage.data()),
                               &size, out.data())) {
      std::fprintf(stderr, "channel_test: FAIL: the page could not be compressed\n");
      zorva::testing::end_process(1);
    }
    out.resize(size);
    return out;
  }();
  static const shell::EmbeddedAsset assets[] = {{"/index.html", page}};
  static const shell::AccessEntrySource allowed[] = {
      {"zorva_term_attach", std::nullopt, {"main", "keeper"}, {}}};

  shell::AppContext context;
  context.assets = shell::AssetTable(assets);
  context.page_api_scripts = {std::string(zorva::testing::kPageBridgeJs)};
  context.access = shell::build_access_table({"{}", allowed, {}});
  return context;
}

}  // namespace

namespace {

// The checks, with the texts going through the page extension and shared memory, or
// as script calls (the road taken when the extension is not installed).
int run_channel_checks(bool page_extension) {
  if (!zorva::testing::has_display("channel_test")) return 2;
  zorva::testing::start_watchdog("channel_test", kWatchdog, g_step);

  shell::AppBuilder builder;
  g_page_extension = page_extension;
  builder.page_extension(page_extension);
  builder.invoke_handler(handle_call)
      .setup([page_extension](shell::Application& app) -> Result<void> {
        // A second window keeps the application alive when "main" is destroyed: the
        // last window's end would end the run.
        auto keeper = shell::WindowBuilder("keeper", shell::WindowAddress::app_page("index.html"))
                          .title("keeper")
                          .build(app);
        if (!keeper) return make_error(keeper.error());
        auto main = shell::WindowBuilder("main", shell::WindowAddress::app_page("index.html"))
                        .title("ZORVA")
                        .script({"window.__early_got = [];"
                                 "window.__early = new __zorvaBridge.Channel(function (m) {"
                                 "  window.__early_got.push(m);"
                                 "});",
                                 true})
                        .build(app);
        if (!main) return make_error(main.error());
        // The checks run here, on the main thread; the loop serves the pages meanwhile.
        Driver d(app, "channel_test", kEvalTimeout, kWaitTimeout);
        // The build folder holds the extension, so the road asked for is the one taken.
        d.check(app.page_extension() == page_extension,
                page_extension ? "the page extension is in use" : "deliveries are script calls");
        run_checks(app, d);
        g_outcome = d.outcome();
        app.exit(g_outcome);
        return {};
      });
  auto app = builder.build(channel_context());
  if (!app) {
    std::fprintf(stderr, "channel_test: FAIL: the application could not be built: %s\n",
                 app.error().c_str());
    return 1;
  }
  int code = app.value()->run([](shell::Application&, const shell::RunEvent&) {});
  if (g_outcome < 0) {
    std::fprintf(stderr,
                 "channel_test: FAIL: the application ended before the checks did (step: %s)\n",
                 g_step.load());
    zorva::testing::end_process(1);
  }
  // An exit asked for while the checks ran would have won over theirs.
  zorva::testing::end_process(code != 0 ? code : g_outcome);
}

}  // namespace

int run_channel_test() {
  return run_channel_checks(true);
}

int run_channel_script_test() {
  return run_channel_checks(false);
}
