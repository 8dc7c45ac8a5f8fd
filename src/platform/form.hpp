// application/x-www-form-urlencoded, as browsers read and write it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::platform {

// Percent escapes decoded (and "+" read as a blank when asked); bytes that are not
// UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view input, bool plus_is_blank);

// Pairs in order; "+" is a blank, percent escapes are decoded, bytes that are not
// UTF-8 become U+FFFD. Empty pieces between "&"s are skipped.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view input);

// One value encoded: ASCII letters, digits and "*-._" stay, a blank becomes "+",
// every other byte becomes %XX.
std::string form_encode_component(std::string_view value);

// Pairs joined with "=" and "&".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zorva::platform
