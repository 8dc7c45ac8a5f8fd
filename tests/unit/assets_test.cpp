/*
 * Tests the custom scheme's path resolution and the embedded asset table, against the app's real
 * pages and against tables built from damaged streams. resolve_scheme_path maps a request path to
 * an entry key and a media type, falling back to the splash page when nothing matches.
 * AssetTable::get decodes a stored stream into a new buffer on every call, and answers nothing for
 * an unknown key or a stream that fails to decode.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <string>

#include "main/app_context.hpp"

using zorva::shell::AssetTable;
using zorva::shell::resolve_scheme_path;

namespace {

// Each test builds its own table over the embedded pages.
AssetTable real_table() {
  return AssetTable(zorva::embedded_pages());
}

// Copies decoded bytes into a string so tests can search them as text.
std::string as_text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

TEST(SchemeLookup, PathsResolveToTheirEntries) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/index", "/index.html"},
      {"/terminal.html", "/terminal.html"},
      {"/terminal", "/terminal.html"},        // a page name without its extension
      {"/terminal.html/", "/terminal.html"},  // one trailing slash is dropped
      {"/terminal_session.js", "/terminal_session.js"},
      {"/vendor/xterm/xterm.js", "/vendor/xterm/xterm.js"},
      {"/vendor/xterm/xterm.css", "/vendor/xterm/xterm.css"},
      {"/vendor/xterm/addon-fit.js", "/vendor/xterm/addon-fit.js"},
      {"/vendor/xterm/addon-unicode11.js", "/vendor/xterm/addon-unicode11.js"},
      {"/vendor/xterm/LICENSE", "/vendor/xterm/LICENSE"},
      {"/vendor/%78term/xterm%2Ejs", "/vendor/xterm/xterm.js"},  // escapes decode first
      {"/vendor/xterm", "/index.html"},                          // a folder is no page
      {"/indx.html", "/index.html"},                             // mistyped name
      {"/%FF%FE", "/index.html"},                                // not UTF-8 at all
  };
  // Path rules in these rows: empty and "/" mean the splash page, the extension is optional, one
  // trailing slash is dropped, and percent escapes decode before lookup. Anything unmatched,
  // including folders, mistyped names and bytes that are not UTF-8, falls back to /index.html, so
  // every row gets an answer.
  AssetTable table = real_table();
  for (const auto& c : cases) {
    auto answer = resolve_scheme_path(table, c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->key, c.key) << c.path;
  }
}

TEST(SchemeLookup, MediaTypesFollowTheExtension) {
  AssetTable table = real_table();
  // The media type follows the extension of the resolved key, not the requested path.
  EXPECT_EQ(resolve_scheme_path(table, "/")->media_type, "text/html");
  EXPECT_EQ(resolve_scheme_path(table, "/vendor/xterm/xterm.js")->media_type, "text/javascript");
  EXPECT_EQ(resolve_scheme_path(table, "/vendor/xterm/xterm.css")->media_type, "text/css");
}

TEST(SchemeLookup, SplashPageIsTheSpecifiedDocument) {
  auto page = real_table().get("/index.html");
  ASSERT_TRUE(page);
  std::string html = as_text(*page);
  EXPECT_NE(html.find("<html lang=\"es\">"), std::string::npos);
  EXPECT_NE(html.find("<title>ZORVA</title>"), std::string::npos);
  EXPECT_NE(html.find("<span id=\"said\">Abriendo ZORVA\u2026</span>"), std::string::npos);
  // The splash page must contain no script at all.
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST(AssetTable, TheTerminalLicenceCoversTheLibraryAndEachAddOn) {
  auto licence = real_table().get("/vendor/xterm/LICENSE");
  ASSERT_TRUE(licence);
  std::string text = as_text(*licence);
  EXPECT_EQ(text.rfind("Copyright (c)", 0), 0u);
  for (const char* addon : {"@xterm/addon-fit\n", "@xterm/addon-unicode11\n"}) {
    EXPECT_NE(text.find(addon), std::string::npos) << addon;
  }
  std::size_t grants = 0;
  for (auto at = text.find("Permission is hereby granted"); at != std::string::npos;
       at = text.find("Permission is hereby granted", at + 1)) {
    ++grants;
  }
  // Three grants: one for the library and one for each of the two add-ons.
  EXPECT_EQ(grants, 3u);
}

TEST(AssetTable, EachGetDecompressesIntoItsOwnEqualBuffer) {
  AssetTable table = real_table();
  auto a = table.get("/vendor/xterm/xterm.js");
  auto b = table.get("/vendor/xterm/xterm.js");
  ASSERT_TRUE(a && b);
  EXPECT_GT(a->size(), 100000u);
  EXPECT_EQ(*a, *b);
  // Equal contents at different addresses show that each get decodes afresh rather than sharing a
  // cached buffer.
  EXPECT_NE(a->data(), b->data());
}

TEST(AssetTable, UnknownPathsAndCorruptStreamsAnswerNothing) {
  AssetTable table = real_table();
  EXPECT_FALSE(table.get("/nope.html"));
  EXPECT_FALSE(table.get("index.html"));  // keys are exact, leading "/" included

  // Take a real stream and damage it three ways.
  const zorva::shell::EmbeddedAsset* splash = nullptr;
  for (const auto& e : table.entries())
    if (e.path == "/index.html") splash = &e;
  ASSERT_NE(splash, nullptr);
  // First half of the stream, so decoding ends early.
  std::vector<unsigned char> truncated(splash->data.begin(),
                                       splash->data.begin() + splash->data.size() / 2);
  std::vector<unsigned char> garbage(64, 0xFF);
  // A complete, valid stream plus one extra byte, which shows that trailing data also fails.
  std::vector<unsigned char> trailing(splash->data.begin(), splash->data.end());
  trailing.push_back(0x00);
  const zorva::shell::EmbeddedAsset broken[] = {
      {"/a", {truncated.data(), truncated.size()}},
      {"/b", {garbage.data(), garbage.size()}},
      {"/c", {trailing.data(), trailing.size()}},
  };
  AssetTable bad(broken);
  EXPECT_FALSE(bad.get("/a"));
  EXPECT_FALSE(bad.get("/b"));
  EXPECT_FALSE(bad.get("/c"));
  // The scheme falls back to the splash page, which this table lacks.
  EXPECT_FALSE(resolve_scheme_path(bad, "/a"));
}

}  // namespace
