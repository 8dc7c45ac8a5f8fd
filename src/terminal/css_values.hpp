// The few CSS value forms a terminal look may carry: colours and a font-family
// list. A stored look comes from any page on 127.0.0.1; what it holds ends up in
// style sheets of other windows, so only text that is one of these forms, and
// nothing that could load a resource (url(), image-set(), var() ...), gets through.
#pragma once

#include <string_view>

namespace zorva {

// A CSS colour: #rgb, #rgba, #rrggbb, #rrggbbaa; a named colour or
// "transparent"; rgb(), rgba(), hsl() and hsla() in the comma form; rgb(),
// rgba(), hsl(), hsla(), hwb(), lab(), lch(), oklab(), oklch() and color(<space>)
// in the blank form (components numbers, percentages, angles for hues, or
// "none"; an optional "/ alpha"; the relative form "from <colour>" with the
// channel names); color-mix(in <space> [<hue method> hue], <colour> [p%],
// <colour> [p%]). Colours nest at most four deep. Letters in any case, blanks
// around allowed. calc(), var(), env(), attr(), url() and any other function
// are no colour.
bool is_css_colour(std::string_view text);

// A CSS font-family list: names separated by commas, each a quoted string
// (without its own quote, backslashes or control characters inside) or one or
// more plain identifiers separated by blanks.
bool is_font_family_list(std::string_view text);

}  // namespace zorva
