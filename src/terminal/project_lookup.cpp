/*
 * Finds the project folder behind a local page address by asking the companion server for its room
 * list. exchange opens one loopback connection, bounded by connect_within, sends a GET of
 * /api/salas carrying one token and reads the reply up to kMaxRoomListReply. fetch_rooms_from
 * tries the tokens from gather_tokens (the address's first, the credentials file's second) until a
 * 200 reply parses as JSON. RoomCache keeps port-to-root entries under one mutex, lets callers for
 * one server share a single fetch and remembers misses for kMissMemory. is_project_page and
 * project_root_for decide from host, path and port: the server's own port means the home folder,
 * and any other port goes to the cache.
 */
#include "terminal/project_lookup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/form.hpp"
#include "platform/task_runtime.hpp"
#include "platform/utf8.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"

namespace zorva {

namespace {

// A null server yields no port, so fetch_rooms answers that the home is not open yet.
std::optional<std::uint16_t> explicit_port(const platform::Url* url) {
  if (!url) return std::nullopt;
  return url->port();
}

// Connects within kConnectWait: a server whose queue of connections is full
// leaves a plain connect waiting for minutes, and with it a command worker.
Result<void> connect_within(int sock, const sockaddr_in& addr) {
  // Non-blocking mode makes connect return EINPROGRESS at once, so poll can bound the wait; the
  // old flags are kept so that blocking mode can be restored at the end.
  const int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return platform::os_error(errno);
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return platform::os_error(errno);
    // Each retry after EINTR waits the full kConnectWait again.
    pollfd p{sock, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(kConnectWait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return platform::os_error(errno);
    // Zero ready descriptors means the 5000 ms passed; this is reported like a system timeout.
    if (ready == 0) return platform::os_error(ETIMEDOUT);
    // Writability only says that the attempt ended; SO_ERROR tells whether it succeeded, for
    // example ECONNREFUSED when nothing listens on the port.
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
      return platform::os_error(errno);
    if (error != 0) return platform::os_error(error);
  }
  // Blocking mode comes back so that the send and recv loops below block.
  if (::fcntl(sock, F_SETFL, flags) < 0) return platform::os_error(errno);
  return {};
}

// One exchange with one token. Returns the reply's text, or the system's error.
Result<std::string> exchange(std::uint16_t port, const std::string& token) {
  platform::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return platform::os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (auto connected = connect_within(sock.get(), addr); !connected) return connected.failure();
  // Each recv then waits at most 5 seconds, and a timeout ends the exchange with recv's error.
  timeval tv{5, 0};
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // HTTP/1.0 with Connection: close has the server end the reply by closing, so the read loop
  // stops when recv returns 0 and no lengths are parsed. The token goes in a header; gather_tokens
  // has already dropped tokens that hold CR or LF.
  std::string request = "GET /api/salas HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nx-zorva-ficha: " + token + "\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE for the whole
    // process; partial sends advance `sent`.
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n > 0) {
      // Checked before appending: a reply of exactly 16,777,216 bytes is kept, and one more byte
      // refuses the whole list.
      if (reply.size() + static_cast<size_t>(n) > kMaxRoomListReply) {
        return make_error("the room list is longer than " + std::to_string(kMaxRoomListReply) +
                          " bytes");
      }
      reply.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else {
      return platform::os_error(errno);
    }
  }
  return reply;
}

// A room's port: a non-negative integer written without fraction or exponent.
std::optional<std::uint16_t> room_port(const nlohmann::json& room) {
  // The expected shape is {"open": {"port": N}}; a missing or mistyped piece gives nothing.
  if (!room.is_object()) return std::nullopt;
  auto open = room.find("open");
  if (open == room.end() || !open->is_object()) return std::nullopt;
  auto port = open->find("port");
  if (port == open->end()) return std::nullopt;
  // Unsigned integers, and signed integers of zero or more, pass; floats such as 4100.0, strings
  // and negatives do not. 70000 passes this check but fails the one below.
  if (!port->is_number_unsigned() &&
      !(port->is_number_integer() && port->get<std::int64_t>() >= 0)) {
    return std::nullopt;
  }
  auto n = port->get<std::uint64_t>();
  if (n > 65535) return std::nullopt;  // no such port: such a room is skipped
  return static_cast<std::uint16_t>(n);
}

}  // namespace

std::string home_or_root() {
  return platform::env_text("HOME").value_or("/");
}

std::string credentials_file() {
  // Joined as paths are: an empty folder leaves a relative path.
  std::filesystem::path folder;
  if (auto gleva = platform::env_text("GLEVA_HOME")) {
    folder = *gleva;
  } else {
    folder = std::filesystem::path(home_or_root()) / ".gleva";
  }
  return (folder / "credentials" / "ficha.json").string();
}

std::vector<std::string> gather_tokens(const platform::Url* server) {
  std::vector<std::string> tokens;
  // Only the first "ficha" field of the query is taken, and it goes first so that it is tried
  // first.
  if (server && server->query()) {
    for (auto& [k, v] : platform::form_decode(*server->query())) {
      if (k == "ficha") {
        tokens.push_back(v);
        break;
      }
    }
  }
  // A missing file adds nothing. A file that is not UTF-8, not JSON or lacks a string "ficha" is
  // skipped without error, because parsing with exceptions off yields a discarded value.
  std::ifstream in(credentials_file(), std::ios::binary);
  if (in) {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (platform::is_valid_utf8(text)) {
      auto doc = nlohmann::json::parse(text, nullptr, false);
      if (doc.is_object() && doc.contains("ficha") && doc["ficha"].is_string()) {
        tokens.push_back(doc["ficha"].get<std::string>());
      }
    }
  }
  // The filter covers both sources, so a stored token with a line break is dropped as well.
  std::erase_if(tokens,
                [](const std::string& t) { return t.find_first_of("\r\n") != std::string::npos; });
  return tokens;
}

Result<nlohmann::json> fetch_rooms_from(std::uint16_t port,
                                        const std::vector<std::string>& tokens) {
  for (const auto& token : tokens) {
    auto reply = exchange(port, token);
    // A connection or read failure ends the search with that error; only a reply that is not 200
    // moves on to the next token.
    if (!reply) return make_error(reply.error());
    std::string text = platform::utf8_lossy(*reply);
    // The status is the first 12 bytes, for example "HTTP/1.1 200". A reply of "HTTP/1.1 401 ..."
    // moves on to the next token, and a header block shorter than 12 bytes cannot hold a status.
    size_t sep = text.find("\r\n\r\n");
    if (sep == std::string::npos || sep < 12) continue;
    std::string_view status(text.data(), 12);
    if (status != "HTTP/1.1 200" && status != "HTTP/1.0 200") continue;
    try {
      // A 200 reply with an unparsable body ends the search with the parse error, without trying
      // further tokens.
      return nlohmann::json::parse(text.substr(sep + 4));
    } catch (const nlohmann::json::exception& e) {
      return make_error(e.what());
    }
  }
  // This is reached when there are no tokens or every token was refused.
  return make_error("Inicio no contestó.");
}

Result<nlohmann::json> fetch_rooms(const platform::Url* server) {
  auto port = explicit_port(server);
  if (!port) return make_error("ZORVA todavía no abre su Inicio.");
  return fetch_rooms_from(*port, gather_tokens(server));
}

std::optional<std::string> RoomCache::find(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  auto it = roots_.find(port);
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

void RoomCache::refill(const nlohmann::json& room_list) {
  std::lock_guard lock(mutex_);
  refill_locked(room_list);
}

void RoomCache::refill_locked(const nlohmann::json& room_list) {
  if (!room_list.is_object()) return;
  auto rooms = room_list.find("rooms");
  if (rooms == room_list.end() || !rooms->is_array()) return;
  // A later room with the same port overwrites an earlier one; rooms without a usable port or a
  // string root are skipped.
  for (const auto& room : *rooms) {
    auto port = room_port(room);
    auto root = room.find("root");
    if (!port || root == room.end() || !root->is_string()) continue;
    roots_[*port] = root->get<std::string>();
  }
}

std::optional<std::string> RoomCache::refill_and_find(const nlohmann::json& room_list,
                                                      std::uint16_t port) {
  std::lock_guard lock(mutex_);
  refill_locked(room_list);
  auto it = roots_.find(port);
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> RoomCache::lookup(std::uint16_t port, std::uint16_t server_port,
                                             const RoomFetcher& fetch) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mutex_);
  if (auto it = roots_.find(port); it != roots_.end()) return it->second;
  const std::pair key{server_port, port};
  // An expired miss is erased so that this call asks the server again.
  if (auto miss = misses_.find(key); miss != misses_.end()) {
    if (Clock::now() < miss->second) return std::nullopt;
    misses_.erase(miss);
  }
  // operator[] creates an empty slot when there is none. The shared_ptr keeps the Flight alive for
  // waiters after the fetching caller erases it from flights_.
  auto& slot = flights_[server_port];
  if (slot) {
    // A list is on its way: its answer is this caller's too. The caller's place
    // among the command workers is let go, not under the cache's lock.
    auto flight = slot;
    lock.unlock();
    {
      platform::BlockingWait waiting;
      std::unique_lock wait_lock(mutex_);
      // The waiter holds a second lock on mutex_ while waiting; notify_all from the fetching
      // caller wakes it.
      landed_.wait(wait_lock, [&] { return flight->done; });
    }
    // After waking, the cache is read again below; if the list held nothing for this port, the
    // waiter records its own miss.
    lock.lock();
  } else {
    auto flight = std::make_shared<Flight>();
    slot = flight;
    lock.unlock();
    // The server is asked without the lock, and off the caller's place among the
    // command workers: a server that is slow to answer holds only this caller.
    auto list = [&] {
      platform::BlockingWait waiting;
      return fetch();
    }();
    lock.lock();
    // A failed fetch refills nothing; the miss recorded below then answers none for one second
    // without another request.
    if (list) refill_locked(*list);
    flight->done = true;
    // The slot is erased before waking the waiters, so the next miss after this one starts a new
    // flight.
    flights_.erase(server_port);
    landed_.notify_all();
  }
  if (auto it = roots_.find(port); it != roots_.end()) return it->second;
  // The key includes the server port, so the same room port asked through another server is not
  // held back.
  misses_[key] = Clock::now() + kMissMemory;
  return std::nullopt;
}

RoomCache& lock_room_cache() {
  static RoomCache cache;
  return cache;
}

bool is_project_page_with(const platform::Url& url, const platform::Url* server, RoomCache& cache,
                          const RoomFetcher& fetch) {
  const auto& host = url.host();
  // Only loopback names are accepted, and only the paths "/" and "/salas".
  if (!host || (*host != "127.0.0.1" && *host != "localhost")) return false;
  if (url.path() != "/" && url.path() != "/salas") return false;
  auto port = url.port();
  if (!port) return false;
  auto own = explicit_port(server);
  // The server's own home counts without a fetch. Without a server, flights and misses are kept
  // under server port 0, and fetch_rooms fails.
  if (own && *own == *port) return true;
  return cache.lookup(*port, own.value_or(0), fetch).has_value();
}

bool is_project_page(const platform::Url& url, const std::optional<platform::Url>& server) {
  const platform::Url* own = server ? &*server : nullptr;
  return is_project_page_with(url, own, lock_room_cache(), [own] { return fetch_rooms(own); });
}

std::optional<std::string> project_root_for_address(const std::string& label,
                                                    const Result<std::string>& address,
                                                    const platform::Url* server, RoomCache& cache,
                                                    const RoomFetcher& fetch) {
  bool is_main = label == "main";
  auto fallback = [&]() -> std::optional<std::string> {
    if (is_main) return home_or_root();
    return std::nullopt;
  };
  if (!address) return fallback();
  auto url = platform::Url::parse(*address);
  if (!url || !url->host() || *url->host() != "127.0.0.1") return fallback();
  auto port = url->port();
  if (!port) return std::nullopt;
  auto own = explicit_port(server);
  if (own && *own == *port) return home_or_root();
  return cache.lookup(*port, own.value_or(0), fetch);
}

std::optional<std::string> project_root_for(const shell::Window& window,
                                            const std::optional<platform::Url>& server) {
  const platform::Url* own = server ? &*server : nullptr;
  return project_root_for_address(window.label(), window.url(), own, lock_room_cache(),
                                  [own] { return fetch_rooms(own); });
}

void ServerAddress::set(const platform::Url& url) {
  std::lock_guard lock(mutex_);
  // Later calls are ignored once an address is held, even with a different URL.
  if (!url_) url_ = url;
}

std::optional<platform::Url> ServerAddress::get() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::optional<platform::Url> server_address(const shell::Application& app) {
  // An application that keeps no ServerAddress gives nothing.
  auto kept = app.state<ServerAddress>();
  if (!kept) return std::nullopt;
  return kept->get();
}

}  // namespace zorva
