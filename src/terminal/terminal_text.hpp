// Small text rules of terminal sessions: UTF-8 pieces from raw reads, the
// scrollback cap, folder identity and session titles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorva {

inline constexpr std::size_t kScrollbackCap = 262144;

// Turns raw reads into UTF-8 text. A character split across two reads is held
// back until its end arrives; invalid bytes become U+FFFD.
class Utf8Carry {
 public:
  // The text decoded from what is pending plus these bytes.
  std::string push(std::string_view bytes);
  std::size_t pending() const { return pending_.size(); }

 private:
  std::string pending_;
};

// Keeps at most kScrollbackCap bytes, cutting at a character start.
void trim_scrollback(std::string& scrollback, std::size_t cap = kScrollbackCap);

// Whether two folder paths name the same folder by their components: repeated and
// trailing separators and "." components (but a leading one) do not count; case does.
bool same_folder(std::string_view a, std::string_view b);

// The last normal component of a path, or empty when it has none ("/", "..").
std::string last_component(std::string_view path);

// The title of a new session: the shell's file name ("shell" when it has none),
// then a blank and the count plus one when the project has sessions already.
std::string session_title(std::string_view shell_path, std::size_t sessions_in_project);

}  // namespace zorva
