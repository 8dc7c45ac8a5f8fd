#include "terminal/terminal_look.hpp"

#include <gtest/gtest.h>

#include <string>

#include "terminal/css_values.hpp"

namespace {

using nlohmann::json;

TEST(CssColour, WhatIsAColourAndWhatIsNot) {
  struct Case {
    const char* text;
    bool colour;
  } cases[] = {
      // What the panel and the terminal page send.
      {"#1d1f1d", true},
      {"#FFF", true},
      {"#ffff", true},
      {"#12345678", true},
      {"rgb(17, 19, 17)", true},
      {"rgba(124, 240, 90, 0.3)", true},
      {"rgba(255,255,255,.07)", true},
      {"rgb(10% 20% 30% / 50%)", true},
      {"rgb(1 2 3)", true},
      {"hsl(120deg, 50%, 40%)", true},
      {"hsla(0.5turn 10% 10% / .2)", true},
      {"RGB(1, 2, 3)", true},
      {"  red  ", true},
      {"RebeccaPurple", true},
      {"transparent", true},
      {"rgb(1e2, 2, 3)", true},
      // Not colours, or more than one.
      {"", false},
      {"   ", false},
      {"#12", false},
      {"#12345", false},
      {"#ggg", false},
      {"red blue", false},
      {"rgb(1, 2)", false},
      {"rgb(1, 2, 3, 4, 5)", false},
      {"rgb(1 2 3 4)", false},
      {"rgb(1 2 3 / 4 5)", false},
      {"rgb(1, 2, 3) red", false},
      {"rgb(a, b, c)", false},
      {"rgb(1px, 2, 3)", false},
      {"rgb(var(--x), 2, 3)", false},
      {"color-mix(in srgb, red, blue)", false},
      {"currentcolor", false},
      {"notacolour", false},
      // Anything that could load something or leave its property.
      {"url(http://127.0.0.1:9/beacon) #000", false},
      {"url(http://127.0.0.1:9/beacon)", false},
      {"image-set(\"x.png\" 1x)", false},
      {"var(--bg)", false},
      {"#000; background: url(x)", false},
      {"red;}body{background:url(x)", false},
      {"red !important", false},
      {"rgb(1, 2, 3))", false},
      {"rgb((1), 2, 3)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zorva::is_css_colour(c.text), c.colour) << c.text;
  EXPECT_FALSE(zorva::is_css_colour(std::string(300, ' ') + "red"));
}

TEST(CssFontFamily, ListsOfNames) {
  struct Case {
    const char* text;
    bool font;
  } cases[] = {
      {"\"Geist Mono\", \"JetBrains Mono\", ui-monospace, Menlo, monospace", true},
      {"ui-monospace, Menlo, monospace", true},
      {"'DejaVu Sans Mono', monospace", true},
      {"Liberation Mono", true},
      {"monospace", true},
      {"", false},
      {"monospace,", false},
      {"\"unclosed, monospace", false},
      {"\"a\\\"b\", monospace", false},
      {"monospace; background: url(x)", false},
      {"x}body{background:url(http://127.0.0.1:9/beacon)}", false},
      {"url(x)", false},
      {"a\nb", false},
      {"\"a\nb\"", false},
      {"9lives", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zorva::is_font_family_list(c.text), c.font) << c.text;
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
  // Values that are no look are kept as they are: no page paints them.
  for (const json& v : {json(nullptr), json("dark"), json(3), json::array({"url(x)"})})
    EXPECT_EQ(zorva::clean_look(v), v) << v.dump();

  zorva::TerminalLook stored;
  ASSERT_TRUE(stored.set(look));
  EXPECT_EQ(stored.get(), kept);
}

}  // namespace
