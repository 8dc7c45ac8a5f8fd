#include "main/terminal_panel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "main/app_context.hpp"
#include "shell/assets.hpp"

namespace {

const std::string kGuard = "if (location.hostname === '127.0.0.1') window.__zorvaXtermSource = ";

std::string embedded(const char* path) {
  zorva::shell::AssetTable table(zorva::embedded_pages());
  auto bytes = table.get(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string source_file(const char* relative) {
  // The fixtures live in tests/fixtures of the checkout.
  std::ifstream in(std::string(ZORVA_TEST_FIXTURES) + "/../../" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(TerminalPanelScript, GuardLineThenCompactLibraryJsonThenThePanel) {
  const std::string& text = zorva::build_terminal_panel_script();
  ASSERT_EQ(text.rfind(kGuard, 0), 0u);
  const std::string panel = source_file("scripts/terminal_panel.js");
  ASSERT_FALSE(panel.empty());
  ASSERT_GT(text.size(), kGuard.size() + 2 + panel.size());
  // The panel script closes the text, byte for byte, right after ";\n".
  const std::size_t panel_at = text.size() - panel.size();
  EXPECT_EQ(text.substr(panel_at), panel);
  EXPECT_EQ(text.substr(panel_at - 2, 2), ";\n");
  const std::string json_text = text.substr(kGuard.size(), panel_at - 2 - kGuard.size());

  // Compact: what the JSON writer gives back for the parsed value is the text itself,
  // keys in the order css, fit, js, session, unicode11 and nothing between the tokens.
  auto source = nlohmann::json::parse(json_text);
  ASSERT_TRUE(source.is_object());
  EXPECT_EQ(source.size(), 5u);
  EXPECT_EQ(source.dump(), json_text);
  EXPECT_EQ(json_text.rfind("{\"css\":\"", 0), 0u);
  EXPECT_LT(json_text.find("\",\"fit\":\""), json_text.find("\",\"js\":\""));
  EXPECT_LT(json_text.find("\",\"js\":\""), json_text.find("\",\"session\":\""));
  EXPECT_LT(json_text.find("\",\"session\":\""), json_text.find("\",\"unicode11\":\""));

  // The same bytes the own scheme serves.
  EXPECT_EQ(source["css"].get<std::string>(), embedded("/vendor/xterm/xterm.css"));
  EXPECT_EQ(source["fit"].get<std::string>(), embedded("/vendor/xterm/addon-fit.js"));
  EXPECT_EQ(source["js"].get<std::string>(), embedded("/vendor/xterm/xterm.js"));
  EXPECT_EQ(source["unicode11"].get<std::string>(), embedded("/vendor/xterm/addon-unicode11.js"));
  EXPECT_EQ(source["session"].get<std::string>(), embedded("/terminal_session.js"));
  EXPECT_GT(source["js"].get<std::string>().size(), 100000u);
}

TEST(TerminalPanelScript, MadeOnceAndSharedByEveryCaller) {
  std::vector<const std::string*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &zorva::build_terminal_panel_script(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, &zorva::build_terminal_panel_script());
}

}  // namespace
