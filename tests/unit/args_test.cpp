/*
 * Tests the shell's argument readers, channel reference parsing, the browser label guard, the
 * command dispatch table, the per-command size bounds and the terminal look store. call_with
 * builds an Invoke that carries a real command name and body, with every other field left empty or
 * null. error_of flattens any result to its error text, or to "(ok)" on success, so failures
 * compare as plain strings. Results in the case arrays are computed while each array is built, and
 * the loops that follow only compare them.
 */
#include "shell/args.hpp"

#include <gtest/gtest.h>

#include <string>

#include "main/command_dispatch.hpp"
#include "main/notifications.hpp"
#include "shell/application.hpp"
#include "terminal/terminal_look.hpp"

using zorva::shell::Bytes;
using zorva::shell::Invoke;
using zorva::shell::Json;

namespace {

// A call as the shell hands it on; the readers look only at its name and body.
Invoke call_with(const std::string& command, zorva::shell::InvokeBody body) {
  // The window gets its own fresh state object labelled "main". Responder, app and page stay null.
  auto st = std::make_shared<zorva::shell::WindowState>();
  st->label = "main";
  return Invoke{.command = command,
                .window = zorva::shell::Window(st),
                .webview_label = "main",
                .body = std::move(body),
                .headers = {},
                .access = {},
                .responder = nullptr,
                .app = nullptr,
                .page = nullptr,
                .page_generation = 0,
                .page_token = {}};
}

// Works for any result with a bool test and error(). A wrongly successful read shows up as the
// text "(ok)" in a mismatch rather than as a bad access.
std::string error_of(const auto& result) {
  return result ? std::string("(ok)") : result.error();
}

TEST(ArgumentReaders, FailureTexts) {
  // Two cases share this text, one object without "body" and one body that is a JSON array. So a
  // body that is not an object reads as if the key were absent.
  const std::string missing_body =
      "invalid args `body` for command `zorva_notify`: command zorva_notify missing required key "
      "body";
  // Range failures (70000 for u16, -1 or 2^32 for u32) report "invalid value", while a fraction, a
  // string for a boolean or a number for a channel report "invalid type". A channel string not in
  // the prefixed form gets its own message, without the command name.
  struct Case {
    const char* what;
    std::string got;
    std::string expected;
  } cases[] = {
      {"missing key",
       error_of(zorva::shell::read_text(call_with("zorva_notify", Json{{"title", "A"}}), "body")),
       missing_body},
      {"body not an object",
       error_of(zorva::shell::read_text(call_with("zorva_notify", Json::array({1})), "body")),
       missing_body},
      {"bytes payload",
       error_of(zorva::shell::read_u32(call_with("zorva_term_close", Bytes{{1, 2}}), "id")),
       "invalid args `id` for command `zorva_term_close`: command zorva_term_close expected a "
       "value for key id but the IPC call used a bytes payload"},
      {"wrong type",
       error_of(zorva::shell::read_text(
           call_with("zorva_notify", Json{{"title", 5}, {"body", "x"}}), "title")),
       "invalid args `title` for command `zorva_notify`: invalid type: integer `5`, expected a "
       "string"},
      {"u16 out of range",
       error_of(
           zorva::shell::read_u16(call_with("zorva_term_resize", Json{{"cols", 70000}}), "cols")),
       "invalid args `cols` for command `zorva_term_resize`: invalid value: integer `70000`, "
       "expected u16"},
      {"negative u32",
       error_of(zorva::shell::read_u32(call_with("zorva_term_close", Json{{"id", -1}}), "id")),
       "invalid args `id` for command `zorva_term_close`: invalid value: integer `-1`, expected "
       "u32"},
      {"fraction for u32",
       error_of(zorva::shell::read_u32(call_with("zorva_term_close", Json{{"id", 1.5}}), "id")),
       "invalid args `id` for command `zorva_term_close`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"u32 beyond range",
       error_of(
           zorva::shell::read_u32(call_with("zorva_term_close", Json{{"id", 4294967296LL}}), "id")),
       "invalid args `id` for command `zorva_term_close`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"boolean as text",
       error_of(zorva::shell::read_bool(call_with("zorva_open", Json{{"fresh", "true"}}), "fresh")),
       "invalid args `fresh` for command `zorva_open`: invalid type: string \"true\", expected a "
       "boolean"},
      {"channel not a string",
       error_of(zorva::shell::read_channel(call_with("zorva_term_attach", Json{{"channel", 3}}),
                                           "channel")),
       "invalid args `channel` for command `zorva_term_attach`: invalid type: integer `3`, "
       "expected a string"},
      {"channel text of another form",
       error_of(zorva::shell::read_channel(call_with("zorva_term_attach", Json{{"channel", "7"}}),
                                           "channel")),
       "invalid channel value `7`, expected a string in the `__ZORVA_CHANNEL__:ID` format"},
  };
  // The what field names the failing row in the assertion output.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(ArgumentReaders, ValuesThatAreRead) {
  // Each number sits exactly on a bound: 2^32-1 for u32, 65535 and 0 for u16. The "extra" key
  // shows that unread keys are ignored.
  auto call = call_with("zorva_term_resize",
                        Json{{"id", 4294967295LL}, {"cols", 65535}, {"rows", 0}, {"extra", true}});
  EXPECT_EQ(*zorva::shell::read_u32(call, "id"), 4294967295u);
  EXPECT_EQ(*zorva::shell::read_u16(call, "cols"), 65535);
  EXPECT_EQ(*zorva::shell::read_u16(call, "rows"), 0);

  auto open = call_with("zorva_browser_open", Json{{"tab", "t"}, {"url", nullptr}, {"x", 1.5}});
  // A null value and a missing key both read as a successful nullopt. Only a present value of the
  // wrong type, such as the 1 on the line below, fails.
  EXPECT_EQ(*zorva::shell::read_optional_text(open, "url"), std::nullopt);
  EXPECT_EQ(*zorva::shell::read_optional_text(call_with("c", Json::object()), "url"), std::nullopt);
  EXPECT_EQ(*zorva::shell::read_optional_text(call_with("c", Json{{"url", "u"}}), "url"), "u");
  EXPECT_FALSE(zorva::shell::read_optional_text(call_with("c", Json{{"url", 1}}), "url"));
  EXPECT_DOUBLE_EQ(*zorva::shell::read_number(open, "x"), 1.5);
  // read_any hands back the nested JSON unchanged.
  EXPECT_EQ(*zorva::shell::read_any(call_with("c", Json{{"look", {{"a", 1}}}}), "look"),
            (Json{{"a", 1}}));
}

// The prefix must match in case, the rest must be one or more digits only, and the number must fit
// in 32 bits.
TEST(ChannelReferences, OnlyThePrefixAndANumber) {
  using zorva::shell::parse_channel_reference;
  EXPECT_EQ(parse_channel_reference("__ZORVA_CHANNEL__:12"), 12u);
  EXPECT_EQ(parse_channel_reference("__ZORVA_CHANNEL__:4294967295"), 4294967295u);
  EXPECT_EQ(parse_channel_reference("__ZORVA_CHANNEL__:4294967296"), std::nullopt);
  EXPECT_EQ(parse_channel_reference("__ZORVA_CHANNEL__:"), std::nullopt);
  EXPECT_EQ(parse_channel_reference("__ZORVA_CHANNEL__:1x"), std::nullopt);
  EXPECT_EQ(parse_channel_reference("__zorva_channel__:1"), std::nullopt);
  EXPECT_EQ(parse_channel_reference("12"), std::nullopt);
}

TEST(BrowserGuard, OnlyLabelsThatBeginWithBrowserDash) {
  // Only the exact, case-sensitive prefix "browser-" counts, and the bare prefix alone is
  // accepted.
  EXPECT_TRUE(zorva::is_browser_panel_label("browser-main-1"));
  EXPECT_TRUE(zorva::is_browser_panel_label("browser-"));
  EXPECT_FALSE(zorva::is_browser_panel_label("browser"));
  EXPECT_FALSE(zorva::is_browser_panel_label("Browser-x"));
  EXPECT_FALSE(zorva::is_browser_panel_label("main"));
}

TEST(CommandDispatch, HoldsOnlyCommandsWithBodies) {
  // Every row must have the zorva_ prefix and a non-null body.
  for (const auto& row : zorva::command_dispatch()) {
    EXPECT_TRUE(row.name.starts_with("zorva_")) << row.name;
    EXPECT_NE(row.body, nullptr) << row.name;
  }
}

// Each command's bound lets through every value its body takes, however the page's
// JSON writes it, and refuses what is past it before anything is parsed.
TEST(CommandBounds, EachCommandTakesWhatItsBodyTakes) {
  // Because dump writes each \x01 as a six-byte escape, this field grows sixfold in JSON. The case
  // shows that the bound leaves room for escaping at the notification text limit.
  const std::string control_64k(zorva::kMaxNotificationTextBytes,
                                '\x01');  // six bytes of JSON each
  std::string enye_9000;
  // 9000 two-byte characters give 18000 UTF-8 bytes per field.
  for (int i = 0; i < 9000; ++i) enye_9000 += "\xc3\xb1";
  const std::string address_17k = "http://127.0.0.1:4000/salas?estado=" + std::string(17000, 'a');
  // The prefix is exactly 22 bytes, so this address is exactly kMaxAddressBytes long before its
  // control bytes are escaped sixfold.
  const std::string address_2m_escaped =
      "http://127.0.0.1:4000/" + std::string(zorva::kMaxAddressBytes - 22, '\x01');
  struct Case {
    const char* command;
    Json args;
    bool taken;
  };
  // Refused bodies: an 800 KiB notification body, a 13 MiB address and a 20000-byte scheme.
  // Terminal input of 4 MiB is still taken.
  const Case cases[] = {
      {"zorva_notify", {{"title", "t"}, {"body", std::string(20000, 'x')}}, true},
      {"zorva_notify", {{"title", enye_9000}, {"body", enye_9000}}, true},
      {"zorva_notify", {{"title", control_64k}, {"body", control_64k}}, true},
      {"zorva_notify", {{"title", "t"}, {"body", std::string(800 << 10, 'x')}}, false},
      {"zorva_open", {{"url", address_17k}, {"fresh", false}}, true},
      {"zorva_open", {{"url", address_2m_escaped}, {"fresh", true}}, true},
      {"zorva_open", {{"url", std::string(13 << 20, 'a')}, {"fresh", true}}, false},
      {"zorva_browser_open",
       {{"tab", "1"}, {"url", address_17k}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}},
       true},
      {"zorva_window_scheme", {{"scheme", std::string(20000, 'x')}}, false},
      {"zorva_term_input", {{"id", 1}, {"data", std::string(4 << 20, 'x')}}, true},
  };
  for (const auto& c : cases) {
    const std::string text = c.args.dump();
    SCOPED_TRACE(std::string(c.command) + " with " + std::to_string(text.size()) + " bytes");
    // The bound is looked up by command name and applied while the text is parsed.
    auto parsed = zorva::shell::parse_json_body(text, zorva::command_argument_bound(c.command));
    EXPECT_EQ(parsed.ok(), c.taken) << error_of(parsed);
    if (!c.taken) {
      // Every refusal must name the limit in its message.
      EXPECT_NE(error_of(parsed).find("more than the limit of"), std::string::npos);
    }
  }
}

TEST(TerminalLook, FourKibibytesOfCompactJsonAtMost) {
  zorva::TerminalLook look;
  // A new look starts as null.
  EXPECT_EQ(look.get(), nullptr);
  // {"font":"xxx..."} is 11 bytes of framing around the text.
  Json at_limit = {{"font", std::string(4096 - 11, 'x')}};
  ASSERT_EQ(at_limit.dump().size(), 4096u);
  // Exactly 4096 bytes of compact JSON is accepted.
  EXPECT_TRUE(look.set(at_limit));
  EXPECT_EQ(look.get(), at_limit);

  Json over = {{"font", std::string(4097 - 11, 'x')}};
  auto refused = look.set(over);
  ASSERT_FALSE(refused);
  // A refusal carries this fixed text and leaves the stored look as it was.
  EXPECT_EQ(refused.error(), "Demasiado.");
  EXPECT_EQ(look.get(), at_limit);  // unchanged

  // Non-ASCII counts in UTF-8 bytes: 2048 two-byte characters plus framing is too long.
  std::string wide;
  // 2043 two-byte characters are 4086 bytes, and with the 11 bytes of framing that makes 4097, one
  // past the limit.
  for (int i = 0; i < 2043; ++i) wide += "\xc3\xb1";
  EXPECT_FALSE(look.set(Json{{"font", wide}}));

  // Setting null clears the look back to nothing.
  EXPECT_TRUE(look.set(nullptr));
  EXPECT_EQ(look.get(), nullptr);
  // What is no member of a look is not kept.
  EXPECT_TRUE(look.set(Json{{"not", "a look"}}));
  // Unknown keys are dropped, leaving an empty object rather than null.
  EXPECT_EQ(look.get(), Json::object());
}

}  // namespace
