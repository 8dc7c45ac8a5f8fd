// The browser panel's commands. A project page may ask for tab web views inside its
// own window ("browser-<window>-<tab>"); on Linux the project's browser is ZORVA's
// own windows, so opening a tab is refused and the commands that act on a tab find
// none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/channel.hpp"
#include "shell/invoke.hpp"

namespace zorva {

inline constexpr const char* kBrowserRefused = "No.";
inline constexpr const char* kBrowserOpenOnLinux =
    "En Linux el navegador del proyecto es el de ZORVA.";
inline constexpr const char* kNoSuchTab = "Esa pestaña no existe.";
inline constexpr const char* kTabWithoutPage = "Esa pestaña no tiene página.";
inline constexpr const char* kNoSuchQuestion = "Esa pregunta no existe.";

// "No." for a web view of a browser-panel tab (its label begins with "browser-").
std::optional<std::string> refuse_browser_caller(std::string_view webview_label);

// A tab id is 1 to 40 ASCII letters and digits.
bool is_valid_tab_id(std::string_view tab);
// "browser-<window>-<tab>", or "Esa pestaña no existe." for an invalid tab id.
Result<std::string> browser_tab_label(std::string_view window, std::string_view tab);

// The standard-output line of an open: the url ("su pestaña" when none), the tab id
// as the page sent it and the answer.
std::string browser_open_line(const std::optional<std::string>& url, const std::string& tab,
                              const std::string& error);

// The page's reading query for a "what", or nothing for an unknown one.
std::optional<std::string_view> browser_read_query(std::string_view what);

// One reply travelling between threads: a sender gives at most one optional text;
// the receiver learns of it, or that the sender is gone.
class BrowserReply {
 public:
  // The sending end; letting go of it without a send tells the receiver so.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<BrowserReply> reply) : reply_(std::move(reply)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender();
    void send(std::optional<std::string> value);

   private:
    std::shared_ptr<BrowserReply> reply_;
  };

  static std::shared_ptr<BrowserReply> make() { return std::make_shared<BrowserReply>(); }

  // The first value, or nothing once the sender is gone without one or the
  // deadline has passed.
  std::optional<std::optional<std::string>> receive(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::optional<std::string>> value_;
  bool sender_gone_ = false;
};

inline constexpr std::chrono::milliseconds kBrowserReplyWait{1500};

// Waits for the reply until 1.5 s (or `limit`) after it starts, on the monotonic
// clock. Nothing on a time-out or when the sender is gone without a value.
std::optional<std::string> wait_browser_reply(const std::shared_ptr<BrowserReply>& reply,
                                              std::chrono::milliseconds limit = kBrowserReplyWait);

// The page channels that windows registered for browser-panel news, by window
// label; a later registration of a window replaces its earlier channel.
class BrowserWatchers {
 public:
  void put(const std::string& window_label, shell::Channel channel);
  std::size_t size() const;
  // The id of the channel stored for a window.
  std::optional<std::uint32_t> channel_of(const std::string& window_label) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, shell::Channel> channels_;
};

BrowserWatchers& browser_watchers();

void zorva_browser_watch(shell::Application& app, shell::Invoke& call);
void zorva_browser_open(shell::Application& app, shell::Invoke& call);
void zorva_browser_bounds(shell::Application& app, shell::Invoke& call);
void zorva_browser_hide(shell::Application& app, shell::Invoke& call);
void zorva_browser_close(shell::Application& app, shell::Invoke& call);
void zorva_browser_go(shell::Application& app, shell::Invoke& call);
void zorva_browser_snapshot(shell::Application& app, shell::Invoke& call);
void zorva_browser_read(shell::Application& app, shell::Invoke& call);

}  // namespace zorva
