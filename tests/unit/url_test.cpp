/*
 * Checks the URL parser and editor against fixed expectations and against Node's WHATWG URL class.
 * Table tests feed Url::parse inputs and compare each accessor, then reparse the serialisation to
 * confirm it is stable. The Node tests spawn one node process for a whole batch of inputs and
 * compare href, acceptance and zorva::is_app_url for each. The rest cover UrlPattern compilation
 * and the set_path, set_query and set_fragment editors. Tests that call node fail if it cannot
 * start.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "main/app_window.hpp"
#include "platform/child_process.hpp"
#include "platform/line_reader.hpp"
#include "platform/url_pattern.hpp"

namespace zorva::platform {
namespace {

using Opt = std::optional<std::string>;
using Port = std::optional<std::uint16_t>;

// Returns the parsed URL, or records a non-fatal failure and returns about:blank so the calling
// test keeps running on a valid Url instead of dereferencing a failed result.
Url parsed(const std::string& text) {
  auto url = Url::parse(text);
  if (!url.ok()) {
    ADD_FAILURE() << text << ": " << url.error();
    return *Url::parse("about:blank");
  }
  return *url;
}

struct Parts {
  const char* input;
  const char* href;
  const char* scheme;
  Opt host;
  // Absent both when no port was written and when the written port equals the scheme's default and
  // is dropped from the serialisation.
  Port port;
  const char* path;
  Opt query;
  Opt fragment;
};

// ASSERT_TRUE returns from this helper on a failed parse, so the accessor checks below only run on
// a real Url.
void expect_parts(const Parts& c) {
  SCOPED_TRACE(c.input);
  auto result = Url::parse(c.input);
  ASSERT_TRUE(result.ok()) << result.error();
  const Url& url = *result;
  EXPECT_EQ(url.str(), c.href);
  EXPECT_EQ(url.scheme(), c.scheme);
  EXPECT_EQ(url.host(), c.host);
  EXPECT_EQ(url.port(), c.port);
  EXPECT_EQ(url.path(), c.path);
  EXPECT_EQ(url.query(), c.query);
  EXPECT_EQ(url.fragment(), c.fragment);
  // The serialisation reads back as the same URL.
  auto again = Url::parse(url.str());
  // Reparsing str() must give back the same text, path and host; a serialisation that parsed
  // differently would let two spellings of one address diverge.
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->str(), url.str());
  EXPECT_EQ(again->path(), url.path());
  EXPECT_EQ(again->host(), url.host());
}

// Addresses of the application's own server and pages. A port equal to the scheme default is
// dropped (":80" for http, ":443" for https), an empty special path becomes "/", and opaque
// schemes such as about, mailto and javascript keep the whole remainder as the path with no host.
TEST(Url, AddressesTheApplicationMeets) {
  const Parts cases[] = {
      {"http://127.0.0.1:4100/salas?ficha=abc",
       "http://127.0.0.1:4100/salas?ficha=abc",
       "http",
       "127.0.0.1",
       4100,
       "/salas",
       "ficha=abc",
       {}},
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100/", "http", "127.0.0.1", 4100, "/", {}, {}},
      {"http://127.0.0.1:80/x", "http://127.0.0.1/x", "http", "127.0.0.1", {}, "/x", {}, {}},
      {"HTTP://LOCALHOST:4100", "http://localhost:4100/", "http", "localhost", 4100, "/", {}, {}},
      {"http://[::1]:4100/", "http://[::1]:4100/", "http", "[::1]", 4100, "/", {}, {}},
      {"http://127.0.0.2/", "http://127.0.0.2/", "http", "127.0.0.2", {}, "/", {}, {}},
      {"http://localhostx/", "http://localhostx/", "http", "localhostx", {}, "/", {}, {}},
      {"https://127.0.0.1:443/a", "https://127.0.0.1/a", "https", "127.0.0.1", {}, "/a", {}, {}},
      {"https://localhost:8443/a?b#c", "https://localhost:8443/a?b#c", "https", "localhost", 8443,
       "/a", "b", "c"},
      {"http://127.0.0.1:4100/?pane=split&chat=42",
       "http://127.0.0.1:4100/?pane=split&chat=42",
       "http",
       "127.0.0.1",
       4100,
       "/",
       "pane=split&chat=42",
       {}},
      {"zorva://localhost/terminal.html?id=3",
       "zorva://localhost/terminal.html?id=3",
       "zorva",
       "localhost",
       {},
       "/terminal.html",
       "id=3",
       {}},
      {"zorva://localhost/index.html",
       "zorva://localhost/index.html",
       "zorva",
       "localhost",
       {},
       "/index.html",
       {},
       {}},
      {"about:blank", "about:blank", "about", {}, {}, "blank", {}, {}},
      {"about:srcdoc", "about:srcdoc", "about", {}, {}, "srcdoc", {}, {}},
      {"about:blank#top", "about:blank#top", "about", {}, {}, "blank", {}, "top"},
      {"about:config", "about:config", "about", {}, {}, "config", {}, {}},
      {"mailto:x@y", "mailto:x@y", "mailto", {}, {}, "x@y", {}, {}},
      {"javascript:alert(1 + 2)",
       "javascript:alert(1 + 2)",
       "javascript",
       {},
       {},
       "alert(1 + 2)",
       {},
       {}},
  };
  // expect_parts traces each case by its input, so a failure names the row.
  for (const auto& c : cases) expect_parts(c);
}

// The port cases show what counts as a default. "0080" is read as 80 and dropped for http, "443"
// stays on http because only https defaults to it, and ":80" stays on zorva because zorva has no
// known default port.
TEST(Url, Normalisation) {
  // The IPv4 rows are numeric forms of one address. 2130706433 is 127 * 16777216 + 1, so it splits
  // into 127.0.0.1. In "0x7f.1" the final part 1 fills the remaining three bytes. "0177" is octal
  // 127. "1.2.3.x" stays a domain because its last label is not a number.
  const Parts cases[] = {
      // Scheme and host lower-cased, path and query left alone.
      {"HtTpS://ExAmPle.COM/A?B#C",
       "https://example.com/A?B#C",
       "https",
       "example.com",
       {},
       "/A",
       "B",
       "C"},
      // Default ports of every special scheme.
      {"ws://h:80/", "ws://h/", "ws", "h", {}, "/", {}, {}},
      {"wss://h:443", "wss://h/", "wss", "h", {}, "/", {}, {}},
      {"ftp://h:21/f", "ftp://h/f", "ftp", "h", {}, "/f", {}, {}},
      {"http://h:0080/", "http://h/", "http", "h", {}, "/", {}, {}},
      {"http://h:443/", "http://h:443/", "http", "h", 443, "/", {}, {}},
      {"http://h:/", "http://h/", "http", "h", {}, "/", {}, {}},
      {"http://h:65535/", "http://h:65535/", "http", "h", 65535, "/", {}, {}},
      {"zorva://localhost:80/", "zorva://localhost:80/", "zorva", "localhost", 80, "/", {}, {}},
      // Dot segments, also percent-encoded ones.
      {"http://h/a/./b/../c", "http://h/a/c", "http", "h", {}, "/a/c", {}, {}},
      {"http://h/a/%2e%2E/b/%2E", "http://h/b/", "http", "h", {}, "/b/", {}, {}},
      {"http://h/..", "http://h/", "http", "h", {}, "/", {}, {}},
      {"http://h/a/b/..?q", "http://h/a/?q", "http", "h", {}, "/a/", "q", {}},
      {"zorva://localhost/x/../index.html",
       "zorva://localhost/index.html",
       "zorva",
       "localhost",
       {},
       "/index.html",
       {},
       {}},
      // Backslashes and missing slashes in special URLs.
      {"http:\\\\h\\a\\b", "http://h/a/b", "http", "h", {}, "/a/b", {}, {}},
      {"http:h/x", "http://h/x", "http", "h", {}, "/x", {}, {}},
      {"http:///h/x", "http://h/x", "http", "h", {}, "/x", {}, {}},
      // Surrounding controls and spaces trimmed, tabs and newlines dropped.
      {" \t\x01http://h/a\tb\n?c\rd  \x1f", "http://h/ab?cd", "http", "h", {}, "/ab", "cd", {}},
      // Percent-encoding per component; existing escapes are kept as written.
      {"http://h/a b/\xC3\xBC\"{}`?x y'\"<>%20%zz#f g`<\"'",
       "http://h/a%20b/%C3%BC%22%7B%7D%60?x%20y%27%22%3C%3E%20%zz#f%20g%60%3C%22'",
       "http",
       "h",
       {},
       "/a%20b/%C3%BC%22%7B%7D%60",
       "x%20y%27%22%3C%3E%20%zz",
       "f%20g%60%3C%22'"},
      {"zorva://h/?it's", "zorva://h/?it's", "zorva", "h", {}, "/", "it's", {}},
      {"about:a b\x01\xC3\xA9", "about:a b%01%C3%A9", "about", {}, {}, "a b%01%C3%A9", {}, {}},
      {"http://h/?#", "http://h/?#", "http", "h", {}, "/", "", ""},
      // User information.
      {"https://user:pa ss@h:8443/",
       "https://user:pa%20ss@h:8443/",
       "https",
       "h",
       8443,
       "/",
       {},
       {}},
      {"http://a@b@h/", "http://a%40b@h/", "http", "h", {}, "/", {}, {}},
      // IPv4 in its historic forms.
      {"http://0x7f.1/", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://2130706433/", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://0177.0.0.1/", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://127.1/", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://127.0.0.1./", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http://1.2.3.x/", "http://1.2.3.x/", "http", "1.2.3.x", {}, "/", {}, {}},
      // IPv6, compressed the canonical way.
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "http", "[::1]", {}, "/", {}, {}},
      {"http://[2001:DB8::1]:8080/",
       "http://[2001:db8::1]:8080/",
       "http",
       "[2001:db8::1]",
       8080,
       "/",
       {},
       {}},
      {"http://[::ffff:127.0.0.1]/",
       "http://[::ffff:7f00:1]/",
       "http",
       "[::ffff:7f00:1]",
       {},
       "/",
       {},
       {}},
      {"http://[1:0:0:2:0:0:3:4]/",
       "http://[1::2:0:0:3:4]/",
       "http",
       "[1::2:0:0:3:4]",
       {},
       "/",
       {},
       {}},
      {"http://[1:0:0:2:0:0:0:3]/",
       "http://[1:0:0:2::3]/",
       "http",
       "[1:0:0:2::3]",
       {},
       "/",
       {},
       {}},
      {"http://[1:2:3:4:5:6:7::]/",
       "http://[1:2:3:4:5:6:7:0]/",
       "http",
       "[1:2:3:4:5:6:7:0]",
       {},
       "/",
       {},
       {}},
      {"http://[::]/", "http://[::]/", "http", "[::]", {}, "/", {}, {}},
      // International and percent-encoded domains.
      {"http://B\xC3\x9C"
       "CHER.example/",
       "http://xn--bcher-kva.example/",
       "http",
       "xn--bcher-kva.example",
       {},
       "/",
       {},
       {}},
      {"http://b\xC3\xBC"
       "cher.example./",
       "http://xn--bcher-kva.example./",
       "http",
       "xn--bcher-kva.example.",
       {},
       "/",
       {},
       {}},
      {"http://XN--BCHER-KVA.example/",
       "http://xn--bcher-kva.example/",
       "http",
       "xn--bcher-kva.example",
       {},
       "/",
       {},
       {}},
      {"http://%41.com/", "http://a.com/", "http", "a.com", {}, "/", {}, {}},
      // File URLs.
      {"file:///tmp/x", "file:///tmp/x", "file", "", {}, "/tmp/x", {}, {}},
      {"file://localhost/etc/../tmp", "file:///tmp", "file", "", {}, "/tmp", {}, {}},
      {"file://Server/share", "file://server/share", "file", "server", {}, "/share", {}, {}},
      {"file:/x", "file:///x", "file", "", {}, "/x", {}, {}},
      {"file:", "file:///", "file", "", {}, "/", {}, {}},
      {"file://C:/x/../y", "file:///C:/y", "file", "", {}, "/C:/y", {}, {}},
      // Non-special URLs: host kept as written, path may be empty.
      {"foo://Host", "foo://Host", "foo", "Host", {}, "", {}, {}},
      {"foo://", "foo://", "foo", "", {}, "", {}, {}},
      {"foo://h?q#f", "foo://h?q#f", "foo", "h", {}, "", "q", "f"},
      {"foo:/a/b", "foo:/a/b", "foo", {}, {}, "/a/b", {}, {}},
      {"foo:/.//x", "foo:/.//x", "foo", {}, {}, "//x", {}, {}},
      {"foo://h/a\\b", "foo://h/a\\b", "foo", "h", {}, "/a\\b", {}, {}},
      {"web+demo://[::1]:5/", "web+demo://[::1]:5/", "web+demo", "[::1]", 5, "/", {}, {}},
  };
  for (const auto& c : cases) expect_parts(c);
}

// port_or_known_default returns the written port, else the default of a scheme that has one; zorva
// and file give no port.
TEST(Url, PortOrKnownDefault) {
  EXPECT_EQ(parsed("http://h/").port_or_known_default(), Port(80));
  EXPECT_EQ(parsed("https://h:443/").port_or_known_default(), Port(443));
  EXPECT_EQ(parsed("wss://h/").port_or_known_default(), Port(443));
  EXPECT_EQ(parsed("ftp://h/").port_or_known_default(), Port(21));
  EXPECT_EQ(parsed("http://h:4100/").port_or_known_default(), Port(4100));
  EXPECT_EQ(parsed("zorva://localhost/").port_or_known_default(), Port());
  EXPECT_EQ(parsed("file:///x").port_or_known_default(), Port());
  // is_special separates the schemes with fixed rules (http here) from others such as zorva.
  // has_opaque_path is true for "about:blank", whose path does not start with "/", and false for
  // "foo:/x".
  EXPECT_TRUE(parsed("http://h/").is_special());
  EXPECT_FALSE(parsed("zorva://h/").is_special());
  EXPECT_TRUE(parsed("about:blank").has_opaque_path());
  EXPECT_FALSE(parsed("foo:/x").has_opaque_path());
}

TEST(Url, ParseErrors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"/relative", "relative URL without a base"},
      {"chat/x", "relative URL without a base"},
      {"", "relative URL without a base"},
      {" \t ", "relative URL without a base"},
      {"127.0.0.1:4100/", "relative URL without a base"},
      {"?q", "relative URL without a base"},
      {"http://127.0.0.1:99999/", "invalid port number"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:12a/", "invalid port number"},
      {"http://h:-1/", "invalid port number"},
      {"http://h:80:81/", "invalid port number"},
      {"zorva://h:70000/", "invalid port number"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://user@/", "empty host"},
      {"http://?q", "empty host"},
      {"foo://:80/", "empty host"},
      {"http://%C2%AD/", "empty host"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://[::1::2]/", "invalid IPv6 address"},
      {"http://[g::1]/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1.2.3]/", "invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "invalid IPv6 address"},
      {"http://[::256.2.3.4]/", "invalid IPv6 address"},
      {"foo://[::1/", "invalid IPv6 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://a.0x1g.2/", "invalid IPv4 address"},
      {"http://a<b/", "invalid domain character"},
      {"http://a b/", "invalid domain character"},
      {"http://exa^mple/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a%00b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"file://a<b/x", "invalid domain character"},
      {"http://\xC3\xBC<b/", "invalid domain character"},
      {"http://%FF/", "invalid international domain name"},
      {"http://xn--a/", "invalid international domain name"},
      {"http://xn--zz-/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    // The streamed message is only evaluated when the assertion fails, that is when parsing
    // succeeded, so url->str() is valid there.
    ASSERT_FALSE(url.ok()) << '"' << c.input << "\" gave " << url->str();
    // The IPv4 rows fail on range or digits: 4294967296 is 2^32, one past the largest value, "09"
    // has a leading zero and so is read as octal, which has no 9, and "a.0x1g.2" ends in a numeric
    // label, so it must parse as IPv4 and cannot.
    EXPECT_EQ(url.error(), c.error) << '"' << c.input << '"';
  }
}

// What a browser makes of each input, asked of Node's URL class (the WHATWG
// parser that browsers share): the href and the host name, or nothing when
// it throws.
struct WhatwgResult {
  // Empty when Node threw for the input; hostname is then "".
  std::optional<std::string> href;
  std::string hostname;
};

// All inputs go to one node process as a single JSON array argument. The script prints one JSON
// line per input in the same order, null where new URL threw. On spawn failure the result is
// empty, which the caller's size assertion reports.
std::vector<WhatwgResult> node_urls(const std::vector<std::string>& inputs) {
  static constexpr const char* kScript =
      "for (const s of JSON.parse(process.argv[1])) {"
      "  let r = null; try { const u = new URL(s); r = [u.href, u.hostname]; } catch {}"
      "  process.stdout.write(JSON.stringify(r) + '\\n');"
      "}";
  Command cmd("node");
  cmd.arg("-e").arg(kScript).arg(nlohmann::json(inputs).dump()).set_stdout(Stdio::Piped);
  auto child = cmd.spawn();
  if (!child.ok()) {
    ADD_FAILURE() << "node is needed by this test and could not start: " << child.error();
    return {};
  }
  std::vector<WhatwgResult> out;
  LineReader reader(child->take_stdout());
  // The loop ends when read_line's result tests false or holds no line, that is at the end of
  // node's output.
  while (auto line = reader.read_line()) {
    if (!*line) break;
    // A non-JSON line from node throws from nlohmann::json::parse and fails the test.
    auto j = nlohmann::json::parse(**line);
    // A null line becomes a result with no href, matching an input the parser must refuse.
    out.push_back(j.is_null() ? WhatwgResult{}
                              : WhatwgResult{j[0].get<std::string>(), j[1].get<std::string>()});
  }
  // Waited on only after all output is read, so a full pipe cannot hold up the child.
  EXPECT_TRUE(child->wait().ok());
  return out;
}

// Each input parses as Node parses it, or is refused where Node throws.
void expect_same_as_node(const std::vector<std::string>& inputs) {
  const auto expected = node_urls(inputs);
  // Results are matched to inputs by index, so a count mismatch, including an empty result when
  // node did not start, stops the check before any comparison.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const auto ours = Url::parse(inputs[i]);
    // Acceptance must agree before hrefs are compared; on disagreement the message shows our href
    // or our error.
    ASSERT_EQ(ours.ok(), expected[i].href.has_value()) << (ours.ok() ? ours->str() : ours.error());
    if (!ours.ok()) continue;
    EXPECT_EQ(ours->str(), *expected[i].href);
    // So a page's address stays in the application exactly when a browser
    // would call its host localhost or 127.0.0.1.
    const bool browser_local =
        expected[i].hostname == "localhost" || expected[i].hostname == "127.0.0.1";
    // The expectation compares the hostname as whole strings, so a host that keeps a trailing dot,
    // such as "localhost.", counts as local only when the scheme is zorva.
    EXPECT_EQ(zorva::is_app_url(*ours), browser_local || ours->scheme() == "zorva");
  }
}

// Hosts with non-ASCII full stops and other characters that map under IDNA, whether written raw or
// percent-encoded, must give Node's href and Node's local or non-local verdict.
TEST(Url, FullStopsInHostsAgreeWithNode) {
  // Every special scheme host goes through the same mapping; the non-ASCII
  // full stops at the end, in the middle, percent-encoded, repeated, after
  // an IPv4 address and among other characters that IDNA maps.
  const std::vector<std::string> inputs = {
      "http://localhost\u3002/",
      "http://localhost\uFF0E/",
      "http://localhost\uFF61/",
      "http://localhost./",
      "http://localhost/",
      "HTTP://LOCALHOST\u3002:4100/x?y#z",
      "https://localhost\uFF0E:443/",
      "ws://localhost\uFF61/",
      "http://localhost%E3%80%82/",
      "http://localhost%EF%BC%8E/",
      "http://localhost%ef%bd%a1/",
      "http://local\u3002host/",
      "http://localhost\u3002\u3002/",
      "http://localhost.\u3002/",
      "http://127.0.0.1\u3002/",
      "http://127\u30020\uFF0E0\uFF611:4100/salas",
      "http://127.0.0.1\u3002\u3002/",
      "http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/",
      "http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54\uFF0E/",
      "http://ex\u00E4mple\u3002com/",
      "http://b\u00FCcher\uFF0Eexample\uFF61/",
      "http://xn--bcher-kva\u3002example/",
      "http://\u3002localhost/",
      "http://a\u3002b\uFF0Ec\uFF61d/",
      "file://localhost\u3002/tmp/x",
      "zorva://localhost\u3002/index.html",
      "http://user:pw@localhost\u3002:8080/",
      // Mapping can make a label that only looks like punycode.
      "http://xn--bche\uFF0Cr-aa.example/",
      "http://xn--bcher-kva\uFF0Eb\u00FCcher/",
  };
  // Also covers file and zorva URLs and user information before such a host.
  expect_same_as_node(inputs);
}

// Empty labels must survive conversion where Node keeps them, including hosts made only of dots,
// and mixes of Unicode and punycode labels with one to three final dots.
TEST(Url, EmptyLabelsInHostsAgreeWithNode) {
  // Labels are converted one at a time and empty ones stay: one, two and
  // three final dots after Unicode and punycode labels, written as "." or
  // as the other full stops, percent-encoded, and empty labels elsewhere.
  const std::vector<std::string> inputs = {
      "http://b\u00FCcher./",
      "http://b\u00FCcher../",
      "http://b\u00FCcher.../",
      "http://xn--bcher-kva./",
      "http://xn--bcher-kva../",
      "http://xn--bcher-kva.../",
      "http://B\u00DCCHER../",
      "http://b\u00FCcher\uFF0E\u3002/",
      "http://b\u00FCcher\u3002.\uFF61/",
      "http://b\u00FCcher\uFF0E\uFF0E\uFF0E/",
      "http://xn--bcher-kva\uFF0E\u3002/",
      "http://b\u00FCcher.%2e/",
      "http://b\u00FCcher%E3%80%82%2e/",
      "http://b\u00FCcher..example/",
      "http://xn--bcher-kva..example/",
      "http://b\u00FCcher..b\u00FCcher/",
      "http://xn--bcher-kva.xn--bcher-kva../",
      "http://b\u00FCcher\u3002\uFF0Eexample\uFF61/",
      "http://.b\u00FCcher/",
      "http://..b\u00FCcher/",
      "http://..xn--bcher-kva/",
      "http://a..b/",
      "http://./",
      "http://../",
      "http://.../",
      "http://%2e%2e/",
      "http://localhost../",
      "http://localhost\u3002\u3002\u3002/",
      "http://127.0.0.1../",
      "http://1.2..3/",
      "http://xn--a../",
      "http://a.xn--../",
      "http://xn--bcher-kva../\nx",
  };
  // The final input also depends on the line break being dropped, so its path reads "/x".
  expect_same_as_node(inputs);
}

// A grant pattern is cut into parts before the address rules read them; the
// parts must come out as they do in the address the pattern spells, and a
// pattern that could be cut two ways is refused, so that no pattern takes more
// pages than the address it is written as.
TEST(UrlPattern, PartsReadAsInTheAddressTheySpell) {
  // Each row compiles the pattern and expects matches() on the parsed address to equal the flag;
  // several rows check that a pattern part does not cover a neighbouring address.
  struct Case {
    const char* pattern;
    const char* address;
    bool matches;
  } cases[] = {
      // A blank before "?" or "#" belongs to the path, as in the address.
      {"http://h/a ?", "http://h/a ?", true},
      {"http://h/a ?", "http://h/a%20", true},
      {"http://h/a ?", "http://h/a", false},
      {"http://h/a #top", "http://h/a%20#top", true},
      {"http://h/a #top", "http://h/a#top", false},
      {"http://h/a?q #", "http://h/a?q%20", true},
      {"http://h/a?q #", "http://h/a?q", false},
      {"http://h/a ?*", "http://h/a%20?x", true},
      {"http://h/a ?*", "http://h/a?x", false},
      // Blanks at the ends of the whole text go, as they do from an address.
      {"http://h/a ", "http://h/a", true},
      {"http://h/a ", "http://h/a%20", false},
      {"http://h/ ", "http://h/", true},
      {"http://h/ ", "http://h/x", false},
      // Tabs and line breaks are dropped wherever they are.
      {"http://h/a\t?", "http://h/a", true},
      {"http://h\t.x/", "http://h.x/", true},
      {"http://h\t.x/", "http://h/", false},
      // An empty port is no port.
      {"http://h:/", "http://h/x", true},
      {"http://h:/", "http://h:8080/", false},
      // Trailing dots on international names, as the address keeps them.
      {"http://b\u00FCcher.../", "http://xn--bcher-kva.../x", true},
      {"http://b\u00FCcher.../", "http://xn--bcher-kva../x", false},
      {"http://xn--bcher-kva../", "http://b\u00FCcher\u3002\uFF0E/", true},
  };
  // parsed() keeps a bad address row from crashing the loop; the failure is still recorded.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.address);
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    EXPECT_EQ(pattern->matches(parsed(c.address)), c.matches);
  }

  // A pattern must be refused with an error that contains reason as a substring.
  struct Refused {
    const char* pattern;
    const char* reason;
  } refused[] = {
      // A backslash is "/" to the address parser: "http://h\x/" is host "h".
      {"http://h\\x/", "holds \"\\\""},
      {"http://\\h/", "holds \"\\\""},
      {"*://h\\x/", "holds \"\\\""},
      {"http://h/a\\b", "holds \"\\\""},
      {"http://h/?a\\b", "holds \"\\\""},
      // "c:" is a drive letter in a file address, not a host and a port.
      {"file://c:/x", "has no host"},
      {"file://c|/x", "has no host"},
      {"file://h:/", "has no host"},
      {"file://hh:/", "invalid domain character"},
      {"file://hh:80/", "invalid domain character"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.pattern);
    auto pattern = UrlPattern::compile(c.pattern);
    // Only evaluated when compile unexpectedly succeeded, showing the host and path it produced,
    // with "*" printed for an absent part.
    ASSERT_FALSE(pattern.ok()) << "host " << pattern->host().value_or("*") << ", path "
                               << pattern->path().value_or("*");
    // A substring match lets the message carry the pattern text or more detail around the reason.
    EXPECT_NE(pattern.error().find(c.reason), std::string::npos) << pattern.error();
  }
}

// set_query(nullopt) removes the "?" entirely, while set_query("") keeps an empty "?" that
// reparses as query "". In a special URL the new query is encoded and tabs are dropped: "a
// b#c'd\te" becomes "a%20b%23c%27de". The zorva case keeps "'" unencoded, since that scheme is not
// special.
TEST(Url, QueryEditing) {
  Url url = parsed("http://127.0.0.1:4100/salas?ficha=abc#frag");
  url.set_query(std::nullopt);
  EXPECT_EQ(url.str(), "http://127.0.0.1:4100/salas#frag");
  EXPECT_EQ(url.query(), Opt());
  url.set_query("pane=split&chat=7");
  EXPECT_EQ(url.str(), "http://127.0.0.1:4100/salas?pane=split&chat=7#frag");
  url.set_query("a b#c'd\te");
  EXPECT_EQ(url.query(), Opt("a%20b%23c%27de"));
  EXPECT_EQ(url.str(), "http://127.0.0.1:4100/salas?a%20b%23c%27de#frag");
  url.set_query("");
  EXPECT_EQ(url.str(), "http://127.0.0.1:4100/salas?#frag");
  EXPECT_EQ(parsed(url.str()).query(), Opt(""));

  Url own = parsed("zorva://localhost/terminal.html");
  own.set_query("id=3&it's");
  EXPECT_EQ(own.str(), "zorva://localhost/terminal.html?id=3&it's");
}

// The fragment's "#" is not encoded, so "a b#c" serialises as "#a%20b#c"; set_fragment(nullopt)
// removes the "#" itself.
TEST(Url, FragmentEditing) {
  Url url = parsed("about:blank");
  url.set_fragment("top");
  EXPECT_EQ(url.str(), "about:blank#top");
  EXPECT_EQ(url.fragment(), Opt("top"));
  url.set_fragment("a b#c");
  EXPECT_EQ(url.str(), "about:blank#a%20b#c");
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.str(), "about:blank");

  // An opaque path never ends in a space once nothing follows it.
  Url spaced = parsed("about:x #f");
  EXPECT_EQ(spaced.path(), "x ");
  // Removing the fragment leaves the path "x " at the end, and the serialisation then drops its
  // trailing space.
  spaced.set_fragment(std::nullopt);
  EXPECT_EQ(spaced.str(), "about:x");
}

TEST(Url, PathEditing) {
  struct Case {
    const char* start;
    const char* path;
    const char* href;
  } cases[] = {
      {"http://127.0.0.1:4100/salas?ficha=abc", "/manual",
       "http://127.0.0.1:4100/manual?ficha=abc"},
      {"http://h/", "x y?z#w", "http://h/x%20y%3Fz%23w"},
      {"http://h/old", "", "http://h/"},
      {"http://h/old", "/a/../b/./c", "http://h/b/c"},
      {"http://h/old", "\\a\\b", "http://h/a/b"},
      {"http://h/old", "/\xC3\xA9t\xC3\xA9", "http://h/%C3%A9t%C3%A9"},
      {"zorva://localhost/x", "index.html", "zorva://localhost/index.html"},
      {"foo://h/x", "", "foo://h"},
      {"foo:/x", "", "foo:/"},
      {"foo:/x", "//y", "foo:/.//y"},
      {"about:blank", "/other", "about:blank"},
  };
  for (const auto& c : cases) {
    Url url = parsed(c.start);
    url.set_path(c.path);
    EXPECT_EQ(url.str(), c.href) << c.start << " + " << c.path;
    // Reparsing the edited URL must give the same path, so each edit leaves a serialisation that
    // reads back as itself.
    EXPECT_EQ(parsed(url.str()).path(), url.path()) << c.href;
  }
}

// Editing path, query and fragment keeps user name, password, the lower-cased host and the
// non-default port. operator== is checked against a fresh parse of the expected text.
TEST(Url, EditsKeepTheOtherComponents) {
  Url url = parsed("https://u:p@LOCALHOST:8443/a/b?x=1#y");
  url.set_path("/c");
  url.set_query("z=2");
  url.set_fragment("w");
  EXPECT_EQ(url.str(), "https://u:p@localhost:8443/c?z=2#w");
  EXPECT_EQ(url.username(), "u");
  EXPECT_EQ(url.password(), "p");
  EXPECT_EQ(url.host(), Opt("localhost"));
  EXPECT_EQ(url.port(), Port(8443));
  EXPECT_TRUE(url == parsed("https://u:p@localhost:8443/c?z=2#w"));
}

}  // namespace
}  // namespace zorva::platform
