#include "terminal/css_values.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace zorva {

namespace {

// The named colours of CSS Color 4, sorted for a binary search.
constexpr std::array<std::string_view, 149> kNamedColours = {
    "aliceblue",
    "antiquewhite",
    "aqua",
    "aquamarine",
    "azure",
    "beige",
    "bisque",
    "black",
    "blanchedalmond",
    "blue",
    "blueviolet",
    "brown",
    "burlywood",
    "cadetblue",
    "chartreuse",
    "chocolate",
    "coral",
    "cornflowerblue",
    "cornsilk",
    "crimson",
    "cyan",
    "darkblue",
    "darkcyan",
    "darkgoldenrod",
    "darkgray",
    "darkgreen",
    "darkgrey",
    "darkkhaki",
    "darkmagenta",
    "darkolivegreen",
    "darkorange",
    "darkorchid",
    "darkred",
    "darksalmon",
    "darkseagreen",
    "darkslateblue",
    "darkslategray",
    "darkslategrey",
    "darkturquoise",
    "darkviolet",
    "deeppink",
    "deepskyblue",
    "dimgray",
    "dimgrey",
    "dodgerblue",
    "firebrick",
    "floralwhite",
    "forestgreen",
    "fuchsia",
    "gainsboro",
    "ghostwhite",
    "gold",
    "goldenrod",
    "gray",
    "green",
    "greenyellow",
    "grey",
    "honeydew",
    "hotpink",
    "indianred",
    "indigo",
    "ivory",
    "khaki",
    "lavender",
    "lavenderblush",
    "lawngreen",
    "lemonchiffon",
    "lightblue",
    "lightcoral",
    "lightcyan",
    "lightgoldenrodyellow",
    "lightgray",
    "lightgreen",
    "lightgrey",
    "lightpink",
    "lightsalmon",
    "lightseagreen",
    "lightskyblue",
    "lightslategray",
    "lightslategrey",
    "lightsteelblue",
    "lightyellow",
    "lime",
    "limegreen",
    "linen",
    "magenta",
    "maroon",
    "mediumaquamarine",
    "mediumblue",
    "mediumorchid",
    "mediumpurple",
    "mediumseagreen",
    "mediumslateblue",
    "mediumspringgreen",
    "mediumturquoise",
    "mediumvioletred",
    "midnightblue",
    "mintcream",
    "mistyrose",
    "moccasin",
    "navajowhite",
    "navy",
    "oldlace",
    "olive",
    "olivedrab",
    "orange",
    "orangered",
    "orchid",
    "palegoldenrod",
    "palegreen",
    "paleturquoise",
    "palevioletred",
    "papayawhip",
    "peachpuff",
    "peru",
    "pink",
    "plum",
    "powderblue",
    "purple",
    "rebeccapurple",
    "red",
    "rosybrown",
    "royalblue",
    "saddlebrown",
    "salmon",
    "sandybrown",
    "seagreen",
    "seashell",
    "sienna",
    "silver",
    "skyblue",
    "slateblue",
    "slategray",
    "slategrey",
    "snow",
    "springgreen",
    "steelblue",
    "tan",
    "teal",
    "thistle",
    "tomato",
    "transparent",
    "turquoise",
    "violet",
    "wheat",
    "white",
    "whitesmoke",
    "yellow",
    "yellowgreen",
};

// A colour is never long; a bound keeps the checks cheap whatever a page sends.
constexpr std::size_t kMaxColourBytes = 256;
// A font list is bounded by the look that holds it.
constexpr std::size_t kMaxFontListBytes = 4096;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex_colour(std::string_view s) {
  if (s.size() < 2 || s[0] != '#') return false;
  const auto digits = s.size() - 1;
  if (digits != 3 && digits != 4 && digits != 6 && digits != 8) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A CSS number with an optional unit that a colour component may carry: a
// percentage, or an angle for a hue.
bool is_component(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t exp = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++exp;
    if (exp > 0) i = j;  // else the "e" starts a unit, which is checked below
  }
  const std::string unit = lower(s.substr(i));
  return unit.empty() || unit == "%" || unit == "deg" || unit == "rad" || unit == "grad" ||
         unit == "turn";
}

// Splits at any of the separator characters, blanks around each part trimmed.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) parts.push_back(s.substr(start, i - start));
  }
  return parts;
}

bool all_components(const std::vector<std::string_view>& parts) {
  return std::all_of(parts.begin(), parts.end(), is_component);
}

bool is_colour_function(std::string_view s) {
  const auto open = s.find('(');
  if (open == std::string_view::npos || s.back() != ')') return false;
  const std::string name = lower(trim(s.substr(0, open)));
  if (name != "rgb" && name != "rgba" && name != "hsl" && name != "hsla") return false;
  const std::string_view inside = s.substr(open + 1, s.size() - open - 2);
  if (inside.find_first_of("()") != std::string_view::npos) return false;
  if (inside.find(',') != std::string_view::npos) {
    // rgb(1, 2, 3) and rgba(1, 2, 3, 0.5).
    const auto parts = split(inside, ',');
    return (parts.size() == 3 || parts.size() == 4) && all_components(parts);
  }
  // rgb(1 2 3) and rgb(1 2 3 / 0.5).
  const auto slash = split(inside, '/');
  if (slash.size() > 2) return false;
  const auto parts = split_blanks(slash[0]);
  if (parts.size() != 3 || !all_components(parts)) return false;
  return slash.size() == 1 || (split_blanks(slash[1]).size() == 1 && is_component(slash[1]));
}

bool is_identifier_char(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalpha(u) || c == '_' || c == '-') return true;
  return !first && std::isdigit(u);
}

bool is_font_name(std::string_view item) {
  if (item.empty()) return false;
  const char quote = item.front();
  if (quote == '"' || quote == '\'') {
    if (item.size() < 2 || item.back() != quote) return false;
    const auto inner = item.substr(1, item.size() - 2);
    return std::none_of(inner.begin(), inner.end(), [quote](char c) {
      const auto u = static_cast<unsigned char>(c);
      return c == quote || c == '\\' || u < 0x20 || u == 0x7f;
    });
  }
  for (std::string_view word : split_blanks(item)) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (!is_identifier_char(word[i], i == 0)) return false;
    }
  }
  // Blanks only between words: tabs or line breaks inside a name are no name.
  return item.find_first_of("\t\n\r\f") == std::string_view::npos;
}

}  // namespace

bool is_css_colour(std::string_view text) {
  if (text.size() > kMaxColourBytes) return false;
  const std::string_view s = trim(text);
  if (s.empty()) return false;
  if (s.front() == '#') return is_hex_colour(s);
  if (s.find('(') != std::string_view::npos) return is_colour_function(s);
  return std::binary_search(kNamedColours.begin(), kNamedColours.end(), lower(s));
}

bool is_font_family_list(std::string_view text) {
  if (text.size() > kMaxFontListBytes) return false;
  const auto items = split(text, ',');
  return std::all_of(items.begin(), items.end(), is_font_name);
}

}  // namespace zorva
