// Which project a page belongs to. Only the companion server knows which room is
// served on which port: it is asked for its room list over local HTTP, and what it
// says is kept in RoomCache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace zorva {
namespace shell {
class Application;
class Window;
}  // namespace shell

// The companion server's address, kept by the application once the server has
// announced it; empty until then. The first address set stays.
class ServerAddress {
 public:
  void set(const platform::Url& url);
  std::optional<platform::Url> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::Url> url_;
};

// The address the application keeps, as a value; nothing when the application
// keeps none or the server has not announced it yet.
std::optional<platform::Url> server_address(const shell::Application& app);

// HOME as text; "/" when it is unset or not valid text.
std::string home_or_root();

// The credentials file: $GLEVA_HOME/credentials/ficha.json, or .gleva under
// home_or_root() when GLEVA_HOME is unset or not text.
std::string credentials_file();

// The tokens to try, the address token first. Tokens holding a line break are
// left out: they would smuggle extra header lines into the request.
std::vector<std::string> gather_tokens(const platform::Url* server);

// How long a connection to the server may take to open, and the most of its
// room list that is read: room for 4,096 rooms, each with a folder path of the
// system's longest (4,096 bytes) and the fields beside it, far more than a server
// runs (each room is a server of its own). A longer reply is refused once it has
// passed the bound, not read to its end.
inline constexpr std::chrono::milliseconds kConnectWait{5000};
inline constexpr std::size_t kMaxRoomListReply = 16u << 20;
// How long a port that the server's room list did not hold (or a list that
// could not be had) is answered "no room" without asking again: a page that
// asks in a loop costs one request per this, not one per call.
inline constexpr std::chrono::milliseconds kMissMemory{1000};

// Asks the server on 127.0.0.1:port for its room list, one fresh connection per
// token, until one is admitted.
Result<nlohmann::json> fetch_rooms_from(std::uint16_t port, const std::vector<std::string>& tokens);
// The same against the given server; an error when there is none yet.
Result<nlohmann::json> fetch_rooms(const platform::Url* server);

using RoomFetcher = std::function<Result<nlohmann::json>()>;

// The process-wide map from a room's port to its project folder.
class RoomCache {
 public:
  std::optional<std::string> find(std::uint16_t port) const;
  // Sets an entry for every usable room of the list; nothing is removed.
  void refill(const nlohmann::json& room_list);
  // Refill and lookup under one lock.
  std::optional<std::string> refill_and_find(const nlohmann::json& room_list, std::uint16_t port);

  // The root of the room on port: from the cache, else from the room list that
  // fetch gets from the server at server_port. Callers that miss while a list is
  // on its way from that server wait for that one list rather than asking
  // again; a port the list did not hold, or a list that could not be had, is
  // answered none for kMissMemory without asking.
  std::optional<std::string> lookup(std::uint16_t port, std::uint16_t server_port,
                                    const RoomFetcher& fetch);

 private:
  struct Flight {
    bool done = false;
  };
  void refill_locked(const nlohmann::json& room_list);
  mutable std::mutex mutex_;
  std::condition_variable landed_;
  std::map<std::uint16_t, std::string> roots_;
  // (server port, port) -> until when that port is answered none
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::chrono::steady_clock::time_point> misses_;
  std::map<std::uint16_t, std::shared_ptr<Flight>> flights_;  // by server port
};
RoomCache& lock_room_cache();

// Whether the address is the home of the companion server or of one of its rooms.
bool is_project_page(const platform::Url& url, const std::optional<platform::Url>& server);
bool is_project_page_with(const platform::Url& url, const platform::Url* server, RoomCache& cache,
                          const RoomFetcher& fetch);

// The project folder of the page a window shows, if any.
std::optional<std::string> project_root_for(const shell::Window& window,
                                            const std::optional<platform::Url>& server);
// The same decision, given the window's label and the address its page reported.
std::optional<std::string> project_root_for_address(const std::string& label,
                                                    const Result<std::string>& address,
                                                    const platform::Url* server, RoomCache& cache,
                                                    const RoomFetcher& fetch);

}  // namespace zorva
