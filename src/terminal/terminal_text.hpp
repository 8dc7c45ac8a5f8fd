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

// A session's scrollback: the newest output, at most `cap` bytes, always beginning
// with the first byte of a character (or empty), by the rule of trim_scrollback.
// A ring of fixed size: an append copies the new bytes in and moves the start,
// so keeping the newest 256 KiB costs the piece's size, not the whole buffer's.
class Scrollback {
 public:
  Scrollback() : Scrollback(kScrollbackCap) {}
  explicit Scrollback(std::size_t cap) : cap_(cap) {}
  void append(std::string_view text);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The whole scrollback, oldest byte first.
  std::string text() const;

 private:
  char at(std::size_t i) const { return ring_[(start_ + i) % cap_]; }
  std::size_t cap_;
  std::string ring_;  // allocated on the first append
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// Whether two folder paths name the same folder by their components: repeated and
// trailing separators and "." components (but a leading one) do not count; case does.
bool same_folder(std::string_view a, std::string_view b);
// A text equal for exactly the paths that same_folder takes as one folder.
std::string folder_key(std::string_view path);

// The last normal component of a path, or empty when it has none ("/", "..").
std::string last_component(std::string_view path);

// The title of a new session: the shell's file name ("shell" when it has none),
// then a blank and the count plus one when the project has sessions already.
std::string session_title(std::string_view shell_path, std::size_t sessions_in_project);

}  // namespace zorva
