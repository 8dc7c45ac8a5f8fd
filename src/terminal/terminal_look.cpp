/*
 * Filters a page's terminal look down to known keys with checked values and keeps the result
 * behind a lock. set measures the raw input's compact dump against kMaxLookBytes, then stores
 * clean_look's copy; get returns a copy, or null before the first set.
 */
#include "terminal/terminal_look.hpp"

#include <string_view>

#include "terminal/css_values.hpp"

namespace zorva {

namespace {

// Only these keys are copied from a theme object; others are dropped.
constexpr std::string_view kThemeColours[] = {
    "background",  "foreground",   "cursor",     "cursorAccent",  "selectionBackground",
    "black",       "red",          "green",      "yellow",        "blue",
    "magenta",     "cyan",         "white",      "brightBlack",   "brightRed",
    "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan",
    "brightWhite",
};

bool is_colour_value(const nlohmann::json& v) {
  return v.is_string() && is_css_colour(v.get_ref<const std::string&>());
}

}  // namespace

nlohmann::json clean_look(const nlohmann::json& look) {
  // A non-object is returned unchanged, not filtered, so set stores it as given.
  if (!look.is_object()) return look;
  nlohmann::json out = nlohmann::json::object();
  if (auto it = look.find("scheme"); it != look.end() && (*it == "dark" || *it == "light")) {
    out["scheme"] = *it;
  }
  if (auto it = look.find("font"); it != look.end() && it->is_string() &&
                                   is_font_family_list(it->get_ref<const std::string&>())) {
    out["font"] = *it;
  }
  for (const char* key : {"line", "hover", "muted"}) {
    if (auto it = look.find(key); it != look.end() && is_colour_value(*it)) out[key] = *it;
  }
  // Any theme object yields a theme key, e.g. {"theme":{"red":7}} gives {"theme":{}} since 7 is no
  // string.
  if (auto theme = look.find("theme"); theme != look.end() && theme->is_object()) {
    nlohmann::json colours = nlohmann::json::object();
    for (std::string_view key : kThemeColours) {
      auto it = theme->find(std::string(key));
      if (it != theme->end() && is_colour_value(*it)) colours[std::string(key)] = *it;
    }
    out["theme"] = std::move(colours);
  }
  return out;
}

Result<void> TerminalLook::set(nlohmann::json look) {
  // Compact, keys sorted (nlohmann's default object), non-ASCII kept as UTF-8.
  std::string compact = look.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Measured before filtering: input too large is refused even when little of it would be kept.
  if (compact.size() > kMaxLookBytes) return make_error("Demasiado.");
  nlohmann::json kept = clean_look(look);
  std::lock_guard lock(mutex_);
  look_ = std::move(kept);
  return {};
}

nlohmann::json TerminalLook::get() const {
  std::lock_guard lock(mutex_);
  return look_ ? *look_ : nlohmann::json(nullptr);
}

TerminalLook& terminal_look() {
  static TerminalLook look;
  return look;
}

}  // namespace zorva
