// The few CSS value forms a terminal look may carry: colours and a font-family
// list. A stored look comes from any page on 127.0.0.1; what it holds ends up in
// style sheets of other windows, so only text that is one of these forms, and
// nothing that could load a resource (url(), image-set(), var() ...), gets through.
#pragma once

#include <string_view>

namespace zorva {

// A CSS colour: #rgb, #rgba, #rrggbb, #rrggbbaa; rgb(), rgba(), hsl() or hsla()
// with numeric arguments (comma or blank separated, an optional "/ alpha");
// a named colour or "transparent". Letters in any case, blanks around allowed.
bool is_css_colour(std::string_view text);

// A CSS font-family list: names separated by commas, each a quoted string
// (without quotes, backslashes or control characters inside) or one or more
// plain identifiers separated by blanks.
bool is_font_family_list(std::string_view text);

}  // namespace zorva
