// A page's command call as the shell hands it on, and the one answer it gets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "shell/body.hpp"
#include "shell/window.hpp"

typedef struct _WebKitUserMessage WebKitUserMessage;

namespace zorva::shell {

class Application;
struct ResolvedCommand;
struct PageLink;
using Json = nlohmann::json;

// The argument body: a JSON value, or raw bytes when the page sent a buffer.
using InvokeBody = std::variant<Json, Bytes>;

// Answers one page call, exactly once, from any thread. A call whose handler
// drops it without an answer is rejected rather than left pending forever.
class Responder {
 public:
  // Takes over one reference of the page module's message, which the answer replies to.
  Responder(Application* app, WebKitUserMessage* message);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(Json value);
  void reject(std::string text);
  // Rejects a call whose body is longer than its command takes, and tells the
  // page's bridge that command's bound in bytes, so it refuses longer bodies itself.
  void refuse_past_bound(std::string text, std::size_t bound);
  bool answered() const;

  // Counts the call's body bytes in `in_progress` (its origin's) until the call is
  // answered.
  void hold(std::shared_ptr<std::atomic<std::size_t>> in_progress, std::size_t bytes);

 private:
  void send(std::string reply_json);
  Application* app_;
  mutable std::mutex mutex_;
  std::shared_ptr<std::atomic<std::size_t>> held_in_;  // guarded by mutex_
  std::size_t held_ = 0;
  WebKitUserMessage* reply_;  // owned; null once answered
};

struct Invoke {
  std::string command;
  Window window;              // the window whose web view called
  std::string webview_label;  // the calling web view
  InvokeBody body;
  std::map<std::string, std::string> headers;
  std::vector<const ResolvedCommand*> access;  // the entries that admitted the call
  std::shared_ptr<Responder> responder;
  Application* app = nullptr;
  // The calling page, for the channels it passes.
  std::shared_ptr<PageLink> page;
  std::uint64_t page_generation = 0;
  std::string page_token;  // the calling page's own token, which its channels' deliveries carry
};

// The application's command handler: answers the call (now or from a task it
// starts) and returns true, or returns false to leave the call to the shell,
// which answers "Command {} not found".
using CommandHandler = std::function<bool(Application&, Invoke&)>;

}  // namespace zorva::shell
