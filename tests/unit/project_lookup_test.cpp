/*
 * The tests drive the room lookup against a loopback HTTP server that records every request and
 * answers through a per-test handler. fetch_rooms_from sends each token in turn in an
 * x-zorva-ficha header, and moves on only after a refused or unreadable reply. A refused
 * connection, a timeout, an unparsable body or an oversized reply ends it. RoomCache keeps
 * port-to-root entries from lists, lets concurrent misses share one fetch, and remembers a miss
 * per server for kMissMemory. The page and root decisions combine the server URL, a cache and an
 * injected fetcher that counts how often it is asked.
 */
#include "terminal/project_lookup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/fd.hpp"
#include "platform/form.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;
using zorva::platform::Fd;
using zorva::platform::Url;

namespace {

// A small HTTP server on 127.0.0.1 that answers each connection with the reply its
// handler gives for the request it read, and records the requests.
class TestServer {
 public:
  using Handler = std::function<std::string(const std::string& request, int index)>;
  // Binds to loopback with port zero, so the kernel picks a free port, which getsockname reads
  // back. The serving thread starts only after listen, so a client connecting right after
  // construction finds a listener.
  explicit TestServer(Handler h) : handler_(std::move(h)) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_.get(), 8);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets stop_ first, then shuts down the listener so the blocked accept fails and serve returns,
  // and only then joins the thread.
  ~TestServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time and reads only up to the blank line that ends the headers. The
  // handler gets the connection's index. The connection is closed when conn leaves scope, which is
  // how a reply without a length is ended.
  void serve() {
    for (int index = 0; !stop_; ++index) {
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        // A closed or failed peer also ends the read, and whatever arrived is still recorded.
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      std::string reply = handler_(req, index);
      // "HANG" keeps the connection open for 6 s without replying, then drops it. That is longer
      // than the 5 s limit the client is tested against.
      if (reply == "HANG") {
        std::this_thread::sleep_for(6s);
        continue;
      }
      ::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  Handler handler_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Builds a status line, a JSON content type, a blank line and the body, with no Content-Length, so
// the reader must read until the server closes.
std::string http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n\r\n" + body;
}

// The three rooms give their port as an integer, a string and a float. The RoomCache test shows
// that only the integer one is kept.
const std::string kRooms =
    R"({"rooms":[{"open":{"port":4100},"root":"/home/a/p"},)"
    R"({"open":{"port":"4200"},"root":"/home/a/q"},{"open":{"port":4300.0},"root":"/home/a/r"}]})";

TEST(FetchRooms, RefusedTokenThenAdmittedToken) {
  TestServer server([](const std::string& req, int) {
    return req.find("x-zorva-ficha: good\r\n") != std::string::npos
               ? http("200 OK", kRooms)
               : http("401 Unauthorized", "{}");
  });
  // The first token is refused with 401 and the second is admitted. The pinned request shows the
  // exact form: HTTP/1.0, a Host header with the port, the token header and Connection: close.
  auto rooms = zorva::fetch_rooms_from(server.port(), {"bad", "good"});
  ASSERT_TRUE(rooms) << rooms.error();
  EXPECT_EQ((*rooms)["rooms"].size(), 3u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "GET /api/salas HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nx-zorva-ficha: bad\r\nConnection: close\r\n\r\n");
}

TEST(FetchRooms, EveryTokenRefusedOrNoToken) {
  TestServer server([](const std::string&, int) { return http("401 Unauthorized", "{}"); });
  auto r = zorva::fetch_rooms_from(server.port(), {"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Inicio no contestó.");
  // An empty token list gives the same fixed text as when every token is refused.
  EXPECT_EQ(zorva::fetch_rooms_from(server.port(), {}).error(), "Inicio no contestó.");
  // Not HTTP at all, and a head shorter than a status line.
  TestServer odd(
      [](const std::string&, int i) { return i == 0 ? "hello\r\n\r\n{}" : "HTTP/1.1 20"; });
  EXPECT_EQ(zorva::fetch_rooms_from(odd.port(), {"a", "b"}).error(), "Inicio no contestó.");
}

TEST(FetchRooms, ConnectionRefusedEndsAtOnce) {
  std::uint16_t port;
  {
    TestServer gone([](const std::string&, int) { return std::string(); });
    port = gone.port();
  }
  auto start = steady_clock::now();
  // The server is gone, so connecting is refused at once. The system's text is returned without
  // trying the second token or waiting.
  auto r = zorva::fetch_rooms_from(port, {"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection refused");
  EXPECT_LT(steady_clock::now() - start, 1s);
}

TEST(FetchRooms, BodyThatIsNotOneJsonDocumentEndsTheLookup) {
  // None of these bodies is exactly one JSON document. The failure ends the lookup after the first
  // request.
  for (std::string body : {"not json", "{} {}", ""}) {
    TestServer server([&](const std::string&, int) { return http("200 OK", body); });
    auto r = zorva::fetch_rooms_from(server.port(), {"a", "b"});
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error().find("parse"), std::string::npos) << r.error();
    EXPECT_EQ(server.requests().size(), 1u) << "the second token must not be tried";
  }
  // Whitespace around the JSON is accepted, and so is an HTTP/1.0 status line.
  TestServer spaced(
      [](const std::string&, int) { return "HTTP/1.0 200 OK\r\n\r\n \n{\"rooms\":[]}\n "; });
  EXPECT_TRUE(zorva::fetch_rooms_from(spaced.port(), {"a"}));
}

TEST(FetchRooms, NoDataForFiveSecondsIsAFailure) {
  // The first request gets no data at all. After about five seconds the read gives up with the
  // EAGAIN text and does not try the second token.
  TestServer server([](const std::string&, int) { return std::string("HANG"); });
  auto start = steady_clock::now();
  auto r = zorva::fetch_rooms_from(server.port(), {"a", "b"});
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Resource temporarily unavailable");
  EXPECT_GE(took, 4900ms);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FetchRooms, AReplyPastTheBoundIsRefusedNotKept) {
  // The room list itself is short; white space after it makes the reply as long as
  // each case wants, so only the reply's length decides.
  const std::string head = http("200 OK", "");
  struct Case {
    std::size_t reply_bytes;
    bool taken;
  };
  for (const Case& c : {Case{zorva::kMaxRoomListReply, true},
                        Case{zorva::kMaxRoomListReply + 1, false}, Case{17u << 20, false}}) {
    SCOPED_TRACE(c.reply_bytes);
    std::string reply = head + kRooms;
    // Padding with spaces after the JSON keeps the body parsable while setting the exact reply
    // length, head included. For example, a reply of exactly kMaxRoomListReply bytes is taken, and
    // one more byte is refused.
    reply.resize(c.reply_bytes, ' ');
    TestServer server([&](const std::string&, int) { return reply; });
    auto rooms = zorva::fetch_rooms_from(server.port(), {"a"});
    if (c.taken) {
      ASSERT_TRUE(rooms) << rooms.error();
      EXPECT_EQ((*rooms)["rooms"].size(), 3u);
    } else {
      ASSERT_FALSE(rooms);
      EXPECT_EQ(rooms.error(), "the room list is longer than " +
                                   std::to_string(zorva::kMaxRoomListReply) + " bytes");
    }
  }
}

TEST(FetchRooms, AServerThatTakesNoMoreConnectionsIsGivenUpOn) {
  // A listener whose queue is full and who never accepts: a plain connect
  // would wait for minutes.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // With a backlog of zero, the four non-blocking connects below fill the accept queue, and
  // nothing ever accepts them. The lookup's own connect then gets no answer and must give up after
  // kConnectWait.
  ASSERT_EQ(listen(listener.get(), 0), 0);
  std::vector<Fd> queued;
  for (int i = 0; i < 4; ++i) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(std::move(s));
  }
  auto start = steady_clock::now();
  auto r = zorva::fetch_rooms_from(ntohs(addr.sin_port), {"a", "b"});
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connection timed out");
  EXPECT_GE(took, zorva::kConnectWait - 100ms);
  EXPECT_LT(took, zorva::kConnectWait + 3s);
}

TEST(RoomCache, ConcurrentMissesShareOneListAndAMissIsRememberedBriefly) {
  zorva::RoomCache cache;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> asked{0};
  zorva::RoomFetcher slow = [&]() -> zorva::Result<json> {
    ++asked;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return json::parse(kRooms);
  };
  std::vector<std::thread> callers;
  std::atomic<int> found{0}, none{0}, started{0};
  auto call = [&](int i) {
    ++started;
    // Odd callers ask for port 4100, which is in the list, and even callers ask for 4999, which is
    // not, all on server 4000. So the 16 callers split into 8 found and 8 not found.
    auto root = cache.lookup(i % 2 ? 4100 : 4999, 4000, slow);
    (root ? found : none)++;
  };
  // The list is asked for by a caller of the missing room, so its miss is remembered
  // the moment the list lands: a caller that comes only after that finds it, and none
  // asks again however late its thread starts.
  callers.emplace_back(call, 0);
  while (asked == 0) std::this_thread::yield();
  const auto missed = steady_clock::now();  // the misses are remembered from after this
  for (int i = 1; i < 16; ++i) callers.emplace_back(call, i);
  // Most callers come while the list is on its way and wait for it.
  while (started < 16) std::this_thread::yield();
  // The pause gives the started threads time to enter lookup and block on the shared fetch before
  // it is released.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(found, 8);
  EXPECT_EQ(none, 8);
  // Callers that came while the list was on its way waited for it; those that
  // came after it landed found the room, or the remembered miss.
  EXPECT_EQ(asked, 1);

  // "No room" is remembered for a while, per server; then asked again.
  const int before = asked;
  // The miss on 4999 for server 4000 is served from memory, and the fetcher is not called.
  EXPECT_EQ(cache.lookup(4999, 4000, slow), std::nullopt);
  EXPECT_EQ(asked, before);
  int later_asks = 0;
  zorva::RoomFetcher counting = [&]() -> zorva::Result<json> {
    ++later_asks;
    return json::parse(kRooms);
  };
  // Server 4001 has no remembered miss of its own, so it asks once. The memory is kept per server
  // port.
  EXPECT_EQ(cache.lookup(4999, 4001, counting), std::nullopt);  // another server
  EXPECT_EQ(later_asks, 1);
  // Polls until the fetcher is asked again or 10 s pass. The check below requires the new ask to
  // come no sooner than kMissMemory after the first miss was stored.
  for (auto until = missed + 10s; later_asks == 1 && steady_clock::now() < until;) {
    EXPECT_EQ(cache.lookup(4999, 4000, counting), std::nullopt);
    if (later_asks == 1) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(later_asks, 2);
  EXPECT_GE(steady_clock::now() - missed, zorva::kMissMemory);
  // A failed list is remembered the same way.
  int failed_asks = 0;
  zorva::RoomFetcher failing = [&]() -> zorva::Result<json> {
    ++failed_asks;
    return zorva::make_error("Connection refused");
  };
  // The failing fetch is called once for two lookups, because a failed list is remembered as a
  // miss.
  EXPECT_EQ(cache.lookup(4300, 4000, failing), std::nullopt);
  EXPECT_EQ(cache.lookup(4300, 4000, failing), std::nullopt);
  EXPECT_EQ(failed_asks, 1);
  // A room already known costs no request.
  EXPECT_EQ(cache.lookup(4100, 4000, failing), "/home/a/p");
  EXPECT_EQ(failed_asks, 1);
}

TEST(RoomCache, OnlyUsableRoomsAreKept) {
  zorva::RoomCache cache;
  // refill keeps only rooms whose port is an integer in range and whose root is present. The
  // string "4200" and the float 4300.0 are dropped. A later room with the same port replaces an
  // earlier one, and an entry is never removed.
  cache.refill(json::parse(kRooms));
  EXPECT_EQ(cache.find(4100), "/home/a/p");
  EXPECT_EQ(cache.find(4200), std::nullopt);
  EXPECT_EQ(cache.find(4300), std::nullopt);
  // A later room with the same port wins; nothing is removed by a list without it.
  cache.refill(json::parse(
      R"({"rooms":[{"open":{"port":4100},"root":"/x"},{"open":{"port":4100},"root":"/y"}]})"));
  EXPECT_EQ(cache.find(4100), "/y");
  // rooms given as an object instead of an array adds nothing. Neither does a negative port, a
  // missing root or a missing open object.
  cache.refill(json::parse(R"({"rooms":{"open":{"port":5000},"root":"/z"}})"));
  cache.refill(json::parse(
      R"({"rooms":[{"open":{"port":-1},"root":"/n"},{"open":{"port":5001}},{"root":"/r"}]})"));
  EXPECT_EQ(cache.find(5000), std::nullopt);
  EXPECT_EQ(cache.find(5001), std::nullopt);
  EXPECT_EQ(cache.find(4100), "/y");
}

using Env = zorva::testing::ScopedEnv;

TEST(Tokens, AddressQueryThenCredentialsFile) {
  char tmpl[] = "/tmp/zorva-tokens-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "g" / "credentials");
  std::ofstream(dir / "g" / "credentials" / "ficha.json") << R"({"ficha":"from-file"})";
  Env gleva("GLEVA_HOME", (dir / "g").c_str());
  // Only the first ficha in the query is used, decoded with + as a space and %XX escapes. The
  // file's token follows it. The trailing ficha=c is not taken.
  auto server = Url::parse("http://127.0.0.1:4000/salas?x=1&ficha=a+b%21&ficha=c");
  EXPECT_EQ(zorva::gather_tokens(&*server), (std::vector<std::string>{"a b!", "from-file"}));
  // A token holding a line break would add header lines to the request: left out.
  auto smuggler = Url::parse("http://127.0.0.1:4000/?ficha=a%0D%0AX-Evil:%201");
  EXPECT_EQ(zorva::gather_tokens(&*smuggler), (std::vector<std::string>{"from-file"}));
  // The file's token now contains a line break and is dropped too. With no server address there is
  // no query, so the result is empty.
  std::ofstream(dir / "g" / "credentials" / "ficha.json") << R"({"ficha":"line\nbreak"})";
  EXPECT_TRUE(zorva::gather_tokens(nullptr).empty());
  // Files that give no token.
  for (std::string text : {"{\"ficha\": 5}", "not json", "[\"ficha\"]", "{\"other\":\"x\"}"}) {
    std::ofstream(dir / "g" / "credentials" / "ficha.json") << text;
    EXPECT_TRUE(zorva::gather_tokens(nullptr).empty()) << text;
  }
  fs::remove_all(dir);
}

// The path is GLEVA_HOME plus credentials/ficha.json when GLEVA_HOME is set. Otherwise it is
// home_or_root plus .gleva/credentials/ficha.json, where an empty HOME gives "" and an unset HOME
// gives "/".
TEST(Tokens, CredentialsFolder) {
  {
    Env g("GLEVA_HOME", "/tmp/g");
    EXPECT_EQ(zorva::credentials_file(), "/tmp/g/credentials/ficha.json");
  }
  {
    Env g("GLEVA_HOME", nullptr);
    Env h("HOME", "/home/u");
    EXPECT_EQ(zorva::credentials_file(), "/home/u/.gleva/credentials/ficha.json");
  }
  {
    // Empty values join like any folder name: the path stays relative.
    Env g("GLEVA_HOME", "");
    EXPECT_EQ(zorva::credentials_file(), "credentials/ficha.json");
  }
  {
    Env g("GLEVA_HOME", nullptr);
    Env h("HOME", "");
    EXPECT_EQ(zorva::home_or_root(), "");
    EXPECT_EQ(zorva::credentials_file(), ".gleva/credentials/ficha.json");
  }
  {
    Env g("GLEVA_HOME", nullptr);
    Env h("HOME", nullptr);
    EXPECT_EQ(zorva::home_or_root(), "/");
    EXPECT_EQ(zorva::credentials_file(), "/.gleva/credentials/ficha.json");
  }
}

TEST(ProjectPages, DecisionsAndWhenTheServerIsAsked) {
  auto server = Url::parse("http://127.0.0.1:4000/salas?ficha=t");
  int asked = 0;
  zorva::RoomFetcher fetch = [&]() -> zorva::Result<json> {
    ++asked;
    return json::parse(kRooms);
  };
  struct Case {
    const char* url;
    bool with_server;
    bool expected;
    int asks;  // requests this case may make
  } cases[] = {
      {"http://127.0.0.1:4100/", false, false, 0},  // before the server announced its address
      {"http://127.0.0.1:4000/", true, true, 0},
      {"http://localhost:4000/salas", true, true, 0},
      {"http://127.0.0.1:4000/salas/", true, false, 0},
      {"http://127.0.0.1:4000/x", true, false, 0},
      {"http://127.0.0.1/", true, false, 0},
      {"http://127.0.0.1:80/", true, false, 0},
      {"http://127.0.0.2:4000/", true, false, 0},
      {"http://127.0.0.1:4100/", true, true, 1},
      {"http://127.0.0.1:4100/salas?x#y", true, true, 0},  // cached now
      {"http://127.0.0.1:4200/", true, false, 1},
  };
  zorva::RoomCache cache;
  zorva::RoomFetcher refusing = []() -> zorva::Result<json> {
    return zorva::make_error("ZORVA todavía no abre su Inicio.");
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    int before = asked;
    // Without a server URL, the refusing fetcher stands in and every page is false.
    bool got = c.with_server ? zorva::is_project_page_with(*url, &*server, cache, fetch)
                             : zorva::is_project_page_with(*url, nullptr, cache, refusing);
    EXPECT_EQ(got, c.expected) << c.url;
    EXPECT_EQ(asked - before, c.asks) << c.url;
  }
}

TEST(ProjectRoots, ByWindowAndAddress) {
  // The main label gets HOME for the server's own addresses, whatever their path, and for a failed
  // address or about:blank. Other labels get nothing for those. Any label whose address is on a
  // room's port gets that room's root. 4500 is not in the refilled cache, so it is fetched.
  Env h("HOME", "/home/u");
  auto server = Url::parse("http://127.0.0.1:4000/salas?ficha=t");
  zorva::RoomCache cache;
  cache.refill(json::parse(kRooms));
  int asked = 0;
  zorva::RoomFetcher fetch = [&]() -> zorva::Result<json> {
    ++asked;
    return json::parse(R"({"rooms":[{"open":{"port":4500},"root":"/home/u/late"}]})");
  };
  using R = zorva::Result<std::string>;
  struct Case {
    const char* label;
    R address;
    std::optional<std::string> expected;
  } cases[] = {
      {"main", R(std::string("http://localhost:4000/salas")), "/home/u"},
      {"zorva-2", R(std::string("http://localhost:4000/salas")), std::nullopt},
      {"main", R(zorva::make_error("gone")), "/home/u"},
      {"zorva-2", R(zorva::make_error("gone")), std::nullopt},
      {"main", R(std::string("http://127.0.0.1/")), std::nullopt},
      {"main", R(std::string("http://127.0.0.1:4000/any/path")), "/home/u"},
      {"zorva-2", R(std::string("http://127.0.0.1:4100/chat/x?y")), "/home/a/p"},
      {"chat-4500-a", R(std::string("http://127.0.0.1:4500/?pane=split&chat=a")), "/home/u/late"},
      {"zorva-3", R(std::string("http://127.0.0.1:4999/")), std::nullopt},
      {"main", R(std::string("about:blank")), "/home/u"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorva::project_root_for_address(c.label, c.address, &*server, cache, fetch),
              c.expected)
        << c.label;
  }
  EXPECT_EQ(asked, 2);  // 4500 once (then cached), 4999 once
  // Before the server announced itself nothing is asked and nothing found.
  zorva::RoomCache empty;
  // With no server URL and an empty cache, the root is not found.
  EXPECT_EQ(zorva::project_root_for_address(
                "zorva-2", R(std::string("http://127.0.0.1:4100/")), nullptr, empty,
                []() -> zorva::Result<json> {
                  return zorva::make_error("ZORVA todavía no abre su Inicio.");
                }),
            std::nullopt);
}

TEST(FormEncoding, DecodeAndEncode) {
  using zorva::platform::form_decode;
  using P = std::vector<std::pair<std::string, std::string>>;
  // Pairs are split at '&' and at the first '='. A piece that is entirely empty, like the one
  // between two '&', is dropped. A valid %XX escape that is not UTF-8 becomes U+FFFD, and invalid
  // or cut-short escapes stay literal.
  EXPECT_EQ(form_decode("ficha=a+b%21&ficha=c"), (P{{"ficha", "a b!"}, {"ficha", "c"}}));
  EXPECT_EQ(form_decode("a&&b=&=c"), (P{{"a", ""}, {"b", ""}, {"", "c"}}));
  EXPECT_EQ(form_decode("x=%FF%zz%4"), (P{{"x", "\xEF\xBF\xBD%zz%4"}}));
  EXPECT_EQ(form_decode("x=a=b"), (P{{"x", "a=b"}}));
  // A space is encoded as '+', and other bytes outside the kept set as uppercase %XX. A component
  // keeps letters, digits, '*', '-', '.' and '_', and escapes '~', '/', '?', '&' and '='.
  EXPECT_EQ(zorva::platform::form_encode({{"title", "bash \xC2\xB7 web"}, {"id", "7"}}),
            "title=bash+%C2%B7+web&id=7");
  EXPECT_EQ(zorva::platform::form_encode_component("a*-._~/?&="), "a*-._%7E%2F%3F%26%3D");
}

}  // namespace
