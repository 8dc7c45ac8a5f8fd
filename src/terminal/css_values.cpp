#include "terminal/css_values.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <optional>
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

// What a colour component may be: a number, a percentage, or an angle (hues).
enum class Unit { None, Percent, Angle, Other };

// A CSS number with an optional unit; nothing when the text is no number.
std::optional<Unit> number_unit(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t exp = 0;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j, ++exp;
    if (exp > 0) i = j;  // else the "e" starts a unit, which is checked below
  }
  const std::string unit = lower(s.substr(i));
  if (unit.empty()) return Unit::None;
  if (unit == "%") return Unit::Percent;
  if (unit == "deg" || unit == "rad" || unit == "grad" || unit == "turn") return Unit::Angle;
  return Unit::Other;
}

// Where a component stands: a hue takes a number or an angle, every other
// channel a number or a percentage (alpha as well).
enum class Slot { Hue, Channel };

bool fits(std::string_view token, Slot slot) {
  const auto unit = number_unit(token);
  if (!unit) return false;
  if (*unit == Unit::None) return true;
  return slot == Slot::Hue ? *unit == Unit::Angle : *unit == Unit::Percent;
}

// The top-level tokens of a function's arguments: words, numbers, whole nested
// functions, and "," and "/" on their own. Nothing when the parentheses do not pair.
std::optional<std::vector<std::string_view>> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_blank(s[i])) {
      ++i;
      continue;
    }
    if (s[i] == ',' || s[i] == '/') {
      out.push_back(s.substr(i, 1));
      ++i;
      continue;
    }
    if (s[i] == ')') return std::nullopt;
    const std::size_t start = i;
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) return std::nullopt;
        if (--depth == 0) {
          ++i;
          break;
        }
      } else if (depth == 0 && (is_blank(c) || c == ',' || c == '/')) {
        break;
      }
      ++i;
    }
    if (depth != 0) return std::nullopt;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The colour functions with three channels written after the name, and the
// names of those channels in the relative form ("from <colour> l c h").
struct ChannelForm {
  std::string_view name;
  std::array<Slot, 3> slots;
  std::array<std::string_view, 3> channels;
  bool legacy;  // also written with commas, without "none"
};

constexpr ChannelForm kChannelForms[] = {
    {"rgb", {Slot::Channel, Slot::Channel, Slot::Channel}, {"r", "g", "b"}, true},
    {"rgba", {Slot::Channel, Slot::Channel, Slot::Channel}, {"r", "g", "b"}, true},
    {"hsl", {Slot::Hue, Slot::Channel, Slot::Channel}, {"h", "s", "l"}, true},
    {"hsla", {Slot::Hue, Slot::Channel, Slot::Channel}, {"h", "s", "l"}, true},
    {"hwb", {Slot::Hue, Slot::Channel, Slot::Channel}, {"h", "w", "b"}, false},
    {"lab", {Slot::Channel, Slot::Channel, Slot::Channel}, {"l", "a", "b"}, false},
    {"oklab", {Slot::Channel, Slot::Channel, Slot::Channel}, {"l", "a", "b"}, false},
    {"lch", {Slot::Channel, Slot::Channel, Slot::Hue}, {"l", "c", "h"}, false},
    {"oklch", {Slot::Channel, Slot::Channel, Slot::Hue}, {"l", "c", "h"}, false},
};

// The colour spaces of color(); the xyz ones name their channels x, y, z.
constexpr std::string_view kRgbSpaces[] = {"srgb",    "srgb-linear",  "display-p3",
                                           "a98-rgb", "prophoto-rgb", "rec2020"};
constexpr std::string_view kXyzSpaces[] = {"xyz", "xyz-d50", "xyz-d65"};
// The spaces color-mix() mixes in, besides those of color().
constexpr std::string_view kMixSpaces[] = {"lab", "oklab", "hsl", "hwb", "lch", "oklch"};
constexpr std::string_view kPolarSpaces[] = {"hsl", "hwb", "lch", "oklch"};
constexpr std::string_view kHueMethods[] = {"shorter", "longer", "increasing", "decreasing"};

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&names)[N]) {
  const std::string w = lower(word);
  return std::find(std::begin(names), std::end(names), w) != std::end(names);
}

// Colours nest (color-mix(), "from"): so far and no deeper.
constexpr int kMaxNesting = 4;

bool is_colour_at(std::string_view s, int depth);

// A component in the modern form: a number that fits its slot, "none", or in the
// relative form one of the origin's channel names (or "alpha").
bool modern_component(std::string_view token, Slot slot,
                      const std::array<std::string_view, 3>* channels) {
  const std::string word = lower(token);
  if (word == "none" || fits(token, slot)) return true;
  if (channels == nullptr) return false;
  return word == "alpha" || std::find(channels->begin(), channels->end(), word) != channels->end();
}

// "[from <colour>] c1 c2 c3 [/ alpha]", the tokens after any colour space.
bool modern_channels(std::vector<std::string_view> t, const std::array<Slot, 3>& slots,
                     const std::array<std::string_view, 3>& channels, bool relative, int depth) {
  if (relative) {
    if (t.size() < 2 || !is_colour_at(t[1], depth + 1)) return false;
    t.erase(t.begin(), t.begin() + 2);
  }
  const auto* names = relative ? &channels : nullptr;
  if (t.size() != 3 && t.size() != 5) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!modern_component(t[i], slots[i], names)) return false;
  }
  return t.size() == 3 || (t[3] == "/" && modern_component(t[4], Slot::Channel, names));
}

bool starts_relative(const std::vector<std::string_view>& t) {
  return !t.empty() && lower(t[0]) == "from";
}

bool channel_function(const ChannelForm& form, const std::vector<std::string_view>& t, int depth) {
  if (std::find(t.begin(), t.end(), std::string_view(",")) == t.end())
    return modern_channels(t, form.slots, form.channels, starts_relative(t), depth);
  // The legacy form: "c1, c2, c3[, alpha]", numbers only. rgb() takes three numbers or
  // three percentages, hsl() a hue and two percentages.
  if (!form.legacy || (t.size() != 5 && t.size() != 7)) return false;
  for (std::size_t i = 1; i < t.size(); i += 2) {
    if (t[i] != ",") return false;
  }
  const auto first = number_unit(t[0]);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto token = t[2 * i];
    if (!fits(token, form.slots[i])) return false;
    if (form.slots[0] == Slot::Channel && number_unit(token) != first) return false;
    if (form.slots[0] == Slot::Hue && i > 0 && number_unit(token) != Unit::Percent) return false;
  }
  return t.size() == 5 || fits(t[6], Slot::Channel);
}

// color([from <colour>] <space> c1 c2 c3 [/ alpha])
bool color_function(std::vector<std::string_view> t, int depth) {
  const bool relative = starts_relative(t);
  const std::size_t at = relative ? 2 : 0;
  if (t.size() <= at) return false;
  const bool xyz = one_of(t[at], kXyzSpaces);
  if (!xyz && !one_of(t[at], kRgbSpaces)) return false;
  t.erase(t.begin() + static_cast<std::ptrdiff_t>(at));
  constexpr std::array<Slot, 3> slots = {Slot::Channel, Slot::Channel, Slot::Channel};
  constexpr std::array<std::string_view, 3> rgb = {"r", "g", "b"};
  constexpr std::array<std::string_view, 3> xyz_names = {"x", "y", "z"};
  return modern_channels(std::move(t), slots, xyz ? xyz_names : rgb, relative, depth);
}

// A colour with an optional percentage before or after it.
bool mix_part(const std::vector<std::string_view>& t, int depth) {
  const auto is_percent = [](std::string_view x) { return number_unit(x) == Unit::Percent; };
  if (t.size() == 1) return is_colour_at(t[0], depth + 1);
  if (t.size() != 2) return false;
  return (is_colour_at(t[0], depth + 1) && is_percent(t[1])) ||
         (is_percent(t[0]) && is_colour_at(t[1], depth + 1));
}

// color-mix(in <space> [<hue method> hue], <colour> [p%], <colour> [p%])
bool color_mix(const std::vector<std::string_view>& t, int depth) {
  std::vector<std::vector<std::string_view>> parts(1);
  for (auto x : t) {
    if (x == ",") {
      parts.emplace_back();
    } else {
      parts.back().push_back(x);
    }
  }
  if (parts.size() != 3) return false;
  const auto& how = parts[0];
  if (how.size() != 2 && how.size() != 4) return false;
  if (lower(how[0]) != "in") return false;
  if (!one_of(how[1], kRgbSpaces) && !one_of(how[1], kXyzSpaces) && !one_of(how[1], kMixSpaces))
    return false;
  if (how.size() == 4 &&
      (!one_of(how[1], kPolarSpaces) || !one_of(how[2], kHueMethods) || lower(how[3]) != "hue"))
    return false;
  return mix_part(parts[1], depth) && mix_part(parts[2], depth);
}

bool is_colour_function(std::string_view s, int depth) {
  const auto open = s.find('(');
  if (open == std::string_view::npos || s.back() != ')') return false;
  const std::string name = lower(s.substr(0, open));
  const auto inside = tokens(s.substr(open + 1, s.size() - open - 2));
  if (!inside) return false;
  for (const auto& form : kChannelForms) {
    if (name == form.name) return channel_function(form, *inside, depth);
  }
  if (name == "color") return color_function(*inside, depth);
  if (name == "color-mix") return color_mix(*inside, depth);
  return false;
}

bool is_colour_at(std::string_view s, int depth) {
  if (depth > kMaxNesting || s.empty()) return false;
  if (s.front() == '#') return is_hex_colour(s);
  if (s.find('(') != std::string_view::npos) return is_colour_function(s, depth);
  return std::binary_search(kNamedColours.begin(), kNamedColours.end(), lower(s));
}

// Splits at the separator, blanks around each part trimmed.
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
  // Only the characters of numbers, names and the functions' punctuation: no
  // quotes, escapes, semicolons, braces or "!" that could leave the property.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || is_blank(c) ||
           std::string_view("#%+-.,/()").find(c) != std::string_view::npos;
  });
  return plain && is_colour_at(s, 0);
}

bool is_font_family_list(std::string_view text) {
  if (text.size() > kMaxFontListBytes) return false;
  const auto items = split(text, ',');
  return std::all_of(items.begin(), items.end(), is_font_name);
}

}  // namespace zorva
