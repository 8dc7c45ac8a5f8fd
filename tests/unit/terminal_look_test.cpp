#include "terminal/terminal_look.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "terminal/css_values.hpp"

namespace {

using nlohmann::json;

// The cases live in one table that the terminal window page's own filter is held
// to as well (tests/e2e/test_terminal_page.py), so the two sides agree.
json value_cases() {
  std::ifstream in(ZORVA_TEST_FIXTURES "/css_values.json");
  return json::parse(in);
}

TEST(CssColour, WhatIsAColourAndWhatIsNot) {
  const json cases = value_cases().at("colours");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto& text = c.at(0).get_ref<const std::string&>();
    EXPECT_EQ(zorva::is_css_colour(text), c.at(1).get<bool>()) << text;
  }
  EXPECT_FALSE(zorva::is_css_colour(std::string(300, ' ') + "red"));
}

TEST(CssFontFamily, ListsOfNames) {
  const json cases = value_cases().at("fonts");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto& text = c.at(0).get_ref<const std::string&>();
    EXPECT_EQ(zorva::is_font_family_list(text), c.at(1).get<bool>()) << text;
  }
}

TEST(TerminalLook, OnlyColoursAndAFontListAreKept) {
  json look = {
      {"scheme", "light"},
      {"font", "\"DejaVu Sans Mono\", monospace"},
      {"line", "rgba(1, 2, 3, 0.1)"},
      {"hover", "url(http://127.0.0.1:9/beacon)"},
      {"muted", 5},
      {"extra", "kept nowhere"},
      {"theme",
       {{"background", "url(http://127.0.0.1:9/beacon) #000"},
        {"foreground", "rgb(20, 30, 40)"},
        {"red", "#ff5f56"},
        {"cursor", json::array({"#000"})},
        {"unknown", "#000"}}},
  };
  json kept = {
      {"scheme", "light"},
      {"font", "\"DejaVu Sans Mono\", monospace"},
      {"line", "rgba(1, 2, 3, 0.1)"},
      {"theme", {{"foreground", "rgb(20, 30, 40)"}, {"red", "#ff5f56"}}},
  };
  EXPECT_EQ(zorva::clean_look(look), kept);
  // Another scheme, a font that escapes, a theme that is no object.
  EXPECT_EQ(zorva::clean_look({{"scheme", "dark;x"}, {"font", "a;b"}, {"theme", "red"}}),
            json::object());
  // A value that is no object is handed out as it came: the terminal page ignores
  // it, and the page that stored it reads back what it stored.
  for (const json& v : {json(nullptr), json("dark"), json("url(http://127.0.0.1:9/beacon)"),
                        json(3), json(true), json::array({"url(x)"}), json::array({look})})
    EXPECT_EQ(zorva::clean_look(v), v) << v.dump();

  zorva::TerminalLook stored;
  ASSERT_TRUE(stored.set(look));
  EXPECT_EQ(stored.get(), kept);
  // A value that is no object replaces the stored one unchanged.
  ASSERT_TRUE(stored.set(json::array({look})));
  EXPECT_EQ(stored.get(), json::array({look}));
}

}  // namespace
